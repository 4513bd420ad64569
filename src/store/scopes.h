// Folder scopes: folders a search is limited to. A scope that no enabled root holds gets a slot
// of its own, indexed once in the background and then kept unchanged for the program's life.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace zelvo::store {

struct ScopeSlots {
    bool scanning = false;                      // one of `slots` is still being indexed
    std::vector<std::shared_ptr<Slot>> slots;  // in scope order
};

// At most this many scope slots are kept; past it the least recently used ones that no search or
// scan holds are dropped.
inline constexpr size_t kMaxScopeSlots = 40;

// One spelling per folder: "." and empty segments and trailing "/" removed ("/x/./." and "/x//"
// are "/x"; "" and "/" are "/"). Relative paths and paths holding NUL give "" (no folder).
std::string normalise_scope(std::string_view path);

// For each scope (normalised): nothing when an enabled root holds the folder (the root's mask
// serves it); else its scope slot, created (and its scan started) on first use. Scopes that
// cannot be read as a folder are ignored.
ScopeSlots ensure_scopes(Store& store, const std::vector<std::string>& scopes);

// Whether an enabled root slot holds the folder `scope` (trailing "/" ignored, folded) as a
// live folder of its index.
bool scope_covered(const Config& cfg, const std::vector<std::shared_ptr<Slot>>& slots,
                   const std::string& scope);

}  // namespace zelvo::store
