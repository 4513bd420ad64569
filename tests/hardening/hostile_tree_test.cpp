// One tree of everything a file system can throw at us (FIFOs, sockets, devices, symlink loops, a
// 10,000-deep chain of folders, 255-byte names, names that are not UTF-8, newlines and HTML in
// names, an unreadable folder, a folder deleted mid-scan), run through scanning, the store with
// its watcher, search, thumbnails and text previews. Every step is bounded in time.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "index/scan.h"
#include "search/search.h"
#include "store/cache.h"
#include "store/store_fixture.h"
#include "thumbs/text_preview.h"
#include "thumbs/thumbs.h"
#include "util/json_strict.h"

using namespace zelvo;
namespace fs = std::filesystem;
using Events = std::vector<test::Recorder::Event>;

namespace {

constexpr int kDepth = 10000;
const std::string kFffd = "\xEF\xBF\xBD";  // U+FFFD
const std::string kLong255 = std::string(251, 'a') + ".txt";
const std::string kLongUtf8 = [] {
    std::string s;
    for (int i = 0; i < 127; ++i) s += "\xC3\xA4";  // "ä", 254 bytes
    return s + "x";
}();
const std::string kLatin1 = "caf\xE9.txt";            // "café.txt" in Latin-1
const std::string kNewline = "line1\nline2.txt";
const std::string kHtml = "<img src=x onerror=alert(1)><script>alert('x').txt";

// Runs fn on a thread of its own and gives up on the whole test binary when it takes longer than
// the limit: a hang must show as a failure naming the step, not as a stuck test.
template <class F>
auto bounded(const char* step, F fn, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto fut = task.get_future();
    std::thread(std::move(task)).detach();
    if (fut.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "hostile tree: step \"%s\" did not finish within %llds\n", step,
                     static_cast<long long>(limit.count()));
        std::abort();
    }
    return fut.get();
}

struct Tree {
    std::string root;
    std::string deep_bottom;  // absolute path of the folder at the end of the chain
    bool devices = false;
};

