// Search, memory and cache figures on a big generated index, without its files on disk.
//   bench_big CORPUS_DIR ENTRIES|trees=K [ROUNDS]   (ROUNDS 0: the cache figures only)
// CORPUS_DIR holds c1.tsv, c2.tsv … written by corpus_dump.py (make_corpus.py's generator with
// seeds 1, 2, … and --files 1000000, each tree under a folder of its own: u1, u2, …; seeds for
// which make_corpus.py fails are simply missing). The trees are taken in order,
// filtered as a scan with the default settings filters them (hidden names, skipped names, no
// descent into packages), until ENTRIES entries are reached at a folder boundary (taking trees
// again under new folders when they run out), or K whole trees
// (trees=1 is the tree of `make_corpus.py --files 1000000 --seed 1`, the search benchmark's corpus). The index is
// written as a real cache file through the store's save path, then loaded as the app loads it;
// the searches run on the loaded index. A cache file left by an earlier run of the same corpus
// and size is loaded instead of building the index again (delete CORPUS_DIR/cache to rebuild).
//
// Prints: cache save and load times beside the disk's floor (the same bytes written and synced),
// resident bytes per entry, the memory's floor (one read of every record and folded name), and
// median tookMs of the search benchmark's requests and of typing sequences, a user's keystrokes
// one after another.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>

#include "index/kinds.h"
#include "index/scan.h"
#include "search/find.h"
#include "search/narrow.h"
#include "search/pass.h"
#include "search/scope_mask.h"
#include "store/cache.h"
#include "store/config.h"
#include "measure.h"
#include "store/store.h"

namespace fs = std::filesystem;
using namespace zelvo;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

using bench::median;
using bench::status_kb;
double cpu_ms() { return bench::process_cpu_ms(); }

bool package_name(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string ext(name.substr(dot + 1));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return index::is_package_ext(ext);
}

std::vector<std::string_view> split_tabs(std::string_view line, size_t n) {
    std::vector<std::string_view> f;
    while (f.size() + 1 < n) {
        size_t t = line.find('\t');
        if (t == std::string_view::npos) break;
        f.push_back(line.substr(0, t));
        line.remove_prefix(t + 1);
    }
    f.push_back(line);
    return f;
}

// Appends one generated tree below folder `top` the way a scan would list it; false once the
// index holds `limit` entries (the tree is then cut at a folder boundary).
bool add_tree(index::RootIndex& idx, const std::string& tsv, const std::string& top, const index::ScanRules& rules,
              size_t limit) {
    struct Kid {
        bool is_dir;
        std::string name;
        uint64_t size;
        int64_t mtime;
    };
    struct Dir {
        std::string rel;
        int64_t mtime;
        bool listed = false;  // read by the walk: not hidden, skipped or inside a package
        std::vector<Kid> kids;
    };
    std::vector<Dir> dirs;
    std::unordered_map<std::string, size_t> by_rel;
    std::ifstream in(tsv);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line[0] == 'D') {
            auto f = split_tabs(line, 3);
            Dir d{std::string(f[2]), std::atoll(std::string(f[1]).c_str()), false, {}};
            if (d.rel.empty()) {
                d.listed = true;
            } else {
                size_t slash = d.rel.rfind('/');
                std::string parent = slash == std::string::npos ? "" : d.rel.substr(0, slash);
                std::string name = slash == std::string::npos ? d.rel : d.rel.substr(slash + 1);
                Dir& p = dirs[by_rel.at(parent)];
                if (p.listed && index::keep_name(name, rules)) {
                    p.kids.push_back({true, name, 0, d.mtime});
                    d.listed = !package_name(name);  // the default skip paths are system folders
                }
            }
            by_rel.emplace(d.rel, dirs.size());
            dirs.push_back(std::move(d));
        } else {
            auto f = split_tabs(line, 5);
            Dir& d = dirs[size_t(std::atoll(std::string(f[2]).c_str()))];
            std::string name(f[4]);
            if (d.listed && index::keep_name(name, rules))
                d.kids.push_back({false, std::move(name), uint64_t(std::atoll(std::string(f[3]).c_str())),
                                  std::atoll(std::string(f[1]).c_str())});
        }
    }
    // The tree's own top folder is an entry of the root.
    if (!dirs.empty()) idx.push_entry(0, top, true, 0, dirs[0].mtime);
    for (const Dir& d : dirs) {
        if (!d.listed) continue;
        if (idx.entries.size() >= limit) return false;
        uint32_t id = idx.add_dir(d.rel.empty() ? top : top + "/" + d.rel);
        for (const Kid& k : d.kids) idx.push_entry(id, k.name, k.is_dir, k.size, k.mtime);
    }
    return idx.entries.size() < limit;
}

