// A place's index kept equal on another machine: what a file server publishes and what a desktop
// applies. Within one epoch an index only grows and flips flags (the change batches append
// folders and entries and set dead, size and time in place), so a batch is the difference from
// the state last published. A full scan swaps in a new index: no batch can express that, and the
// other side takes the whole index again (a new epoch).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "index/root_index.h"

namespace zelvo::store {

// The state of an index as last published (a copy of what can change within an epoch).
struct Published {
    std::string root;
    int64_t scanned_at = 0;
    std::string names, lower;  // prefixes that stay as they are within an epoch
    std::vector<index::Entry> entries;
    index::StringTable dir_path;
    std::vector<bool> dir_alive;
};

Published snapshot(const index::RootIndex& idx);

// The batch that brings an index equal to `was` up to `idx`, and `was` updated to idx; nothing
// when idx is not a continuation of was (a new index: a new epoch). An empty batch when nothing
// changed. Shape: {"dirs": [[id, rel, alive]…], "alive": [[id, alive]…], "add": [[dir, name, kind,
// is_dir, size, mtime, dead]…], "set": [[entry, dead, size, mtime]…], "entries": N, "folders": D}.
std::optional<nlohmann::ordered_json> diff(const index::RootIndex& idx, Published& was);
bool empty_batch(const nlohmann::ordered_json& batch);

// Applies one batch to an index that was equal to the publisher's before it. False when the batch
// does not fit the index (the two have drifted apart: the caller takes the whole index again);
// the index may then be partly changed.
bool apply_batch(index::RootIndex& idx, const nlohmann::json& batch);

}  // namespace zelvo::store
