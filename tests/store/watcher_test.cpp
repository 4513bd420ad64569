#include "store/watcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "store_fixture.h"

namespace zelvo::store {
namespace {

namespace fs = std::filesystem;
using Batch = std::unordered_set<std::string>;

TEST(EventPaths, FilterAndParents) {
    const std::vector<std::string> roots = {"/home/anna", "/home/anna/.config/x",
                                            "/home/anna/Library/Mobile Documents/com~apple~CloudDocs"};
    const std::vector<std::string> skips = {"/home/anna/Library", "/proc"};
    struct Case {
        std::string path;
        Batch want;
    } cases[] = {
        {"/home/anna/Documents/a.txt", {"/home/anna/Documents/a.txt", "/home/anna/Documents"}},
        {"/home/anna/.cache/x", {}},
        {"/home/anna/Documents/.DS_Store", {}},
        {"/home/anna/Library/Caches/y", {}},
        {"/home/anna/Library", {}},
        {"/home/anna/Library/Mobile Documents/com~apple~CloudDocs/Notes/n.txt",
         {"/home/anna/Library/Mobile Documents/com~apple~CloudDocs/Notes/n.txt",
          "/home/anna/Library/Mobile Documents/com~apple~CloudDocs/Notes"}},
        {"/procfs/z", {"/procfs/z", "/procfs"}},  // "/proc" covers only itself and below
        {"/top", {"/top", "/"}},
        {"/", {"/"}},
        {std::string("/home/anna/bad\xFF.txt"), {"/home/anna/bad\xEF\xBF\xBD.txt", "/home/anna"}},
    };
    for (const auto& c : cases) {
        Batch b;
        add_event_paths(b, {c.path}, roots, skips);
        EXPECT_EQ(b, c.want) << c.path;
    }
    // A batch is a set: repeated paths count once.
    Batch b;
    add_event_paths(b, {"/home/anna/a", "/home/anna/a", "/home/anna/b"}, roots, skips);
    EXPECT_EQ(b.size(), 3u);
}

struct Collected {
    std::shared_ptr<Channel<WatchEvent>> ch = std::make_shared<Channel<WatchEvent>>();
    std::set<std::string> paths;
    bool overflow = false;
    // Drains events until want appears (or the timeout passes).
    bool wait_for(const std::string& want, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (!paths.count(want)) {
            if (std::chrono::steady_clock::now() >= end) return false;
            if (auto ev = ch->recv_for(std::chrono::milliseconds(50))) {
                paths.insert(ev->paths.begin(), ev->paths.end());
                overflow |= ev->overflow;
            }
        }
        return true;
    }
};

TEST(Notifier, FollowsNewAndMovedFolders) {
    test::TempDir t;
    std::string root = t / "root";
    test::make_dir(root + "/a");
    test::make_dir(root + "/.hidden");
    test::make_dir(root + "/node_modules");
    test::make_dir(t / "outside/deep");
    Collected c;
    auto n = Notifier::create(c.ch);
    ASSERT_TRUE(n);
    index::ScanRules rules;
    rules.skip_names = {"node_modules"};
    n->add(root, rules);
    EXPECT_EQ(n->watch_count(), 2u);  // root and a; hidden and skipped folders are not watched
    EXPECT_TRUE(n->incomplete().empty());

    test::write_file(root + "/a/f.txt", "x");
    EXPECT_TRUE(c.wait_for(root + "/a/f.txt"));

    // A new folder is watched at once, so files made in it are seen.
    test::make_dir(root + "/new");
    ASSERT_TRUE(c.wait_for(root + "/new"));
    test::write_file(root + "/new/g.txt", "x");
    EXPECT_TRUE(c.wait_for(root + "/new/g.txt"));

    // A folder moved in from outside brings its sub-folders under watch.
    fs::rename(t / "outside", root + "/moved");
    ASSERT_TRUE(c.wait_for(root + "/moved"));
    test::write_file(root + "/moved/deep/h.txt", "x");
    EXPECT_TRUE(c.wait_for(root + "/moved/deep/h.txt"));

    // A folder renamed inside the root reports under its new path, never the old one.
    fs::rename(root + "/moved", root + "/renamed");
    ASSERT_TRUE(c.wait_for(root + "/renamed"));
    test::write_file(root + "/renamed/deep/i.txt", "x");
    EXPECT_TRUE(c.wait_for(root + "/renamed/deep/i.txt"));
    EXPECT_FALSE(c.paths.count(root + "/moved/deep/i.txt"));

    // Moved out: no more events from it.
    fs::rename(root + "/renamed", t / "gone");
    EXPECT_TRUE(test::eventually([&] { return n->watch_count() == 3; }));  // root, a, new
}

TEST(Notifier, WatchLimitLeavesTheRootIncomplete) {
    test::TempDir t;
    for (int i = 0; i < 6; ++i) test::make_dir(t / ("d" + std::to_string(i)));
    Collected c;
    auto n = Notifier::create(c.ch, 4);
    ASSERT_TRUE(n);
    testing::internal::CaptureStderr();
    n->add(t.path, {});
    n->add(t.path, {});  // retried later: still over the limit, still one log line
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(n->incomplete(), std::vector<std::string>{t.path});
    EXPECT_EQ(err.rfind("[zelvo] " + t.path + ": ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

}  // namespace
}  // namespace zelvo::store
