#include "store/volumes.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "store/store.h"
#include "util/files.h"
#include "util/lang.h"
#include "util/text.h"
#include "util/utf8.h"
#include "util/xdg.h"

namespace zelvo::store {

namespace {

std::string unescape_octal(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' &&
            s[i + 3] <= '7') {
            out.push_back(char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::optional<std::string> canonical(const std::string& path) {
    char* r = realpath(path.c_str(), nullptr);
    if (!r) return std::nullopt;
    std::string out(r);
    free(r);
    return out;
}

bool under(std::string_view base, std::string_view p) {
    if (base == "/") return !p.empty() && p[0] == '/';
    return p == base || (p.size() > base.size() && p.compare(0, base.size(), base) == 0 && p[base.size()] == '/');
}

}  // namespace

std::vector<Mount> parse_mountinfo(std::string_view text) {
    std::vector<Mount> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        // id parent major:minor root mount-point options [optional...] - type source super-options
        std::vector<std::string_view> f;
        size_t i = 0;
        while (i < line.size()) {
            size_t sp = line.find(' ', i);
            if (sp == std::string_view::npos) sp = line.size();
            if (sp > i) f.push_back(line.substr(i, sp - i));
            i = sp + 1;
        }
        if (f.size() < 7) continue;
        size_t dash = 6;
        while (dash < f.size() && f[dash] != "-") ++dash;
        if (dash + 1 >= f.size()) continue;
        out.push_back(Mount{unescape_octal(f[4]), std::string(f[dash + 1])});
    }
    return out;
}

std::vector<Mount> read_mounts() {
    std::string text;
    if (!util::read_file("/proc/self/mountinfo", &text)) return {};
    return parse_mountinfo(text);
}

std::string map_fs_type(std::string_view t) {
    if (t == "nfs" || t == "nfs4") return "nfs";
    if (t == "cifs" || t == "smb3") return "cifs";
    if (t == "davfs" || t == "fuse.davfs") return "webdav";
    if (t == "fuse.curlftpfs") return "ftp";
    // fuseblk is a local block device (ntfs-3g, exfat-fuse), not a remote file system.
    if (t == "fuse" || t.starts_with("fuse.")) return "macfuse";
    return std::string(t);
}

bool is_network_type(std::string_view m) {
    for (const char* n : {"nfs", "ftp", "cifs", "smbfs", "afpfs", "webdav", "macfuse", "osxfuse"})
        if (m == n) return true;
    return false;
}

std::optional<std::string> fs_type_of(const std::string& path) {
    auto real = canonical(path);
    if (!real) return std::nullopt;
    const Mount* best = nullptr;
    auto mounts = read_mounts();
    for (const auto& m : mounts)
        if (under(m.point, *real) && (!best || m.point.size() >= best->point.size())) best = &m;
    if (!best) return std::nullopt;
    return map_fs_type(best->type);
}

bool is_network(const std::string& path) {
    if (path.find("/Library/CloudStorage/") != std::string::npos) return true;
    auto t = fs_type_of(path);
    return t && is_network_type(*t);
}

std::string label_for(const std::string& path, bool en) {
    if (path == util::home()) return en ? "Home folder" : "Benutzerordner";
    if (path.ends_with("com~apple~CloudDocs")) return "iCloud Drive";
    static const std::string kCloud = "/Library/CloudStorage/";
    if (auto at = path.find(kCloud); at != std::string::npos) {
        std::string rest = path.substr(at + kCloud.size());
        if (auto next = rest.find(kCloud); next != std::string::npos) rest.resize(next);
        std::string provider = rest.substr(0, rest.find('-'));
        if (provider == "GoogleDrive") provider = "Google Drive";
        if (rest.find('(') != std::string::npos) return provider + " (" + (en ? "old" : "alt") + ")";
        return provider;
    }
    if (path == "/") return en ? "Entire disk" : "Ganze Festplatte";
    if (path == "/Applications") return en ? "Applications" : "Programme";
    // The last component when it is an ordinary name (not "." or ".."), else the whole path.
    std::string_view p = util::trim_trailing_slashes(path);
    auto slash = p.rfind('/');
    std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return util::to_utf8_lossy(path);
    return util::to_utf8_lossy(last);
}

std::optional<std::string> Store::volume_of(const std::string& path) const {
    for (const auto& vp : volume_parents)
        if (path.size() > vp.path.size() + 1 && path.compare(0, vp.path.size(), vp.path) == 0 &&
            path[vp.path.size()] == '/')
            return path.substr(0, path.find('/', vp.path.size() + 1));
    return std::nullopt;
}

bool Store::is_volume_path(const std::string& path) const { return volume_of(path).has_value(); }

std::vector<std::string> Store::volume_list() const {
    std::vector<std::string> out;
    std::vector<Mount> mounts;
    bool mounts_read = false;
    for (const auto& vp : volume_parents) {
        DIR* d = opendir(vp.path.c_str());
        if (!d) continue;
        while (struct dirent* de = readdir(d)) {
            std::string_view raw(de->d_name);
            if (raw == "." || raw == "..") continue;
            std::string full = vp.path + "/" + std::string(raw);
            auto real = canonical(full);
            if (!real || *real == "/") continue;  // the start-up disk's own link
            std::string name = util::to_utf8_lossy(raw);
            if (name.starts_with(".") || name.starts_with("com.apple.")) continue;
            if (vp.mounts_only) {
                // Folders left behind by an unmount are not volumes.
                if (!mounts_read) {
                    mounts = read_mounts();
                    mounts_read = true;
                }
                bool mounted = std::any_of(mounts.begin(), mounts.end(), [&](const Mount& m) { return m.point == *real; });
                if (!mounted) continue;
            }
            out.push_back(util::to_utf8_lossy(full));
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

void Store::sync_volumes(bool initial) {
    std::vector<std::string> vols = volume_list();
    bool status_changed = false;
    auto add_volumes = [&](Config& c) {
        bool added = false;
        for (const auto& v : vols) {
            bool known = std::any_of(c.roots.begin(), c.roots.end(), [&](const RootCfg& r) { return r.path == v; });
            if (known) continue;
            std::error_code ec;
            bool time_machine = std::filesystem::exists(v + "/Backups.backupdb", ec) ||
                                std::filesystem::exists(v + "/.timemachine", ec);
            c.roots.push_back(RootCfg{v, !time_machine, true});
            added = true;
        }
        return added;
    };
    Config probe = config_copy();
    if (add_volumes(probe)) {  // checked on a copy first: the file lock is taken only for a change
        edit_config(add_volumes);
        status_changed = true;
    }
    Config cfg = config_copy();
    std::vector<std::string> to_scan;
    for (const auto& r : cfg.roots) {
        auto slot = ensure_slot(r.path);
        // A place on a volume (the volume itself or a folder on it) is online while the volume
        // holding it is mounted and the folder exists.
        auto vol = volume_of(r.path);
        bool online = util::is_dir(r.path) && (!vol || std::find(vols.begin(), vols.end(), *vol) != vols.end());
        bool net = online ? is_network(r.path) : false;
        bool was_online, network;
        {
            std::lock_guard<std::mutex> lk(slot->state_mu);
            was_online = slot->state.online;
            slot->state.online = online;
            if (online) slot->state.network = net;
            network = slot->state.network;
        }
        if (was_online != online) status_changed = true;
        if (initial) {
            load_slot(*slot);
            if (!online) continue;
        } else if (was_online || !online) {
            continue;
        }
        if (!r.enabled) continue;
        if (network) {
            int64_t scanned_at;
            {
                std::shared_lock<std::shared_mutex> rl(slot->index_mu);
                scanned_at = slot->index.scanned_at;
            }
            int64_t hours = std::max<int64_t>(cfg.network_rescan_hours, 1);
            if (index::now_seconds() - scanned_at <= hours * 3600) continue;
        }
        to_scan.push_back(r.path);
    }
    if (initial || status_changed) emit(true);
    for (const auto& p : to_scan) {
        // Back after being away: its folder (perhaps a new one of the same name) is watched anew.
        if (!initial) watch(p);
        enqueue(p);
    }
}

void Store::load_caches() {
    Config cfg = config_copy();
    for (const auto& r : cfg.roots) {
        auto slot = ensure_slot(r.path);
        bool online = util::is_dir(r.path);
        bool net = online && is_network(r.path);
        {
            std::lock_guard<std::mutex> lk(slot->state_mu);
            slot->state.online = online;
            slot->state.network = net;
        }
        load_slot(*slot);
    }
}

std::vector<VolumeParent> default_volume_parents() {
    std::string user;
    if (const char* u = std::getenv("USER"); u && *u) user = u;
    else if (struct passwd* pw = getpwuid(getuid())) user = pw->pw_name;
    std::vector<VolumeParent> out{{"/Volumes", false}};
    if (!user.empty() && user.find('/') == std::string::npos) {
        out.push_back({"/media/" + user, true});
        out.push_back({"/run/media/" + user, true});
    }
    return out;
}

}  // namespace zelvo::store