void must(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Creates the chain root/deep/d/d/... (kDepth folders named "d") through relative descriptors,
// with "bottom.txt" in the last one. Returns the last folder's path.
std::string make_deep_chain(const std::string& root) {
    test::make_dir(root + "/deep");
    int fd = ::open((root + "/deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    must(fd >= 0, "open deep");
    std::string path = root + "/deep";
    for (int i = 0; i < kDepth; ++i) {
        must(mkdirat(fd, "d", 0755) == 0, "mkdirat");
        int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        must(next >= 0, "openat");
        ::close(fd);
        fd = next;
        path += "/d";
    }
    int f = openat(fd, "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    must(f >= 0, "bottom.txt");
    must(::write(f, "deep\n", 5) == 5, "write");
    ::close(f);
    ::close(fd);
    return path;
}

Tree make_tree(const std::string& root) {
    Tree t;
    t.root = root;
    test::make_dir(root);
    must(mkfifo((root + "/pipe.txt").c_str(), 0644) == 0, "mkfifo");
    {
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::string p = root + "/sock.png";
        must(p.size() < sizeof a.sun_path, "socket path too long");
        std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
        must(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "bind");
        ::close(s);  // the socket file stays
    }
    if (geteuid() == 0) {
        // An endless device: anything that reads it without looking first never finishes.
        must(mknod((root + "/zero.jpg").c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0, "mknod");
        t.devices = true;
    }
    must(symlink("loop-b", (root + "/loop-a").c_str()) == 0, "symlink");
    must(symlink("loop-a", (root + "/loop-b").c_str()) == 0, "symlink");
    test::make_dir(root + "/sub");
    must(symlink("..", (root + "/sub/parent-link").c_str()) == 0, "symlink");
    test::write_file(root + "/" + kLong255, "long name");
    test::write_file(root + "/" + kLongUtf8, "long umlauts");
    test::write_file(root + "/" + kLatin1, "latin-1 name");
    test::write_file(root + "/" + kNewline, "newline name");
    test::write_file(root + "/" + kHtml, "<script>alert('x')</script>");
    test::write_file(root + "/locked/secret.txt", "hidden");
    must(chmod((root + "/locked").c_str(), 0) == 0, "chmod");
    for (int d = 0; d < 60; ++d)
        for (int f = 0; f < 100; ++f)
            test::write_file(root + "/doomed/f" + std::to_string(d) + "/x" + std::to_string(f) + ".txt");
    t.deep_bottom = make_deep_chain(root);
    return t;
}

// The live entry named name in the folder rel (relative to the root), if any.
const index::Entry* find(const index::RootIndex& idx, std::string_view rel, std::string_view name) {
    for (const auto& e : idx.entries)
        if (idx.is_live(e) && idx.name_of(e) == name && idx.dir_path[e.dir] == rel) return &e;
    return nullptr;
}

std::string deep_rel(int levels) {
    std::string r = "deep";
    for (int i = 0; i < levels; ++i) r += "/d";
    return r;
}

// What the page sends: every byte but letters, digits and -_.!~*'() percent-encoded.
std::string thumb_url(const std::string& path) {
    std::string out = "/";
    for (unsigned char c : path) {
        if (std::isalnum(c) || std::strchr("-_.!~*'()", c)) {
            out += char(c);
        } else {
            char b[4];
            std::snprintf(b, sizeof b, "%%%02X", c);
            out += b;
        }
    }
    return out + "?s=96&m=0";
}

int thumb_status(const std::string& path) {
    return bounded("thumbnail", [&] {
        std::promise<int> p;
        auto f = p.get_future();
        thumbs::handle(thumb_url(path), [&p](thumbs::ThumbResponse r) { p.set_value(r.status); });
        return f.get();
    });
}

auto status_done(const std::string& root) {
    return [root](const Events& ev) {
        for (auto it = ev.rbegin(); it != ev.rend(); ++it) {
            if (it->name != "status") continue;
            for (const auto& row : it->payload)
                if (row["path"] == root) return row["count"] > 0 && !row["scanning"] && row["scannedAt"] > 0;
        }
        return false;
    };
}

auto index_changed(const std::string& root) {
    return [root](const Events& ev) {
        for (const auto& e : ev)
            if (e.name == "index-changed" && e.payload == root) return true;
        return false;
    };
}

}  // namespace

TEST(HostileTree, ScanWatchSearchThumbnailAndPreview) {
    test::StoreEnv env;
    const std::string root = env.tmp / "tree";
    Tree t = make_tree(root);
    const bool as_root = geteuid() == 0;
    const std::string deep_rel_bottom = deep_rel(kDepth);
    const std::string bottom_file = t.deep_bottom + "/bottom.txt";
    ASSERT_GT(bottom_file.size(), size_t(PATH_MAX));

    // ---- full scan, while another thread deletes a big folder of the tree ----
    {
        SCOPED_TRACE("full scan");
        std::atomic<bool> started{false};
        std::thread remover([&] {
            while (!started) std::this_thread::yield();
            std::error_code ec;
            fs::remove_all(root + "/doomed", ec);
        });
        index::ScanRules rules;
        index::RootIndex idx = bounded("full scan", [&] {
            return index::full_scan(root, rules, 4, [&](uint64_t) { started = true; });
        });
        started = true;
        remover.join();

        EXPECT_TRUE(find(idx, "", "pipe.txt"));
        EXPECT_TRUE(find(idx, "", "sock.png"));
        if (t.devices) {
            EXPECT_TRUE(find(idx, "", "zero.jpg"));
        }
        // Links are entries of their own, never followed: no loop, no second copy of the tree.
        for (const char* link : {"loop-a", "loop-b"}) {
            const index::Entry* e = find(idx, "", link);
            ASSERT_TRUE(e) << link;
            EXPECT_NE(e->kind, 1) << link;
        }
        ASSERT_TRUE(find(idx, "sub", "parent-link"));
        EXPECT_FALSE(idx.find_dir("sub/parent-link"));
        EXPECT_TRUE(find(idx, "", kLong255));
        EXPECT_TRUE(find(idx, "", kLongUtf8));
        EXPECT_TRUE(find(idx, "", "caf" + kFffd + ".txt"));
        EXPECT_TRUE(find(idx, "", kNewline));
        EXPECT_TRUE(find(idx, "", kHtml));
        EXPECT_TRUE(find(idx, "", "locked"));
        // root reads through mode 000; anyone else gets the folder without its contents.
        EXPECT_EQ(bool(find(idx, "locked", "secret.txt")), as_root);
        // The whole chain, though its deeper paths are longer than PATH_MAX.
        EXPECT_TRUE(find(idx, deep_rel(kDepth - 1), "d"));
        EXPECT_TRUE(find(idx, deep_rel_bottom, "bottom.txt"));
        // Whatever of the deleted folder was seen, the index saves and loads back.
        auto back = store::decode_index(store::encode_index(idx));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->entries.size(), idx.entries.size());
    }

    // ---- the store: scan, cache, watcher, changes ----
    env.write_config({root});
    auto st = env.make_store();
    bounded("store start", [&] {
        st->start();
        return 0;
    });
    // Generous: full scans run at a lower priority, and the deep chain of folders is walked one
    // level at a time, so a busy machine stretches this scan far more than its 2-3 s.
    ASSERT_TRUE(env.rec.wait(status_done(root), std::chrono::seconds(180)));
    auto slot = st->slot(root);
    ASSERT_TRUE(slot);
    auto live = [&](std::string_view rel, std::string_view name) {
        std::shared_lock<std::shared_mutex> rl(slot->index_mu);
        return find(slot->index, rel, name) != nullptr;
    };
    ASSERT_TRUE(live(deep_rel_bottom, "bottom.txt"));
    {
        SCOPED_TRACE("changes in the hostile tree");
        env.rec.clear();
        test::write_file(root + "/new <b>file<i>.txt", "x");
        ASSERT_EQ(mkfifo((root + "/new-pipe").c_str(), 0644), 0);
        ASSERT_EQ(rename((root + "/" + kNewline).c_str(), (root + "/line1\nline3.txt").c_str()), 0);
        ASSERT_EQ(rename((root + "/" + kLatin1).c_str(), (root + "/na\xEFve.txt").c_str()), 0);
        ASSERT_TRUE(env.rec.wait(index_changed(root), std::chrono::seconds(30)));
        EXPECT_TRUE(test::eventually([&] {
            return live("", "new <b>file<i>.txt") && live("", "new-pipe") && live("", "line1\nline3.txt") &&
                   !live("", kNewline) && live("", "na" + kFffd + "ve.txt") && !live("", "caf" + kFffd + ".txt");
        }, std::chrono::seconds(30)));
    }
    {
        // The deepest folder inotify can watch (path shorter than PATH_MAX) reports a change of its
        // sub-folder, whose own path is too long to look at. That must not cost the index the
        // thousands of folders below it.
        SCOPED_TRACE("change at the PATH_MAX boundary");
        const std::string top = root + "/deep";
        const int watched = int((PATH_MAX - 1 - top.size()) / 2);  // levels below "deep"
        ASSERT_GE(top.size() + 2 * size_t(watched) + 2, size_t(PATH_MAX));  // its sub-folder's path
        int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        for (int i = 0; i < watched; ++i) {
            int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(fd);
            ASSERT_GE(next, 0);
            fd = next;
        }
        env.rec.clear();
        struct timespec ts[2] = {{1600000000, 0}, {1600000000, 0}};
        ASSERT_EQ(utimensat(fd, "d", ts, AT_SYMLINK_NOFOLLOW), 0);
        ::close(fd);
        ASSERT_TRUE(env.rec.wait(index_changed(root), std::chrono::seconds(30)));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a second batch, if any
        EXPECT_TRUE(live(deep_rel(watched), "d"));
        EXPECT_TRUE(live(deep_rel_bottom, "bottom.txt"));
        // Folders too deep to watch leave the root incomplete, so it is rescanned periodically
        // instead of going stale without a word.
        auto unwatched = st->unwatched_roots();
        EXPECT_NE(std::find(unwatched.begin(), unwatched.end(), root), unwatched.end());
    }

    // ---- search: odd names come back as valid JSON ----
    {
        SCOPED_TRACE("search");
        struct Case {
            std::string query;
            std::string name;  // the hit expected among the results
        };
        std::vector<Case> cases = {
            {"onerror", kHtml},
            {"<b>file", "new <b>file<i>.txt"},
            {"line3", "line1\nline3.txt"},
            {"na" + kFffd, "na" + kFffd + "ve.txt"},
            {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", kLong255},
            {"bottom", "bottom.txt"},
            {"sock", "sock.png"},
        };
        for (const auto& c : cases) {
            search::SearchRequest req;
            req.query = c.query;
            auto resp = bounded("search", [&] { return search::search(*st, req); });
            std::string text;
            ASSERT_NO_THROW(text = search::to_json_text(resp)) << c.query;
            auto j = util::parse_json_strict(text);
            ASSERT_TRUE(j) << c.query;
            bool found = false;
            for (const auto& h : (*j)["hits"]) {
                if (h["name"] != c.name) continue;
                found = true;
                EXPECT_EQ(h["path"].get<std::string>(), h["dir"].get<std::string>() + "/" + c.name);
            }
            EXPECT_TRUE(found) << c.query;
        }
    }
    st->stop();

    // ---- thumbnails and text previews: errors as the rules give them, never a hang ----
    {
        SCOPED_TRACE("thumbnails and read_text");
        // A killed thumbnail save left a temporary file long ago: the first request clears it.
        const std::string stale = thumbs::cache_dir() + "/0123456789abcdef.tmp-Q1w2E3";
        test::write_file(stale, "half a png");
        struct timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, stale.c_str(), old, 0), 0);
        std::vector<std::string> never = {root + "/pipe.txt", root + "/sock.png", root + "/loop-a",
                                          root + "/sub/parent-link/loop-b", bottom_file,
                                          root + "/na" + kFffd + "ve.txt"};  // a hit's path for a non-UTF-8 name
        if (t.devices) never.push_back(root + "/zero.jpg");
        for (const auto& p : never) {
            EXPECT_EQ(thumb_status(p), 404) << p;
            EXPECT_FALSE(bounded("read_text", [&] { return thumbs::read_text(p); })) << p;
        }
        EXPECT_TRUE(test::eventually([&] { return !fs::exists(stale); }, std::chrono::seconds(10)));
        // Names as they are on disk read fine, whatever bytes they hold.
        EXPECT_EQ(bounded("read_text", [&] { return thumbs::read_text(root + "/na\xEFve.txt"); }),
                  std::optional<std::string>("latin-1 name"));
        EXPECT_EQ(bounded("read_text", [&] { return thumbs::read_text(root + "/" + kHtml); }),
                  std::optional<std::string>("<script>alert('x')</script>"));
        EXPECT_EQ(bounded("read_text", [&] { return thumbs::read_text(root + "/line1\nline3.txt"); }),
                  std::optional<std::string>("newline name"));
    }
}
