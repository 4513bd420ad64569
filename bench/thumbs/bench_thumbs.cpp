// Thumbnail service figures:
//  1. 200 JPEGs of 3000×2000 at s=360 through the small pool (cold cache), paired round by round
//     with `vipsthumbnail --size 360` run as two processes over the same files;
//  2. cache-hit latency (thumbnail() on the calling thread, and handle() round trips);
//  3. s=360 tiles with and without a queue of s=1100 previews on the large pool.
// Usage: bench_thumbs [corpus-dir] [rounds]   (the corpus is made with libvips when missing)
//        bench_thumbs --pool-only DIR | --vipsthumbnail-only DIR
//          one side of the throughput pair alone, for timing whole processes from outside
//          (for example with /usr/bin/time -v) in alternation.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>
#include <vips/vips8>

#include "thumbs/render.h"
#include "thumbs/thumbs.h"

// Builds or reuses a folder of synthetic JPEGs, times the thumbnail service on them against an
// external command, and prints the figures. Requests go out through submit_batch, whose callbacks
// record results in a Batch under its mutex, and wait_batch blocks until the last answer is in.
// The parts of main depend on their order: the throughput rounds leave a filled cache behind, the
// cache-hit part reads it, and the mixed-load part then switches to a cache directory of its own.
// The working directory is deleted at the end, while the corpus stays for the next run.
extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace zelvo;

namespace {

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// User + system seconds of this process (all threads) or of its reaped children.
double cpu(int who) {
    // The counters are cumulative, so callers subtract a reading taken before the work from one
    // taken after it.
    rusage u{};
    getrusage(who, &u);
    auto tv = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return tv(u.ru_utime) + tv(u.ru_stime);
}

// Returns the paths in index order whether a file was just made or already there, so the same n
// gives the same list on each run.
std::vector<std::string> make_corpus(const std::string& dir, int n) {
    fs::create_directories(dir);
    std::vector<std::string> files;
    for (int i = 0; i < n; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/photo-%03d.jpg", i);
        std::string p = dir + name;
        files.push_back(p);
        if (fs::exists(p)) continue;
        // A smooth picture with grain: about the decode cost of a real photo.
        vips::VImage xyz = vips::VImage::xyz(3000, 2000);
        // The offsets taken from i make the files differ: at x = 200, file 10 has red (200 + 70) %
        // 256 = 14 where file 0 has 200. Blue has no modulo and reaches about 350 in the far
        // corner, which the cast to UCHAR below clips to 255.
        vips::VImage r = (xyz[0] + i * 7) % 256, g = (xyz[1] * 0.12 + i * 3) % 256, b = (xyz[0] * 0.05 + xyz[1] * 0.1);
        vips::VImage noise = vips::VImage::gaussnoise(3000, 2000, vips::VImage::option()->set("sigma", 6.0));
        vips::VImage im = (r.bandjoin(g).bandjoin(b) + noise).cast(VIPS_FORMAT_UCHAR);
        // Only the header changes here: the joined bands are marked as sRGB so that they are saved
        // as a colour picture.
        im = im.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
        im.write_to_file((p + "[Q=90]").c_str());
    }
    return files;
}

// Runs the requests through handle() and waits for every answer; returns per-request latencies.
struct Batch {
    // Guards the fields below, which the callbacks change while the submitting thread may be
    // waiting.
    std::mutex m;
    std::condition_variable cv;
    int left = 0, ok = 0;
    std::vector<double> done_at;  // seconds since the batch start
};

// The callbacks keep a reference to b, so b must outlive them; wait_batch has to return before it
// is destroyed.
void submit_batch(Batch& b, const std::vector<std::string>& files, int size, Clock::time_point t0) {
    {
        std::lock_guard lk(b.m);
        // The whole count is added before the first request, otherwise an early answer could bring
        // left to 0 while others are still to be submitted.
        b.left += int(files.size());
    }
    for (const auto& f : files) {
        std::string enc;
        // The unsigned type keeps bytes above 127 non-negative, as isalnum requires. Slashes are
        // escaped too, so "/tmp/a.jpg" is sent as "%2Ftmp%2Fa.jpg".
        for (unsigned char c : f) {
            if (std::isalnum(c) || c == '-' || c == '.' || c == '_') enc += char(c);
            else {
                char h[4];
                std::snprintf(h, sizeof h, "%%%02X", c);
                enc += h;
            }
        }
        thumbs::handle("/" + enc + "?s=" + std::to_string(size) + "&m=1", [&b, t0](thumbs::ThumbResponse r) {
            std::lock_guard lk(b.m);
            if (r.status == 200) ++b.ok;
            b.done_at.push_back(secs(Clock::now() - t0));
            // Notifying with the lock held keeps the waiter from returning, and destroying the
            // Batch, before notify_all has finished.
            if (--b.left == 0) b.cv.notify_all();
        });
    }
}

void wait_batch(Batch& b) {
    std::unique_lock lk(b.m);
    b.cv.wait(lk, [&] { return b.left == 0; });
}

double pool_run(const std::vector<std::string>& files, const std::string& cache) {
    setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    // Emptying the cache comes before the clock starts, so deleting old thumbnails is not counted.
    // What this run writes is left in place for the caller.
    fs::remove_all(cache);
    Batch b;
    auto t0 = Clock::now();
    submit_batch(b, files, 360, t0);
    wait_batch(b);
    double t = secs(Clock::now() - t0);
    if (b.ok != int(files.size())) std::fprintf(stderr, "only %d of %zu answered 200\n", b.ok, files.size());
    return t;
}

pid_t spawn(std::vector<std::string> argv) {
    std::vector<char*> a;
    // The pointers refer to the strings of the by-value argv, which stay alive until posix_spawnp
    // has returned; the null pointer ends the list.
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, a[0], nullptr, nullptr, a.data(), environ) != 0) return -1;
    return pid;
}

