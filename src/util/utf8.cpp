#include "util/utf8.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define ZELVO_X86 1
#endif

namespace zelvo::util {
namespace {

// Length of the valid sequence starting at i, or 0 when it is invalid. On 0, *bad is the
// length of the maximal invalid subpart to replace with one U+FFFD.
size_t valid_seq(std::string_view s, size_t i, size_t* bad) {
    auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t c = b(i);
    if (c < 0x80) return 1;
    size_t n;
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        *bad = 1;
        return 0;
    }
    for (size_t k = 1; k < n; ++k) {
        if (i + k >= s.size()) { *bad = k; return 0; }
        uint8_t x = b(i + k);
        uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (x < l || x > h) { *bad = k; return 0; }
    }
    return n;
}

bool valid_scalar(std::string_view s) {
    size_t i = 0, bad = 0;
    while (i < s.size()) {
        // ASCII runs eight bytes at a time.
        while (i + 8 <= s.size()) {
            uint64_t w;
            __builtin_memcpy(&w, s.data() + i, 8);
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= s.size()) break;
        size_t n = valid_seq(s, i, &bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

#ifdef ZELVO_X86
// Whole buffers (a cache file's 10 MB of names) are checked 32 bytes at a time by table
// look-ups on each byte and its predecessors: every invalid two-byte pattern sets some bit in
// all three tables' entries, and a third or fourth byte of a sequence must be a continuation
// exactly where the lead two or three bytes back asks for one.
constexpr uint8_t kTooShort = 1 << 0;   // lead byte not followed by a continuation
constexpr uint8_t kTooLong = 1 << 1;    // ASCII followed by a continuation
constexpr uint8_t kOverlong3 = 1 << 2;  // E0 80..9F
constexpr uint8_t kTooLarge = 1 << 3;   // F4 90..BF, F5..FF
constexpr uint8_t kSurrogate = 1 << 4;  // ED A0..BF
constexpr uint8_t kOverlong2 = 1 << 5;  // C0, C1
constexpr uint8_t kTooLarge1000 = 1 << 6;  // F5..FF 80..8F
constexpr uint8_t kOverlong4 = 1 << 6;  // F0 80..8F
constexpr uint8_t kTwoConts = 1 << 7;   // continuation after continuation
constexpr uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

#define ZELVO_TABLE(...) _mm256_setr_epi8(__VA_ARGS__, __VA_ARGS__)

__attribute__((target("avx2"))) inline __m256i high_nibbles(__m256i v) {
    return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
}

// v shifted by n bytes towards the end, the first n bytes taken from the end of prev.
template <int N>
__attribute__((target("avx2"))) inline __m256i prev_bytes(__m256i v, __m256i prev) {
    return _mm256_alignr_epi8(v, _mm256_permute2x128_si256(prev, v, 0x21), 16 - N);
}

__attribute__((target("avx2"))) bool valid_avx2(const char* s, size_t n) {
    const __m256i byte1_high = ZELVO_TABLE(
        char(kTooLong), char(kTooLong), char(kTooLong), char(kTooLong), char(kTooLong), char(kTooLong),
        char(kTooLong), char(kTooLong), char(kTwoConts), char(kTwoConts), char(kTwoConts), char(kTwoConts),
        char(kTooShort | kOverlong2), char(kTooShort), char(kTooShort | kOverlong3 | kSurrogate),
        char(kTooShort | kTooLarge | kTooLarge1000 | kOverlong4));
    const __m256i byte1_low = ZELVO_TABLE(
        char(kCarry | kOverlong3 | kOverlong2 | kOverlong4), char(kCarry | kOverlong2), char(kCarry), char(kCarry),
        char(kCarry | kTooLarge), char(kCarry | kTooLarge | kTooLarge1000), char(kCarry | kTooLarge | kTooLarge1000),
        char(kCarry | kTooLarge | kTooLarge1000), char(kCarry | kTooLarge | kTooLarge1000),
        char(kCarry | kTooLarge | kTooLarge1000), char(kCarry | kTooLarge | kTooLarge1000),
        char(kCarry | kTooLarge | kTooLarge1000), char(kCarry | kTooLarge | kTooLarge1000),
        char(kCarry | kTooLarge | kTooLarge1000 | kSurrogate), char(kCarry | kTooLarge | kTooLarge1000),
        char(kCarry | kTooLarge | kTooLarge1000));
    const __m256i byte2_high = ZELVO_TABLE(
        char(kTooShort), char(kTooShort), char(kTooShort), char(kTooShort), char(kTooShort), char(kTooShort),
        char(kTooShort), char(kTooShort),
        char(kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4),
        char(kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge),
        char(kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge),
        char(kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge), char(kTooShort), char(kTooShort),
        char(kTooShort), char(kTooShort));
    // A block whose last three bytes open a sequence that needs the next block.
    const __m256i incomplete_max = _mm256_setr_epi8(
        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
        -1, -1, -1, char(0xF0 - 1), char(0xE0 - 1), char(0xC0 - 1));
    const __m256i low_nibble = _mm256_set1_epi8(0x0F);
    const __m256i third_min = _mm256_set1_epi8(char(0xE0 - 0x80));
    const __m256i fourth_min = _mm256_set1_epi8(char(0xF0 - 0x80));
    const __m256i top_bit = _mm256_set1_epi8(char(0x80));
    __m256i prev = _mm256_setzero_si256(), error = prev, incomplete = prev;

    auto block = [&](__m256i in) __attribute__((target("avx2"))) {
        if (_mm256_movemask_epi8(in) == 0) {
            error = _mm256_or_si256(error, incomplete);
            incomplete = _mm256_setzero_si256();
        } else {
            __m256i p1 = prev_bytes<1>(in, prev);
            __m256i special = _mm256_and_si256(
                _mm256_and_si256(_mm256_shuffle_epi8(byte1_high, high_nibbles(p1)),
                                 _mm256_shuffle_epi8(byte1_low, _mm256_and_si256(p1, low_nibble))),
                _mm256_shuffle_epi8(byte2_high, high_nibbles(in)));
            __m256i third = _mm256_subs_epu8(prev_bytes<2>(in, prev), third_min);
            __m256i fourth = _mm256_subs_epu8(prev_bytes<3>(in, prev), fourth_min);
            __m256i must_cont = _mm256_and_si256(_mm256_or_si256(third, fourth), top_bit);
            error = _mm256_or_si256(error, _mm256_xor_si256(must_cont, special));
            incomplete = _mm256_subs_epu8(in, incomplete_max);
        }
        prev = in;
    };
    size_t i = 0;
    for (; i + 32 <= n; i += 32) block(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i)));
    // The rest, padded with ASCII: a sequence cut off by the end shows as one left too short.
    alignas(32) char tail[32] = {};
    std::memcpy(tail, s + i, n - i);
    block(_mm256_load_si256(reinterpret_cast<const __m256i*>(tail)));
    error = _mm256_or_si256(error, incomplete);
    return _mm256_testz_si256(error, error) != 0;
}
#undef ZELVO_TABLE
#endif

}  // namespace

bool is_valid_utf8(std::string_view s) {
#ifdef ZELVO_X86
    static const bool wide = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    if (wide && s.size() >= 64) return valid_avx2(s.data(), s.size());
#endif
    return valid_scalar(s);
}

std::string to_utf8_lossy(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    size_t i = 0, bad = 0;
    while (i < s.size()) {
        size_t n = valid_seq(s, i, &bad);
        if (n) {
            out.append(s.data() + i, n);
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            i += bad;
        }
    }
    return out;
}

}  // namespace zelvo::util
