#include "store/mirror.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "index/kinds.h"

namespace zelvo::store {

namespace {

// The fields an entry keeps for its lifetime in an epoch.
bool same_identity(const index::Entry& a, const index::Entry& b) {
    return a.name_off == b.name_off && a.low_off == b.low_off && a.name_len == b.name_len &&
           a.low_len == b.low_len && a.dir == b.dir && a.kind == b.kind;
}

bool prefix_equal(std::string_view whole, std::string_view prefix) {
    return whole.size() >= prefix.size() && std::memcmp(whole.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

Published snapshot(const index::RootIndex& idx) {
    Published p;
    p.root = idx.root;
    p.scanned_at = idx.scanned_at;
    p.names = idx.names;
    p.lower = idx.lower;
    p.entries = idx.entries;
    p.dir_path = idx.dir_path;
    p.dir_alive = idx.dir_alive;
    return p;
}

std::optional<nlohmann::ordered_json> diff(const index::RootIndex& idx, Published& was) {
    const size_t n = was.entries.size(), d = was.dir_path.size();
    // A full scan builds a new index from nothing: its root time, its buffers or its first
    // entries differ (a rename of equal length shows in the name buffers).
    if (idx.root != was.root || idx.scanned_at != was.scanned_at || idx.entries.size() < n ||
        idx.dir_path.size() < d || !prefix_equal(idx.names, was.names) || !prefix_equal(idx.lower, was.lower) ||
        !prefix_equal(idx.dir_path.text, was.dir_path.text))
        return std::nullopt;
    for (size_t i = 0; i < d; ++i)
        if (idx.dir_path.ends[i] != was.dir_path.ends[i]) return std::nullopt;
    nlohmann::ordered_json set = nlohmann::ordered_json::array();
    for (size_t i = 0; i < n; ++i) {
        const index::Entry& a = idx.entries[i];
        const index::Entry& b = was.entries[i];
        if (std::memcmp(&a, &b, sizeof a) == 0) continue;
        if (!same_identity(a, b)) return std::nullopt;
        set.push_back({i, bool(a.dead), uint64_t(a.size), int64_t(a.mtime)});
    }
    nlohmann::ordered_json alive = nlohmann::ordered_json::array();
    for (size_t i = 0; i < d; ++i)
        if (idx.dir_alive[i] != was.dir_alive[i]) alive.push_back({i, bool(idx.dir_alive[i])});
    nlohmann::ordered_json dirs = nlohmann::ordered_json::array();
    for (size_t i = d; i < idx.dir_path.size(); ++i) dirs.push_back({i, idx.dir_path[i], bool(idx.dir_alive[i])});
    nlohmann::ordered_json add = nlohmann::ordered_json::array();
    const index::IndexView v = idx.view();
    for (size_t i = n; i < idx.entries.size(); ++i) {
        const index::Entry& e = idx.entries[i];
        // A folder's size is 0 and its kind folder or, for a package folder, other; a file's kind
        // comes from its extension. The receiver needs is_dir only to fold the name the same way.
        const bool is_dir = e.kind == index::kFolder;
        add.push_back({uint32_t(e.dir), v.name_of(e), int(e.kind), is_dir, uint64_t(e.size), int64_t(e.mtime), bool(e.dead)});
    }
    nlohmann::ordered_json out;
    out["dirs"] = std::move(dirs);
    out["alive"] = std::move(alive);
    out["add"] = std::move(add);
    out["set"] = std::move(set);
    out["entries"] = idx.entries.size();
    out["folders"] = idx.dir_path.size();
    // Only the new tails are copied in: the prefixes are equal.
    was.names.append(idx.names, was.names.size());
    was.lower.append(idx.lower, was.lower.size());
    for (size_t i = 0; i < n; ++i) was.entries[i] = idx.entries[i];
    was.entries.insert(was.entries.end(), idx.entries.begin() + long(n), idx.entries.end());
    for (size_t i = d; i < idx.dir_path.size(); ++i) was.dir_path.push_back(idx.dir_path[i]);
    was.dir_alive = idx.dir_alive;
    return out;
}

bool empty_batch(const nlohmann::ordered_json& b) {
    return b["dirs"].empty() && b["alive"].empty() && b["add"].empty() && b["set"].empty();
}

bool apply_batch(index::RootIndex& idx, const nlohmann::json& b) try {
    if (!b.is_object()) return false;
    // Checked before anything changes: a batch the index already holds, or one it lacks the
    // batches before, leaves it as it is.
    if (idx.entries.size() + b.at("add").size() != b.at("entries").get<size_t>() ||
        idx.dir_path.size() + b.at("dirs").size() != b.at("folders").get<size_t>())
        return false;
    for (const auto& x : b.at("dirs")) {
        const size_t id = x.at(0).get<size_t>();
        const std::string rel = x.at(1).get<std::string>();
        if (id != idx.dir_path.size()) return false;
        // A folder made again after its old one was switched off gets a new id there: the
        // name must not revive the old one here.
        if (idx.find_dir(rel)) idx.forget_dir(rel);
        if (idx.add_dir(rel) != id) return false;
        idx.dir_alive[id] = x.at(2).get<bool>();
    }
    for (const auto& x : b.at("alive")) {
        const size_t id = x.at(0).get<size_t>();
        if (id >= idx.dir_alive.size()) return false;
        idx.dir_alive[id] = x.at(1).get<bool>();
    }
    for (const auto& x : b.at("set")) {
        const size_t i = x.at(0).get<size_t>();
        if (i >= idx.entries.size()) return false;
        index::Entry& e = idx.entries[i];
        e.dead = x.at(1).get<bool>();
        e.size = x.at(2).get<uint64_t>();
        e.mtime = x.at(3).get<int64_t>();
    }
    for (const auto& x : b.at("add")) {
        const uint32_t dir = x.at(0).get<uint32_t>();
        const int kind = x.at(2).get<int>();
        if (dir >= idx.dir_path.size() || kind < 0 || kind >= index::kKindCount) return false;
        idx.push_entry(dir, x.at(1).get<std::string>(), x.at(3).get<bool>(), x.at(4).get<uint64_t>(),
                       x.at(5).get<int64_t>());
        index::Entry& e = idx.entries.back();
        e.kind = uint8_t(kind);
        e.dead = x.at(6).get<bool>();
    }
    return idx.entries.size() == b.at("entries").get<size_t>() && idx.dir_path.size() == b.at("folders").get<size_t>();
} catch (const nlohmann::json::exception&) {
    return false;
}

}  // namespace zelvo::store
