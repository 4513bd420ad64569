// The two complete contents the save-loop helper alternates between, shared by the helper and
// the crash test that checks what is on disk after each kill.
#pragma once
#include <string>
#include <vector>

#include "index/root_index.h"
#include "store/config.h"

namespace zelvo::test::save_loop {

// Roots whose cache files the helper writes (they need not exist on disk).
inline std::vector<std::string> roots() { return {"/crash/alpha", "/crash/beta"}; }

// Variant v (0 or 1) of a root's index: 4,000 entries, about 200 KB encoded (most kills land
// in the flush before the rename; a bigger index only makes the helper slower to start).
inline index::RootIndex make_index(const std::string& root, int v) {
    index::RootIndex idx = index::RootIndex::make(root);
    for (int d = 0; d < 8; ++d) {
        uint32_t dir = idx.add_dir("folder-" + std::to_string(d) + (v ? "-new" : "-old"));
        for (int i = 0; i < 500; ++i)
            idx.push_entry(dir, "file " + std::to_string(i) + (v ? " neu.jpg" : " alt.pdf"), false,
                           uint64_t(i * (v + 3)), 1700000000 + i + v);
    }
    idx.scanned_at = 1700000000 + v;
    return idx;
}

inline store::Config make_config(int v) {
    store::Config c;
    for (const auto& r : roots()) c.roots.push_back({r, v == 0, v == 1});
    c.skip_names = {v ? "node_modules" : "__pycache__"};
    c.skip_paths = {"/proc"};
    c.hotkey = v ? "Ctrl+Space" : "Alt+Space";
    c.finder_hotkey = "Alt+Shift+Space";
    c.network_rescan_hours = uint32_t(v ? 12 : 6);
    return c;
}

}  // namespace zelvo::test::save_loop
