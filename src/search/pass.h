// The matching pass, ranking and response over sources the caller has already chosen and
// locked. search() (search_store.cpp) does the choosing and locking; tests and benchmarks call
// run_search directly on indexes they own.
#pragma once
#include <cstdint>
#include <vector>

#include "index/root_index.h"
#include "search/search.h"

namespace zelvo::search {

struct SourceView {
    index::IndexView idx;                        // its index held under its read lock by the caller
    const std::vector<uint8_t>* mask = nullptr;  // one flag per folder; null: the whole root
    bool online = true;
    bool hidden = false;
    uint64_t version = 0;  // names this state of the index (store::Slot::index_version); 0: unknown
};

struct Narrowing;  // search/narrow.h

// Parses the query, runs one parallel pass per source in order, selects and orders the best
// hits and builds the response. tookMs runs from the call to the end of hit building.
// hit_scores, when given, receives each hit's relevance score (for tests and benchmarks).
// narrowing, when given, is the face's memory of its previous query's matches: used when the
// query can only match fewer, and replaced by this query's.
SearchResponse run_search(const std::vector<SourceView>& sources, const SearchRequest& req,
                          bool scope_scanning = false, std::vector<int32_t>* hit_scores = nullptr,
                          Narrowing* narrowing = nullptr);

}  // namespace zelvo::search
