/*
 * Works out from the kernel's mount table which paths are network places, what to call them and
 * whether they are online. Parsing and matching functions take the table as an argument, so one
 * reading can serve a whole pass; Store keeps the latest table in mounts_ and the recorded mounts
 * in place_mounts_, both under mounts_mu_. sync_volumes drives a pass: it reads the table, adds
 * new volumes and shares to the configuration, asks presence about each root that is not a
 * "//server" path, then queues scans and sweeps. load_caches fills the slots without probing or
 * scanning. Calls that may wait on a share go through io with a deadline.
 */
#include "store/volumes.h"

#include <dirent.h>
#include <sys/statvfs.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "store/config.h"
#include "store/store.h"
#include "util/atomic_file.h"
#include "util/json_strict.h"
#include "util/files.h"
#include "util/lang.h"
#include "util/text.h"
#include "util/utf8.h"
#include "util/xdg.h"

namespace zelvo::store {

namespace {

// The kernel writes a space, tab, newline or backslash in a mount path as a backslash and three
// octal digits, because spaces separate the fields. An incomplete or out-of-range escape is copied
// as it stands.
std::string unescape_octal(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // The first digit stops at 3 so that the value fits a byte: 377 octal is 255.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' &&
            s[i + 3] <= '7') {
            // For "\040": 0 * 64 + 4 * 8 + 0 = 32, a space.
            out.push_back(char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Resolves links, "." and "..". realpath allocates the result when given no buffer, hence the
// free; nullopt means the path does not exist or could not be resolved.
std::optional<std::string> canonical(const std::string& path) {
    char* r = realpath(path.c_str(), nullptr);
    if (!r) return std::nullopt;
    std::string out(r);
    free(r);
    return out;
}

// True when p is base or lies below it, compared by whole components: "/mnt/a" holds "/mnt/a/b"
// but not "/mnt/ab". "/" needs its own case because it already ends in the slash that the general
// test looks for after base.
bool under(std::string_view base, std::string_view p) {
    if (base == "/") return !p.empty() && p[0] == '/';
    return p == base || (p.size() > base.size() && p.compare(0, base.size(), base) == 0 && p[base.size()] == '/');
}

// gvfs names a share's folder by its backend and keys: "smb-share:server=nas,share=photos,user=anna",
// "sftp:host=nas,user=anna", "dav:host=nas,ssl=true". Shown as "photos auf nas", "sftp auf nas".
std::optional<std::string> gvfs_label(std::string_view name, bool en) {
    std::string host = gvfs_host(name);
    if (host.empty()) return std::nullopt;
    std::string what = gvfs_key(name, "share");
    // Without a share key the backend names the place, cut at the first ':' or '-'. In
    // "sftp:host=nas" the colon is at 4 and there is no '-', so npos loses the min and "sftp"
    // remains.
    if (what.empty()) what = util::to_utf8_lossy(name.substr(0, std::min(name.find(':'), name.find('-'))));
    return what + (en ? " on " : " auf ") + host;
}

}  // namespace

// The decoded value of key k in a gvfs folder name, or empty when the name has no such shape or no
// such key; callers can't tell an empty value from a missing one. For
// "smb-share:server=nas,share=photos" and "share", "server=nas" is passed over and "photos"
// returned. The first match wins.
std::string gvfs_key(std::string_view name, std::string_view k) {
    size_t colon = name.find(':');
    if (colon == std::string_view::npos || colon == 0 || name.find('=', colon) == std::string_view::npos) return {};
    // An ordinary folder name may hold ':' and '=' too, so the part before the colon must look
    // like a backend name. The cast matters: isalnum is undefined for negative char values.
    for (char c : name.substr(0, colon))
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return {};
    std::string_view rest = name.substr(colon + 1);
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view kv = rest.substr(0, comma);
        // The size test comes first, as it keeps kv[k.size()] in range. Asking for '=' right after
        // the key stops "user" from matching "username=anna".
        if (kv.size() > k.size() && kv.substr(0, k.size()) == k && kv[k.size()] == '=')
            return util::to_utf8_lossy(util::url_decode(kv.substr(k.size() + 1)));  // "My%20Share"
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return {};
}

// SMB names carry "server", others such as sftp carry "host"; empty when neither is there, which
// gvfs_label takes as "not a gvfs share".
std::string gvfs_host(std::string_view name) {
    std::string host = gvfs_key(name, "server");
    return host.empty() ? gvfs_key(name, "host") : host;
}

// Turns mountinfo text into mounts, in table order, which holder_of relies on for stacked mounts.
// Lines that don't parse are skipped. The result owns its strings, so text need not outlive it.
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
        // Six fixed fields and the "-" are the least a line can have.
        if (f.size() < 7) continue;
        // The number of optional fields varies, so the "-" is searched for from the first place it
        // can stand. In "36 35 98:0 / /mnt/nas rw shared:1 - nfs4 nas:/srv rw" f[6] is "shared:1",
        // dash ends at 7, the type is f[8] and the source f[9]; the mount point is f[4] in any
        // case.
        size_t dash = 6;
        while (dash < f.size() && f[dash] != "-") ++dash;
        // A missing type drops the line; a missing source just leaves that field empty.
        if (dash + 1 >= f.size()) continue;
        std::string source = dash + 2 < f.size() ? unescape_octal(f[dash + 2]) : std::string();
        out.push_back(Mount{unescape_octal(f[4]), std::string(f[dash + 1]), std::move(source)});
    }
    return out;
}

// A failed read gives an empty table, which callers can't tell from nothing being mounted.
std::vector<Mount> read_mounts() {
    std::string text;
    if (!util::read_file("/proc/self/mountinfo", &text)) return {};
    return parse_mountinfo(text);
}

// Folds the kernel's type names into the short set that is_network_type knows. The order counts:
// "fuse.davfs" and "fuse.curlftpfs" must be tested before the general "fuse." prefix, which would
// claim them. Types not named here, such as ext4, pass through unchanged.
std::string map_fs_type(std::string_view t) {
    if (t == "nfs" || t == "nfs4") return "nfs";
    if (t == "cifs" || t == "smb3") return "cifs";
    if (t == "davfs" || t == "fuse.davfs") return "webdav";
    if (t == "fuse.curlftpfs") return "ftp";
    // fuseblk is a local block device (ntfs-3g, exfat-fuse), not a remote file system.
    if (t == "fuse" || t.starts_with("fuse.")) return "macfuse";
    return std::string(t);
}

// Expects a name already passed through map_fs_type: a raw "nfs4" or "smb3" is not in the list.
bool is_network_type(std::string_view m) {
    for (const char* n : {"nfs", "ftp", "cifs", "smbfs", "afpfs", "webdav", "macfuse", "osxfuse"})
        if (m == n) return true;
    return false;
}

// The helpers are compared by raw type, before mapping, because map_fs_type would turn
// "fuse.portal" into "macfuse" and so into a network type.
bool is_network_mount(const Mount& m) {
    // System and sandbox helpers that happen to be FUSE: not remote, and not places.
    for (const char* t : {"fuse.portal", "fuse.lxcfs", "fuse.snapfuse", "fuse.squashfuse", "fuse.appimaged"})
        if (m.type == t) return false;
    return is_network_type(map_fs_type(m.type));
}

// The mount with the longest point holding path, or nullptr. With >= the later of two mounts on
// the same point wins, as it covers the earlier one. The pointer goes into mounts, so the vector
// must stay alive and unchanged while it is used.
const Mount* holder_of(const std::vector<Mount>& mounts, std::string_view path) {
    const Mount* best = nullptr;
    for (const auto& m : mounts)
        if (under(m.point, path) && (!best || m.point.size() >= best->point.size())) best = &m;
    return best;
}

// Judges by text and table alone and touches no file system, so it can't hang on a silent share.
// Links in path are therefore not followed.
bool is_network_in(const std::vector<Mount>& mounts, std::string_view path) {
    if (path.find("/Library/CloudStorage/") != std::string_view::npos) return true;
    const Mount* m = holder_of(mounts, path);
    return m && is_network_mount(*m);
}

// A relative, empty or unset XDG_RUNTIME_DIR is passed over in favour of the usual per-user
// folder.
std::string gvfs_dir() {
    if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r == '/') return std::string(r) + "/gvfs";
    return "/run/user/" + std::to_string(getuid()) + "/gvfs";
}

