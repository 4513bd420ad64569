/*
 * Turns query text into terms and extensions, and a request into plain filter values. parse_query
 * folds the whole text before splitting it, so the prefix tests and the stored tokens work on
 * folded text. make_filters comes second because it reads the Parsed result to tell whether the
 * query holds any text. Neither keeps state between calls.
 */
#include "search/query.h"

#include "index/fold.h"

namespace zelvo::search {

namespace {

// Unicode White_Space code points.
bool is_white(uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes one code point at s[i]; sets len. Invalid bytes decode as themselves, one byte long
// (the folded text is valid UTF-8; this only keeps the splitter total).
uint32_t decode(std::string_view s, size_t i, size_t& len) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Checks the bounds before reading, and b runs after it, so a sequence cut off at the end of
    // the text falls through to the one-byte case. Bytes C3 A9 give (3 << 6) | 0x29 = 0xE9, with
    // len 2.
    auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
    auto b = [&](size_t k) { return uint32_t(static_cast<unsigned char>(s[i + k]) & 0x3F); };
    if (c < 0x80) { len = 1; return c; }
    if ((c & 0xE0) == 0xC0 && cont(1)) { len = 2; return (uint32_t(c & 0x1F) << 6) | b(1); }
    if ((c & 0xF0) == 0xE0 && cont(1) && cont(2)) { len = 3; return (uint32_t(c & 0x0F) << 12) | (b(1) << 6) | b(2); }
    if ((c & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
        len = 4;
        return (uint32_t(c & 0x07) << 18) | (b(1) << 12) | (b(2) << 6) | b(3);
    }
    len = 1;
    return c;
}

size_t count_chars(std::string_view t) {
    size_t n = 0, len = 0;
    for (size_t i = 0; i < t.size(); i += len) {
        decode(t, i, len);
        ++n;
    }
    return n;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Strips asterisks at the ends and keeps inner ones: "*tax*" becomes "tax", "a*b" stays, and "***"
// adds no term.
void add_term(Parsed& p, std::string_view t) {
    while (!t.empty() && t.front() == '*') t.remove_prefix(1);
    while (!t.empty() && t.back() == '*') t.remove_suffix(1);
    if (!t.empty()) p.terms.emplace_back(t);
}

}  // namespace

Parsed parse_query(std::string_view query, bool strip) {
    Parsed p;
    const std::string folded = strip ? index::strip_accents(index::fold(query)) : index::fold(query);
    std::string_view s(folded);
    size_t i = 0;
    while (i < s.size()) {
        size_t len = 0;
        if (is_white(decode(s, i, len))) {
            i += len;
            continue;
        }
        size_t start = i;
        while (i < s.size()) {
            if (is_white(decode(s, i, len))) break;
            i += len;
        }
        std::string_view t = s.substr(start, i - start);
        // The order of the tests decides the token's class. "*.tar.gz" and "ext:tar.gz" both give
        // the extension ".tar.gz", but a bare ".tar.gz" has a second dot and becomes a term.
        // "ext:" with nothing after it is a term too.
        if (count_chars(t) == 1) add_term(p, t);
        else if (starts_with(t, "*.") && t.size() > 2) p.exts.push_back("." + std::string(t.substr(2)));
        else if (starts_with(t, "ext:") && t.size() > 4) p.exts.push_back("." + std::string(t.substr(4)));
        else if (t[0] == '.' && t.size() > 1 && t.substr(1).find('.') == std::string_view::npos) p.exts.emplace_back(t);
        else add_term(p, t);
    }
    for (size_t k = 0; k < p.terms.size(); ++k) {
        if (k) p.phrase.push_back(' ');
        p.phrase += p.terms[k];
        p.searchers.push_back(Needle{p.terms[k]});
    }
    return p;
}

Filters make_filters(const SearchRequest& req, const Parsed& p, int64_t now) {
    Filters f;
    // Kinds of 10 and above are dropped, so a list holding nothing else allows no kind at all,
    // unlike an empty list.
    if (req.kinds.empty()) f.allowed.fill(true);
    else
        for (uint8_t k : req.kinds)
            if (k < 10) f.allowed[k] = true;
    f.from = req.from.value_or(INT64_MIN);
    f.to = req.to.value_or(INT64_MAX);
    // 172800 seconds is two days of tolerance past now.
    f.future_cutoff = (now > 0 ? now : 0) + 172800;
    f.text = !p.terms.empty() || !p.exts.empty();
    // Clamps to 1..5000: 0 gives 1 and 9000 gives 5000.
    f.n = req.limit == 0 ? 1 : size_t(req.limit < 5000 ? req.limit : 5000);
    return f;
}

}  // namespace zelvo::search
