// Parallel directory scanning into a RootIndex. Worker threads read folders (getdents64 and
// fstatat relative to the folder's descriptor) and filter their children; the calling thread
// is the only one that appends to the index.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "index/root_index.h"

namespace zelvo::index {

struct ScanRules {
    std::unordered_set<std::string> skip_names;  // exact entry names never indexed
    std::unordered_set<std::string> skip_paths;  // exact folder paths whose contents are skipped
    // Network file systems mounted inside the tree: each is a place of its own. Their mount points
    // are listed by name alone, never stat'ed nor entered: a silent share would hold the walk.
    std::unordered_set<std::string> mounts;
    bool skips(const std::string& path) const { return skip_paths.count(path) || mounts.count(path); }
};

// Shared by a running scan and its owner: a stop request, and the first error that says the file
// system went away (EIO, ENOTCONN, ETIMEDOUT, ...), after which the walk stops, since whatever it
// would still find is not the whole tree.
struct ScanWatch {
    std::atomic<bool> stop{false};
    std::atomic<int> lost{0};  // errno, 0 while none
    // Off for the local disk: a bad sector in one folder must not keep a whole home unscanned.
    bool stop_when_lost = true;
    bool cut_short() const { return stop.load() || (stop_when_lost && lost.load() != 0); }
};
// Whether an errno says the file system (a share, its connection, a failing disk) went away,
// rather than that one entry is missing or forbidden.
bool is_lost_errno(int err);

// Called on the consuming thread with the number of entries added so far.
using Progress = std::function<void(uint64_t)>;

// Builds a complete new index of root; the caller rebuilds dir_map.
// A scan whose watch is cut short returns what it found so far; the caller drops it.
RootIndex full_scan(std::string_view root, const ScanRules& rules, int threads, const Progress& progress,
                    ScanWatch* watch = nullptr);

// Appends everything below start (an absolute path inside idx.root) to idx. Does nothing when
// start is outside the root. The caller holds whatever lock guards idx.
void scan_subtree(RootIndex& idx, std::string_view start, const ScanRules& rules, int threads,
                  const Progress& progress, ScanWatch* watch = nullptr);

// Worker count for a root's full scan: 24 for network roots, else online processors capped at 8.
int scan_threads(bool network);

// The per-child part of the per-folder filter: false for names that are never indexed.
bool keep_name(std::string_view name, const ScanRules& rules);

}  // namespace zelvo::index
