/*
 * Finds base64 image values in raw file bytes and decodes them to JPEG. Each candidate is cut out,
 * cleared of padding and escaped line breaks, then decoded and checked for the JPEG start and end
 * marks. The scan stops early at a candidate with page information before it; otherwise it runs to
 * the end and answers with the largest.
 */
#include "eps/xmp.h"

#include <cstdint>

#include "util/utf8.h"

namespace zelvo::eps {
namespace {

constexpr size_t kXmpValueMax = 8u << 20;   // one XMP image value is at most 8 MiB of text

int b64(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Compacts in place, as w never overtakes r. The text to remove must not be empty, or r would stop
// advancing.
void remove_all(std::string* s, std::string_view what) {
    size_t w = 0, r = 0;
    std::string& t = *s;
    while (r < t.size()) {
        if (t.compare(r, what.size(), what) == 0) {
            r += what.size();
        } else {
            t[w++] = t[r++];
        }
    }
    t.resize(w);
}

}  // namespace

std::optional<std::string> decode_jpeg(std::string_view text) {
    std::string chars;
    chars.reserve(text.size());
    for (char c : text)
        if (b64(static_cast<unsigned char>(c)) >= 0) chars.push_back(c);
    if (chars.size() < 200) return std::nullopt;
    // One leftover character carries 6 bits, too few for a byte, so 201 characters become 200.
    if (chars.size() % 4 == 1) chars.pop_back();
    std::string out;
    out.reserve(chars.size() / 4 * 3 + 2);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : chars) {
        // Old bits may shift out at the top, since just the low ones are still needed. "/9j/"
        // yields FF D8 FF.
        acc = acc << 6 | uint32_t(b64(static_cast<unsigned char>(c)));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(char((acc >> bits) & 0xFF));
        }
    }
    while (!out.empty() && out.back() == '\0') out.pop_back();
    if (out.size() < 2) return std::nullopt;
    auto u = [&](size_t i) { return static_cast<uint8_t>(out[i]); };
    // Trailing zero bytes are gone by now, so a complete image ends in FF D9 and a truncated one
    // fails.
    if (u(0) != 0xFF || u(1) != 0xD8 || u(out.size() - 2) != 0xFF || u(out.size() - 1) != 0xD9) return std::nullopt;
    return out;
}

std::optional<std::string> extract_xmp_jpeg(std::string_view b) {
    static constexpr std::string_view kKey = "xmpGImg:image";
    std::optional<std::string> best;
    size_t p = 0;
    for (;;) {
        size_t m = b.find(kKey, p);
        if (m == std::string_view::npos) return best;
        size_t t = m + kKey.size();
        // Moving on before the checks lets every continue resume after this key.
        p = t;
        // The key has 13 characters; this ensures that the two after it can be read.
        if (m + 15 > b.size()) continue;
        size_t start;
        if (b[t] == '=' && b[t + 1] == '"') start = m + 15;
        else if (b[t] == '>') start = m + 14;
        else continue;

        std::string raw;
        size_t i = start;
        while (i < b.size() && raw.size() < kXmpValueMax) {
            char c = b[i];
            if (c == '"' || c == '<') break;
            if (c == '\0') {
                // Zero padding up to the next 4 KiB boundary sits inside long values.
                i = (i / 4096 + 1) * 4096;
                continue;
            }
            raw.push_back(c);
            ++i;
        }
        std::string text = util::to_utf8_lossy(raw);
        // These escapes must go before decoding, because their "x" and "A" are base64 characters
        // and would shift the data.
        remove_all(&text, "&#xA;");
        remove_all(&text, "&#xa;");
        auto jpeg = decode_jpeg(text);
        if (!jpeg) continue;
        std::string_view before = b.substr(m >= 800 ? m - 800 : 0, m >= 800 ? 800 : m);
        if (before.find("pageNumber") != std::string_view::npos || before.find("PageInfo") != std::string_view::npos)
            return jpeg;
        // On equal size the earlier image stays.
        if (!best || jpeg->size() > best->size()) best = std::move(jpeg);
    }
}

}  // namespace zelvo::eps
