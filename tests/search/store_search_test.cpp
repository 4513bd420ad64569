// The search command over a real store: enabled roots, hidden roots, folder scopes and the
// scope slots that index folders outside every root.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "search/search.h"
#include "store/cache.h"
#include "store/scopes.h"
#include "store/store_fixture.h"

namespace zelvo::search {
namespace {

using test::StoreEnv;

SearchRequest req(const std::string& q, std::vector<std::string> scopes = {}) {
    SearchRequest r;
    r.query = q;
    r.scopes = std::move(scopes);
    return r;
}

std::vector<std::string> paths(const SearchResponse& r) {
    std::vector<std::string> out;
    for (const auto& h : r.hits) out.push_back(h.path);
    std::sort(out.begin(), out.end());
    return out;
}

size_t scope_slot_count(store::Store& s) { return s.scope_slots.copy().size(); }

struct Fixture {
    StoreEnv env;
    std::string a, b, outside;
    std::shared_ptr<store::Store> s;

    Fixture() {
        a = env.tmp / "a";
        b = env.tmp / "b";
        outside = env.tmp / "outside";
        test::write_file(a + "/docs/logo.png");
        test::write_file(a + "/docs/deep/logo-old.png");
        test::write_file(a + "/docs-old/logo.txt");
        test::write_file(a + "/node_modules/pkg/logo.svg");  // skipped by the root's scan
        test::write_file(b + "/logo.pdf");
        test::write_file(outside + "/Sub/logo.ai");
        env.write_config({a, b, env.tmp / "disabled"}, {env.tmp / "disabled"});
        test::write_file(env.tmp / "disabled/logo.png");
        s = env.make_store();
        for (const auto& r : {a, b}) {
            s->ensure_slot(r);
            s->run_scan(r);
        }
        s->load_caches();  // online flags, as at start-up
        s->set_shell(env.rec.shell());
    }
    // Scope scans run on the store's threads and end by emitting through the recorder: stop()
    // joins them before the recorder goes.
    ~Fixture() { s->stop(); }
};

TEST(StoreSearch, EnabledRootsInSlotOrderHiddenRootsCountedOnly) {
    Fixture f;
    auto r = search(*f.s, req("logo"));
    EXPECT_EQ(paths(r), (std::vector<std::string>{f.a + "/docs-old/logo.txt", f.a + "/docs/deep/logo-old.png",
                                                  f.a + "/docs/logo.png", f.b + "/logo.pdf"}));
    ASSERT_EQ(r.roots.size(), 2u);  // the disabled root takes no part
    EXPECT_EQ(r.roots[0], std::make_pair(f.a, uint32_t(3)));
    EXPECT_EQ(r.roots[1], std::make_pair(f.b, uint32_t(1)));
    EXPECT_TRUE(r.hits[0].online);
    EXPECT_FALSE(r.scope_scanning);

    SearchRequest h = req("logo");
    h.hidden_roots = {f.b, f.a + "/"};
    r = search(*f.s, h);
    EXPECT_EQ(r.total, 3u);
    EXPECT_EQ(r.roots[1], std::make_pair(f.b, uint32_t(1)));
    for (const auto& hit : r.hits) EXPECT_EQ(hit.root, f.a);
}

TEST(StoreSearch, ScopesInsideAndAboveRoots) {
    Fixture f;
    // A scope equal to a root: that root whole, the other left out, no scope slot.
    auto r = search(*f.s, req("logo", {f.a + "/"}));
    EXPECT_EQ(r.hits.size(), 3u);
    ASSERT_EQ(r.roots.size(), 1u);
    EXPECT_EQ(scope_slot_count(*f.s), 0u);
    // A folder inside a root: only it and below ("docs-old" is not inside "docs"), any case.
    r = search(*f.s, req("logo", {f.a + "/DOCS"}));
    EXPECT_EQ(paths(r), (std::vector<std::string>{f.a + "/docs/deep/logo-old.png", f.a + "/docs/logo.png"}));
    EXPECT_EQ(scope_slot_count(*f.s), 0u);
    // A file, a missing folder: ignored, nothing found, nothing scanning.
    r = search(*f.s, req("logo", {f.a + "/docs/logo.png", f.env.tmp / "missing"}));
    EXPECT_TRUE(r.hits.empty());
    EXPECT_FALSE(r.scope_scanning);
    EXPECT_EQ(scope_slot_count(*f.s), 0u);
}

// The one-shot search over the cache files answers as the store does. A file whose names or
// folder paths as written hold a byte that is no UTF-8 is answered from until such text is to be
// shown; then the file answers as empty, as one that fails to load.
TEST(StoreSearch, CacheFilesAnswerAsTheStoreUntilAHitShowsDamagedText) {
    Fixture f;
    const store::Config cfg = f.s->config_copy();
    EXPECT_EQ(paths(search_cache_files(cfg, req("logo"))), paths(search(*f.s, req("logo"))));
    const std::string a_file = test::read_all(store::cache_path(f.a)), b_file = test::read_all(store::cache_path(f.b));
    const struct {
        std::string root, file, text;  // the first place of text in root's file gets a 0xFF
        std::vector<std::string> left;  // what "logo" finds then
        uint32_t matches;               // its matches in root
    } cases[] = {
        {f.b, b_file, "logo.pdf", {f.a + "/docs-old/logo.txt", f.a + "/docs/deep/logo-old.png", f.a + "/docs/logo.png"}, 1},
        {f.a, a_file, "docs/deep", {f.b + "/logo.pdf"}, 3},
    };
    for (const auto& c : cases) {
        std::string damaged = c.file;
        damaged[damaged.find(c.text) + 1] = '\xFF';
        test::write_file(store::cache_path(c.root), damaged);
        EXPECT_EQ(paths(search_cache_files(cfg, req("logo"))), c.left) << c.text;
        // Counted but not shown, the damaged text is not read: the file still answers.
        SearchRequest hidden = req("logo");
        hidden.hidden_roots = {c.root};
        const auto roots = search_cache_files(cfg, hidden).roots;
        EXPECT_NE(std::find(roots.begin(), roots.end(), std::make_pair(c.root, c.matches)), roots.end()) << c.text;
        test::write_file(store::cache_path(c.root), c.file);
    }
}

TEST(StoreSearch, FolderOutsideEveryRootIsIndexedOnDemand) {
    Fixture f;
    const std::string scope = f.outside + "//";
    auto r = search(*f.s, req("logo", {scope}));
    // Either still scanning (no hits from it yet) or already done; never a second slot.
    ASSERT_EQ(scope_slot_count(*f.s), 1u);
    ASSERT_TRUE(f.env.rec.wait([&](const auto& ev) {
        for (const auto& e : ev)
            if (e.name == "index-changed" && e.payload == f.outside) return true;  // one spelling
        return false;
    }));
    r = search(*f.s, req("logo", {scope}));
    EXPECT_FALSE(r.scope_scanning);
    ASSERT_EQ(r.hits.size(), 1u);
    EXPECT_EQ(r.hits[0].path, f.outside + "/Sub/logo.ai");
    EXPECT_EQ(r.hits[0].root, f.outside);  // the index's root has no trailing slash
    EXPECT_TRUE(r.hits[0].online);
    ASSERT_EQ(r.roots.size(), 1u);
    EXPECT_EQ(scope_slot_count(*f.s), 1u);
    // The scope slot is hidden by its path as the answer names it.
    SearchRequest h = req("logo", {scope});
    h.hidden_roots = {r.hits[0].root};
    EXPECT_TRUE(search(*f.s, h).hits.empty());
}

TEST(StoreSearch, SkippedFolderInsideRootGetsScopeSlotAndRootTakesPartMasked) {
    Fixture f;
    const std::string scope = f.a + "/node_modules";
    f.env.rec.clear();
    auto r = search(*f.s, req("logo", {scope}));
    ASSERT_EQ(scope_slot_count(*f.s), 1u);
    ASSERT_TRUE(f.env.rec.wait([&](const auto& ev) { return !ev.empty(); }));
    r = search(*f.s, req("logo", {scope}));
    ASSERT_EQ(r.roots.size(), 2u);  // root a with an all-false mask, then the scope slot
    EXPECT_EQ(r.roots[0], std::make_pair(f.a, uint32_t(0)));
    EXPECT_EQ(paths(r), std::vector<std::string>{scope + "/pkg/logo.svg"});
}

TEST(StoreSearch, ConcurrentRequestsForOneNewScopeShareOneSlot) {
    Fixture f;
    std::vector<std::thread> ts;
    std::vector<store::ScopeSlots> got(6);
    for (size_t i = 0; i < got.size(); ++i)
        ts.emplace_back([&, i] { got[i] = store::ensure_scopes(*f.s, {f.outside}); });
    for (auto& t : ts) t.join();
    EXPECT_EQ(scope_slot_count(*f.s), 1u);
    for (const auto& g : got) {
        ASSERT_EQ(g.slots.size(), 1u);
        EXPECT_EQ(g.slots[0], got[0].slots[0]);
    }
    ASSERT_TRUE(f.env.rec.wait([&](const auto& ev) { return !ev.empty(); }));
    EXPECT_EQ(f.env.rec.count("index-changed"), 1u);
    EXPECT_FALSE(got[0].slots[0]->get_state().scanning);
    EXPECT_FALSE(store::ensure_scopes(*f.s, {f.outside}).scanning);
}

// Spellings of one folder share one slot (a client could otherwise make a scan and an index per
// spelling); past the bound the least recently used slots go, never one still in use.
TEST(StoreSearch, ScopeSpellingsShareASlotAndUnusedSlotsAreDropped) {
    Fixture f;
    std::vector<std::string> spellings{f.outside, f.outside + "/", f.outside + "//"};
    std::string s = f.outside;
    for (int i = 0; i < 57; ++i) spellings.push_back(s += (i % 2 ? "/." : "//."));
    for (const auto& sp : spellings) search(*f.s, req("logo", {sp}));
    EXPECT_EQ(scope_slot_count(*f.s), 1u);
    EXPECT_EQ(store::normalise_scope("/x/./y//."), "/x/y");
    EXPECT_EQ(store::normalise_scope("/"), "/");
    EXPECT_EQ(store::normalise_scope("/./"), "/");
    EXPECT_EQ(store::normalise_scope("relative/x"), "");  // never read from our working folder
    EXPECT_EQ(store::normalise_scope(std::string("/x\0y", 4)), "");

    std::vector<std::string> dirs;
    for (size_t i = 0; i < store::kMaxScopeSlots + 5; ++i) {
        dirs.push_back(f.env.tmp / ("many/d" + std::to_string(i)));
        test::write_file(dirs.back() + "/f.txt");
    }
    for (const auto& d : dirs) search(*f.s, req("f", {d}));
    auto changes = [](size_t n) {
        return [n](const auto& ev) {
            return size_t(std::count_if(ev.begin(), ev.end(), [](const auto& e) { return e.name == "index-changed"; })) >= n;
        };
    };
    ASSERT_TRUE(f.env.rec.wait(changes(dirs.size() + 1)));
    // In use: a slot held by someone (here the test, as a running search would) is kept.
    auto held = store::ensure_scopes(*f.s, {f.outside});
    search(*f.s, req("f", {dirs[0]}));  // used again: now the most recent
    const std::string extra = f.env.tmp / "many/extra";
    test::write_file(extra + "/f.txt");
    search(*f.s, req("f", {extra}));
    EXPECT_EQ(scope_slot_count(*f.s), store::kMaxScopeSlots);
    std::vector<std::string> kept;
    for (const auto& sl : f.s->scope_slots.copy()) kept.push_back(sl->path);
    auto has = [&](const std::string& p) { return std::find(kept.begin(), kept.end(), p) != kept.end(); };
    EXPECT_TRUE(has(f.outside));
    EXPECT_TRUE(has(dirs[0]));
    EXPECT_TRUE(has(extra));
    EXPECT_FALSE(has(dirs[1]));
    ASSERT_TRUE(f.env.rec.wait(changes(dirs.size() + 2)));
}

}  // namespace
}  // namespace zelvo::search
