#include "index/fold.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/uniset.h>
#include <unicode/locid.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "util/text.h"

namespace zelvo::index {

std::string fold(std::string_view text) {
    bool ascii = true;
    for (unsigned char c : text)
        if (c >= 0x80) { ascii = false; break; }
    if (ascii) return util::ascii_lower(text);
    UErrorCode err = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(err);
    icu::UnicodeString src = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
    icu::UnicodeString norm = U_SUCCESS(err) ? nfc->normalize(src, err) : src;
    if (U_FAILURE(err)) norm = src;
    // The root locale gives the language-independent full default mapping (final sigma included).
    norm.toLower(icu::Locale::getRoot());
    // Lower-casing can undo NFC: capital Upsilon with dialytika and a combining acute has no
    // composed form, its small letter has (U+03B0). Composing again makes both cases fold alike.
    if (U_SUCCESS(err) && !nfc->isNormalized(norm, err) && U_SUCCESS(err)) {
        icu::UnicodeString again = nfc->normalize(norm, err);
        if (U_SUCCESS(err)) norm = again;
    }
    std::string out;
    norm.toUTF8String(out);
    return out;
}

namespace {

bool is_diacritic_mark(UChar32 c) {
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
           (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

const char* plain_spelling(UChar32 c) {
    switch (c) {
    case 0x00DF: case 0x1E9E: return "ss";
    case 0x00E6: return "ae";
    case 0x0153: return "oe";
    case 0x00F8: return "o";
    case 0x0142: return "l";
    case 0x0111: case 0x00F0: return "d";
    case 0x0127: return "h";
    case 0x0131: return "i";
    case 0x00FE: return "th";
    case 0x0167: return "t";
    default: return nullptr;
    }
}

// What one character becomes: n bytes of b, or the character itself when n is kSame.
struct Repl {
    uint8_t n;
    char b[7];
};
constexpr uint8_t kSame = 0xFF;

// Per code point, in pages of 256: most pages keep every character and share page 0. Built once
// from ICU's data; the per-name work is then a table look-up per non-ASCII character, cheap
// enough for the search to strip names while it runs instead of keeping a stripped copy.
struct StripTable {
    std::vector<uint16_t> page_of = std::vector<uint16_t>(0x1100, 0);
    std::vector<std::array<Repl, 256>> pages;
    // The two-byte characters (U+0080-07FF: Latin, Greek, Cyrillic, the combining marks) again,
    // flat: the output length in the low byte, up to two output bytes above it (the character's
    // own bytes when it stays). Whole names in Greek or Cyrillic go through this one look-up per
    // character without a branch on the outcome.
    std::array<uint32_t, 0x800> two{};
    std::array<bool, 256> writes{};  // the bytes some replacement holds

    StripTable() {
        std::array<Repl, 256> same;
        same.fill(Repl{kSame, {}});
        pages.push_back(same);
        for (uint32_t cp = 0x80; cp < 0x800; ++cp) two[cp] = 2 | (0xC0 | cp >> 6) << 8 | (0x80 | (cp & 0x3F)) << 16;
    }
    const Repl& at(uint32_t cp) const { return pages[page_of[cp >> 8]][cp & 0xFF]; }
    // A replacement longer than the character (only the decomposed letters that NFC never
    // composes, absent from folded text) is not taken.
    void set(uint32_t cp, std::string_view out, size_t self_len) {
        if (out.size() > self_len) return;
        uint16_t& p = page_of[cp >> 8];
        if (p == 0) {
            p = uint16_t(pages.size());
            pages.push_back(pages[0]);
        }
        Repl& r = pages[p][cp & 0xFF];
        r.n = uint8_t(out.size());
        std::memcpy(r.b, out.data(), out.size());
        for (unsigned char c : out) writes[c] = true;
        if (cp < 0x800) {
            two[cp] = uint32_t(out.size());
            for (size_t k = 0; k < out.size(); ++k) two[cp] |= uint32_t(static_cast<unsigned char>(out[k])) << (8 * k + 8);
        }
    }
};

// One code point at s[i]; len 0 when the bytes there are not a well-formed character.
uint32_t decode(std::string_view s, size_t i, size_t& len) {
    const auto u = [&](size_t k) { return uint32_t(static_cast<unsigned char>(s[i + k])); };
    const auto cont = [&](size_t k) { return i + k < s.size() && (u(k) & 0xC0) == 0x80; };
    const uint32_t c = u(0);
    len = 0;
    if (c < 0x80) { len = 1; return c; }
    if (c >= 0xC2 && c < 0xE0 && cont(1)) { len = 2; return ((c & 0x1F) << 6) | (u(1) & 0x3F); }
    if (c >= 0xE0 && c < 0xF0 && cont(1) && cont(2)) {
        uint32_t cp = ((c & 0x0F) << 12) | ((u(1) & 0x3F) << 6) | (u(2) & 0x3F);
        if (cp >= 0x800) len = 3;
        return cp;
    }
    if (c >= 0xF0 && c < 0xF5 && cont(1) && cont(2) && cont(3)) {
        uint32_t cp = ((c & 0x07) << 18) | ((u(1) & 0x3F) << 12) | ((u(2) & 0x3F) << 6) | (u(3) & 0x3F);
        if (cp >= 0x10000 && cp <= 0x10FFFF) len = 4;
        return cp;
    }
    return c;
}

// The non-ASCII character (or stray byte) at s[i]: writes what it becomes at w, moves i past
// it and returns the bytes written (never more than it read).
inline size_t strip_one(const StripTable& t, std::string_view s, size_t& i, char* w) {
    const char* p = s.data();
    const uint32_t c = static_cast<unsigned char>(p[i]);
    if (c >= 0xC2 && c < 0xE0 && i + 1 < s.size() && (static_cast<unsigned char>(p[i + 1]) & 0xC0) == 0x80) {
        // Both bytes are written whatever the length: the output never runs ahead of the input.
        const uint32_t r = t.two[(c & 0x1F) << 6 | (static_cast<unsigned char>(p[i + 1]) & 0x3F)];
        const uint16_t b = uint16_t(r >> 8);
        std::memcpy(w, &b, 2);
        i += 2;
        return r & 0xFF;
    }
    size_t len;
    const uint32_t cp = decode(s, i, len);
    if (len == 0) {
        *w = p[i++];
        return 1;
    }
    const Repl& r = t.at(cp);
    i += len;
    if (r.n == kSame) {
        std::memcpy(w, p + i - len, len);
        return len;
    }
    std::memcpy(w, r.b, r.n);
    return r.n;
}

// Names up to this long are stripped through fixed-size buffers: the ASCII runs between the
// non-ASCII characters are copied 16 bytes at a time, without a branch per byte.
constexpr size_t kShort = 64;

// Appends the stripped s to out. No replacement is longer than its character (set() keeps
// those), so the result fits in s.size() bytes.
void apply(const StripTable& t, std::string_view s, std::string& out) {
    const size_t n = s.size();
    if (n <= kShort) {
        char in[kShort + 16] = {}, ob[kShort + 16];
        if (n) std::memcpy(in, s.data(), n);  // an empty view may have no data
        // Bit k: byte k is not ASCII.
        uint64_t high = 0;
        for (size_t k = 0; k < n; k += 8) {
            uint64_t x;
            std::memcpy(&x, in + k, 8);
            high |= ((((x & 0x8080808080808080ull) >> 7) * 0x0102040810204080ull) >> 56) << k;
        }
        const std::string_view text(in, n);
        char* w = ob;
        size_t i = 0;
        const auto run = [&](size_t to) {
            for (size_t k = 0; k < to - i; k += 16) std::memcpy(w + k, in + i + k, 16);
            w += to - i;
            i = to;
        };
        while (high) {
            run(size_t(std::countr_zero(high)));
            w += strip_one(t, text, i, w);
            high = i < 64 ? high & (~uint64_t(0) << i) : 0;
        }
        run(n);
        out.append(ob, size_t(w - ob));
        return;
    }
    const size_t base = out.size();
    out.resize(base + n);
    char* w = out.data() + base;
    const char* p = s.data();
    size_t i = 0;
    while (i < n) {
        // ASCII stays: copied eight bytes at a time.
        for (uint64_t x; i + 8 <= n; i += 8, w += 8) {
            std::memcpy(&x, p + i, 8);
            if (x & 0x8080808080808080ull) break;
            std::memcpy(w, &x, 8);
        }
        if (i >= n) break;
        if (static_cast<unsigned char>(p[i]) < 0x80) *w++ = p[i++];
        else w += strip_one(t, s, i, w);
    }
    out.resize(size_t(w - out.data()));
}

StripTable build_table() {
    StripTable t;
    UErrorCode err = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(err);
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(err);
    icu::UnicodeSet chars(icu::UnicodeString(u"[:NFD_QC=No:]"), err);
    if (U_FAILURE(err)) return t;
    // Hangul syllables decompose into jamo and compose back unchanged.
    chars.remove(0xAC00, 0xD7A3);
    const UChar32 ranges[][2] = {{0x0300, 0x036F}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x20D0, 0x20FF}, {0xFE20, 0xFE2F}};
    for (const auto& r : ranges) chars.add(r[0], r[1]);
    for (UChar32 c : {0x00DF, 0x1E9E, 0x00E6, 0x0153, 0x00F8, 0x0142, 0x0111, 0x00F0, 0x0127, 0x0131, 0x00FE, 0x0167})
        chars.add(c);
    for (int32_t k = 0; k < chars.getRangeCount(); ++k) {
        for (UChar32 c = chars.getRangeStart(k); c <= chars.getRangeEnd(k); ++c) {
            UErrorCode e = U_ZERO_ERROR;
            icu::UnicodeString d = nfd->normalize(icu::UnicodeString(c), e);
            if (U_FAILURE(e)) continue;
            icu::UnicodeString kept;
            for (int32_t i = 0; i < d.length();) {
                UChar32 x = d.char32At(i);
                i += U16_LENGTH(x);
                if (is_diacritic_mark(x)) continue;
                if (const char* p = plain_spelling(x)) kept.append(icu::UnicodeString(p));
                else kept.append(x);
            }
            kept = nfc->normalize(kept, e);
            if (U_FAILURE(e)) continue;
            std::string out, self;
            kept.toUTF8String(out);
            icu::UnicodeString(c).toUTF8String(self);
            if (out != self) t.set(uint32_t(c), out, self.size());
        }
    }
    // A replacement that recomposed into another replaceable character is replaced again, so
    // that stripping is done in one step.
    for (int round = 0; round < 2; ++round)
        for (uint32_t hi = 0; hi < t.page_of.size(); ++hi) {
            if (t.page_of[hi] == 0) continue;
            for (uint32_t lo = 0; lo < 256; ++lo) {
                const Repl r = t.pages[t.page_of[hi]][lo];
                if (r.n == kSame) continue;
                std::string again;
                apply(t, std::string_view(r.b, r.n), again);
                if (again != std::string_view(r.b, r.n)) t.set((hi << 8) | lo, again, r.n);
            }
        }
    return t;
}

const StripTable& strip_table() {
    static const StripTable t = build_table();
    return t;
}

}  // namespace

void strip_accents_append(std::string_view folded, std::string& out) { apply(strip_table(), folded, out); }

const uint32_t* strip_two_byte_table() { return strip_table().two.data(); }

size_t strip_first_append(std::string_view folded, std::string& out) {
    if (folded.empty()) return 0;
    if (static_cast<unsigned char>(folded[0]) < 0x80) {
        out.push_back(folded[0]);
        return 1;
    }
    char w[8];
    size_t i = 0;
    out.append(w, strip_one(strip_table(), folded, i, w));
    return i;
}

uint8_t made_pairs(std::string_view folded, std::string* stripped) {
    const StripTable& t = strip_table();
    unsigned m = 0;
    unsigned char prev = 0;
    bool prev_made = false, first = true;
    char w[8];
    for (size_t i = 0; i < folded.size();) {
        const size_t from = i;
        size_t n = 1;
        bool made = false;
        if (static_cast<unsigned char>(folded[i]) < 0x80) {
            w[0] = folded[i++];
        } else {
            n = strip_one(t, folded, i, w);
            made = n != i - from || std::memcmp(w, folded.data() + from, n) != 0;
            if (made && n == 0) m = 0xFF;
        }
        if (stripped) stripped->append(w, n);
        if (m == 0xFF) continue;
        for (size_t k = 0; k < n; ++k) {
            const auto b = static_cast<unsigned char>(w[k]);
            if (!first && (made || prev_made)) m |= 1u << made_bit(prev, b);
            prev = b;
            prev_made = made;
            first = false;
        }
    }
    return uint8_t(m);
}

std::array<uint8_t, 256> made_accepts(std::string_view text) {
    const StripTable& t = strip_table();
    std::vector<unsigned> needs;
    for (size_t j = 0; j < text.size(); ++j) {
        const auto c = static_cast<unsigned char>(text[j]);
        if (!t.writes[c]) continue;
        unsigned need = 0;
        if (j > 0) need |= 1u << made_bit(static_cast<unsigned char>(text[j - 1]), c);
        if (j + 1 < text.size()) need |= 1u << made_bit(c, static_cast<unsigned char>(text[j + 1]));
        needs.push_back(need);
    }
    std::array<uint8_t, 256> ok{};
    for (unsigned v = 0; v < 256; ++v) {
        ok[v] = v == 0xFF;
        for (unsigned need : needs) ok[v] |= uint8_t((need & ~v) == 0);
    }
    return ok;
}

std::string strip_accents(std::string_view folded) {
    std::string out;
    out.reserve(folded.size());
    strip_accents_append(folded, out);
    return out;
}

}  // namespace zelvo::index
