/*
 * Locates a needle in a byte range by trying the cheapest method that fits. Needle::find settles
 * empty, oversized and one-byte needles itself, sends ranges under 32 bytes to the memchr loop,
 * and passes the rest to a routine picked once per process. The vector routines filter blocks of
 * start positions by first and last byte, confirm the middle with memcmp, and leave the last few
 * starts to the plain loop. All of them return offsets from buf, not from the starting position.
 */
#include "search/find.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZELVO_X86 1
#endif

namespace zelvo::search {

namespace {

using FindFn = size_t (*)(const char*, size_t, size_t, const char*, size_t);

// Plain fallback: memchr for the first byte, then a compare.
size_t find_plain(const char* buf, size_t from, size_t limit, const char* nd, size_t k) {
    // Testing limit < k first keeps limit - k from wrapping around.
    if (limit < k || from > limit - k) return kNotFound;
    const char* p = buf + from;
    const char* last = buf + (limit - k);  // last possible start
    while (p <= last) {
        // The + 1 includes last itself; no start beyond it is tried, so the memcmp below stays
        // within limit.
        p = static_cast<const char*>(std::memchr(p, nd[0], size_t(last - p) + 1));
        if (!p) return kNotFound;
        if (std::memcmp(p + 1, nd + 1, k - 1) == 0) return size_t(p - buf);
        ++p;
    }
    return kNotFound;
}

#ifdef ZELVO_X86
// 16 positions per step with SSE2 (always present on x86-64).
size_t find_sse2(const char* buf, size_t from, size_t limit, const char* nd, size_t k) {
    if (limit < k || from > limit - k) return kNotFound;
    const __m128i first = _mm_set1_epi8(nd[0]);
    const __m128i lastb = _mm_set1_epi8(nd[k - 1]);
    size_t i = from;
    const size_t end = limit - k + 1;  // one past the last possible start
    // The second load ends at i + k + 15, which this condition keeps within limit. With limit 40
    // and k 5, end is 36: the block at 16 runs, and starts 32 to 35 go to find_plain.
    while (i + 16 <= end) {
        __m128i bf = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + i));
        __m128i bl = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + i + k - 1));
        unsigned mask = unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(bf, first), _mm_cmpeq_epi8(bl, lastb))));
        while (mask) {
            unsigned bit = unsigned(__builtin_ctz(mask));
            // For k of 1 or 2 the two byte tests already cover the needle, and the short circuit
            // keeps k - 2 from wrapping.
            if (k <= 2 || std::memcmp(buf + i + bit + 1, nd + 1, k - 2) == 0) return i + bit;
            // Clears the lowest set bit, so candidates come in ascending order and the first
            // confirmed one is the leftmost.
            mask &= mask - 1;
        }
        i += 16;
    }
    // When no starts remain, i equals end and find_plain's own range check returns kNotFound.
    return find_plain(buf, i, limit, nd, k);
}

__attribute__((target("avx2,bmi"))) size_t find_avx2(const char* buf, size_t from, size_t limit, const char* nd,
                                                       size_t k) {
    if (limit < k || from > limit - k) return kNotFound;
    const __m256i first = _mm256_set1_epi8(nd[0]);
    const __m256i lastb = _mm256_set1_epi8(nd[k - 1]);
    size_t i = from;
    const size_t end = limit - k + 1;
    // Two blocks per step keep the loads ahead of the compares on long runs without a hit.
    while (i + 64 <= end) {
        const char* p = buf + i;
        __m256i f0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        __m256i l0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k - 1));
        __m256i f1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        __m256i l1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 + k - 1));
        __m256i m0 = _mm256_and_si256(_mm256_cmpeq_epi8(f0, first), _mm256_cmpeq_epi8(l0, lastb));
        __m256i m1 = _mm256_and_si256(_mm256_cmpeq_epi8(f1, first), _mm256_cmpeq_epi8(l1, lastb));
        // movemask returns an int; without the uint32_t cast a set bit 31 would sign-extend over
        // the second block's half. Bit 35 stands for p + 35.
        uint64_t mask = uint32_t(_mm256_movemask_epi8(m0)) | (uint64_t(uint32_t(_mm256_movemask_epi8(m1))) << 32);
        while (mask) {
            unsigned bit = unsigned(__builtin_ctzll(mask));
            if (k <= 2 || std::memcmp(p + bit + 1, nd + 1, k - 2) == 0) return i + bit;
            mask &= mask - 1;
        }
        i += 64;
    }
    // Fewer than 64 starts are left, so this runs at most once.
    while (i + 32 <= end) {
        __m256i bf = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + i));
        __m256i bl = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + i + k - 1));
        uint32_t mask = uint32_t(_mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(bf, first), _mm256_cmpeq_epi8(bl, lastb))));
        while (mask) {
            unsigned bit = unsigned(__builtin_ctz(mask));
            if (k <= 2 || std::memcmp(buf + i + bit + 1, nd + 1, k - 2) == 0) return i + bit;
            mask &= mask - 1;
        }
        i += 32;
    }
    return find_plain(buf, i, limit, nd, k);
}
#endif

FindFn pick() {
#ifdef ZELVO_X86
    __builtin_cpu_init();
    // Both features are needed, as the target attribute lets the compiler use either set anywhere
    // in find_avx2.
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi")) return find_avx2;
    return find_sse2;
#else
    return find_plain;
#endif
}

FindFn chosen() {
    static const FindFn fn = pick();
    return fn;
}

}  // namespace

size_t Needle::find(const char* buf, size_t from, size_t limit) const {
    const size_t k = text.size();
    if (k == 0) return from <= limit ? from : kNotFound;
    // Past this check from is below limit, so the subtractions further down cannot wrap.
    if (limit < k || from > limit - k) return kNotFound;
    if (k == 1) {
        // Common letters are usually a few bytes away: look there before calling memchr.
        const size_t near = std::min<size_t>(limit, from + 16);
        for (size_t i = from; i < near; ++i)
            if (buf[i] == text[0]) return i;
        // The short loop has then covered the whole range.
        if (near == limit) return kNotFound;
        const void* p = std::memchr(buf + near, text[0], limit - near);
        return p ? size_t(static_cast<const char*>(p) - buf) : kNotFound;
    }
    // Short stretches (one name) are not worth the vector set-up.
    if (limit - from < 32) return find_plain(buf, from, limit, text.data(), k);
    return chosen()(buf, from, limit, text.data(), k);
}

bool wide_search_in_use() {
#ifdef ZELVO_X86
    return chosen() == find_avx2;
#else
    return false;
#endif
}

}  // namespace zelvo::search
