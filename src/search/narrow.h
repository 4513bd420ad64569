// Narrowing while typing. A face keeps, per source, which entries matched its previous query; a
// query that can only match a subset of those (a word grown at its end, a word added) then
// visits only them. The sets are keyed by the index's version (SourceView::version), which
// every write of an index changes, and by the scope mask, so a set is never used on an index
// state or scope other than the one it was made on.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace zelvo::search {

struct Parsed;
struct SourceView;

// The entries of one source that passed the liveness, scope and text tests of a query.
struct MatchSet {
    std::string root;
    uint64_t version = 0;
    size_t count = 0;           // entries of the index
    std::vector<uint8_t> mask;  // the scope mask it was made under; empty: none
    std::vector<uint64_t> bits;  // bit i: entry i matched
    size_t matches = 0;
};

// One per face. Searches of one face run one at a time; a search that finds it busy searches
// in full and leaves it alone.
struct Narrowing {
    std::mutex mu;
    std::vector<std::string> terms, exts;  // the query the sets belong to
    bool ignore_accents = false;           // and its accent option: the sets hold other matches under the other
    std::vector<MatchSet> sets;
    // A set is visited instead of the whole index only below this share of the entries: a walk
    // over scattered entries costs more per entry than the pass's scan of the name buffer.
    double max_share = 0.25;
};

// True when every entry that passes the text test of (terms, exts) also passes the old one:
// each old term lies inside a new term or extension, each old extension ends a new extension.
bool narrows(const std::vector<std::string>& old_terms, const std::vector<std::string>& old_exts, const Parsed& now);

// The set kept for this source that a pass of `now` (with accents ignored or not) may visit
// instead of every entry, or null.
const MatchSet* usable_set(const Narrowing& nw, const SourceView& sv, const Parsed& now, bool ignore_accents);

// An empty set for this source (all bits clear), ready for a pass to record into; false when
// the source cannot be keyed (no version).
bool start_set(MatchSet& m, const SourceView& sv);
// Counts the matches once the pass has recorded them.
void finish_set(MatchSet& m);

}  // namespace zelvo::search
