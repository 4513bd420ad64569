// Incremental updates: a batch of changed paths from the watcher brought into the roots' indexes
// folder by folder, without rescanning. Big batches and indexes with many dead entries fall back
// to a full rescan, which also compacts the index.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "index/root_index.h"
#include "index/scan.h"

namespace zelvo::store {

struct Store;

struct ListItem {
    uint64_t size = 0;  // 0 for folders
    bool is_dir = false;
    int64_t mtime = 0;  // seconds since 1970, 0 when earlier or unknown
};
// Kept children of a folder by (lossy UTF-8) name.
using Listing = std::unordered_map<std::string, ListItem>;

// The folder's children under the scanning rules (hidden, skip names, Office lock files left
// out), metadata read without following links; an unreadable folder lists as empty. error, when
// given, gets the errno of a failed open or read (0 when the listing is whole).
Listing list_folder(const std::string& path, const index::ScanRules& rules, int* error = nullptr);

// Switches off the folder rel and every folder below it (entries stay; they are no longer live).
void kill_dir_tree(index::RootIndex& idx, std::string_view rel);

// Folder id → (absolute folder path, its fresh listing).
using RefreshMap = std::unordered_map<uint32_t, std::pair<std::string, Listing>>;
// Compares the listed folders with the index: vanished entries marked dead (vanished folders
// switched off), changed size/mtime stored, new children appended and new sub-folders walked with
// 2 threads (unless descend is false: their contents are then the caller's to add). Consumes the
// listings. Returns whether the index changed.
bool refresh_dirs(index::RootIndex& idx, RefreshMap& refresh, const index::ScanRules& rules, bool descend = true);

// Above this many changed paths for one root, the root is rescanned instead.
constexpr size_t kMaxBatchPaths = 3000;
// Above this share of dead-marked entries, the root is rescanned (and so compacted).
constexpr float kMaxDeadShare = 0.3f;

// Applies one batch of changed absolute paths (from the "watch" thread) to the roots they lie in.
void apply_changes(Store& store, const std::unordered_set<std::string>& batch);

}  // namespace zelvo::store
