// Searches from several threads while everything that replaces or patches an index runs on the
// same store at once: full rescans, cache loads (a whole stop/start cycle among them), change
// batches from real files made and removed under a watched root, and scope scans of new folders
// outside every root. Meant for the ThreadSanitizer build (label "stress"); in any build it checks
// that no answer is torn: every hit is a path that really existed, matches the query, is listed
// once, and the counts agree with each other and with the hits.
//
// ZELVO_STRESS_SECONDS sets how long the load runs (default 12).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "index/fold.h"
#include "index/kinds.h"
#include "search/search.h"
#include "store/scopes.h"
#include "store/store_fixture.h"

namespace zelvo::search {
namespace {

using namespace std::chrono_literals;

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// Every path that ever existed under the roots and scope folders (files and folders alike).
struct Existed {
    std::mutex mu;
    std::unordered_set<std::string> paths;
    void add(const std::string& p) {
        std::lock_guard lk(mu);
        paths.insert(p);
    }
    bool has(const std::string& p) {
        std::lock_guard lk(mu);
        return paths.count(p) != 0;
    }
};

struct Query {
    const char* text;
    std::vector<const char*> must;  // folded words each hit's path below its root must hold
    const char* suffix = nullptr;   // each hit's name must end with this
    std::vector<uint8_t> kinds;
};

const std::vector<Query>& queries() {
    static const std::vector<Query> q = {
        {"logo", {"logo"}, nullptr, {}},
        {"LOGO png", {"logo", "png"}, nullptr, {}},
        {"rechnung 2019", {"rechnung", "2019"}, nullptr, {}},
        {"*.pdf", {}, ".pdf", {}},
        {"", {}, nullptr, {}},
        {"xqzj", {"xqzj"}, nullptr, {}},
        {"logo", {"logo"}, nullptr, {index::kImage}},
        {"", {}, nullptr, {index::kPdf, index::kFolder}},
    };
    return q;
}

struct Rig {
    test::StoreEnv env;
    std::string a, b, outside;
    Existed existed;
    std::shared_ptr<store::Store> s;
    std::atomic<uint64_t> events{0};

    void file(const std::string& p) {
        existed.add(p);
        test::write_file(p, "x");
    }

