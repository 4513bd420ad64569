// Search speed over one scanned tree: median tookMs of the page's typical requests.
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
#include "search/find.h"
#include "search/pass.h"
#include "search/scope_mask.h"

using namespace zelvo;

static double cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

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
    std::printf("%-20s %10s %10s %10s %10s %10s\n", "request", "median ms", "min ms", "cpu ms", "total", "hits");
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
        std::vector<double> ms, cpu;
        search::SearchResponse last;
        for (int i = 0; i < rounds; ++i) {
            double c0 = cpu_ms();
            last = search::run_search({sv}, r);
            cpu.push_back(cpu_ms() - c0);
            ms.push_back(last.took_ms);
        }
        std::sort(ms.begin(), ms.end());
        std::sort(cpu.begin(), cpu.end());
        std::printf("%-20s %10.2f %10.2f %10.2f %10llu %10zu\n", c.label, ms[ms.size() / 2], ms[0], cpu[cpu.size() / 2],
                    (unsigned long long)last.total, last.hits.size());
    }
    return 0;
}
