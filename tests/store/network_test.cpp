// Network places without a network: what can be shown on local folders and a mount table given
// as text. The real shares (Samba over gvfs, sshfs) and their outages are tests/network/.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "index/scan.h"
#include "store/cache.h"
#include "store/store.h"
#include "store/sweep.h"
#include "store/volumes.h"
#include "store_fixture.h"
#include "util/hang.h"

namespace zelvo::store {
namespace {

namespace fs = std::filesystem;
using test::live_paths;
using test::StoreEnv;

TEST(Network, PlacesFoundInTheMountTableAndTheirLabels) {
    std::string info =
        "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "30 22 0:30 / /run/user/1000/gvfs rw - fuse.gvfsd-fuse gvfsd-fuse rw\n"
        "31 22 0:31 / /run/user/1000/doc rw - fuse.portal portal rw\n"
        "32 22 0:32 / /home/anna/NAS rw - fuse.sshfs anna@nas: rw\n"
        "33 32 0:33 / /home/anna/NAS/inner rw - nfs4 nas:/x rw\n"
        "34 22 0:34 / /mnt/backup rw - cifs //nas/backup rw\n"
        "35 22 0:35 / /run/user/1001/gvfs rw - fuse.gvfsd-fuse gvfsd-fuse rw\n"
        "36 22 0:36 / /var/lib/lxcfs rw - fuse.lxcfs lxcfs rw\n"
        "37 22 0:37 / /media/anna/USB rw - fuseblk /dev/sdb1 rw\n";
    auto mounts = parse_mountinfo(info);
    ASSERT_EQ(mounts.size(), 9u);
    EXPECT_EQ(mounts[3].source, "anna@nas:");
    std::vector<std::string> gvfs_entries{".", "..", "smb-share:server=nas,share=photos,user=anna", "sftp:host=nas,user=anna"};
    EXPECT_EQ(network_places(mounts, "/run/user/1000/gvfs", gvfs_entries),
              (std::vector<std::string>{"/home/anna/NAS", "/mnt/backup",
                                        "/run/user/1000/gvfs/sftp:host=nas,user=anna",
                                        "/run/user/1000/gvfs/smb-share:server=nas,share=photos,user=anna"}));
    // Found by text alone: a place under the sshfs mount is a network place; home is not.
    EXPECT_TRUE(is_network_in(mounts, "/home/anna/NAS/Photos"));
    EXPECT_FALSE(is_network_in(mounts, "/home/anna"));
    EXPECT_FALSE(is_network_in(mounts, "/home/anna/NASA"));
    EXPECT_FALSE(is_network_in(mounts, "/run/user/1000/doc/x"));
    EXPECT_EQ(holder_of(mounts, "/home/anna/NAS/inner/a")->point, "/home/anna/NAS/inner");

    struct Case {
        std::string path, de, en;
    } labels[] = {
        {"/run/user/1000/gvfs/smb-share:server=nas,share=photos,user=anna", "photos auf nas", "photos on nas"},
        {"/run/user/1000/gvfs/smb-share:server=127.0.0.1,share=My%20Share", "My Share auf 127.0.0.1", "My Share on 127.0.0.1"},
        {"/run/user/1000/gvfs/sftp:host=nas,user=anna", "sftp auf nas", "sftp on nas"},
        {"/run/user/1000/gvfs/dav:host=cloud.example,ssl=true", "dav auf cloud.example", "dav on cloud.example"},
        {"/mnt/backup", "backup", "backup"},
        {"/home/anna/a:b=c", "a:b=c", "a:b=c"},  // no host key: an ordinary name
    };
    for (const auto& c : labels) {
        EXPECT_EQ(label_for(c.path, false), c.de) << c.path;
        EXPECT_EQ(label_for(c.path, true), c.en) << c.path;
    }
}

// A share whose mount is gone leaves its empty mount point behind: the place is offline, keeps
// its index, and neither a start nor a rescan replaces that index with the empty folder.
TEST(Network, UnmountedShareKeepsItsIndex) {
    StoreEnv env;
    std::string place = env.tmp / "nas";
    for (int i = 0; i < 5; ++i) test::write_file(place + "/f" + std::to_string(i) + ".txt");
    env.write_config({place});
    {
        auto s = env.make_store();
        s->ensure_slot(place);
        s->run_scan(place);
        EXPECT_EQ(s->slot(place)->get_state().count, 5u);
    }
    for (int i = 0; i < 5; ++i) fs::remove(place + "/f" + std::to_string(i) + ".txt");  // the mount point, empty
    // Last seen as a network mount of its own, which the mount table does not hold now.
    ASSERT_TRUE(save_place_mounts({{place, PlaceMount{place, true}}}));

    auto s = env.make_store();
    s->sync_volumes(true);
    auto st = s->slot(place)->get_state();
    EXPECT_FALSE(st.online);
    EXPECT_TRUE(st.network);  // what it was, after a restart too
    EXPECT_EQ(st.count, 5u);
    s->run_scan(place);
    s->rescan(place);
    EXPECT_EQ(s->slot(place)->get_state().count, 5u);
    EXPECT_EQ(live_paths(*s->slot(place)).size(), 5u);
    auto cached = load_cache_file(place);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->entries.size(), 5u);

