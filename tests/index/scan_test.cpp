/*
 * Runs the folder walk on real trees in a temporary directory and checks what lands in the index.
 * The tests lay out files, then call full_scan, which returns a new index, or scan_subtree, which
 * adds to one made beforehand. Where paths matter more than order, by_path turns the live entries
 * into a map for lookups.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

#include "index/kinds.h"
#include "index/scan.h"
#include "testutil/temp_dir.h"

using namespace zelvo;
using namespace zelvo::index;

namespace {

// Absolute path → entry, for live entries.
std::map<std::string, Entry> by_path(const RootIndex& idx) {
    // Two live entries with the same path would collapse into one here, the later one winning, so
    // the size of the map counts distinct paths.
    std::map<std::string, Entry> m;
    for (const auto& e : idx.entries)
        if (idx.is_live(e)) m[idx.abs_path(e)] = e;
    return m;
}

ScanRules rules_with(std::vector<std::string> names, std::vector<std::string> paths) {
    ScanRules r;
    r.skip_names.insert(names.begin(), names.end());
    r.skip_paths.insert(paths.begin(), paths.end());
    return r;
}

}  // namespace

TEST(Scan, FilterRulesPackagesAndSkipPaths) {
    test::TempDir d;
    for (auto f : {"Projects.app/Contents/x.txt", "Notes.old/inside.txt", ".hidden/x.txt", ".profile",
                   "node_modules/a.js", "~$budget.xlsx", "~lockfile.idlk", "~notes.txt", "Talk.key/index.xml",
                   "Skipped/child/deep.txt", "REPORT.PDF", "sub/Skipped/kept-below.txt"})
        test::write_file(d / f, "12345");
    // The link stores the absolute path of the folder as its target, which fixes the size expected
    // of it below.
    ASSERT_EQ(symlink((d / "Notes.old").c_str(), (d / "link-to-folder").c_str()), 0);
    // The second skip path ends in a slash, so it does not equal the folder's path "sub/Skipped",
    // and the file below that folder is still indexed.
    RootIndex idx = full_scan(d.path, rules_with({"node_modules"}, {d / "Skipped", d / "sub/Skipped/"}), 4, {});
    auto m = by_path(idx);

    EXPECT_EQ(m.at(d / "Projects.app").kind, kOther);
    EXPECT_FALSE(m.count(d / "Projects.app/Contents"));
    EXPECT_EQ(m.at(d / "Notes.old").kind, kFolder);
    // EXPECT_EQ takes its arguments by reference, which cannot bind to a packed field, so the
    // braces make a temporary.
    EXPECT_EQ(uint64_t{m.at(d / "Notes.old/inside.txt").size}, 5u);  // copies: Entry is packed
    EXPECT_GT(int64_t{m.at(d / "Notes.old/inside.txt").mtime}, 0);
    EXPECT_EQ(m.at(d / "Talk.key").kind, kOther);
    EXPECT_FALSE(m.count(d / "Talk.key/index.xml"));
    for (auto gone : {".hidden", ".profile", "node_modules", "~$budget.xlsx", "~lockfile.idlk"})
        EXPECT_FALSE(m.count(d / gone)) << gone;
    // A leading tilde alone does not hide a file; compare "~$budget.xlsx" and "~lockfile.idlk"
    // above.
    EXPECT_TRUE(m.count(d / "~notes.txt"));
    EXPECT_EQ(m.at(d / "REPORT.PDF").kind, kPdf);
    // Skip paths: the folder is an entry without children; matching is exact (no trailing slash).
    EXPECT_TRUE(m.count(d / "Skipped"));
    EXPECT_FALSE(m.count(d / "Skipped/child"));
    EXPECT_TRUE(m.count(d / "sub/Skipped/kept-below.txt"));
    // A link to a folder is a file entry with the link's own size, never followed.
    const Entry& link = m.at(d / "link-to-folder");
    EXPECT_EQ(link.kind, kOther);
    // A symlink's size is the length of the target path it stores, so this compares with the
    // length of the string, not with anything in the folder.
    EXPECT_EQ(uint64_t{link.size}, (d / "Notes.old").size());
    EXPECT_FALSE(m.count(d / "link-to-folder/inside.txt"));
    EXPECT_GT(idx.scanned_at, 0);
}

TEST(Scan, ProgressEvery2000AndAtTheEnd) {
    test::TempDir d;
    for (int i = 0; i < 4999; ++i) {
        int fd = open((d / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY, 0644);
        close(fd);
    }
    std::vector<uint64_t> calls;
    // The callback appends without a lock, so this relies on full_scan not calling it from two
    // threads at once.
    RootIndex idx = full_scan(d.path, {}, 3, [&](uint64_t n) { calls.push_back(n); });
    // 4999 is not a multiple of 2000, so the last call reports the remainder: 2000, 4000, then the
    // total.
    EXPECT_EQ(calls, (std::vector<uint64_t>{2000, 4000, 4999}));
    EXPECT_EQ(idx.entries.size(), 4999u);
}

TEST(Scan, HostileEntries) {
    test::TempDir d;
    // FIFO and socket: indexed by name, never opened (opening a FIFO would block the walker).
    ASSERT_EQ(mkfifo((d / "pipe").c_str(), 0644), 0);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sp = d / "sock";
    // sun_path is a fixed array. Staying strictly below its size leaves room for the terminating
    // zero, which the zeroed addr already holds.
    ASSERT_LT(sp.size(), sizeof addr.sun_path);
    memcpy(addr.sun_path, sp.c_str(), sp.size());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Closing the socket does not remove its file, so the scan still finds "sock".
    close(s);
    // A name that is not UTF-8 and a name at the 255-byte limit.
    test::write_file(d / "bad\xFFname.txt", "x");
    std::string longname = std::string(251, 'n') + ".txt";
    test::write_file(d / longname, "");
    // A symlink loop.
    ASSERT_EQ(symlink("loop2", (d / "loop1").c_str()), 0);
    ASSERT_EQ(symlink("loop1", (d / "loop2").c_str()), 0);

    RootIndex idx = full_scan(d.path, {}, 2, {});
    auto m = by_path(idx);
    EXPECT_TRUE(m.count(d / "pipe"));
    EXPECT_TRUE(m.count(d / "sock"));
    // The byte FF is replaced by U+FFFD (EF BF BD), so the indexed path differs from the name on
    // disk.
    EXPECT_TRUE(m.count(d / "bad\xEF\xBF\xBDname.txt"));
    EXPECT_EQ(m.at(d / longname).kind, kDocument);
    EXPECT_TRUE(m.count(d / "loop1"));
    // Pipe, socket, the two odd names and both links of the loop: six entries.
    EXPECT_EQ(m.size(), 6u);
}

TEST(Scan, TreeDeeperThanPathMax) {
    test::TempDir d;
    const int depth = 10000;
    int fd = open(d.path.c_str(), O_RDONLY | O_DIRECTORY);
    // Each level is made relative to its parent's descriptor, because one path string of about
    // 20000 bytes would exceed PATH_MAX. Closing the parent at once keeps a single descriptor
    // open.
    for (int i = 0; i < depth; ++i) {
        ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
        int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
    }
    close(openat(fd, "bottom.txt", O_CREAT | O_WRONLY, 0644));
    close(fd);
    RootIndex idx = full_scan(d.path, {}, 2, {});
    EXPECT_EQ(idx.entries.size(), size_t(depth + 1));
    // 10000 nested folders plus folder 0 for the root; the entries above are the same 10000
    // folders plus the file.
    EXPECT_EQ(idx.dir_path.size(), size_t(depth + 1));
    EXPECT_EQ(idx.name_of(idx.entries.back()), "bottom.txt");
    // The relative path is "d/d/…/d": 10000 letters and 9999 slashes, 19999 bytes.
    EXPECT_EQ(idx.dir_path[idx.entries.back().dir].size(), size_t(depth * 2 - 1));
}

TEST(Scan, UnreadableAndVanishingFolders) {
    test::TempDir d;
    test::write_file(d / "locked/secret.txt", "");
    test::write_file(d / "open/a.txt", "");
    chmod((d / "locked").c_str(), 0);
    RootIndex idx = full_scan(d.path, {}, 2, {});
    auto m = by_path(idx);
    EXPECT_TRUE(m.count(d / "locked"));
    // Root ignores permission bits and can list the folder despite mode 0, so this holds for other
    // users only.
    if (geteuid() != 0) {
        EXPECT_FALSE(m.count(d / "locked/secret.txt"));
    }
    EXPECT_TRUE(m.count(d / "open/a.txt"));

    // Folders removed while the walk runs: whatever it finds, it ends and keeps the rest.
    for (int i = 0; i < 200; ++i) test::write_file(d / ("churn/" + std::to_string(i) + "/f.txt"), "");
    std::thread remover([&] { std::filesystem::remove_all(d / "churn"); });
    RootIndex idx2 = full_scan(d.path, {}, 2, {});
    // Destroying a thread that was not joined would end the program, and the remover still uses d.
    remover.join();
    EXPECT_TRUE(by_path(idx2).count(d / "open/a.txt"));

    // An unreadable or missing start folder gives an empty, scanned index.
    RootIndex none = full_scan(d / "does-not-exist", {}, 2, {});
    EXPECT_TRUE(none.entries.empty());
    EXPECT_GT(none.scanned_at, 0);
}

TEST(Scan, SubtreeOutsideRootDoesNothingAndInsideAppends) {
    test::TempDir d;
    test::write_file(d / "a/x.txt", "");
    test::write_file(d / "b/y.txt", "");
    RootIndex idx = RootIndex::make(d / "a");
    // "b" lies beside the root "a", not below it, although both exist on disk.
    scan_subtree(idx, d / "b", {}, 2, {});
    EXPECT_TRUE(idx.entries.empty());
    // The start folder may be the root itself. Only its contents become entries: one for x.txt,
    // none for "a".
    scan_subtree(idx, d / "a", {}, 2, {});
    ASSERT_EQ(idx.entries.size(), 1u);
    EXPECT_EQ(idx.abs_path(idx.entries[0]), d / "a/x.txt");
}