// The paths worth offering as places: outermost network mounts, plus each share listed in the gvfs
// folder. Sorted, without duplicates.
std::vector<std::string> network_places(const std::vector<Mount>& mounts, const std::string& gvfs,
                                        const std::vector<std::string>& gvfs_entries) {
    std::vector<std::string> out;
    for (const auto& m : mounts) {
        // gvfs's FUSE folders (this session's or another's) hold shares, not files of their own.
        if (!is_network_mount(m) || m.point == gvfs || m.type == "fuse.gvfsd-fuse") continue;
        // Below another network mount (a share inside a share) it belongs to that place.
        const Mount* outer = nullptr;
        // Mounts on the same point are not each other's outer mount, so a share mounted twice on
        // one point is kept; the duplicate goes at the end.
        for (const auto& o : mounts)
            if (o.point != m.point && under(o.point, m.point) && is_network_mount(o)) outer = &o;
        if (outer) continue;
        bool system = false;
        for (const char* sys : {"/proc", "/sys", "/dev"}) system |= under(sys, m.point);
        if (!system) out.push_back(m.point);
    }
    bool gvfs_mounted = std::any_of(mounts.begin(), mounts.end(), [&](const Mount& m) { return m.point == gvfs; });
    // Entries count only while gvfs itself is mounted, else they would be leftovers in a plain
    // folder. Names starting with '.' are dropped, which also removes the "." and ".." that
    // gvfs_entries passes on.
    if (gvfs_mounted)
        for (const auto& e : gvfs_entries)
            if (!e.empty() && e[0] != '.' && e.find('/') == std::string::npos) out.push_back(std::string(gvfs).append("/").append(e));
    std::sort(out.begin(), out.end());
    // unique removes only neighbouring duplicates, so the sort must come first.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Resolves links before matching, as mount points are listed in resolved form. That touches the
// path and can wait on a silent share. nullopt when the path can't be resolved or no mount holds
// it.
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
    // By text first: resolving links in a path on a silent share would wait for it.
    if (is_network_in(read_mounts(), path)) return true;
    // Catches what the text can't show: a link in the home folder that leads to a mounted share.
    auto t = fs_type_of(path);
    return t && is_network_type(*t);
}

