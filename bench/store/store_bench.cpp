// Store figures on a generated corpus: cache save and load times and file size, the time from a
// file's creation to the "index-changed" event, and apply_changes for 1,000 new files in 100
// folders. Usage: store_bench CORPUS_DIR [--no-latency]  (a folder of its own: the benchmark adds and removes
// files in it). Make one with ../shared/bench/make_corpus.py --files 1000000 --seed 1 DIR.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "measure.h"
#include "store/cache.h"
#include "store/changes.h"
#include "store/config.h"
#include "store/store.h"
#include "store/watcher.h"

namespace fs = std::filesystem;
using namespace zelvo;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// CPU time of this thread: on a shared, loaded machine the wall time says little on its own.
double cpu_ms() {
    struct timespec ts;
    // Work a call hands to other threads is missing from this figure, which is why the read in
    // place below uses the process clock instead.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Sorts its own copy, so the caller's samples keep their order. An even count gives the upper
// middle value (1, 2, 3, 4 gives 3), and no samples give 0, which lets the latency line print even
// if no event arrived.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The temporary stream closes at the end of the statement, so the one-byte file is complete when
// this returns.
void touch(const std::string& p) { std::ofstream(p) << "x"; }

}  // namespace

// One store and one slot serve all the stages, in a fixed order: the scan fills the index that is
// then saved, loaded and mapped, and the same index supplies the folders for the change batches
// and the latency files. The watcher starts last, so it is not running while the earlier stages
// are timed.
int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || (argc == 3 && std::string(argv[2]) != "--no-latency")) {
        std::fprintf(stderr, "usage: store_bench CORPUS_DIR [--no-latency]\n");
        return 2;
    }
    bool latency = argc == 2;
    // Throws if the folder doesn't exist. The resolved path then serves as root, slot key and
    // cache key, so those calls all have to get this same string.
    std::string corpus = fs::canonical(argv[1]).string();
    std::string tmp = fs::temp_directory_path() / ("zelvo-store-bench-" + std::to_string(getpid()));
    fs::create_directories(tmp + "/home");
    // Set before the first store call, so that config and cache paths taken from these variables
    // lead into the temporary folder, named after the process id.
    setenv("HOME", (tmp + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (tmp + "/home/.config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (tmp + "/home/.cache").c_str(), 1);
    store::Config cfg = store::Config::make_default();
    cfg.roots = {{corpus, true, false}};
    cfg.skip_names.clear();  // index the whole corpus (it holds node_modules trees)
    cfg.skip_paths.clear();
    store::save(cfg);

    // ---- a full scan, then cache save and load ----
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Clock::time_point> changed_at;
    Shell shell;
    // Captures the mutex, the condition variable and the list by reference; they are declared
    // before the store and so outlive it. Each event's time is stamped under the lock, and the
    // latency loop waits for the list to grow.
    shell.emit = [&](const std::string& ev, const nlohmann::json&) {
        if (ev != "index-changed") return;
        std::lock_guard<std::mutex> lk(mu);
        changed_at.push_back(Clock::now());
        cv.notify_all();
    };
    auto s = store::Store::create(shell);
    auto slot = s->ensure_slot(corpus);
    auto t0 = Clock::now();
    s->run_scan(corpus);
    std::printf("full scan (incl. save): %.0f ms, %zu entries, %zu folders\n", ms_since(t0),
                slot->index.entries.size(), slot->index.dir_path.size());

    std::vector<double> save_ms, load_ms, encode_ms, save_cpu, load_cpu, encode_cpu;
    // Each round times the encoding alone, then a whole save, then a load, so the first figure
    // shows how much of a save is encoding. The shared lock covers just the encoding and is
    // released before save_slot is called.
    for (int i = 0; i < 7; ++i) {
        t0 = Clock::now();
        double c0 = cpu_ms();
        std::string bytes;
        {
            std::shared_lock<std::shared_mutex> rl(slot->index_mu);
            bytes = store::encode_index(slot->index);
        }
        encode_ms.push_back(ms_since(t0));
        encode_cpu.push_back(cpu_ms() - c0);
        t0 = Clock::now();
        c0 = cpu_ms();
        s->save_slot(*slot);
        save_ms.push_back(ms_since(t0));
        save_cpu.push_back(cpu_ms() - c0);
        // An empty slot each round, so the load works on its own index and the live one stays as
        // scanned.
        auto fresh = std::make_shared<store::Slot>(corpus);
        t0 = Clock::now();
        c0 = cpu_ms();
        bool ok = s->load_slot(*fresh);
        load_ms.push_back(ms_since(t0));
        load_cpu.push_back(cpu_ms() - c0);
        if (!ok) std::printf("load failed!\n");
    }
    uint64_t file_size = fs::file_size(store::cache_path(corpus));
    uint64_t formula;
    {
        std::shared_lock<std::shared_mutex> rl(slot->index_mu);
        // The size computed from the index is checked against the file on disk, so a change to the
        // format that misses the formula shows up as DIFFERENT.
        formula = store::encoded_size(slot->index);
    }
    std::printf("cache file: %llu bytes (formula %llu: %s)\n", (unsigned long long)file_size,
                (unsigned long long)formula, file_size == formula ? "equal" : "DIFFERENT");
    std::printf("cache save (encode + write + fsync + rename): median %.1f ms wall, %.1f ms cpu "
                "(encode alone %.1f ms wall, %.1f ms cpu)\n",
                median(save_ms), median(save_cpu), median(encode_ms), median(encode_cpu));
    std::printf("cache load (read + decode + map + count + swap): median %.1f ms wall, %.1f ms cpu\n",
                median(load_ms), median(load_cpu));

    // ---- the one-shot read of `zelvo search`: mapped, checked, folder tables built ----
    std::vector<double> view_ms, view_cpu;
    for (int i = 0; i < 15; ++i) {
        t0 = Clock::now();
        const double c0 = bench::process_cpu_ms();  // the check uses a second thread
        bool ok = store::map_cache_file(corpus) != nullptr;
        view_ms.push_back(ms_since(t0));
        view_cpu.push_back(bench::process_cpu_ms() - c0);
        if (!ok) std::printf("read in place failed!\n");
    }
    std::printf("cache read in place (map + check + folder tables, as zelvo search): median %.1f ms wall, "
                "%.1f ms cpu (both threads)\n",
                median(view_ms), median(view_cpu));

    // ---- apply_changes: 1,000 new files in 100 folders ----
    std::vector<std::string> folders;
    {
        std::shared_lock<std::shared_mutex> rl(slot->index_mu);
        // Strides through the folder table to spread the picks: with 25,000 folders the step is
        // 250, giving 1, 251, 501 and so on up to 24,751. Dead folders are passed over, which can
        // leave fewer than 100.
        for (size_t i = 1; i < slot->index.dir_path.size() && folders.size() < 100; i += slot->index.dir_path.size() / 100)
            if (slot->index.dir_alive[i]) folders.push_back(index::join(corpus, slot->index.dir_path[i]));
    }
    std::vector<double> apply_ms, apply_cpu;
    for (int round = 0; round < 5; ++round) {
        // With 100 distinct folders a batch holds 1,100 paths: the folders themselves and ten
        // files in each. The round number in the file names makes them new every time.
        std::unordered_set<std::string> batch;
        for (const auto& f : folders) {
            batch.insert(f);
            for (int k = 0; k < 10; ++k) {
                std::string p = f + "/zelvo-bench-" + std::to_string(round) + "-" + std::to_string(k) + ".txt";
                touch(p);
                batch.insert(p);
            }
        }
        // The clock starts after the files are written, so creating them isn't part of the figure.
        t0 = Clock::now();
        double c0 = cpu_ms();
        store::apply_changes(*s, batch);
        apply_ms.push_back(ms_since(t0));
        apply_cpu.push_back(cpu_ms() - c0);
        // The batch also holds the corpus folders, so the name test limits the removal to the
        // files made here.
        for (const auto& p : batch)
            if (p.find("/zelvo-bench-") != std::string::npos) fs::remove(p);
        store::apply_changes(*s, batch);  // marks them dead again (untimed)
    }
    std::printf("apply_changes, 1,000 new files in %zu folders: median %.1f ms wall, %.1f ms cpu (this thread; "
                "new-folder walks have their own)\n",
                folders.size(), median(apply_ms), median(apply_cpu));

    // ---- creation → "index-changed" ----
    if (!latency) {
        fs::remove_all(tmp);
        return 0;
    }
    s->ensure_slot(corpus);
    t0 = Clock::now();
    s->start();
    // The start-up scan runs first; changes during it are discarded, so wait for its end.
    auto idle = [&] {
        auto st = slot->get_state();
        return !st.scanning && st.progress > 0;
    };
    // Gives the start-up scan time to begin before the first poll, since the slot was already
    // scanned once above. The printed start time includes this pause and the 50 ms polling steps.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    while (!idle()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    size_t watches = s->watch_count();
    std::printf("start (watches for %zu folders + start-up scan): %.0f ms\n", watches, ms_since(t0));
    std::vector<double> lat;
    for (int i = 0; i < 50; ++i) {
        std::string p = folders[i % folders.size()] + "/zelvo-latency-" + std::to_string(i) + ".txt";
        // Held from the count to the wait, so the callback can't add an event in between; wait_for
        // releases it while waiting. If the list holds 7 times before the file is made, the first
        // new event lands at index 7, and that stamp is used rather than the moment this thread
        // wakes.
        std::unique_lock<std::mutex> lk(mu);
        size_t before = changed_at.size();
        auto c0 = Clock::now();
        touch(p);
        // The predicate ignores wake-ups without a new event. After 10 seconds the round is given
        // up and adds no sample, so the count printed below can be less than 50.
        if (!cv.wait_for(lk, std::chrono::seconds(10), [&] { return changed_at.size() > before; })) {
            std::printf("no event for %s\n", p.c_str());
            continue;
        }
        lat.push_back(std::chrono::duration<double, std::milli>(changed_at[before] - c0).count());
        // Unlocked before the removal and the pause, so the callback can record the removal's
        // event now instead of blocking until the next round's wait and passing for that round's
        // event.
        lk.unlock();
        fs::remove(p);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // let the removal's batch pass
    }
    // The extremes are guarded because min_element and max_element on an empty list return its
    // end, which must not be read.
    std::printf("file creation → index-changed: median %.0f ms of %zu (min %.0f, max %.0f)\n", median(lat), lat.size(),
                lat.empty() ? 0 : *std::min_element(lat.begin(), lat.end()),
                lat.empty() ? 0 : *std::max_element(lat.begin(), lat.end()));
    // Stopped before its home folder is deleted.
    s->stop();
    fs::remove_all(tmp);
    double load1[3];
    if (getloadavg(load1, 3) > 0) std::printf("load average during the run: %.1f\n", load1[0]);
    return 0;
}
