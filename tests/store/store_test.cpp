// The store started as the app starts it, in a temporary home, with a recorder shell.
#include "store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "store/cache.h"
#include "store/changes.h"
#include "store/watcher.h"
#include "store_fixture.h"

namespace zelvo::store {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::has_live;
using test::Recorder;
using test::StoreEnv;
using Events = std::vector<Recorder::Event>;

auto index_changed(const std::string& root) {
    return [root](const Events& ev) {
        for (const auto& e : ev)
            if (e.name == "index-changed" && e.payload == root) return true;
        return false;
    };
}

// A full scan has finished (scannedAt set, not scanning).
bool scanned(const Slot& s) {
    std::shared_lock<std::shared_mutex> rl(s.index_mu);
    return s.index.scanned_at > 0 && !s.get_state().scanning;
}

// The last "status" row of root satisfying pred.
// Whether any "status" event so far showed root scanning.
auto ever_scanning(const std::string& root) {
    return [root](const Events& ev) {
        for (const auto& e : ev)
            if (e.name == "status")
                for (const auto& row : e.payload)
                    if (row["path"] == root && row["scanning"] == true) return true;
        return false;
    };
}

auto status_row(const std::string& root, std::function<bool(const nlohmann::ordered_json&)> pred) {
    return [root, pred](const Events& ev) {
        for (auto it = ev.rbegin(); it != ev.rend(); ++it) {
            if (it->name != "status") continue;
            for (const auto& row : it->payload)
                if (row["path"] == root) return pred(row);
        }
        return false;
    };
}

TEST(Store, StatusRowsAndCommands) {
    StoreEnv env;
    std::string a = env.tmp / "a", b = env.tmp / "b";
    test::write_file(a + "/x.txt");
    test::make_dir(b);
    env.write_config({a, b}, {b});
    auto s = env.make_store();

    // A configured root without a slot: zero counts, flags false.
    auto rows = s->status();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (RootStatus{a, "a", true, false, false, false, false, 0, 0, 0, true, false, ""}));
    auto j = to_json(rows[1]);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "label", "enabled", "auto", "network", "online", "scanning",
                                              "progress", "count", "scannedAt", "responding", "incomplete",
                                              "problem"}));

    // Scan requests before start are dropped; run_scan refuses disabled and unknown roots.
    s->run_scan(b);
    s->ensure_slot(b);
    s->run_scan(b);
    EXPECT_FALSE(scanned(*s->slot(b)));
    EXPECT_FALSE(fs::exists(cache_path(b)));

    s->start();
    ASSERT_TRUE(env.rec.wait(status_row(a, [](const nlohmann::ordered_json& r) { return r["count"] == 1 && !r["scanning"]; })));
    EXPECT_TRUE(fs::exists(cache_path(a)));
    EXPECT_FALSE(fs::exists(cache_path(b)));  // disabled: never scanned
    // The event carries the rows with their keys in order, as the command returns them.
    {
        std::lock_guard<std::mutex> lk(env.rec.mu);
        for (const auto& e : env.rec.events) {
            if (e.name != "status") continue;
            std::vector<std::string> ev_keys;
            for (auto it = e.payload[0].begin(); it != e.payload[0].end(); ++it) ev_keys.push_back(it.key());
            EXPECT_EQ(ev_keys, keys);
        }
    }

    // add_root normalises and saves; a disabled root stays disabled.
    EXPECT_EQ(s->add_root(b + "///"), b);
    EXPECT_FALSE(s->config_copy().roots[1].enabled);
    std::string c = env.tmp / "c";
    test::write_file(c + "/one/two.pdf");
    EXPECT_EQ(s->add_root(c + "/"), c);
    EXPECT_NE(test::read_all(config_path()).find("\"" + c + "\""), std::string::npos);
    ASSERT_TRUE(env.rec.wait(status_row(c, [](const nlohmann::ordered_json& r) { return r["count"] == 2; })));

    // Enabling a root with entries sends no scan; enabling an empty one does. Local scans run one
    // after another in request order, so once b's (requested later) has run, a scan of c would
    // have been seen.
    env.rec.clear();
    s->set_enabled(c, false);
    s->set_enabled(c, true);
    s->set_enabled(b, true);
    ASSERT_TRUE(env.rec.wait(status_row(b, [](const nlohmann::ordered_json& r) { return r["scannedAt"] > 0; })));
    EXPECT_FALSE(env.rec.wait(ever_scanning(c), std::chrono::milliseconds(10)));

    // rescan of an unconfigured path does nothing: no slot, no scan. (b's scan may still send its
    // last status after saving its cache, so the events are not counted.)
    ASSERT_TRUE(eventually([&] { return !s->slot(b)->get_state().scanning; }));
    env.rec.clear();
    std::string nope = env.tmp / "nope";
    test::make_dir(nope);
    s->rescan(nope);
    // The barrier: a rescan of c asked for later has started, so one of nope would have too.
    s->rescan(c);
    ASSERT_TRUE(env.rec.wait(ever_scanning(c)));
    EXPECT_FALSE(s->slot(nope));
    EXPECT_FALSE(env.rec.wait([&](const Events& ev) {
        for (const auto& e : ev)
            if (e.name == "status")
                for (const auto& row : e.payload)
                    if (row["path"] == nope) return true;
        return false;
    }, std::chrono::milliseconds(10)));

    // remove_root drops config row, slot and cache file.
    s->remove_root(c);
    EXPECT_FALSE(s->slot(c));
    EXPECT_FALSE(fs::exists(cache_path(c)));
    EXPECT_EQ(s->status().size(), 2u);

    // status never waits for a writer: a held write lock reports scannedAt 0.
    auto sa = s->slot(a);
    {
        std::unique_lock<std::shared_mutex> wl(sa->index_mu);
        EXPECT_EQ(s->status()[0].scanned_at, 0);
    }
    EXPECT_GT(s->status()[0].scanned_at, 0);
    s->stop();
}

