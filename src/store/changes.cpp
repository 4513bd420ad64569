/*
 * Brings a batch of changed paths into the roots' indexes by listing the changed folders again and
 * comparing them with what is stored. apply_changes sorts the paths by root, lists each known
 * folder with list_folder into a RefreshMap and hands that to refresh_dirs, which marks, updates
 * and appends entries; kill_dir_tree switches off folders that are gone. A root being scanned only
 * has its paths held. The index is changed under the slot's write_index() guard, while the
 * scanning flag, held paths and counters go under state_mu.
 */
#include "store/changes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "index/kinds.h"
#include "store/store.h"
#include "util/text.h"
#include "util/utf8.h"

namespace zelvo::store {

namespace {

int64_t secs(const struct timespec& t) { return t.tv_sec > 0 ? int64_t(t.tv_sec) : 0; }

// The root as a prefix of its paths: every trailing slash goes, so "/" becomes "" and
// root + "/" + rest holds for it as for any root (util::trim_trailing_slashes keeps "/").
std::string_view root_prefix(std::string_view p) {
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    return p;
}

}  // namespace

Listing list_folder(const std::string& path, const index::ScanRules& rules, int* error) {
    Listing out;
    if (error) *error = 0;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = errno;
        return out;
    }
    // On success the stream owns fd and closedir below closes it; a failed fdopendir leaves fd to
    // be closed here. errno is copied first because close may change it.
    DIR* d = fdopendir(fd);
    if (!d) {
        if (error) *error = errno;
        ::close(fd);
        return out;
    }
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart, so
        // it is cleared before each call. After a failure the names read so far are still
        // returned.
        errno = 0;
        struct dirent* de = readdir(d);
        if (!de) {
            if (errno && error) *error = errno;
            break;
        }
        std::string_view raw(de->d_name);
        if (raw == "." || raw == "..") continue;
        std::string name = util::to_utf8_lossy(raw);
        if (!index::keep_name(name, rules)) continue;
        ListItem it;
        if (!rules.mounts.empty() && rules.mounts.count(index::join(path, name))) {
            it.is_dir = true;  // a network mount point: by its name alone (a silent share would hang)
            out[std::move(name)] = it;
            continue;
        }
        struct stat st;
        // Looked up by the raw bytes, since the converted name may differ from the one on disk. A
        // child that cannot be read is left out; error keeps the last errno that is_lost_errno
        // picks out.
        if (fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (error && index::is_lost_errno(errno)) *error = errno;
            continue;
        }
        it.is_dir = S_ISDIR(st.st_mode);
        it.size = it.is_dir ? 0 : uint64_t(st.st_size);
        it.mtime = secs(st.st_mtim);
        out[std::move(name)] = it;
    }
    closedir(d);
    return out;
}

// Compares each folder path in the table with rel. The added slash keeps siblings apart: "docs"
// takes "docs/a" with it but not "docs2".
void kill_dir_tree(index::RootIndex& idx, std::string_view rel) {
    std::string prefix = std::string(rel) + "/";
    for (uint32_t i = 0; i < idx.dir_path.size(); ++i) {
        std::string_view p = idx.dir_path[i];
        if (p == rel || p.starts_with(prefix)) {
            idx.dir_alive[i] = false;
            idx.forget_dir(p);
        }
    }
}

// Works in two passes. The first matches live entries against the listings and erases each match,
// so what is left in a listing is new; the second appends those leftovers. Appending waits because
// growing entries inside the first loop could invalidate its iterators.
bool refresh_dirs(index::RootIndex& idx, RefreshMap& refresh, const index::ScanRules& rules, bool descend) {
    if (refresh.empty()) return false;
    bool changed = false;
    std::vector<std::string> gone;
    for (auto& e : idx.entries) {
        if (e.dead) continue;
        auto it = refresh.find(uint32_t{e.dir});  // a copy: packed fields do not bind to references
        if (it == refresh.end()) continue;
        Listing& listing = it->second.second;
        auto li = listing.find(std::string(idx.name_of(e)));
        if (li == listing.end()) {
            if (e.kind == index::kFolder) {
                std::string_view dp = idx.dir_path[e.dir];
                // Folder paths are relative to the root, whose own path is empty: "a" directly in
                // the root stays "a", while "a" in "docs" becomes "docs/a".
                gone.push_back(dp.empty() ? std::string(idx.name_of(e)) : std::string(dp) + "/" + std::string(idx.name_of(e)));
            }
            e.dead = true;
            changed = true;
        } else {
            if (li->second.size != e.size || li->second.mtime != e.mtime) {
                e.size = li->second.size;
                e.mtime = li->second.mtime;
                changed = true;
            }
            listing.erase(li);
        }
    }
    for (const auto& g : gone) kill_dir_tree(idx, g);
    for (auto& [dir, folder] : refresh) {
        const std::string& abs = folder.first;
        for (auto& [name, item] : folder.second) {
            idx.push_entry(dir, name, item.is_dir, item.size, item.mtime);
            changed = true;
            if (!item.is_dir || !descend) continue;
            // Package folders get an entry but are not walked. The extension is tested in lower
            // case without its dot, so "Photos.APP" is looked up as "app".
            std::string lower_name = util::ascii_lower(name);
            auto dot = lower_name.rfind('.');
            if (dot != std::string::npos && index::is_package_ext(std::string_view(lower_name).substr(dot + 1)))
                continue;
            std::string full = index::join(abs, name);
            if (rules.skips(full)) continue;
            index::scan_subtree(idx, full, rules, 2, [](uint64_t) {});
        }
    }
    return changed;
}

