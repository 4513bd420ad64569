// The live index where folders go away and come back: a root deleted and made again, a root that
// is a mount point unmounted and mounted again (a real tmpfs in a private mount namespace), a
// file growing while it stays open, and a place inside a mounted volume.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "store/store.h"
#include "store_fixture.h"

namespace zelvo::store {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::has_live;
using test::StoreEnv;

bool scanned(const Slot& s) {
    std::shared_lock<std::shared_mutex> rl(s.index_mu);
    return s.index.scanned_at > 0 && !s.get_state().scanning;
}

// Size of the live entry named name, or -1.
int64_t size_of(const Slot& s, std::string_view name) {
    std::shared_lock<std::shared_mutex> rl(s.index_mu);
    for (const auto& e : s.index.entries)
        if (s.index.is_live(e) && s.index.name_of(e) == name) return int64_t(e.size);
    return -1;
}

// A private mount namespace for this process (each test runs in a process of its own under
// ctest); false where that is not permitted.
bool private_mounts() {
    if (unshare(CLONE_NEWNS) != 0) return false;
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool mount_tmpfs(const std::string& at) { return mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m") == 0; }

TEST(LiveIndex, RootDeletedAndMadeAgainIsWatchedAgain) {
    StoreEnv env;
    std::string root = env.tmp / "root";
    test::write_file(root + "/a.txt");
    env.write_config({root});
    auto s = env.make_store();
    s->start();
    auto slot = [&] { return s->slot(root); };
    ASSERT_TRUE(eventually([&] { return slot() && scanned(*slot()) && has_live(*slot(), "a.txt"); }));

    // Gone long enough for the poll to see it offline, then back with other content.
    fs::remove_all(root);
    ASSERT_TRUE(eventually([&] { return !slot()->get_state().online; }));
    test::write_file(root + "/b.txt");
    ASSERT_TRUE(eventually([&] { return has_live(*slot(), "b.txt") && !has_live(*slot(), "a.txt"); }));
    test::write_file(root + "/c.txt");  // seen through the new watch
    EXPECT_TRUE(eventually([&] { return has_live(*slot(), "c.txt"); }, std::chrono::seconds(5)));

    // Replaced between two polls (never seen offline): watched again and rescanned all the same.
    fs::remove_all(root);
    test::write_file(root + "/d.txt");
    ASSERT_TRUE(eventually([&] { return has_live(*slot(), "d.txt") && !has_live(*slot(), "c.txt"); }, std::chrono::seconds(5)));
    test::write_file(root + "/e.txt");
    EXPECT_TRUE(eventually([&] { return has_live(*slot(), "e.txt"); }, std::chrono::seconds(5)));

    // Moved away and replaced: the moved folder's changes no longer count, the new one's do.
    fs::rename(root, env.tmp / "moved");
    test::write_file(root + "/f.txt");
    ASSERT_TRUE(eventually([&] { return has_live(*slot(), "f.txt") && !has_live(*slot(), "e.txt"); }, std::chrono::seconds(5)));
    test::write_file(env.tmp / "moved/stale.txt");
    test::write_file(root + "/g.txt");
    EXPECT_TRUE(eventually([&] { return has_live(*slot(), "g.txt"); }, std::chrono::seconds(5)));
    EXPECT_FALSE(has_live(*slot(), "stale.txt"));
    s->stop();
}

TEST(LiveIndex, RootMountedAgainIsWatchedAgain) {
    StoreEnv env;
    std::string root = env.tmp / "disk";
    test::make_dir(root);
    if (!private_mounts()) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_TRUE(mount_tmpfs(root));
    test::write_file(root + "/first.txt");
    env.write_config({root});
    auto s = env.make_store();
    s->start();
    auto slot = [&] { return s->slot(root); };
    ASSERT_TRUE(eventually([&] { return slot() && has_live(*slot(), "first.txt"); }));

    ASSERT_EQ(umount(root.c_str()), 0);
    ASSERT_TRUE(eventually([&] { return !has_live(*slot(), "first.txt"); }, std::chrono::seconds(5)));
    ASSERT_TRUE(mount_tmpfs(root));
    test::write_file(root + "/second.txt");
    ASSERT_TRUE(eventually([&] { return has_live(*slot(), "second.txt"); }, std::chrono::seconds(5)));
    test::write_file(root + "/third.txt");  // through the watch on the new file system
    EXPECT_TRUE(eventually([&] { return has_live(*slot(), "third.txt"); }, std::chrono::seconds(5)));
    s->stop();
    umount(root.c_str());
}

TEST(LiveIndex, GrowingFileStaysCurrentCoalesced) {
    StoreEnv env;
    std::string root = env.tmp / "root";
    test::write_file(root + "/log.txt");
    env.write_config({root});
    auto s = env.make_store();
    s->start();
    ASSERT_TRUE(eventually([&] { return s->slot(root) && scanned(*s->slot(root)) && size_of(*s->slot(root), "log.txt") == 0; }));
    auto slot = s->slot(root);
    env.rec.clear();

    // 1.5 s of small writes, as fast as they go, through one open descriptor.
    std::ofstream log(root + "/log.txt", std::ios::binary | std::ios::app);
    int64_t written = 0;
    uint64_t writes = 0;
    auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(1500)) {
        log << "line " << writes << "\n";
        log.flush();
        ++writes;
        if (writes % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    written = int64_t(log.tellp());
    auto last_write = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return size_of(*slot, "log.txt") == written; }, std::chrono::seconds(5)));
    double lag = std::chrono::duration<double>(std::chrono::steady_clock::now() - last_write).count();
    size_t updates = env.rec.count("index-changed");
    std::fprintf(stderr, "%llu writes in 1.5 s (file still open): %zu index updates, current %.2f s after the last write\n",
                 (unsigned long long)writes, updates, lag);
    EXPECT_LT(lag, 2.5);
    EXPECT_LE(updates, 3u);
    EXPECT_GT(writes, 1000u);
    s->stop();
}

TEST(LiveIndex, PlaceOnAMountedVolumeIsOnline) {
    StoreEnv env;
    std::string media = env.tmp / "media", disk = media + "/DISK", photos = disk + "/photos";
    test::make_dir(disk);
    if (!private_mounts()) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_TRUE(mount_tmpfs(disk));
    test::write_file(photos + "/img.jpg");
    env.write_config({});
    auto s = env.make_store();
    s->volume_parents = {{media, true}};
    s->start();
    s->add_root(photos);
    auto online = [&] { return s->slot(photos) && s->slot(photos)->get_state().online; };
    ASSERT_TRUE(eventually([&] { return online() && has_live(*s->slot(photos), "img.jpg"); }));
    auto polls_later = [&](uint64_t n) {
        uint64_t goal = s->volume_polls + n;
        return eventually([&] { return s->volume_polls >= goal; }, std::chrono::seconds(10));
    };
    ASSERT_TRUE(polls_later(3));  // a few polls later: still online
    EXPECT_TRUE(online());

    ASSERT_EQ(umount(disk.c_str()), 0);
    EXPECT_TRUE(eventually([&] { return !online(); }, std::chrono::seconds(5)));
    // The folder left behind by the unmount (a stale copy, say) is not the volume.
    test::make_dir(photos);
    ASSERT_TRUE(polls_later(3));
    EXPECT_FALSE(online());
    s->stop();
}

}  // namespace
}  // namespace zelvo::store
