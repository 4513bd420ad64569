// The search command: request reading, one parallel pass per root over every entry, ranking and
// the response the page shows.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/error.h"

namespace zelvo::store {
struct Store;
struct Config;
}

namespace zelvo::search {

enum class Sort { relevance, newest, oldest, name, largest };

struct SearchRequest {
    std::string query;
    std::vector<uint8_t> kinds;           // kind ids to show; empty: all
    std::optional<int64_t> from;          // mtime lower bound, inclusive
    std::optional<int64_t> to;            // mtime upper bound, exclusive
    std::vector<std::string> hidden_roots;  // counted, not listed
    std::vector<std::string> scopes;      // limit to these folders
    Sort sort = Sort::relevance;
    uint64_t limit = 400;
    bool ignore_accents = false;          // match after index::strip_accents (object form only)
    // Set by the face when it no longer wants the answer; the pass then stops at its next piece.
    const std::atomic<bool>* cancel = nullptr;
};

struct Hit {
    std::string path;
    std::string name;
    std::string dir;
    uint64_t size = 0;
    int64_t mtime = 0;
    uint8_t kind = 0;
    std::string root;
    bool online = true;
    bool operator==(const Hit&) const = default;
};

struct SearchResponse {
    std::vector<Hit> hits;
    uint64_t total = 0;
    std::array<uint32_t, 10> kinds{};
    std::vector<std::pair<int32_t, uint32_t>> years;         // ascending, non-zero counts only
    std::vector<std::pair<std::string, uint32_t>> roots;    // one per source, in source order
    double took_ms = 0;
    bool scope_scanning = false;
    bool abandoned = false;  // the request's cancel flag was set: the rest is incomplete
};

// Reads a request (object or eight-element array form). Duplicate keys are rejected earlier by
// util::parse_json_strict; here wrong types, out-of-range integers and unknown sort names give
// the error text.
[[nodiscard]] util::Result<SearchRequest> read_request(const nlohmann::json& req);

struct Narrowing;  // search/narrow.h

// The whole command over the store's enabled roots and the request's scopes. narrowing: the
// calling face's memory of its previous query (see search/narrow.h); null searches in full.
SearchResponse search(store::Store& store, const SearchRequest& req, Narrowing* narrowing = nullptr);
// The same answer for a one-shot reader when the request names no scopes: the enabled roots of
// cfg searched in their cache files read in place, without a store or copies of the indexes.
// A root without a usable cache file answers as an empty index.
SearchResponse search_cache_files(const store::Config& cfg, const SearchRequest& req);

// Compact JSON text with the fixed key order.
std::string to_json_text(const SearchResponse& r);

std::string_view sort_name(Sort s);

}  // namespace zelvo::search
