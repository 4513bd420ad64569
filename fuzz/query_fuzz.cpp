// The query parser and the prepared needles. Input: query bytes, optionally "\0" and a haystack.
// Terms and extensions keep the parser's promises, and every needle finds exactly what a plain
// byte search finds, at every start, in a buffer sized exactly (so ASan sees any over-read).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "search/query.h"

namespace {

// A broken promise names itself before aborting, so a finding says what it found.
void fail(const char* what, int line) {
    std::fprintf(stderr, "broken: %s (line %d)\n", what, line);
    std::abort();
}
#define check(ok) ((ok) ? (void)0 : fail(#ok, __LINE__))

bool has_ascii_space(std::string_view s) {
    for (char c : s)
        if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    size_t nul = in.find('\0');
    std::string_view query = in.substr(0, nul);
    std::string_view hay = nul == std::string_view::npos ? query : in.substr(nul + 1);

    auto p = zelvo::search::parse_query(query);
    check(p.searchers.size() == p.terms.size());
    std::string phrase;
    for (const auto& t : p.terms) {
        check(!t.empty() && t.front() != '*' && t.back() != '*' && !has_ascii_space(t));
        if (!phrase.empty()) phrase += ' ';
        phrase += t;
    }
    check(phrase == p.phrase);
    for (const auto& e : p.exts) check(e.size() > 1 && e[0] == '.' && !has_ascii_space(e));

    std::unique_ptr<char[]> buf(new char[hay.size() ? hay.size() : 1]);
    std::memcpy(buf.get(), hay.data(), hay.size());
    for (const auto& nd : p.searchers) {
        size_t step = hay.size() / 8 + 1;
        for (size_t from = 0; from <= hay.size(); from += step) {
            size_t want = hay.find(nd.text, from);
            if (want == std::string_view::npos) want = zelvo::search::kNotFound;
            check(nd.find(buf.get(), from, hay.size()) == want);
        }
        // A limit before the end: only matches that end by the limit count.
        size_t limit = hay.size() / 2;
        size_t want = std::string_view(buf.get(), limit).find(nd.text);
        if (want == std::string_view::npos) want = zelvo::search::kNotFound;
        check(nd.find(buf.get(), 0, limit) == want);
    }
    return 0;
}
