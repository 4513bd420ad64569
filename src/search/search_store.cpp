// The search command over the store: choose and read-lock the slots, build the sources, run
// the pass, release the locks in the order they were taken. And the same over cache files.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "search/pass.h"
#include "search/scope_mask.h"
#include "search/search.h"
#include "store/cache.h"
#include "store/scopes.h"
#include "store/store.h"
#include "util/files.h"
#include "util/utf8.h"

namespace zelvo::search {

namespace {

bool is_hidden(const SearchRequest& req, const std::string& root_path) {
    for (const auto& h : req.hidden_roots)
        if (h == root_path) return true;
    return false;
}

}  // namespace

SearchResponse search(store::Store& st, const SearchRequest& raw, Narrowing* narrowing) {
    // One spelling per scope folder, so that spellings of one folder share one slot.
    SearchRequest req = raw;
    for (auto& s : req.scopes)
        if (std::string n = store::normalise_scope(s); !n.empty()) s = std::move(n);
    const store::Config cfg = st.config_copy();
    const auto slots = st.slots_copy();
    store::ScopeSlots scoped;
    if (!req.scopes.empty()) scoped = store::ensure_scopes(st, req.scopes);

    std::vector<std::shared_ptr<store::Slot>> chosen;
    for (const auto& s : slots)
        for (const auto& rc : cfg.roots)
            if (rc.enabled && rc.path == s->path) {
                chosen.push_back(s);
                break;
            }
    chosen.insert(chosen.end(), scoped.slots.begin(), scoped.slots.end());

    // Read locks from here until the hits are built; index writers wait for them.
    std::vector<std::shared_lock<std::shared_mutex>> locks;
    std::vector<bool> online;
    locks.reserve(chosen.size());
    for (const auto& s : chosen) {
        locks.emplace_back(s->index_mu);
        std::lock_guard lk(s->state_mu);
        online.push_back(s->state.online);
    }

    std::vector<ScopeMask> masks(chosen.size());
    std::vector<SourceView> sources;
    for (size_t i = 0; i < chosen.size(); ++i) {
        const auto& s = chosen[i];
        SourceView sv;
        sv.idx = s->index.view();
        sv.version = s->index_version;
        sv.online = online[i];
        sv.hidden = is_hidden(req, s->path);
        if (!req.scopes.empty()) {
            masks[i] = scope_mask(s->index, req.scopes);
            if (masks[i].outcome == ScopeMask::not_covered) continue;
            if (masks[i].outcome == ScopeMask::masked) sv.mask = &masks[i].mask;
        }
        sources.push_back(sv);
    }

    SearchResponse resp = run_search(sources, req, scoped.scanning, nullptr, narrowing);
    for (auto& l : locks) l.unlock();
    return resp;
}

SearchResponse search_cache_files(const store::Config& cfg, const SearchRequest& req) {
    std::vector<std::unique_ptr<store::CacheView>> files;  // by source; null: none usable
    std::vector<std::unique_ptr<index::RootIndex>> empty;
    std::vector<SourceView> sources;
    // A root without a usable cache file answers as an empty index.
    auto without_file = [&](const std::string& root_path) {
        empty.push_back(std::make_unique<index::RootIndex>(index::RootIndex::make(root_path)));
        return empty.back()->view();
    };
    std::vector<store::Mount> mounts = store::read_mounts();
    std::map<std::string, store::PlaceMount> places = store::load_place_mounts();
    for (const auto& rc : cfg.roots) {
        if (!rc.enabled) continue;
        SourceView sv;
        auto f = store::map_cache_file(rc.path);
        sv.idx = f ? f->view : without_file(rc.path);
        // Nothing is asked of a network place: a silent share would hold the command for minutes.
        sv.online = store::online_by_mounts(rc.path, mounts, places);
        sv.hidden = is_hidden(req, rc.path);
        sources.push_back(sv);
        files.push_back(std::move(f));
    }
    // The files were read without checking their names and folder paths as written; the hits'
    // are checked here. One that is not UTF-8 shows a damaged file: the files of its root are
    // checked in full, as a load checks them, those that fail answer as empty, and the search
    // runs again. Each round drops at least one file.
    for (;;) {
        SearchResponse resp = run_search(sources, req);
        const auto bad = std::find_if(resp.hits.begin(), resp.hits.end(), [](const Hit& h) {
            return !util::is_valid_utf8(h.name) || !util::is_valid_utf8(h.dir);
        });
        if (bad == resp.hits.end()) return resp;
        bool dropped = false;
        for (size_t i = 0; i < sources.size(); ++i) {
            if (!files[i] || files[i]->view.root != bad->root || store::shown_text_valid(*files[i])) continue;
            sources[i].idx = without_file(std::string(files[i]->view.root));
            files[i].reset();
            dropped = true;
        }
        if (!dropped) return resp;  // not from a file read in place; the output quotes it
    }
}

}  // namespace zelvo::search