TEST(Store, ProgressEventsAreThrottled) {
    StoreEnv env;
    env.write_config({});
    auto s = env.make_store();
    s->start();
    ASSERT_TRUE(env.rec.wait([](const Events& ev) { return !ev.empty(); }));
    env.rec.clear();
    for (int i = 0; i < 20; ++i) s->emit(false);
    EXPECT_LE(env.rec.count("status"), 1u);
    s->emit(true);
    EXPECT_GE(env.rec.count("status"), 1u);
    size_t n = env.rec.count("status");
    s->emit(false);
    EXPECT_EQ(env.rec.count("status"), n);
    s->stop();
}

TEST(Store, StartLoadsCachesThenFollowsChanges) {
    StoreEnv env;
    std::string root = env.tmp / "root";
    test::write_file(root + "/docs/a.txt", "a");
    env.write_config({root});
    {
        auto s = env.make_store();
        s->ensure_slot(root);
        s->run_scan(root);
    }
    // The cache is loaded as it was saved; the start-up scan then brings in what changed.
    test::write_file(root + "/docs/b.txt", "b");
    auto s = env.make_store();
    s->load_caches();
    EXPECT_TRUE(has_live(*s->slot(root), "docs/a.txt"));
    EXPECT_FALSE(has_live(*s->slot(root), "docs/b.txt"));

    s->start();
    auto slot = s->slot(root);
    ASSERT_TRUE(eventually([&] { return has_live(*slot, "docs/b.txt") && !slot->get_state().scanning; }));
    env.rec.clear();

    // Creation, rename, deletion and a moved folder, each within a bounded wait.
    test::write_file(root + "/docs/new.png", "png");
    ASSERT_TRUE(env.rec.wait(index_changed(root)));
    EXPECT_TRUE(has_live(*slot, "docs/new.png"));
    EXPECT_TRUE(slot->get_state().dirty);

    env.rec.clear();
    fs::rename(root + "/docs/new.png", root + "/docs/renamed.png");
    ASSERT_TRUE(eventually([&] { return has_live(*slot, "docs/renamed.png") && !has_live(*slot, "docs/new.png"); }));

    fs::remove(root + "/docs/renamed.png");
    ASSERT_TRUE(eventually([&] { return !has_live(*slot, "docs/renamed.png"); }));

    std::string outside = env.tmp / "outside";
    for (int i = 0; i < 200; ++i) test::write_file(outside + "/p" + std::to_string(i % 4) + "/f" + std::to_string(i));
    fs::rename(outside, root + "/docs/pack");
    ASSERT_TRUE(eventually([&] { return has_live(*slot, "docs/pack/p3/f199"); }));
    // Files made inside the moved-in folder are followed too (its folders are watched).
    test::write_file(root + "/docs/pack/p1/later.txt");
    ASSERT_TRUE(eventually([&] { return has_live(*slot, "docs/pack/p1/later.txt"); }));
    env.rec.clear();
    fs::rename(root + "/docs/pack", outside);
    // The event goes out just after the index changes: wait for it too, or it lands in the next step.
    ASSERT_TRUE(eventually([&] {
        return !has_live(*slot, "docs/pack/p3/f199") && !has_live(*slot, "docs/pack") && env.rec.count("index-changed");
    }));

    // Hidden paths never reach the index. A visible file written after them is the barrier: its
    // events come after theirs on the same watch, so once it is in the index they were decided.
    test::write_file(root + "/.secret/x.txt");
    test::write_file(root + "/after-hidden.txt");
    ASSERT_TRUE(eventually([&] { return has_live(*slot, "after-hidden.txt"); }));
    EXPECT_FALSE(has_live(*slot, ".secret"));
    EXPECT_FALSE(has_live(*slot, ".secret/x.txt"));

    // save_dirty writes the followed state; a new store loads it.
    s->save_dirty();
    EXPECT_FALSE(slot->get_state().dirty);
    s->stop();
    auto s2 = env.make_store();
    s2->load_caches();
    EXPECT_TRUE(has_live(*s2->slot(root), "docs/a.txt"));
    EXPECT_TRUE(has_live(*s2->slot(root), "docs/b.txt"));
    EXPECT_FALSE(has_live(*s2->slot(root), "docs/pack"));
}

