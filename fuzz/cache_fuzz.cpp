// The index cache decoder on arbitrary bytes. An accepted file must decode to what its bytes hold
// (the same records and names as reading it in place, so nothing is dropped or invented), be
// written back by the encoder in a form that reads back to itself, keep the invariants every
// reader relies on without checks, and survive the real consumers: the folder map rebuild and
// a search pass over it. Reading the bytes in place accepts the same files and answers alike;
// read for a one-shot search (names and folder paths as written unchecked) it accepts exactly
// those and the ones whose only fault is that text, and a search over those stays in bounds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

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

// The same records apart from where their names lie, and the same names.
void check_same_entries(const zelvo::index::IndexView& a, const zelvo::index::IndexView& b) {
    check(a.count == b.count);
    for (size_t i = 0; i < a.count; ++i) {
        zelvo::index::Entry x = a.entries[i], y = b.entries[i];
        check(a.name_of(x) == b.name_of(y));
        x.name_off = y.name_off = 0;
        x.name_len = y.name_len = 0;
        check(std::memcmp(&x, &y, sizeof x) == 0);
    }
}

zelvo::search::SearchResponse search_view(const zelvo::index::IndexView& v, std::string query, zelvo::search::Sort sort) {
    zelvo::search::SearchRequest req;
    req.query = std::move(query);
    req.sort = sort;
    req.limit = 50;
    zelvo::search::SourceView sv;
    sv.idx = v;
    auto r = zelvo::search::run_search({sv}, req);
    check(r.hits.size() <= r.total && r.hits.size() <= 50);
    return r;
}

// The search over the decoded index and over the same bytes read in place answer alike.
void search_once(const zelvo::index::RootIndex& idx, const zelvo::store::CacheView& in_place,
                 const zelvo::store::CacheView& searched, const std::string& query, zelvo::search::Sort sort) {
    auto r = search_view(idx.view(), query, sort);
    for (const auto* v : {&in_place, &searched}) {
        auto again = search_view(v->view, query, sort);
        again.took_ms = r.took_ms;
        check(zelvo::search::to_json_text(again) == zelvo::search::to_json_text(r));
    }
}

// What each search below asks: the first folded name's first byte as a term reaches the
// matching paths; the empty query with a date order reaches the listing path.
struct Ask {
    std::string query;
    zelvo::search::Sort sort;
};
std::vector<Ask> asks(std::string_view lower) {
    return {{lower.empty() ? std::string("a") : std::string(lower.substr(0, 1)), zelvo::search::Sort::relevance},
            {"", zelvo::search::Sort::newest},
            {"*.jpg", zelvo::search::Sort::name}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto idx = zelvo::store::decode_index(in);
    auto in_place = zelvo::store::read_cache_view(in);
    check(bool(idx) == bool(in_place));
    auto searched = zelvo::store::read_cache_view(in, zelvo::store::TextCheck::searched);
    check(bool(idx) == (searched && zelvo::store::shown_text_valid(*searched)));
    if (!idx) {
        if (searched)
            for (const auto& a : asks(searched->view.lower)) (void)search_view(searched->view, a.query, a.sort);
        return 0;
    }

    const size_t nd = idx->dir_path.size();
    check(idx->dir_lower.size() == nd && idx->dir_alive.size() == nd);
    uint64_t prev_end = 0;
    for (const auto& e : idx->entries) {
        check(e.dir < nd && e.low_off >= prev_end);
        prev_end = uint64_t(e.low_off) + e.low_len;
    }

    // The encoder lays the names out anew in entry order (a file whose records share or skip name
    // bytes is accepted but not written back byte for byte); what it writes reads back the same.
    check_same_entries(idx->view(), in_place->view);
    std::string again = zelvo::store::encode_index(*idx);
    check(again.size() == zelvo::store::encoded_size(*idx));
    auto twice = zelvo::store::decode_index(again);
    check(twice && zelvo::store::encode_index(*twice) == again);
    check_same_entries(twice->view(), idx->view());
    check(twice->lower == idx->lower && twice->dir_path.text == idx->dir_path.text &&
          twice->dir_lower.text == idx->dir_lower.text && twice->dir_alive == idx->dir_alive &&
          twice->scanned_at == idx->scanned_at && twice->root == idx->root);

    for (const auto& e : idx->entries) {
        (void)idx->name_of(e);
        (void)idx->lower_of(e);
        (void)idx->abs_path(e);
        (void)idx->is_live(e);
    }
    idx->rebuild_map();
    for (size_t i = 0; i < nd; ++i) (void)idx->find_dir(idx->dir_path[i]);

    for (const auto& a : asks(idx->lower)) search_once(*idx, *in_place, *searched, a.query, a.sort);
    return 0;
}