void apply_changes(Store& store, const std::unordered_set<std::string>& batch) {
    index::ScanRules rules = store.rules();
    auto slots = store.slots_copy();

    // Each path goes to the innermost root holding it (later slots win ties).
    std::unordered_map<std::string, std::vector<std::string>> groups;
    for (const auto& p : batch) {
        const Slot* best = nullptr;
        size_t best_len = 0;
        for (const auto& s : slots) {
            std::string_view root = root_prefix(s->path);
            // The character after the prefix must be a slash: root "/home/a" holds "/home/a/x" but
            // not "/home/ab". With a second root "/home/a/docs", the path "/home/a/docs/x" matches
            // both and goes to the longer one.
            bool hit = p == s->path || (p.size() > root.size() && p.compare(0, root.size(), root) == 0 &&
                                        p[root.size()] == '/');
            if (hit && (!best || s->path.size() >= best_len)) {
                best = s.get();
                best_len = s->path.size();
            }
        }
        if (best) groups[best->path].push_back(p);
    }

    for (auto& [root_path, paths] : groups) {
        auto slot = store.slot(root_path);
        if (!slot) continue;
        {
            std::lock_guard<std::mutex> lk(slot->state_mu);
            if (slot->state.scanning) {
                // Held for the end of the scan. Past the rescan threshold more paths change nothing.
                for (auto& p : paths)
                    if (slot->held_changes.size() <= kMaxBatchPaths) slot->held_changes.insert(std::move(p));
                continue;
            }
        }
        if (paths.size() > kMaxBatchPaths) {
            store.enqueue(root_path);
            continue;
        }
        bool changed = false;
        bool compact = false;
        size_t entry_count = 0;
        {
            auto wl = slot->write_index();
            index::RootIndex& idx = slot->index;
            RefreshMap refresh;
            for (const auto& p : paths) {
                auto rel = index::RootIndex::rel_of(idx.root, p);
                if (!rel) continue;
                struct stat st;
                bool stat_ok = ::stat(p.c_str(), &st) == 0;
                // Only a folder known to be gone is switched off: a path too long to look at
                // (PATH_MAX) or a passing I/O error says nothing about it, and its parent's
                // listing still brings the parent up to date.
                if (!stat_ok && errno != ENOENT && errno != ENOTDIR && errno != ELOOP) continue;
                bool is_dir = stat_ok && S_ISDIR(st.st_mode);
                auto known = idx.find_dir(*rel);
                // A path that is not a folder matters only if the index knows it as one. A changed
                // file is picked up through the listing of its folder, which needs that folder's
                // own path in the batch.
                if (!is_dir) {
                    if (known) {
                        kill_dir_tree(idx, *rel);
                        changed = true;
                    }
                    continue;
                }
                if (known) refresh[*known] = {p, list_folder(p, rules)};
            }
            if (refresh_dirs(idx, refresh, rules)) changed = true;
            size_t dead = 0;
            for (const auto& e : idx.entries) dead += e.dead ? 1 : 0;
            // Strictly above the share: 30 dead of 100 entries stay, 31 ask for a rescan. The
            // empty check avoids dividing by zero.
            compact = !idx.entries.empty() && float(dead) / float(idx.entries.size()) > kMaxDeadShare;
            entry_count = idx.entries.size();
        }
        if (changed) {
            {
                std::lock_guard<std::mutex> lk(slot->state_mu);
                slot->state.dirty = true;
                slot->state.count = entry_count;
            }
            store.emit_index_changed(root_path);
        }
        if (compact) store.enqueue(root_path);
    }
}

}  // namespace zelvo::store
