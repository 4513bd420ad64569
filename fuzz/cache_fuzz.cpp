// The index cache decoder on arbitrary bytes. An accepted file must be exactly what the encoder
// writes for the decoded index (so nothing is dropped or invented), keep the invariants every
// reader relies on without checks, and survive the real consumers: the folder map rebuild and
// a search pass over it. Reading the bytes in place accepts the same files and answers alike.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "search/pass.h"
#include "store/cache.h"

namespace {

// A broken promise names itself before aborting, so a finding says what it found.
void fail(const char* what, int line) {
    std::fprintf(stderr, "broken: %s (line %d)\n", what, line);
    std::abort();
}
#define check(ok) ((ok) ? (void)0 : fail(#ok, __LINE__))

// The search over the decoded index and over the same bytes read in place answer alike.
void search_once(const zelvo::index::RootIndex& idx, const zelvo::store::CacheView& in_place, std::string query,
                 zelvo::search::Sort sort) {
    zelvo::search::SearchRequest req;
    req.query = std::move(query);
    req.sort = sort;
    req.limit = 50;
    zelvo::search::SourceView sv;
    sv.idx = idx.view();
    auto r = zelvo::search::run_search({sv}, req);
    check(r.hits.size() <= r.total && r.hits.size() <= 50);
    sv.idx = in_place.view;
    auto again = zelvo::search::run_search({sv}, req);
    again.took_ms = r.took_ms;
    check(zelvo::search::to_json_text(again) == zelvo::search::to_json_text(r));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto idx = zelvo::store::decode_index(in);
    auto in_place = zelvo::store::read_cache_view(in);
    check(bool(idx) == bool(in_place));
    if (!idx) return 0;

    const size_t nd = idx->dir_path.size();
    check(idx->dir_lower.size() == nd && idx->dir_alive.size() == nd);
    uint32_t prev_low = 0;
    for (const auto& e : idx->entries) {
        check(e.dir < nd && e.low_off >= prev_low);
        prev_low = e.low_off;
    }

    // Accepted bytes are the encoder's output for what was decoded, plus ignored trailing bytes.
    std::string again = zelvo::store::encode_index(*idx);
    check(again.size() == zelvo::store::encoded_size(*idx));
    check(again.size() <= size && std::memcmp(again.data(), data, again.size()) == 0);
    auto twice = zelvo::store::decode_index(again);
    check(twice && zelvo::store::encode_index(*twice) == again);

    for (const auto& e : idx->entries) {
        (void)idx->name_of(e);
        (void)idx->lower_of(e);
        (void)idx->abs_path(e);
        (void)idx->is_live(e);
    }
    idx->rebuild_map();
    for (size_t i = 0; i < nd; ++i) (void)idx->find_dir(idx->dir_path[i]);

    // The first folded name's first byte as a term reaches the matching paths; the empty
    // query with a date order reaches the listing path.
    search_once(*idx, *in_place, idx->lower.empty() ? std::string("a") : idx->lower.substr(0, 1), zelvo::search::Sort::relevance);
    search_once(*idx, *in_place, "", zelvo::search::Sort::newest);
    search_once(*idx, *in_place, "*.jpg", zelvo::search::Sort::name);
    return 0;
}