// Three characters at least, the third not a slash: "//nas" is remote, "//" and "///srv" are not.
bool is_remote_place(std::string_view path) { return path.size() > 2 && path.starts_with("//") && path[2] != '/'; }

std::string label_for(const std::string& path, bool en) {
    if (is_remote_place(path)) {
        // "//nas/srv/photos": "photos (nas)"
        std::string_view rest = std::string_view(path).substr(2);
        std::string_view server = rest.substr(0, rest.find('/'));
        // For "//nas" alone rfind gives npos, npos + 1 wraps to 0, and last becomes "nas". That
        // equals the server, so the label is "/ (nas)".
        std::string_view last = rest.substr(rest.rfind('/') + 1);
        if (last.empty() || last == server) last = "/";
        return std::string(last) + " (" + std::string(server) + ")";
    }
    if (path == util::home()) return en ? "Home folder" : "Benutzerordner";
    if (path.ends_with("com~apple~CloudDocs")) return "iCloud Drive";
    static const std::string kCloud = "/Library/CloudStorage/";
    if (auto at = path.find(kCloud); at != std::string::npos) {
        std::string rest = path.substr(at + kCloud.size());
        // The marker can occur a second time further down the path; what follows the second one
        // says nothing about this provider.
        if (auto next = rest.find(kCloud); next != std::string::npos) rest.resize(next);
        // "GoogleDrive-anna" gives "GoogleDrive"; without a '-' find returns npos and the whole
        // rest is kept.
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
    // Tried last, on the final component: names that aren't gvfs shares give nullopt and fall
    // through to the plain folder name.
    if (auto g = gvfs_label(last, en)) return *g;
    return util::to_utf8_lossy(last);
}

// The volume that path is on, being itself or a folder below it. With the parent "/media/anna",
// "/media/anna/USB/docs" gives "/media/anna/USB": the search for the next slash starts just after
// the parent's own. The parent folder itself is on no volume.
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
    // Read at most once, and not before an entry under a mounts_only parent needs it.
    std::vector<Mount> mounts;
    bool mounts_read = false;
    for (const auto& vp : volume_parents) {
        DIR* d = opendir(vp.path.c_str());
        if (!d) continue;
        while (struct dirent* de = readdir(d)) {
            std::string_view raw(de->d_name);
            if (raw == "." || raw == "..") continue;
            std::string full = vp.path + "/" + std::string(raw);
            // Resolved for comparing with the mount table; the list itself holds the unresolved
            // path. Dangling links drop out here.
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

// ---- places.json: the mount each place was last seen on ----

namespace {
// Not index_dir(), which makes the folder: the command line's reading must write nothing.
std::string places_path() { return util::cache_dir() + "/index/places.json"; }
}  // namespace

// A missing or malformed file gives an empty map, and a bad entry is dropped without losing the
// others. A "network" value that is absent or not a boolean counts as false.
std::map<std::string, PlaceMount> load_place_mounts() {
    std::map<std::string, PlaceMount> out;
    std::string text;
    if (!util::read_file(places_path(), &text)) return out;
    auto j = util::parse_json_strict(text);
    if (!j || !j->is_object()) return out;
    for (const auto& [path, v] : j->items()) {
        if (!v.is_object() || !v.contains("mount") || !v["mount"].is_string()) continue;
        PlaceMount m;
        m.point = v["mount"].get<std::string>();
        m.network = v.contains("network") && v["network"].is_boolean() && v["network"].get<bool>();
        out[path] = std::move(m);
    }
    return out;
}

// Writes the whole map, so the caller must pass every record and not just the changed one.
bool save_place_mounts(const std::map<std::string, PlaceMount>& places) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& [path, m] : places) j[path] = {{"mount", m.point}, {"network", m.network}};
    index_dir();  // made when missing
    return util::write_file_atomic(places_path(), util::dump_json(j, 2), false);
}

// A place recorded as a network one needs a network mount on that point again; a local disk
// mounted there instead doesn't count. For local records the point alone decides.
bool mount_present(const PlaceMount& rec, const std::vector<Mount>& table) {
    return std::any_of(table.begin(), table.end(),
                       [&](const Mount& m) { return m.point == rec.point && (!rec.network || is_network_mount(m)); });
}

// Answers without asking a share anything: a network place counts as online when mounted, and just
// local paths are looked up on disk.
bool online_by_mounts(const std::string& path, const std::vector<Mount>& table,
                      const std::map<std::string, PlaceMount>& places) {
    bool network = is_network_in(table, path);
    if (auto it = places.find(path); it != places.end()) {
        // The empty folder left at a mount point would pass is_dir, so a recorded mount that is
        // gone settles the answer first.
        if (!mount_present(it->second, table)) return false;
        network |= it->second.network;
    }
    return network || util::is_dir(path);
}

// ---- network places ----

std::vector<Mount> Store::mounts() const {
    // Returns a copy, so callers can work on the table without holding the lock.
    util::Lock lk(mounts_mu_);
    return mounts_;
}

// mounts_mu_ must be held. The file is read on first use; from then on place_mounts_ is the
// source, and presence keeps it up to date.
void Store::read_place_mounts_locked() const {
    if (place_mounts_read_) return;
    place_mounts_ = load_place_mounts();
    place_mounts_read_ = true;
}

bool Store::mounted_now(const std::string& path, const std::vector<Mount>& table) const {
    PlaceMount rec;
    {
        util::Lock lk(mounts_mu_);
        read_place_mounts_locked();
        auto it = place_mounts_.find(path);
        // Without a record there is no mount to miss, so the place isn't reported as unmounted.
        if (it == place_mounts_.end()) return true;
        // Copied out so that the table is searched after the lock is released.
        rec = it->second;
    }
    return mount_present(rec, table);
}

bool Store::own_mount(const std::string& path) const {
    util::Lock lk(mounts_mu_);
    read_place_mounts_locked();
    return place_mounts_.count(path) > 0;
}

// From the record, not the current table, so it still answers while the share is unmounted.
bool Store::own_network(const std::string& path) const {
    util::Lock lk(mounts_mu_);
    read_place_mounts_locked();
    auto it = place_mounts_.find(path);
    return it != place_mounts_.end() && it->second.network;
}

// Uses the table last stored by sync_volumes or load_caches; the points are added to those rules
// already holds.
void Store::add_mount_rules(index::ScanRules& rules) const {
    util::Lock lk(mounts_mu_);
    for (const auto& m : mounts_)
        if (is_network_mount(m)) rules.mounts.insert(m.point);
}

// The innermost configured place holding path if it is a network one, else the network mount
// holding it. The configured place is preferred to the mount point because it may be a folder
// below it.
std::optional<std::string> Store::network_place_of(const std::string& path) const {
    const Slot* best = nullptr;
    // best points into objects these elements own, so the copy has to live as long as best is
    // used.
    auto ss = slots_copy();
    for (const auto& s : ss)
        if (under(s->path, path) && (!best || s->path.size() > best->path.size())) best = s.get();
    // The slot's state is asked first: it remembers an unmounted share as a network place, which
    // the table no longer shows.
    if (best && best->get_state().network) return best->path;
    std::vector<Mount> table = mounts();
    if (is_network_in(table, path)) {
        if (best) return best->path;
        const Mount* m = holder_of(table, path);
        return m ? std::optional<std::string>(m->point) : std::nullopt;
    }
    return std::nullopt;
}

// Judges from remembered state and sends nothing to the share. Local paths, and network paths
// without a slot, count as reachable unless io reports the place as stuck.
bool Store::reachable(const std::string& path) const {
    auto place = network_place_of(path);
    if (!place) return true;
    if (io.stuck(*place)) return false;
    auto s = slot(*place);
    if (!s) return true;
    SlotState st = s->get_state();
    return st.online && st.responding;
}

// Finds out whether a place is there now. The recorded mount is checked first, then the place
// itself: a network one through io with a deadline, a local one directly. With probe false a
// network place isn't touched and nothing is recorded.
Store::Presence Store::presence(const std::string& path, const std::vector<Mount>& table, bool probe) {
    Presence p;
    std::optional<PlaceMount> rec;
    {
        util::Lock lk(mounts_mu_);
        read_place_mounts_locked();
        if (auto it = place_mounts_.find(path); it != place_mounts_.end()) rec = it->second;
    }
    const Mount* holder = holder_of(table, path);
    bool net_now = is_network_in(table, path);
    p.network = net_now || (rec && rec->network);
    if (rec && !mount_present(*rec, table)) return p;  // its share or disk is not mounted: offline
    if (net_now || (rec && rec->network)) {
        if (!probe) {
            // The command line asks nothing of a network place: mounted is all it can know
            // without risking a wait of minutes.
            p.online = true;
            return p;
        }
        // statvfs goes to the server every time (a stat may be answered from the attribute
        // cache for a while after the share went silent).
        auto answer = io.call<bool>(
            path,
            [path] {
                struct statvfs sv;
                return ::statvfs(path.c_str(), &sv) == 0 && util::is_dir(path) && ::access(path.c_str(), R_OK | X_OK) == 0;
            },
            timing.probe);
        // Two different failures: no answer within the deadline means not responding and offline;
        // an answer of false means the server responds but the folder is missing or unreadable.
        p.responding = answer.has_value();
        p.online = answer.value_or(false);
    } else {
        p.online = util::is_dir(path);
    }
    // Noted by the running store only: the command line's reading writes nothing.
    if (probe && p.online && holder && (holder->point == path || is_network_mount(*holder))) {
        // Reached just for a place that is a mount point itself or lies on a network mount. A
        // plain folder on a local disk gets no record, as its mount says nothing useful about it.
        PlaceMount now{holder->point, is_network_mount(*holder)};
        util::Lock lk(mounts_mu_);
        auto& slot = place_mounts_[path];
        // The passes repeat, so the file is written just when the record is new or differs.
        if (!(slot == now)) {
            slot = now;
            save_place_mounts(place_mounts_);
        }
    }
    return p;
}

std::vector<std::string> gvfs_entries(const std::vector<Mount>& table, util::HangGuard& io,
                                      std::chrono::milliseconds deadline) {
    std::string gvfs = gvfs_dir();
    // Without the mount there is nothing to list, and no call is made. A listing that misses its
    // deadline gives the same empty result.
    if (std::none_of(table.begin(), table.end(), [&](const Mount& m) { return m.point == gvfs; })) return {};
    // gvfs lists its shares from its own daemon, but bounded all the same.
    auto listed = io.call<std::vector<std::string>>(
        gvfs,
        [gvfs] {
            std::vector<std::string> out;
            if (DIR* d = opendir(gvfs.c_str())) {
                while (struct dirent* de = readdir(d)) out.emplace_back(de->d_name);
                closedir(d);
            }
            return out;
        },
        deadline);
    return listed.value_or(std::vector<std::string>{});
}

std::vector<std::string> Store::new_network_places(const std::vector<Mount>& table, const Config& cfg) {
    if (!discover_network_places) return {};
    std::vector<std::string> out;
    for (const auto& p : network_places(table, gvfs_dir(), gvfs_entries(table, io, timing.probe))) {
        // Known roots are passed over before the probe, so a silent share already configured costs
        // no wait here.
        if (std::any_of(cfg.roots.begin(), cfg.roots.end(), [&](const RootCfg& r) { return r.path == p; })) continue;
        // A place only when it answers and the user can read it.
        auto ok = io.call<bool>(p, [p] { return util::is_dir(p) && ::access(p.c_str(), R_OK | X_OK) == 0; }, timing.probe);
        if (ok.value_or(false)) out.push_back(p);
    }
    return out;
}

// One pass over volumes and places; initial is set for the pass that also loads the stored
// indexes. The table is stored in mounts_ before anything else, so that the Store methods reading
// it agree with the local copy used here.
void Store::sync_volumes(bool initial) {
    std::vector<Mount> table = read_mounts();
    {
        util::Lock lk(mounts_mu_);
        mounts_ = table;
    }
    std::vector<std::string> vols = volume_list();
    // vols stays as it is, since the online test below needs the mounted volumes without the
    // network places.
    std::vector<std::string> fresh = vols;
    for (auto& p : new_network_places(table, config_copy())) fresh.push_back(std::move(p));
    bool status_changed = false;
    // Runs on a copy and then again on the real configuration, so it must give the same result
    // from either; roots already there are skipped each time.
    auto add_volumes = [&](Config& c) {
        bool added = false;
        for (const auto& v : fresh) {
            bool known = std::any_of(c.roots.begin(), c.roots.end(), [&](const RootCfg& r) { return r.path == v; });
            if (known) continue;
            bool time_machine = false;
            // The markers are looked up on the disk itself, which could hang on a share, so
            // network paths are left out. With ec a failed lookup counts as "not there" instead of
            // throwing.
            if (!is_network_in(table, v)) {
                std::error_code ec;
                time_machine = std::filesystem::exists(v + "/Backups.backupdb", ec) ||
                               std::filesystem::exists(v + "/.timemachine", ec);
            }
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
    // Read again so that roots added just above are handled in this same pass.
    Config cfg = config_copy();
    std::vector<std::string> to_scan, to_sweep;
    auto now = std::chrono::steady_clock::now();
    // Minutes as a duration: 15 becomes 900 seconds. Zero turns sweeps off through the > 0 tests
    // below, not through this value.
    auto sweep_every = std::chrono::duration<double, std::ratio<60>>(cfg.network_sweep_minutes);
    for (const auto& r : cfg.roots) {
        auto slot = ensure_slot(r.path);
        if (is_remote_place(r.path)) {
            // Online while its server answers (the client says so); never scanned here.
            if (initial) {
                {
                    std::lock_guard<std::mutex> lk(slot->state_mu);
                    slot->state.network = true;
                }
                load_slot(*slot);
            }
            continue;
        }
        // Asked before state_mu is taken, because the probe may wait for its whole deadline.
        Presence pr = presence(r.path, table, true);
        // A place on a volume (the volume itself or a folder on it) is online while the volume
        // holding it is mounted and the folder exists.
        auto vol = volume_of(r.path);
        bool online = pr.online && (!vol || std::find(vols.begin(), vols.end(), *vol) != vols.end());
        bool was_online, was_responding;
        SlotState st;
        {
            // Old values are read and new ones written under one lock; st is the copy that the
            // decisions below work on.
            std::lock_guard<std::mutex> lk(slot->state_mu);
            was_online = slot->state.online;
            was_responding = slot->state.responding;
            slot->state.online = online;
            slot->state.responding = pr.responding;
            // While offline a place keeps what it was last seen as.
            if (online) slot->state.network = pr.network;
            else slot->state.network = slot->state.network || pr.network;
            // Gone while being scanned: the scan stops and keeps the index it had.
            if (!online && slot->scan_watch) slot->scan_watch->stop = true;
            st = slot->state;
        }
        if (was_online != online || was_responding != pr.responding) status_changed = true;
        bool came_back = online && !was_online;
        if (initial) {
            // Loaded even when offline, so an absent place still has its stored index.
            load_slot(*slot);
            if (!online) continue;
        } else if (!online) {
            continue;
        }
        if (!r.enabled || st.scanning) continue;
        if (!initial && !came_back) {
            // Online all along: a cut-short scan is tried again, a network place swept when due.
            if (st.incomplete && now >= st.retry_at) to_scan.push_back(r.path);
            else if (st.network && cfg.network_sweep_minutes > 0 && !st.sweeping && now - st.last_sweep >= sweep_every)
                to_sweep.push_back(r.path);
            continue;
        }
        if (st.network && !st.incomplete) {
            int64_t scanned_at;
            {
                std::shared_lock<std::shared_mutex> rl(slot->index_mu);
                scanned_at = slot->index.scanned_at;
            }
            // At least one hour, so a setting of 0 doesn't rescan at every return. With 24, an
            // index scanned 20 hours ago (72000 <= 86400 seconds) is swept, and one 30 hours old
            // is scanned in full.
            int64_t hours = std::max<int64_t>(cfg.network_rescan_hours, 1);
            if (index::now_seconds() - scanned_at <= hours * 3600) {
                // Recent enough not to rescan, but it may have changed while away: a sweep looks.
                if (cfg.network_sweep_minutes > 0) to_sweep.push_back(r.path);
                continue;
            }
        }
        to_scan.push_back(r.path);
    }
    // Sent before the scans and sweeps are queued, once for the whole pass.
    if (initial || status_changed) emit(true);
    for (const auto& p : to_scan) {
        // Back after being away: its folder (perhaps a new one of the same name) is watched anew.
        if (!initial) watch(p);
        enqueue(p);
    }
    for (const auto& p : to_sweep) start_sweep(p);
}

// Fills the slots from the stored indexes with probe false: no share is asked, no mount recorded
// and no scan queued. Remote places are entered without a look at the mount table.
void Store::load_caches() {
    Config cfg = config_copy();
    std::vector<Mount> table = read_mounts();
    {
        util::Lock lk(mounts_mu_);
        mounts_ = table;
    }
    for (const auto& r : cfg.roots) {
        auto slot = ensure_slot(r.path);
        Presence pr = is_remote_place(r.path) ? Presence{false, true, true} : presence(r.path, table, false);
        {
            std::lock_guard<std::mutex> lk(slot->state_mu);
            slot->state.online = pr.online;
            slot->state.network = pr.network;
        }
        load_slot(*slot);
    }
}

// Folders whose entries are volumes. The flag is mounts_only: entries under the /media folders
// must be real mount points, those under /Volumes need not be.
std::vector<VolumeParent> default_volume_parents() {
    std::string user;
    if (const char* u = std::getenv("USER"); u && *u) user = u;
    else if (struct passwd* pw = getpwuid(getuid())) user = pw->pw_name;
    std::vector<VolumeParent> out{{"/Volumes", false}};
    // A user name with a slash would point at some other folder, so the per-user parents are then
    // left out, as they are when no name is found.
    if (!user.empty() && user.find('/') == std::string::npos) {
        out.push_back({"/media/" + user, true});
        out.push_back({"/run/media/" + user, true});
    }
    return out;
}

}  // namespace zelvo::store