    Rig() {
        a = env.tmp / "a";
        b = env.tmp / "b";
        outside = env.tmp / "outside";
        for (int d = 0; d < 30; ++d) {
            const std::string dir = a + "/docs/d" + std::to_string(d);
            existed.add(dir);
            for (int i = 0; i < 12; ++i) {
                file(dir + "/logo-" + std::to_string(i) + ".png");
                file(dir + "/Rechnung 2019-" + std::to_string(i) + ".pdf");
                file(dir + "/notes-" + std::to_string(i) + ".txt");
            }
        }
        existed.add(a + "/docs");
        existed.add(a + "/churn");
        test::make_dir(a + "/churn");
        for (int i = 0; i < 200; ++i) file(b + "/logo-b" + std::to_string(i) + (i % 2 ? ".pdf" : ".jpg"));
        for (int k = 0; k < 60; ++k) {
            const std::string dir = outside + "/s" + std::to_string(k);
            existed.add(dir);
            existed.add(dir + "/sub");
            for (int i = 0; i < 5; ++i) file(dir + "/sub/logo-s" + std::to_string(i) + ".pdf");
        }
        env.write_config({a, b});
        s = env.make_store();
        s->timing.quiet = 60ms;
        s->timing.batch_cap = 300ms;
        s->timing.save_period = 300ms;
        s->timing.emit_throttle = 20ms;
        // A shell that outlives the test's locals: detached scope scans keep a copy of it.
        auto counter = std::make_shared<std::atomic<uint64_t>>(0);
        Shell sh;
        sh.emit = [counter](const std::string&, const nlohmann::ordered_json&) { ++*counter; };
        s->start(sh);
    }
};

// Checks one answer; returns the first fault found, or "".
std::string check(const SearchResponse& r, const SearchRequest& req, const Query& q, Existed& existed,
                  const std::vector<std::string>& roots) {
    uint64_t root_sum = 0;
    std::map<std::string, uint32_t> per_root;
    for (const auto& [root, n] : r.roots) {
        if (std::find(roots.begin(), roots.end(), root) == roots.end()) return "unexpected source " + root;
        root_sum += n;
        per_root[root] = n;
    }
    if (r.total != root_sum) return "total " + std::to_string(r.total) + " != sum of roots " + std::to_string(root_sum);
    uint64_t allowed_sum = 0, kind_sum = 0;
    for (size_t k = 0; k < r.kinds.size(); ++k) {
        kind_sum += r.kinds[k];
        if (q.kinds.empty() || std::find(q.kinds.begin(), q.kinds.end(), uint8_t(k)) != q.kinds.end())
            allowed_sum += r.kinds[k];
    }
    if (r.total != allowed_sum) return "total != kinds of the filter";
    if (q.kinds.empty() && kind_sum != r.total) return "kinds do not add up to total";
    uint64_t year_sum = 0;
    for (const auto& [y, n] : r.years) year_sum += n;
    if (year_sum != r.total) return "years do not add up to total";  // every file here is dated now
    if (r.hits.size() != std::min<uint64_t>(r.total, req.limit))
        return "hits " + std::to_string(r.hits.size()) + " for total " + std::to_string(r.total);

    std::set<std::string> seen;
    std::map<std::string, uint32_t> hits_per_root;
    for (const auto& h : r.hits) {
        if (!seen.insert(h.path).second) return "duplicate hit " + h.path;
        if (h.path != index::join(h.dir, h.name)) return "path is not dir + name: " + h.path;
        if (!h.path.starts_with(h.root + "/")) return "hit outside its root: " + h.path;
        if (!per_root.count(h.root)) return "hit from a root not counted: " + h.path;
        if (++hits_per_root[h.root] > per_root[h.root]) return "more hits than counted for " + h.root;
        if (!existed.has(h.path)) return "hit that never existed: " + h.path;
        const std::string rel = lower(h.path.substr(h.root.size() + 1));
        for (const char* w : q.must)
            if (rel.find(w) == std::string::npos) return "hit not matching '" + std::string(q.text) + "': " + h.path;
        if (q.suffix && !lower(h.name).ends_with(q.suffix)) return "hit without " + std::string(q.suffix) + ": " + h.path;
        if (!q.kinds.empty() && std::find(q.kinds.begin(), q.kinds.end(), h.kind) == q.kinds.end())
            return "hit of a kind not asked for: " + h.path;
        if (index::kind_of(index::fold(h.name), h.kind == index::kFolder) != h.kind) return "kind torn: " + h.path;
    }
    return {};
}

TEST(Stress, SearchesStayWholeWhileIndexesAreReplacedAndPatched) {
    int seconds = 12;
    if (const char* e = std::getenv("ZELVO_STRESS_SECONDS"); e && std::atoi(e) > 0) seconds = std::atoi(e);

    Rig rig;
    auto& s = *rig.s;
    ASSERT_TRUE(test::eventually([&] {
        auto sa = s.slot(rig.a), sb = s.slot(rig.b);
        return sa && sb && sa->get_state().count > 0 && sb->get_state().count > 0;
    }, 60s));

    std::atomic<bool> done{false};
    std::atomic<int> next_scope{0};
    std::atomic<uint64_t> searches{0}, scoped_searches{0}, churned{0}, loads{0}, rescans{0};
    std::mutex fault_mu;
    std::string fault;
    auto fail = [&](std::string why) {
        std::lock_guard lk(fault_mu);
        if (fault.empty()) fault = std::move(why);
        done = true;
    };

    std::vector<std::thread> ts;
    // Searchers: plain searches over both roots, and every few searches one limited to a scope
    // folder outside the roots, new ones first (each starts a scope scan) then reused ones.
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&, t] {
            std::mt19937 rng(uint32_t(t) * 7919u + 1);
            while (!done) {
                const Query& q = queries()[rng() % queries().size()];
                SearchRequest req;
                req.query = q.text;
                req.kinds = q.kinds;
                req.limit = rng() % 3 == 0 ? 5 : 400;
                std::vector<std::string> roots = {rig.a, rig.b};
                if (rng() % 4 == 0) {
                    int k = next_scope.load() < 60 && rng() % 2 ? next_scope++ % 60 : int(rng() % 60);
                    const std::string scope = rig.outside + "/s" + std::to_string(k);
                    req.scopes = {scope};
                    roots = {scope};
                    ++scoped_searches;
                }
                SearchResponse r = search(s, req);
                ++searches;
                if (auto why = check(r, req, q, rig.existed, roots); !why.empty()) fail(why);
            }
        });
    // Change batches: folders and files made and removed under root a, picked up by the watcher.
    ts.emplace_back([&] {
        std::mt19937 rng(99);
        std::vector<std::string> made;
        for (uint64_t n = 0; !done; ++n) {
            const std::string dir = rig.a + "/churn/logo-dir-" + std::to_string(n);
            rig.existed.add(dir);
            test::make_dir(dir);
            rig.file(dir + "/logo-c" + std::to_string(n) + ".png");
            rig.file(rig.a + "/churn/Rechnung 2019-c" + std::to_string(n) + ".pdf");
            made.push_back(dir);
            made.push_back(rig.a + "/churn/Rechnung 2019-c" + std::to_string(n) + ".pdf");
            if (made.size() > 30) {
                size_t i = rng() % made.size();
                std::error_code ec;
                std::filesystem::remove_all(made[i], ec);
                made.erase(made.begin() + ptrdiff_t(i));
            }
            ++churned;
            std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 20));
        }
    });
    // Full rescans (the scan queue) and direct scans of the other root.
    ts.emplace_back([&] {
        while (!done) {
            s.rescan(rig.a);
            s.run_scan(rig.b);
            ++rescans;
            std::this_thread::sleep_for(150ms);
        }
    });
    // Cache loads into the live slots, and saves beside the volume loop's own.
    ts.emplace_back([&] {
        for (uint64_t n = 0; !done; ++n) {
            for (const auto& slot : s.slots_copy()) {
                if (n % 3 == 0) s.save_slot(*slot);
                if (s.load_slot(*slot)) ++loads;
            }
            std::this_thread::sleep_for(40ms);
        }
    });

    // Halfway, stop and start the store: its first volume pass loads every cache again and
    // queues the start-up scans while the searches go on.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::this_thread::sleep_until(end - std::chrono::seconds(seconds) / 2);
    if (!done) {
        s.stop();
        s.start();
    }
    while (!done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    done = true;
    for (auto& t : ts) t.join();
    {
        std::lock_guard lk(fault_mu);
        EXPECT_EQ(fault, "");
    }
    std::printf("[stress] %llu searches (%llu scoped), %llu change rounds, %llu cache loads, %llu rescan rounds\n",
                (unsigned long long)searches, (unsigned long long)scoped_searches, (unsigned long long)churned,
                (unsigned long long)loads, (unsigned long long)rescans);
    EXPECT_GT(searches, 0u);
    EXPECT_GT(churned, 0u);
    EXPECT_GT(loads, 0u);

    // Once quiet, the scope slots have all finished their one scan and a scan of root a shows
    // exactly what is on disk.
    s.stop();
    ASSERT_TRUE(test::eventually([&] { return !s.scope_slots.any_scanning(); }, 60s));
    s.run_scan(rig.a);
    std::vector<std::string> on_disk;
    for (const auto& e : std::filesystem::recursive_directory_iterator(rig.a + "/churn"))
        on_disk.push_back(e.path().string());
    std::sort(on_disk.begin(), on_disk.end());
    SearchRequest req;
    req.query = "churn";  // folder words match every entry below "churn"
    req.limit = 100000;
    auto r = search(s, req);
    std::vector<std::string> found;
    for (const auto& h : r.hits)
        if (h.path.starts_with(rig.a + "/churn/")) found.push_back(h.path);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, on_disk);
    // Detached scope threads return from their last emit shortly after clearing the flag.
    std::this_thread::sleep_for(200ms);
}

}  // namespace
}  // namespace zelvo::search
