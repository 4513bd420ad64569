#include "store/sweep.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "index/kinds.h"
#include "store/changes.h"
#include "store/store.h"
#include "util/text.h"

namespace zelvo::store {

namespace {

struct Folder {
    uint32_t id;
    std::string abs;
    int64_t mtime;  // as the index holds it; -1 for the place's own folder (always read)
};

// Adds the entries and folders of sub (a walk of the folder `rel` of idx) to idx.
void graft(index::RootIndex& idx, const std::string& rel, const index::RootIndex& sub) {
    std::unordered_map<uint32_t, uint32_t> ids;
    auto id_of = [&](uint32_t sub_dir) {
        auto it = ids.find(sub_dir);
        if (it != ids.end()) return it->second;
        std::string_view p = sub.dir_path[sub_dir];
        uint32_t id = idx.add_dir(p.empty() ? rel : index::join(rel, p));
        ids.emplace(sub_dir, id);
        return id;
    };
    for (uint32_t d = 0; d < sub.dir_path.size(); ++d)
        if (sub.dir_alive[d]) id_of(d);
    for (const auto& e : sub.entries)
        if (sub.is_live(e)) idx.push_entry(id_of(e.dir), sub.name_of(e), e.kind == index::kFolder, e.size, e.mtime);
}

// The place's folders with their times as the index holds them, read under the read lock;
// version is the index version they were read from.
std::vector<Folder> known_folders(Slot& slot, uint64_t& version) {
    std::vector<Folder> folders;
    std::shared_lock<std::shared_mutex> rl(slot.index_mu);
    const index::RootIndex& idx = slot.index;
    version = slot.index_version;
    if (auto r = idx.find_dir("")) folders.push_back({*r, idx.root, -1});
    for (const auto& e : idx.entries) {
        if (e.kind != index::kFolder || !idx.is_live(e)) continue;
        std::string_view parent = idx.dir_path[e.dir];
        std::string rel = parent.empty() ? idx.name_of(e) : index::join(parent, idx.name_of(e));
        if (auto id = idx.find_dir(rel)) folders.push_back({*id, index::join(idx.root, rel), e.mtime});
    }
    return folders;
}

}  // namespace

SweepResult sweep(Slot& slot, const index::ScanRules& rules, index::ScanWatch& watch, int64_t since) {
    SweepResult out;
    auto cut = [&](int err) {
        out.cut = true;
        if (index::is_lost_errno(err)) out.lost = err;
        return out;
    };
    // 1. The known folders and their times, under the read lock.
    uint64_t version;
    std::vector<Folder> folders = known_folders(slot, version);
    // 2. Their times now, outside every lock: only changed folders are read again.
    RefreshMap refresh;
    for (const auto& f : folders) {
        if (watch.stop) return cut(0);
        ++out.folders;
        if (f.mtime >= 0) {
            struct stat st;
            if (::stat(f.abs.c_str(), &st) != 0) {
                if (index::is_lost_errno(errno)) return cut(errno);
                continue;  // gone: its parent's time changed, and its listing says so
            }
            int64_t m = st.st_mtim.tv_sec > 0 ? int64_t(st.st_mtim.tv_sec) : 0;
            if (m == f.mtime && m < since - 2) continue;
        }
        int err = 0;
        Listing l = list_folder(f.abs, rules, &err);
        if (err == ENOENT || err == ENOTDIR) continue;
        if (err) return cut(err);  // a half listing would drop what it missed
        refresh[f.id] = {f.abs, std::move(l)};
        ++out.changed;
    }
    if (refresh.empty()) return out;
    // 3. Which listed folders are new: walked now, still outside the lock.
    std::vector<std::pair<std::string, std::string>> fresh;  // (abs, rel) of new sub-folders
    {
        std::shared_lock<std::shared_mutex> rl(slot.index_mu);
        if (slot.index_version != version) return cut(0);  // rescanned meanwhile: the next sweep looks again
        const index::RootIndex& idx = slot.index;
        std::unordered_map<uint32_t, std::unordered_set<std::string>> known;
        for (const auto& e : idx.entries)
            if (!e.dead && refresh.count(uint32_t{e.dir})) known[uint32_t{e.dir}].insert(idx.name_of(e));
        for (const auto& [id, folder] : refresh) {
            std::string_view parent = idx.dir_path[id];
            for (const auto& [name, item] : folder.second) {
                if (!item.is_dir || known[id].count(name)) continue;
                std::string abs = index::join(folder.first, name);
                std::string lower = util::ascii_lower(name);
                auto dot = lower.rfind('.');
                if (dot != std::string::npos && index::is_package_ext(std::string_view(lower).substr(dot + 1))) continue;
                if (rules.skips(abs)) continue;
                fresh.emplace_back(abs, parent.empty() ? name : index::join(parent, name));
            }
        }
    }
    std::vector<std::pair<std::string, index::RootIndex>> walked;
    for (const auto& [abs, rel] : fresh) {
        index::RootIndex sub = index::full_scan(abs, rules, 4, {}, &watch);
        if (watch.cut_short()) return cut(watch.lost.load());
        walked.emplace_back(rel, std::move(sub));
    }
    // 4. Written under the lock, from what was read.
    size_t entry_count;
    {
        auto wl = slot.write_index_unless_changed(version);
        if (!wl) return cut(0);  // rescanned or changed meanwhile: the next sweep looks again
        index::RootIndex& idx = slot.index;
        out.applied = refresh_dirs(idx, refresh, rules, false);
        for (const auto& [rel, sub] : walked) graft(idx, rel, sub);
        out.applied |= !walked.empty();
        entry_count = idx.entries.size();
    }
    if (out.applied) {
        std::lock_guard<std::mutex> lk(slot.state_mu);
        slot.state.dirty = true;
        slot.state.count = entry_count;
    }
    return out;
}

}  // namespace zelvo::store
