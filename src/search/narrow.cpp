/*
 * Decides whether the matches recorded for an earlier query can stand in for a full pass, and
 * prepares new records. start_set keys an empty bitmap to a source's state, the pass sets its
 * bits, and finish_set must then count them, because usable_set weighs that count when a later
 * query arrives.
 */
#include "search/narrow.h"

#include <bit>
#include <string_view>

#include "search/pass.h"
#include "search/query.h"

namespace zelvo::search {

namespace {

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }
bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool same_mask(const MatchSet& m, const SourceView& sv) {
    // start_set stores a missing mask as an empty vector, so an unscoped source accepts only such
    // sets.
    if (!sv.mask) return m.mask.empty();
    return !m.mask.empty() && m.mask == *sv.mask;
}

}  // namespace

// Going from "rep" to "report" narrows; going back does not, as "rep" lacks "report".
bool narrows(const std::vector<std::string>& old_terms, const std::vector<std::string>& old_exts, const Parsed& now) {
    if (old_terms.empty() && old_exts.empty()) return false;
    // A new term in the name or path holds every term inside it there; a name that ends with a
    // new extension holds every term inside that extension.
    for (const auto& t : old_terms) {
        bool held = false;
        for (const auto& x : now.terms) held = held || contains(x, t);
        for (const auto& x : now.exts) held = held || contains(x, t);
        if (!held) return false;
    }
    for (const auto& e : old_exts) {
        bool held = false;
        for (const auto& x : now.exts) held = held || ends_with(x, e);
        if (!held) return false;
    }
    return true;
}

const MatchSet* usable_set(const Narrowing& nw, const SourceView& sv, const Parsed& now, bool ignore_accents) {
    if (sv.version == 0 || nw.ignore_accents != ignore_accents || !narrows(nw.terms, nw.exts, now)) return nullptr;
    for (const auto& m : nw.sets) {
        if (m.version != sv.version || m.root != sv.idx.root || m.count != sv.idx.count || !same_mask(m, sv)) continue;
        // With max_share 0.25 and 1000 entries, 250 matches are still used and 251 are not.
        if (double(m.matches) > nw.max_share * double(m.count)) return nullptr;
        // Points into nw.sets, so it holds only until those are replaced; run_search keeps nw.mu
        // locked meanwhile.
        return &m;
    }
    return nullptr;
}

bool start_set(MatchSet& m, const SourceView& sv) {
    if (sv.version == 0) return false;
    m.root = std::string(sv.idx.root);
    m.version = sv.version;
    m.count = sv.idx.count;
    m.mask = sv.mask ? *sv.mask : std::vector<uint8_t>();
    // Rounds up to whole words: 65 entries take two.
    m.bits.assign((m.count + 63) / 64, 0);
    m.matches = 0;
    return true;
}

void finish_set(MatchSet& m) {
    size_t n = 0;
    for (uint64_t w : m.bits) n += size_t(std::popcount(w));
    m.matches = n;
}

}  // namespace zelvo::search