double vipsthumbnail_run(const std::vector<std::string>& files, const std::string& out) {
    fs::remove_all(out);
    fs::create_directories(out);
    auto t0 = Clock::now();
    std::vector<pid_t> pids;
    size_t half = files.size() / 2;
    for (int k = 0; k < 2; ++k) {
        std::vector<std::string> argv = {"vipsthumbnail", "--size", "360", "-o", out + "/%s.jpg[Q=82,strip]"};
        // The first process takes files.size() / 2 files and the second takes the rest, so 201
        // files would split into 100 and 101.
        argv.insert(argv.end(), files.begin() + (k ? half : 0), k ? files.end() : files.begin() + half);
        pids.push_back(spawn(argv));
    }
    // Waiting in a second loop lets both processes run at once. Reaping them also matters for the
    // CPU figure, as RUSAGE_CHILDREN counts only children that were waited for. A pid of -1 marks
    // a failed start and is skipped.
    for (pid_t p : pids) {
        int st;
        if (p > 0) waitpid(p, &st, 0);
    }
    return secs(Clock::now() - t0);
}

// Sorts its own copy and picks the element at index q * size, so v must not be empty. With 1000
// values, 0.99 picks index 990; 1.0 would give 1000 and is held to 999, the maximum.
double pct(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && (std::string(argv[1]) == "--pool-only" || std::string(argv[1]) == "--vipsthumbnail-only")) {
        thumbs::render::init();
        std::string d = argv[2];
        auto files = make_corpus(d + "/jpegs", 200);
        // The process id keeps runs on the same corpus from sharing or deleting each other's
        // working files.
        std::string work = d + "/work-" + std::to_string(getpid());
        double t = std::string(argv[1]) == "--pool-only" ? pool_run(files, work + "/cache")
                                                         : vipsthumbnail_run(files, work + "/vt");
        std::printf("%.3f s, %.1f img/s\n", t, 200 / t);
        fs::remove_all(work);
        return 0;
    }
    std::string dir = argc > 1 ? argv[1] : (fs::temp_directory_path() / "zelvo-bench-thumbs").string();
    int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    thumbs::render::init();
    std::printf("corpus: %s\n", dir.c_str());
    auto files = make_corpus(dir + "/jpegs", 200);
    std::string work = dir + "/work";

    // 1. Throughput, paired: alternate which side goes first.
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) {
        double ours = 0, theirs = 0, ours_cpu = 0, theirs_cpu = 0;
        auto run_ours = [&] {
            double c0 = cpu(RUSAGE_SELF);
            ours = pool_run(files, work + "/cache");
            ours_cpu = cpu(RUSAGE_SELF) - c0;
        };
        auto run_theirs = [&] {
            double c0 = cpu(RUSAGE_CHILDREN);
            theirs = vipsthumbnail_run(files, work + "/vt");
            theirs_cpu = cpu(RUSAGE_CHILDREN) - c0;
        };
        if (r % 2 == 0) {
            run_ours();
            run_theirs();
        } else {
            run_theirs();
            run_ours();
        }
        // Both sides handle the same files, so the throughput ratio is the inverse ratio of times:
        // 6 s against 4 s gives 1.5.
        double ratio = theirs / ours;  // our throughput relative to vipsthumbnail's
        ratios.push_back(ratio);
        std::printf("round %d: pool %.2f s (%.1f img/s, cpu %.2f s), vipsthumbnail x2 %.2f s (%.1f img/s, cpu %.2f s), "
                    "ratio %.3f\n",
                    r + 1, ours, 200 / ours, ours_cpu, theirs, 200 / theirs, theirs_cpu, ratio);
    }
    std::printf("throughput ratio (pool / vipsthumbnail), median of %d: %.3f\n", rounds, pct(ratios, 0.5));

    // 2. Cache hits: the cache from the last pool run is warm.
    std::vector<double> hit;
    // Five passes over 200 files give 1000 samples, enough for p99 to differ from the maximum.
    for (int rep = 0; rep < 5; ++rep)
        for (const auto& f : files) {
            auto t0 = Clock::now();
            auto img = thumbs::thumbnail(f, 360);
            hit.push_back(secs(Clock::now() - t0) * 1e3);
            if (!img) std::fprintf(stderr, "miss on %s\n", f.c_str());
        }
    std::printf("cache hit, thumbnail(): median %.3f ms, p99 %.3f ms, max %.3f ms (%zu calls)\n", pct(hit, 0.5),
                pct(hit, 0.99), pct(hit, 1.0), hit.size());
    std::vector<double> rt;
    for (const auto& f : files) {
        Batch b;
        auto t0 = Clock::now();
        // One request per Batch, with a wait before the next, so the figure holds no queueing
        // behind other requests of this loop.
        submit_batch(b, {f}, 360, t0);
        wait_batch(b);
        rt.push_back(secs(Clock::now() - t0) * 1e3);
    }
    std::printf("cache hit, handle() round trip: median %.3f ms, p99 %.3f ms\n", pct(rt, 0.5), pct(rt, 0.99));

    // 3. The pool split: 100 tiles alone, then the same 100 tiles behind 20 queued previews.
    std::vector<std::string> tiles(files.begin(), files.begin() + 100), previews(files.begin() + 100, files.begin() + 120);
    setenv("XDG_CACHE_HOME", (work + "/cache-mixed").c_str(), 1);
    fs::remove_all(work + "/cache-mixed");
    Batch alone;
    auto t0 = Clock::now();
    submit_batch(alone, tiles, 360, t0);
    wait_batch(alone);
    double t_alone = secs(Clock::now() - t0);
    double first_alone = pct(alone.done_at, 0.0);
    // The tiles were just cached by the run alone; clearing them makes the second run start cold
    // as well.
    fs::remove_all(work + "/cache-mixed");
    Batch big, mixed;
    // Both batches share this start, so the tile times include submitting the previews first.
    t0 = Clock::now();
    submit_batch(big, previews, 1100, t0);
    submit_batch(mixed, tiles, 360, t0);
    wait_batch(mixed);
    double t_mixed = secs(Clock::now() - t0);
    double first_mixed = pct(mixed.done_at, 0.0);
    size_t big_done;
    {
        // Previews may still be finishing, so their count is read under the lock.
        std::lock_guard lk(big.m);
        big_done = big.done_at.size();
    }
    // The remaining callbacks still refer to big and may need the working directory, so this wait
    // comes before both go away.
    wait_batch(big);
    double t_big = secs(Clock::now() - t0);
    std::printf("100 tiles at s=360 alone: %.2f s (first after %.0f ms)\n", t_alone, first_alone * 1e3);
    std::printf("same tiles with 20 s=1100 previews queued first: %.2f s (first after %.0f ms); "
                "previews done when tiles finished: %zu/20, all previews after %.2f s\n",
                t_mixed, first_mixed * 1e3, big_done, t_big);
    fs::remove_all(work);
    return 0;
}
