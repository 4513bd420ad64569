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

Parsed parse_query(std::string_view query);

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

// Year slot 0..63 of t (calendar year 1984 + slot, clamped), UTC.
int year_slot(int64_t t);

// Byte that counts as a word boundary for the start and end bonuses.
inline bool is_separator(unsigned char c) {
    return c == ' ' || c == '(' || c == '+' || c == ',' || c == '-' || c == '.' || c == '/' || c == '[' ||
           c == '_';
}

}  // namespace zelvo::search
