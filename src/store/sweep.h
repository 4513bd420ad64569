// Freshness sweeps of network places. They are not watched (inotify sees nothing a server or
// another client changes), and a full rescan of a share takes minutes. A sweep reads each known
// folder's time (one stat each) and reads again only the folders whose time changed; new
// sub-folders are walked. All reading happens outside the index lock; the index is written under
// it only with what was read, so a share that goes silent mid-sweep holds no search.
#pragma once
#include <cstddef>

#include "index/scan.h"

namespace zelvo::store {

struct Slot;

struct SweepResult {
    size_t folders = 0;  // folders whose time was read
    size_t changed = 0;  // folders read again (their time changed)
    bool applied = false;  // the index changed
    // Cut short (stopped, or the share went away): nothing was written. lost holds the errno.
    bool cut = false;
    int lost = 0;
};

// Brings the slot's index up to date; the caller says so ("index-changed") when it changed.
SweepResult sweep(Slot& slot, const index::ScanRules& rules, index::ScanWatch& watch);

}  // namespace zelvo::store
