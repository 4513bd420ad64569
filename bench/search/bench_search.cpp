// Search speed over one scanned tree: median tookMs of the page's typical requests, each also
// with accents ignored (the two runs alternate, so a busy machine slows both alike).
//   bench_search DIR [ROUNDS [ONLY]]   (DIR: e.g. the 1M corpus of make_corpus.py; ONLY: run
//   just the requests whose label begins with this text)
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include "index/scan.h"
#include "measure.h"
#include "search/find.h"
#include "search/pass.h"
#include "search/scope_mask.h"

using namespace zelvo;

static double cpu_ms() { return bench::process_cpu_ms(); }

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_search DIR [ROUNDS]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 21;
    // ZELVO_BENCH_THREADS=1 measures the pass on one worker (processor time without idle spinning).
    const char* th = std::getenv("ZELVO_BENCH_THREADS");
    tbb::global_control gc(tbb::global_control::max_allowed_parallelism,
                           th ? size_t(std::max(1, std::atoi(th))) : tbb::this_task_arena::max_concurrency());
    auto t0 = std::chrono::steady_clock::now();
    index::RootIndex idx = index::full_scan(dir, index::ScanRules{}, index::scan_threads(false), {});
    idx.rebuild_map();
    double scan_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("index: %zu entries, %zu folders, %.1f MB folded names (scan %.1f s), wide search: %s\n",
                idx.entries.size(), idx.dir_lower.size(), idx.lower.size() / 1e6, scan_s,
                search::wide_search_in_use() ? "AVX2" : "no");
    const auto& acc = idx.accents;
    std::printf(
        "accents: %zu names (%.2f %%) and %zu folders (%.2f %%) change when stripped; table %.3f bytes/entry\n",
        acc.names.size(), 100.0 * double(acc.names.size()) / double(std::max<size_t>(1, idx.entries.size())),
        acc.dir_count(), 100.0 * double(acc.dir_count()) / double(std::max<size_t>(1, idx.dir_lower.size())),
        double(acc.bytes()) /
            double(std::max<size_t>(1, idx.entries.size())));

    // The floor: one plain read of every entry's folder, mark and name slice, on one thread.
    {
        std::vector<double> ms;
        uint64_t sink = 0;
        for (int i = 0; i < rounds; ++i) {
            double c0 = cpu_ms();
            for (const auto& e : idx.entries) sink += (e.dead ? 0 : e.dir) + e.low_off + e.low_len;
            ms.push_back(cpu_ms() - c0);
        }
        std::sort(ms.begin(), ms.end());
        std::printf("floor: one read of every entry %.2f ms (cpu, one thread) [%llu]\n", ms[ms.size() / 2],
                    (unsigned long long)(sink & 1));
    }

    // The first folder below the root that holds at least a few percent of the folders.
    std::string scope = dir + "/Documents";
    search::ScopeMask mask = search::scope_mask(idx, {scope});

    struct Case {
        const char* label;
        std::string query;
        std::vector<uint8_t> kinds;
        bool scoped;
        search::Sort sort;
    };
    const Case cases[] = {
        {"logo", "logo", {}, false, search::Sort::relevance},
        {"rechnung 2019", "rechnung 2019", {}, false, search::Sort::relevance},
        {"e", "e", {}, false, search::Sort::relevance},
        {"*.pdf", "*.pdf", {}, false, search::Sort::relevance},
        {"xqzj (absent)", "xqzj", {}, false, search::Sort::relevance},
        {"blank (newest)", "", {}, false, search::Sort::newest},
        {"logo kinds [2]", "logo", {2}, false, search::Sort::relevance},
        {"logo in Documents", "logo", {}, true, search::Sort::relevance},
    };
    // cpu ms: processor time of all threads per request (what the pass costs when the machine
    // is shared with other work, where wall-clock figures mostly measure waiting).
    std::printf("%-20s %10s %10s %10s %10s %10s | %10s %10s %10s %10s | %7s %7s\n", "request", "median ms", "min ms",
                "cpu ms", "total", "hits", "-a median", "-a cpu", "-a total", "-a hits", "ratio", "cpu rt");
    const std::string only = argc > 3 ? argv[3] : "";
    for (const auto& c : cases) {
        if (!only.empty() && std::string(c.label).rfind(only, 0) != 0) continue;
        search::SearchRequest r;
        r.query = c.query;
        r.kinds = c.kinds;
        r.sort = c.sort;
        r.limit = 600;
        search::SourceView sv{idx.view()};
        if (c.scoped && mask.outcome == search::ScopeMask::masked) sv.mask = &mask.mask;
        std::vector<double> ms, cpu, ms_a, cpu_a, ratio, cpu_ratio;
        search::SearchResponse last, last_a;
        search::SearchRequest ra = r;
        ra.ignore_accents = true;
        // ZELVO_BENCH_MODE=a or d: run only one side (for a profiler); the ratios are then void.
        const char* mode = std::getenv("ZELVO_BENCH_MODE");
        const bool run_d = !mode || *mode != 'a', run_a = !mode || *mode != 'd';
        for (int i = 0; i < rounds; ++i) {
            double c0 = cpu_ms();
            if (run_d) last = search::run_search({sv}, r);
            double c1 = cpu_ms();
            if (run_a) last_a = search::run_search({sv}, ra);
            double c2 = cpu_ms();
            cpu.push_back(c1 - c0);
            ms.push_back(last.took_ms);
            cpu_a.push_back(c2 - c1);
            ms_a.push_back(last_a.took_ms);
            ratio.push_back(last_a.took_ms / std::max(1e-9, last.took_ms));
            cpu_ratio.push_back((c2 - c1) / std::max(1e-9, c1 - c0));
        }
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        std::printf("%-20s %10.2f %10.2f %10.2f %10llu %10zu | %10.2f %10.2f %10llu %10zu | %7.2f %7.2f\n", c.label,
                    median(ms), *std::min_element(ms.begin(), ms.end()), median(cpu), (unsigned long long)last.total,
                    last.hits.size(), median(ms_a), median(cpu_a), (unsigned long long)last_a.total,
                    last_a.hits.size(), median(ratio), median(cpu_ratio));
    }
    return 0;
}