    // The command line reads the same: offline, network, five entries, and no scan.
    auto cli = Store::create_with(s->config_copy());
    cli->load_caches();
    auto row = cli->status().at(0);
    EXPECT_FALSE(row.online);
    EXPECT_TRUE(row.network);
    EXPECT_EQ(row.count, 5u);
}

// A sweep reads again only the folders whose time changed, and leaves the index as a full scan
// of the changed tree would.
TEST(Network, SweepMatchesAFullScan) {
    StoreEnv env;
    std::string root = env.tmp / "share";
    for (const char* f : {"a/one.txt", "a/two.txt", "b/deep/x.jpg", "b/deep/y.jpg", "c/keep.pdf", "top.txt"})
        test::write_file(root + "/" + f, "x");
    // Folder times well in the past, so that only what the test touches counts as changed.
    for (const char* d : {"", "a", "b", "b/deep", "c"}) {
        std::string p = d[0] ? root + "/" + d : root;
        struct timespec ts[2] = {{1600000000, 0}, {1600000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
    }
    env.write_config({root});
    auto s = env.make_store();
    auto slot = s->ensure_slot(root);
    s->run_scan(root);
    int64_t read_at = index::now_seconds();

    fs::remove(root + "/a/two.txt");                       // a: one gone
    fs::rename(root + "/b/deep", root + "/b/moved");       // b: a folder renamed
    test::write_file(root + "/c/new/inner/n.txt", "x");    // c: a new folder with contents
    index::ScanRules rules = s->rules();
    index::ScanWatch watch;
    SweepResult r = sweep(*slot, rules, watch, read_at - 100);
    EXPECT_FALSE(r.cut);
    EXPECT_TRUE(r.applied);
    EXPECT_EQ(r.folders, 5u);
    EXPECT_EQ(r.changed, 4u);  // the place's own folder (always), a, b, c

    auto swept = live_paths(*slot);
    std::sort(swept.begin(), swept.end());
    s->run_scan(root);
    auto scanned = live_paths(*slot);
    std::sort(scanned.begin(), scanned.end());
    EXPECT_EQ(swept, scanned);

    // Nothing changed since: nothing read again but the place's own folder.
    index::ScanWatch again;
    SweepResult quiet = sweep(*slot, rules, again, index::now_seconds() + 100);
    EXPECT_FALSE(quiet.applied);
    EXPECT_EQ(quiet.changed, 1u);
}

// A call stuck in the kernel (here: opening a FIFO nobody writes to) is given up at its deadline;
// while it is stuck, calls for the same place are refused at once, and others go ahead.
TEST(Network, StuckCallsAreLetGo) {
    test::TempDir tmp;
    std::string fifo = tmp / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    util::HangGuard io;
    auto t0 = std::chrono::steady_clock::now();
    auto r = io.call<int>("nas", [fifo] {
        int fd = ::open(fifo.c_str(), O_RDONLY);
        if (fd >= 0) ::close(fd);
        return fd;
    }, std::chrono::milliseconds(200));
    EXPECT_FALSE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_TRUE(io.stuck("nas"));
    bool ran = false;
    EXPECT_FALSE(io.run("nas", [&] { ran = true; }, std::chrono::seconds(1)));
    EXPECT_FALSE(ran);
    EXPECT_EQ(io.call<int>("local", [] { return 7; }, std::chrono::seconds(5)), 7);

    // The share answers again: the stuck call ends, and the place takes calls again.
    int w = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    ::close(w);
    ASSERT_TRUE(test::eventually([&] { return !io.stuck("nas"); }));
    EXPECT_EQ(io.call<int>("nas", [] { return 1; }, std::chrono::seconds(5)), 1);
}

}  // namespace
}  // namespace zelvo::store