// Lost events (a full inotify queue) lead to a rescan of every watched root, so a change whose
// event was dropped still reaches the index.
TEST(Store, QueueOverflowRescans) {
    StoreEnv env;
    std::string busy = env.tmp / "busy", quiet = env.tmp / "quiet";
    test::make_dir(busy);
    test::make_dir(quiet + "/sub");
    env.write_config({busy, quiet});
    auto s = env.make_store();
    s->start();
    std::shared_ptr<Slot> qs, bs;
    ASSERT_TRUE(eventually([&] { return (qs = s->slot(quiet)) && scanned(*qs); }));
    ASSERT_TRUE(eventually([&] { return (bs = s->slot(busy)) && scanned(*bs); }));
    s->pause_watcher(true);
    // 20,000 creations overflow the kernel queue (16,384 events); the later change is lost.
    for (int i = 0; i < 20000; ++i) test::write_file(busy + "/f" + std::to_string(i));
    test::write_file(quiet + "/sub/after.txt");
    s->pause_watcher(false);
    ASSERT_TRUE(eventually([&] { return has_live(*qs, "sub/after.txt"); }, std::chrono::seconds(30)));
    ASSERT_TRUE(eventually([&] { return test::live_paths(*bs).size() == 20000; }, std::chrono::seconds(30)));
    s->stop();
}

