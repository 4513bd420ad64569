#include "util/utf8.h"

#include <cstdint>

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

}  // namespace

bool is_valid_utf8(std::string_view s) {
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