struct Case {
    const char* label;
    std::string query;
    std::vector<uint8_t> kinds;
    bool scoped;
    search::Sort sort;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_big CORPUS_DIR ENTRIES|trees=K [ROUNDS]\n");
        return 2;
    }
    const std::string corpus = fs::absolute(argv[1]).string();
    const std::string size_arg = argv[2];
    const bool by_trees = size_arg.rfind("trees=", 0) == 0;
    const size_t want = by_trees ? SIZE_MAX : size_t(std::atoll(argv[2]));
    const int trees = by_trees ? std::atoi(argv[2] + 6) : INT32_MAX;
    const int rounds = argc > 3 ? std::max(0, std::atoi(argv[3])) : 11;
    const char* th = std::getenv("ZELVO_BENCH_THREADS");
    tbb::global_control gc(tbb::global_control::max_allowed_parallelism,
                           th ? size_t(std::max(1, std::atoi(th))) : tbb::this_task_arena::max_concurrency());

    // The cache folder lives beside the corpus, one file per size.
    const std::string home = corpus + "/home-" + size_arg;
    fs::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
    const std::string root = "/bench/big";
    store::Config cfg = store::Config::make_default();
    cfg.roots = {{root, true, false}};
    store::save(cfg);
    auto st = store::Store::create();
    auto slot = st->ensure_slot(root);

    const bool built = !fs::exists(store::cache_path(root));
    if (built) {
        auto t0 = Clock::now();
        index::RootIndex idx = index::RootIndex::make(root);
        const index::ScanRules rules = cfg.rules();
        // make_corpus.py fails for some seeds; their files are missing and skipped. When the trees
        // run out before the size asked for, they are taken again under new folders (u3.2 …).
        std::vector<int> seeds;
        for (int k = 1; k <= 1000; ++k)
            if (fs::exists(corpus + "/c" + std::to_string(k) + ".tsv")) seeds.push_back(k);
        if (seeds.empty()) {
            std::fprintf(stderr, "no trees: corpus_dump.py MAKE_CORPUS_PY --seed 1 > %s/c1.tsv\n", corpus.c_str());
            return 1;
        }
        for (int taken = 0; taken < trees; ++taken) {
            const int k = seeds[size_t(taken) % seeds.size()];
            const size_t again = size_t(taken) / seeds.size();
            std::string top = "u" + std::to_string(k) + (again ? "." + std::to_string(again + 1) : "");
            if (!add_tree(idx, corpus + "/c" + std::to_string(k) + ".tsv", top, rules, want)) break;
        }
        std::printf("trees: %zu generated (seeds", seeds.size());
        for (int k : seeds) std::printf(" %d", k);
        std::printf(")%s\n", idx.entries.size() / 530000 > seeds.size() ? ", some taken twice" : "");
        idx.scanned_at = index::now_seconds();
        idx.names.shrink_to_fit();
        idx.lower.shrink_to_fit();
        idx.entries.shrink_to_fit();
        idx.rebuild_map();
        std::printf("built %zu entries, %zu folders in %.1f s\n", idx.entries.size(), idx.dir_path.size(),
                    ms_since(t0) / 1e3);
        {
            std::unique_lock<std::shared_mutex> wl(slot->index_mu);
            slot->index = std::move(idx);
        }
        st->save_slot(*slot);
        std::unique_lock<std::shared_mutex> wl(slot->index_mu);
        slot->index = index::RootIndex::make(root);
    }

    // ---- load as the app loads it, then the resident size; then saves ----
    malloc_trim(0);
    const long rss0 = status_kb("VmRSS:");
    std::vector<double> load_ms, load_cpu, save_ms, save_cpu;
    auto t0 = Clock::now();
    double c0 = cpu_ms();
    if (!st->load_slot(*slot)) {
        std::fprintf(stderr, "cache load failed\n");
        return 1;
    }
    load_ms.push_back(ms_since(t0));
    load_cpu.push_back(cpu_ms() - c0);
    malloc_trim(0);
    const long rss1 = status_kb("VmRSS:");
    const index::RootIndex& idx = slot->index;
    const size_t n = idx.entries.size();
    std::printf("index: %zu entries, %zu folders, name codes %.1f + folded %.1f + records %zu bytes/entry, wide search: %s\n",
                n, idx.dir_path.size(), double(idx.names.size()) / double(n), double(idx.lower.size()) / double(n),
                sizeof(idx.entries[0]), search::wide_search_in_use() ? "AVX2" : "no");
    {
        const auto cap = [](const auto& v) { return double(v.capacity() * sizeof(v[0])); };
        const auto& a = idx.accents;
        const double folders = double(idx.dir_path.text.capacity() + idx.dir_lower.text.capacity()) +
                               cap(idx.dir_path.ends) + cap(idx.dir_lower.ends) + cap(idx.dir_map.slots) +
                               double(idx.dir_alive.capacity() / 8);
        const double accents = double(a.bytes());
        std::printf("beside names and records, bytes/entry: folders %.1f (path texts %.1f), accents %.2f, "
                    "stretches %.2f, name code slots %.2f\n",
                    folders / double(n), double(idx.dir_path.text.capacity() + idx.dir_lower.text.capacity()) / double(n),
                    accents / double(n), cap(idx.runs.runs) / double(n), cap(idx.name_codes.slots) / double(n));
    }
    std::printf("resident index: %.1f MB = %.1f bytes/entry%s\n", double(rss1 - rss0) / 1024.0,
                double(rss1 - rss0) * 1024.0 / double(n),
                built ? " (too low: the load reused memory of the build; run again for this figure)" : "");
    // ZELVO_BENCH_QUICK=1: one load, no saves, for profiling the searches.
    const bool quick = std::getenv("ZELVO_BENCH_QUICK") != nullptr;
    for (int i = 0; i < (quick ? 0 : 4); ++i) {
        auto fresh = std::make_shared<store::Slot>(root);
        t0 = Clock::now();
        c0 = cpu_ms();
        st->load_slot(*fresh);
        load_ms.push_back(ms_since(t0));
        load_cpu.push_back(cpu_ms() - c0);
    }
    for (int i = 0; i < (quick ? 0 : 5); ++i) {
        t0 = Clock::now();
        c0 = cpu_ms();
        st->save_slot(*slot);
        save_ms.push_back(ms_since(t0));
        save_cpu.push_back(cpu_ms() - c0);
    }
    std::printf("cache file %.1f MB; load median %.0f ms wall, %.0f ms cpu; save median %.0f ms wall, %.0f ms cpu\n",
                double(fs::file_size(store::cache_path(root))) / 1e6, median(load_ms), median(load_cpu),
                median(save_ms), median(save_cpu));

    // The disk's floor for a save: the same number of bytes written and synced, as a save does.
    {
        const std::string probe = store::cache_path(root) + ".disk-probe";
        const size_t bytes = size_t(fs::file_size(store::cache_path(root)));
        std::vector<char> block(size_t(8) << 20, 'z');
        std::vector<double> ms;
        for (int i = 0; i < (quick ? 0 : 3); ++i) {
            t0 = Clock::now();
            FILE* f = std::fopen(probe.c_str(), "wb");
            if (!f) break;
            for (size_t done = 0; done < bytes; done += block.size())
                std::fwrite(block.data(), 1, std::min(block.size(), bytes - done), f);
            std::fflush(f);
            fdatasync(fileno(f));
            std::fclose(f);
            ms.push_back(ms_since(t0));
            fs::remove(probe);
        }
        if (!ms.empty())
            std::printf("disk floor for a save: the same bytes written and synced, median %.0f ms (%.0f MB/s)\n",
                        median(ms), double(bytes) / 1e3 / median(ms));
    }

    if (rounds == 0) return 0;

    // ---- the search benchmark's requests ----
    std::shared_lock<std::shared_mutex> rl(slot->index_mu);
    search::ScopeMask mask = search::scope_mask(idx, {root + "/u1/Documents"});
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
    auto request = [&](const Case& c) {
        search::SearchRequest r;
        r.query = c.query;
        r.kinds = c.kinds;
        r.sort = c.sort;
        r.limit = 600;
        return r;
    };
    auto source = [&](bool scoped) {
        search::SourceView sv{idx.view()};
        sv.version = slot->index_version;
        if (scoped && mask.outcome == search::ScopeMask::masked) sv.mask = &mask.mask;
        return sv;
    };
    // The memory's floor for a request that looks at every entry: one read of each record's
    // folder, mark, kind and date, and one of every folded name byte, on all workers.
    {
        std::vector<double> rec_ms, names_ms;
        std::atomic<uint64_t> sink{0};
        for (int i = 0; i < 11; ++i) {
            t0 = Clock::now();
            sink += tbb::parallel_reduce(
                tbb::blocked_range<size_t>(0, idx.entries.size(), 1 << 16), uint64_t(0),
                [&](const tbb::blocked_range<size_t>& r, uint64_t acc) {
                    for (size_t k = r.begin(); k < r.end(); ++k) {
                        const index::Entry& e = idx.entries[k];
                        acc += (e.dead ? 0 : e.dir) + e.kind + uint64_t(e.mtime);
                    }
                    return acc;
                },
                std::plus<uint64_t>());
            rec_ms.push_back(ms_since(t0));
            t0 = Clock::now();
            sink += tbb::parallel_reduce(
                tbb::blocked_range<size_t>(0, idx.lower.size(), 1 << 20), uint64_t(0),
                [&](const tbb::blocked_range<size_t>& r, uint64_t acc) {
                    const void* at = std::memchr(idx.lower.data() + r.begin(), 0x01, r.size());
                    return acc + (at != nullptr);
                },
                std::plus<uint64_t>());
            names_ms.push_back(ms_since(t0));
        }
        std::printf("memory floor, all workers: one read of every record %.1f ms, of every folded name %.1f ms [%llu]\n",
                    median(rec_ms), median(names_ms), (unsigned long long)(sink & 1));
    }
    std::printf("%-20s %10s %10s %10s %10s\n", "request", "median ms", "cpu ms", "total", "hits");
    // ZELVO_BENCH_ONLY=TEXT: only the requests whose label begins with TEXT ("*": all), no typing.
    const char* only = std::getenv("ZELVO_BENCH_ONLY");
    const bool pair = std::getenv("ZELVO_BENCH_PAIR") != nullptr;
    for (const auto& c : cases) {
        if (only && std::string_view(only) != "*" && !std::string_view(c.label).starts_with(only)) continue;
        std::vector<double> ms, cpu;
        search::SearchResponse last;
        const auto r = request(c);
        const auto sv = source(c.scoped);
        // ZELVO_BENCH_PAIR=1: each round also searches without the folder stretches (the
        // entry-by-entry walk), alternating, and the last column gives that cpu time.
        std::vector<double> cpu_plain;
        auto plain = sv;
        plain.idx.runs = nullptr;
        for (int i = 0; i < rounds; ++i) {
            c0 = cpu_ms();
            last = search::run_search({sv}, r);
            cpu.push_back(cpu_ms() - c0);
            ms.push_back(last.took_ms);
            if (!pair) continue;
            c0 = cpu_ms();
            search::run_search({plain}, r);
            cpu_plain.push_back(cpu_ms() - c0);
        }
        std::printf("%-20s %10.2f %10.2f %10llu %10zu", c.label, median(ms), median(cpu),
                    (unsigned long long)last.total, last.hits.size());
        if (pair) std::printf(" %10.2f", median(cpu_plain));
        std::printf("\n");
    }

    // ---- typing: each round types the sequence from an empty field ----
    const std::vector<std::vector<std::string>> seqs = {
        {"l", "lo", "log", "logo"},
        {"r", "re", "rec", "rech", "rechn", "rechnu", "rechnun", "rechnung", "rechnung ", "rechnung 2",
         "rechnung 20", "rechnung 201", "rechnung 2019"},
    };
    // Each twice: every keystroke searched in full, and as a face searches (narrowing).
    for (const auto& seq : seqs) for (bool narrow : {false, true}) {
        if (only) break;
        std::vector<std::vector<double>> ms(seq.size()), cpu(seq.size());
        for (int i = 0; i < rounds; ++i) {
            search::Narrowing face;
            for (size_t k = 0; k < seq.size(); ++k) {
                search::SearchRequest r;
                r.query = seq[k];
                r.limit = 600;
                c0 = cpu_ms();
                auto resp = search::run_search({source(false)}, r, false, nullptr, narrow ? &face : nullptr);
                cpu[k].push_back(cpu_ms() - c0);
                ms[k].push_back(resp.took_ms);
            }
        }
        std::printf("typing%s:", narrow ? " (narrowing)" : "");
        for (size_t k = 0; k < seq.size(); ++k) std::printf(" '%s' %.1f", seq[k].c_str(), median(ms[k]));
        std::printf(" ms (cpu:");
        for (size_t k = 0; k < seq.size(); ++k) std::printf(" %.1f", median(cpu[k]));
        std::printf(")\n");
    }
    double load1[3];
    if (getloadavg(load1, 3) > 0) std::printf("load average during the run: %.1f\n", load1[0]);
    return 0;
}