// A root that cannot be fully watched logs one line and is rescanned periodically, so changes
// in its unwatched folders still arrive.
TEST(Store, WatchLimitRescansPeriodically) {
    StoreEnv env;
    std::string root = env.tmp / "root";
    for (int i = 0; i < 5; ++i) test::make_dir(root + "/d" + std::to_string(i));
    env.write_config({root});
    auto s = env.make_store();
    s->max_watches = 2;
    s->timing.watch_retry = std::chrono::milliseconds(1500);
    testing::internal::CaptureStderr();
    s->start();
    std::shared_ptr<Slot> slot;
    ASSERT_TRUE(eventually([&] { return (slot = s->slot(root)) && scanned(*slot); }));
    EXPECT_EQ(s->unwatched_roots(), std::vector<std::string>{root});
    for (int i = 0; i < 5; ++i) test::write_file(root + "/d" + std::to_string(i) + "/late.txt");
    ASSERT_TRUE(eventually([&] {
        for (int i = 0; i < 5; ++i)
            if (!has_live(*slot, "d" + std::to_string(i) + "/late.txt")) return false;
        return true;
    }));
    s->stop();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[zelvo] " + root + ": nicht alle Ordner"), std::string::npos) << err;
}

TEST(Store, VolumesComeAndGo) {
    StoreEnv env;
    std::string vols = env.tmp / "Volumes";
    test::write_file(vols + "/Photos/img.jpg");
    test::write_file(vols + "/TM/Backups.backupdb/x");
    test::make_dir(vols + "/.hidden");
    test::make_dir(vols + "/com.apple.TimeMachine.localsnapshots");
    fs::create_directory_symlink("/", vols + "/Macintosh HD");
    env.write_config({});
    auto s = env.make_store();
    EXPECT_EQ(s->volume_list(), (std::vector<std::string>{vols + "/Photos", vols + "/TM"}));
    s->start();
    std::string photos = vols + "/Photos";
    ASSERT_TRUE(env.rec.wait(status_row(photos, [](const nlohmann::ordered_json& r) {
        return r["auto"] == true && r["enabled"] == true && r["online"] == true && r["count"] == 1;
    })));
    auto cfg = s->config_copy();
    ASSERT_EQ(cfg.roots.size(), 2u);
    EXPECT_FALSE(cfg.roots[1].enabled);  // a Time Machine disk is added switched off
    EXPECT_TRUE(cfg.roots[1].auto_);

    // Unmounted: kept, offline, reported.
    fs::rename(photos, env.tmp / "unplugged");
    ASSERT_TRUE(env.rec.wait(status_row(photos, [](const nlohmann::ordered_json& r) { return r["online"] == false; })));
    EXPECT_EQ(s->config_copy().roots.size(), 2u);

    // Back with new content: online again and rescanned.
    test::write_file(env.tmp / "unplugged/two.jpg");
    fs::rename(env.tmp / "unplugged", photos);
    ASSERT_TRUE(env.rec.wait(status_row(photos, [](const nlohmann::ordered_json& r) {
        return r["online"] == true && r["count"] == 2 && !r["scanning"];
    })));
    s->stop();
}

TEST(Store, VanishedRootAndConfigEditedByHand) {
    StoreEnv env;
    std::string root = env.tmp / "root";
    test::write_file(root + "/a.txt");
    env.write_config({root});
    auto s = env.make_store();
    s->start();
    ASSERT_TRUE(env.rec.wait(status_row(root, [](const nlohmann::ordered_json& r) { return r["count"] == 1 && !r["scanning"]; })));

    // The root folder disappears: offline, its index kept, scans refused.
    fs::remove_all(root);
    ASSERT_TRUE(env.rec.wait(status_row(root, [](const nlohmann::ordered_json& r) { return r["online"] == false; })));
    s->run_scan(root);
    EXPECT_EQ(s->slot(root)->get_state().count, 1u);

    // config.json damaged by hand while running: the store keeps its own copy and writes it
    // back whole at the next change.
    test::write_file(config_path(), "{ not json");
    std::string other = env.tmp / "other";
    test::make_dir(other);
    s->add_root(other);
    auto back = parse_config(test::read_all(config_path()));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->roots.size(), 2u);
    EXPECT_EQ(back->roots[0].path, root);
    EXPECT_EQ(back->roots[1].path, other);
    s->stop();
}

}  // namespace
}  // namespace zelvo::store
