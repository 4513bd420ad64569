/*
 * Maps folder paths to ids by open addressing with linear probing, storing id + 1 per slot and
 * comparing text through the path table the caller passes in. Slot counts are powers of two, so a
 * mask wraps the probe. Probes end at an empty slot, which put preserves by growing early.
 */
#include "index/string_table.h"

#include <functional>

namespace zelvo::index {
namespace {

size_t hash_of(std::string_view s) { return std::hash<std::string_view>{}(s); }

}  // namespace

std::optional<uint32_t> DirMap::find(const StringTable& paths, std::string_view rel) const {
    if (slots.empty()) return std::nullopt;
    size_t mask = slots.size() - 1;
    for (size_t i = hash_of(rel) & mask;; i = (i + 1) & mask) {
        uint32_t s = slots[i];
        if (s == 0) return std::nullopt;
        if (s != kTomb && s - 1 < paths.size() && paths[s - 1] == rel) return s - 1;
    }
}

void DirMap::put(const StringTable& paths, uint32_t id) {
    // Tombstones count too, since they lengthen probes: with 16 slots, 12 used ones make 13 * 4
    // exceed 48 and trigger a rehash.
    if ((used + 1) * 4 > slots.size() * 3) grow(paths);
    std::string_view rel = paths[id];
    size_t mask = slots.size() - 1;
    size_t free_slot = SIZE_MAX;
    for (size_t i = hash_of(rel) & mask;; i = (i + 1) & mask) {
        uint32_t s = slots[i];
        if (s == 0) {
            if (free_slot == SIZE_MAX) {
                free_slot = i;
                ++used;
            }
            break;
        }
        if (s == kTomb) {
            // Keeps probing past the tombstone, as the same path may sit further along.
            if (free_slot == SIZE_MAX) free_slot = i;
        } else if (paths[s - 1] == rel) {
            slots[i] = id + 1;
            return;
        }
    }
    slots[free_slot] = id + 1;
    ++count;
}

bool DirMap::erase(const StringTable& paths, std::string_view rel) {
    if (slots.empty()) return false;
    size_t mask = slots.size() - 1;
    for (size_t i = hash_of(rel) & mask;; i = (i + 1) & mask) {
        uint32_t s = slots[i];
        if (s == 0) return false;
        if (s != kTomb && paths[s - 1] == rel) {
            // A zero here would cut off paths that probed past this slot.
            slots[i] = kTomb;
            --count;
            return true;
        }
    }
}

void DirMap::clear() {
    slots.clear();
    count = used = 0;
}

void DirMap::grow(const StringTable& paths) {
    std::vector<uint32_t> old = std::move(slots);
    // With 12 live paths, 13 * 8 = 104 takes this to 64.
    size_t cap = 16;
    while (cap * 3 < (count + 1) * 8) cap *= 2;  // rehash to at most 3/8 full
    slots.assign(cap, 0);
    count = used = 0;
    for (uint32_t s : old)
        if (s != 0 && s != kTomb) put(paths, s - 1);
}

}  // namespace zelvo::index
