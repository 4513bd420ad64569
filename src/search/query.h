// The query language and the per-request filter values: folded once, split at white space,
// each token a term or an extension.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "search/find.h"
#include "search/search.h"

namespace zelvo::search {

struct Parsed {
    std::vector<std::string> terms;  // query order, duplicates kept
    std::vector<std::string> exts;   // each begins with "."
    std::string phrase;              // terms joined with one space
    std::vector<Needle> searchers;   // one per term
};

// strip: the "ignore accents" option; the folded query is also put through index::strip_accents.
Parsed parse_query(std::string_view query, bool strip = false);

struct Filters {
    std::array<bool, 10> allowed{};
    int64_t from = INT64_MIN;
    int64_t to = INT64_MAX;
    int64_t future_cutoff = 0;  // later mtimes count as undated
    bool text = false;          // terms or extensions present
    size_t n = 400;             // hit count
};

// now: wall-clock seconds since the epoch (0 when the clock reads earlier).
Filters make_filters(const SearchRequest& req, const Parsed& p, int64_t now);

namespace detail {
constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}
struct YearTable {
    int64_t starts[65];  // first second of the years 1984 .. 2048
    constexpr YearTable() : starts{} {
        for (int j = 0; j < 65; ++j) starts[j] = days_from_civil(1984 + j, 1, 1) * 86400;
    }
};
inline constexpr YearTable kYears;
}  // namespace detail

// Year slot 0..63 of t (calendar year 1984 + slot, clamped), UTC. Runs once per counted entry,
// so no calendar arithmetic: an estimate from the mean year length is off by at most one.
[[gnu::always_inline]] inline int year_slot(int64_t t) {
    const auto& s = detail::kYears.starts;
    if (t < s[1]) return 0;
    if (t >= s[63]) return 63;
    int j = int((t - s[0]) / 31556952);
    if (t < s[j]) --j;
    else if (t >= s[j + 1]) ++j;
    return j;
}

// Byte that counts as a word boundary for the start and end bonuses.
inline bool is_separator(unsigned char c) {
    return c == ' ' || c == '(' || c == '+' || c == ',' || c == '-' || c == '.' || c == '/' || c == '[' ||
           c == '_';
}

}  // namespace zelvo::search
