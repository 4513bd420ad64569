#include "store/changes.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "store/store.h"
#include "store_fixture.h"

namespace zelvo::store {
namespace {

namespace fs = std::filesystem;
using test::has_live;
using test::live_paths;
using test::StoreEnv;

// A scanned root and a store whose scan requests land in a channel the test can read.
struct ChangeEnv : StoreEnv {
    std::string root = tmp / "root";
    std::shared_ptr<Store> s;
    std::shared_ptr<Slot> slot;
    std::shared_ptr<Channel<std::string>> queue = std::make_shared<Channel<std::string>>();

    void scan(const std::vector<std::string>& files) {
        for (const auto& f : files) test::write_file(root + "/" + f, "x");
        test::make_dir(root);
        write_config({root});
        s = make_store();
        s->set_scan_queue(queue);
        slot = s->ensure_slot(root);
        s->run_scan(root);
        rec.clear();
    }
    void apply(const std::vector<std::string>& rel_paths) {
        std::unordered_set<std::string> batch;
        for (const auto& r : rel_paths) batch.insert(r.empty() ? root : root + "/" + r);
        apply_changes(*s, batch);
    }
    std::vector<std::string> queued() {
        std::vector<std::string> out;
        while (auto p = queue->recv_for(std::chrono::milliseconds(0))) out.push_back(*p);
        return out;
    }
    const index::Entry* entry(const std::string& name) {
        for (const auto& e : slot->index.entries)
            if (slot->index.name_of(e) == name && !e.dead) return &e;
        return nullptr;
    }
};

TEST(ApplyChanges, CreateRewriteRenameDelete) {
    ChangeEnv env;
    env.scan({"docs/old.txt"});
    size_t entries = env.slot->index.entries.size();

    test::write_file(env.root + "/docs/photo.JPG", "jpeg");
    env.apply({"docs", "docs/photo.JPG"});
    EXPECT_TRUE(has_live(*env.slot, "docs/photo.JPG"));
    EXPECT_EQ(env.entry("photo.JPG")->kind, 2);  // image
    EXPECT_TRUE(env.slot->get_state().dirty);
    EXPECT_EQ(env.slot->get_state().count, entries + 1);
    EXPECT_EQ(env.rec.count("index-changed"), 0u);  // not started: no shell yet

    // Rewriting updates size and time in place.
    test::write_file(env.root + "/docs/photo.JPG", "a longer jpeg body");
    fs::last_write_time(env.root + "/docs/photo.JPG", fs::file_time_type::clock::now() + std::chrono::hours(1));
    env.apply({"docs/photo.JPG", "docs"});
    EXPECT_EQ(env.slot->index.entries.size(), entries + 1);
    EXPECT_EQ(uint64_t{env.entry("photo.JPG")->size}, 18u);

    // A rename marks the old name dead and appends the new one.
    fs::rename(env.root + "/docs/old.txt", env.root + "/docs/new.txt");
    env.apply({"docs", "docs/old.txt", "docs/new.txt"});
    EXPECT_FALSE(has_live(*env.slot, "docs/old.txt"));
    EXPECT_TRUE(has_live(*env.slot, "docs/new.txt"));

    fs::remove(env.root + "/docs/new.txt");
    env.apply({"docs", "docs/new.txt"});
    EXPECT_EQ(live_paths(*env.slot), (std::vector<std::string>{"docs", "docs/photo.JPG"}));
    // Two of five entries are marked dead now: the root is rescanned to compact it.
    EXPECT_EQ(env.queued(), std::vector<std::string>{env.root});
}

TEST(ApplyChanges, FolderMovedInAndOut) {
    ChangeEnv env;
    env.scan({"keep.txt"});
    std::string outside = env.tmp / "outside/big";
    for (int i = 0; i < 10000; ++i) test::write_file(outside + "/sub" + std::to_string(i % 10) + "/f" + std::to_string(i));
    fs::rename(outside, env.root + "/big");
    env.apply({"", "big"});
    EXPECT_EQ(live_paths(*env.slot).size(), 1u + 1 + 10 + 10000);
    size_t entries = env.slot->index.entries.size();

    // Out again: one dead mark, the folders switched off, the 10,000 entries untouched.
    fs::rename(env.root + "/big", outside);
    env.apply({"", "big"});
    EXPECT_EQ(live_paths(*env.slot), (std::vector<std::string>{"keep.txt"}));
    size_t dead = 0;
    for (const auto& e : env.slot->index.entries) dead += e.dead;
    EXPECT_EQ(dead, 1u);
    EXPECT_EQ(env.slot->index.entries.size(), entries);
    // Only one entry of over 10,000 is marked: no compaction needed.
    EXPECT_TRUE(env.queued().empty());
}

TEST(ApplyChanges, FolderReplacedByFile) {
    ChangeEnv env;
    env.scan({"thing/inner.txt"});
    fs::remove_all(env.root + "/thing");
    test::write_file(env.root + "/thing", "now a file");
    env.apply({"", "thing"});
    EXPECT_EQ(live_paths(*env.slot), (std::vector<std::string>{"thing"}));
    EXPECT_EQ(env.entry("thing")->kind, 1);  // the type change is not detected
    EXPECT_EQ(uint64_t{env.entry("thing")->size}, 10u);
    EXPECT_FALSE(env.slot->index.find_dir("thing"));
}

TEST(ApplyChanges, RescanInsteadOfUpdate) {
    // Over 3000 paths for one root: a rescan, nothing applied.
    ChangeEnv env;
    env.scan({"a.txt"});
    std::vector<std::string> many{""};  // the root folder and 3000 names in it
    for (int i = 0; i < 3000; ++i) many.push_back("n" + std::to_string(i));
    test::write_file(env.root + "/n0", "x");
    size_t before = env.slot->index.entries.size();
    env.apply(many);
    EXPECT_EQ(env.slot->index.entries.size(), before);
    EXPECT_EQ(env.queued(), std::vector<std::string>{env.root});
    many.pop_back();
    env.apply(many);  // 3000: applied
    EXPECT_TRUE(has_live(*env.slot, "n0"));
    EXPECT_TRUE(env.queued().empty());

    // Dead share: 31 of 100 marked → compaction scan; 30 → none.
    for (int dead : {30, 31}) {
        ChangeEnv e2;
        std::vector<std::string> files;
        for (int i = 0; i < 100; ++i) files.push_back("f" + std::to_string(i));
        e2.scan(files);
        ASSERT_EQ(e2.slot->index.entries.size(), 100u);
        for (int i = 0; i < dead; ++i) fs::remove(e2.root + "/f" + std::to_string(i));
        e2.apply({""});
        EXPECT_EQ(e2.queued().size(), dead == 31 ? 1u : 0u) << dead;
    }
}

TEST(ApplyChanges, HeldWhileScanningAndRoutedToInnerRoot) {
    ChangeEnv env;
    env.scan({"inner/x.txt"});
    // A change that arrives after the scan has listed its folder (the last progress call comes
    // after the walk) waits for the scan's index and is applied on top of it.
    bool once = false;
    env.s->run_scan(env.root, [&](uint64_t) {
        if (once) return;
        once = true;
        test::write_file(env.root + "/late.txt");
        env.apply({"", "late.txt"});
        EXPECT_FALSE(has_live(*env.slot, "late.txt"));
    });
    EXPECT_TRUE(once);
    EXPECT_TRUE(has_live(*env.slot, "late.txt"));

    // A nested root gets its own changes; the outer root does not see them.
    std::string inner = env.root + "/inner";
    env.write_config({env.root, inner});
    auto s2 = env.make_store();
    auto outer_slot = s2->ensure_slot(env.root);
    auto inner_slot = s2->ensure_slot(inner);
    s2->run_scan(env.root);
    s2->run_scan(inner);
    test::write_file(inner + "/y.txt");
    apply_changes(*s2, {inner, inner + "/y.txt"});
    EXPECT_TRUE(has_live(*inner_slot, "y.txt"));
    EXPECT_FALSE(has_live(*outer_slot, "inner/y.txt"));
}

TEST(ApplyChanges, ListingFollowsTheScanRules) {
    test::TempDir t;
    for (const char* n : {"keep.txt", ".hidden", "node_modules", "~$lock.docx", "~x.idlk", "~ok"}) test::write_file(t / n);
    index::ScanRules rules;
    rules.skip_names = {"node_modules"};
    auto l = list_folder(t.path, rules);
    EXPECT_EQ(l.size(), 2u);
    EXPECT_TRUE(l.count("keep.txt"));
    EXPECT_TRUE(l.count("~ok"));
    EXPECT_TRUE(list_folder(t / "missing", rules).empty());
}

TEST(ApplyChanges, KillDirTree) {
    auto idx = index::RootIndex::make("/r");
    uint32_t a = idx.add_dir("a"), ab = idx.add_dir("a/b"), ax = idx.add_dir("ax");
    kill_dir_tree(idx, "a");
    EXPECT_FALSE(idx.dir_alive[a]);
    EXPECT_FALSE(idx.dir_alive[ab]);
    EXPECT_TRUE(idx.dir_alive[ax]);  // "ax" is not below "a"
    EXPECT_FALSE(idx.find_dir("a/b"));
    EXPECT_TRUE(idx.find_dir("ax"));
}

}  // namespace
}  // namespace zelvo::store
