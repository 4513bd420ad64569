// Parallel directory scanning into a RootIndex. Worker threads read folders (getdents64 and
// fstatat relative to the folder's descriptor) and filter their children; the calling thread
// is the only one that appends to the index.
#pragma once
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
};

// Called on the consuming thread with the number of entries added so far.
using Progress = std::function<void(uint64_t)>;

// Builds a complete new index of root; the caller rebuilds dir_map.
RootIndex full_scan(std::string_view root, const ScanRules& rules, int threads, const Progress& progress);

// Appends everything below start (an absolute path inside idx.root) to idx. Does nothing when
// start is outside the root. The caller holds whatever lock guards idx.
void scan_subtree(RootIndex& idx, std::string_view start, const ScanRules& rules, int threads,
                  const Progress& progress);

// Worker count for a root's full scan: 24 for network roots, else online processors capped at 8.
int scan_threads(bool network);

// The per-child part of the per-folder filter: false for names that are never indexed.
bool keep_name(std::string_view name, const ScanRules& rules);

}  // namespace zelvo::index
