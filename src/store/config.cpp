/*
 * Turns the user's settings into JSON text and back, and keeps that text on disk. parse_config
 * accepts a text whole or not at all: the small readers check one value each and throw Bad, which
 * parse_config turns into an error result. to_json_text writes the object form that parse_config
 * reads. Both loaders fall back on make_default when reading or parsing fails, but load_or_create
 * also moves the old file aside and saves the defaults, while load_readonly only reports why.
 */
#include "store/config.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "util/atomic_file.h"
#include "util/files.h"
#include "util/json_strict.h"
#include "util/utf8.h"
#include "util/xdg.h"

namespace zelvo::store {
namespace {

using nlohmann::json;

bool is_dir_followed(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folders in h/Library/CloudStorage (not hidden), in byte order.
std::vector<std::string> cloud_storage_dirs(const std::string& h) {
    std::vector<std::string> out;
    const std::string base = h + "/Library/CloudStorage/";
    DIR* d = ::opendir(base.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        std::string name = util::to_utf8_lossy(e->d_name);
        if (name.empty() || name[0] == '.') continue;
        if (is_dir_followed(base + e->d_name)) out.push_back(base + name);
    }
    ::closedir(d);
    // readdir promises no order; sorting lets the same folders give the same list of default
    // roots.
    std::sort(out.begin(), out.end());
    return out;
}

// Carries the reason a value was refused from the readers below up to parse_config, which catches
// it.
struct Bad {
    std::string why;
};

const json& member(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) throw Bad{std::string("missing field `") + key + "`"};
    return *it;
}

std::string as_string(const json& v, const char* what) {
    if (!v.is_string()) throw Bad{std::string("`") + what + "` must be a string"};
    return v.get<std::string>();
}

bool as_bool(const json& v, const char* what) {
    if (!v.is_boolean()) throw Bad{std::string("`") + what + "` must be a boolean"};
    return v.get<bool>();
}

std::vector<std::string> as_strings(const json& v, const char* what) {
    if (!v.is_array()) throw Bad{std::string("`") + what + "` must be an array of strings"};
    std::vector<std::string> out;
    for (const auto& s : v) out.push_back(as_string(s, what));
    return out;
}

// Takes a non-negative integer whether the library stores it signed or unsigned. The range is
// checked in 64 bits before narrowing, so 4294967296 is refused rather than wrapped to 0; -1 and
// 6.0 are refused too.
uint32_t as_u32(const json& v, const char* what) {
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) {
        uint64_t n = v.get<uint64_t>();
        if (n <= 0xFFFFFFFFull) return uint32_t(n);
    }
    throw Bad{std::string("`") + what + "` must be a whole number from 0 to 4294967295"};
}

// Reads the object form or a positional one, such as ["/data", true] or ["/data", true, false].
// Without auto the flag is false, but an auto that is not a boolean is refused. Unknown object
// keys are ignored.
RootCfg read_root(const json& v) {
    RootCfg r;
    if (v.is_object()) {
        r.path = as_string(member(v, "path"), "path");
        r.enabled = as_bool(member(v, "enabled"), "enabled");
        auto it = v.find("auto");
        r.auto_ = it != v.end() ? as_bool(*it, "auto") : false;
    } else if (v.is_array() && (v.size() == 2 || v.size() == 3)) {
        r.path = as_string(v[0], "path");
        r.enabled = as_bool(v[1], "enabled");
        r.auto_ = v.size() == 3 ? as_bool(v[2], "auto") : false;
    } else {
        throw Bad{"a root must be an object with `path` and `enabled`"};
    }
    return r;
}

std::vector<RootCfg> read_roots(const json& v) {
    if (!v.is_array()) throw Bad{"`roots` must be an array"};
    std::vector<RootCfg> out;
    for (const auto& r : v) out.push_back(read_root(r));
    return out;
}

}  // namespace

std::string default_finder_hotkey() { return "Alt+Shift+Space"; }

// Home goes in unchecked, the cloud folders only when they exist at this moment. Fields not set
// here, desktop_search and network_sweep_minutes, keep the initial values of the struct.
Config Config::make_default() {
    std::string h = util::home();
    Config c;
    c.roots.push_back({h, true, false});
    std::string icloud = h + "/Library/Mobile Documents/com~apple~CloudDocs";
    if (is_dir_followed(icloud)) c.roots.push_back({icloud, true, false});
    for (auto& p : cloud_storage_dirs(h)) c.roots.push_back({p, true, false});
    c.skip_names = {"node_modules", "__pycache__", "$RECYCLE.BIN", "System Volume Information", "Backups.backupdb"};
    // Virtual and mount-point folders: their contents are not files of the user's.
    c.skip_paths = {"/proc", "/sys", "/dev", "/run", "/media", "/mnt"};
    c.hotkey = "Alt+Space";
    c.finder_hotkey = default_finder_hotkey();
    c.network_rescan_hours = 6;
    return c;
}

index::ScanRules Config::rules() const {
    index::ScanRules r;
    r.skip_names.insert(skip_names.begin(), skip_names.end());
    r.skip_paths.insert(skip_paths.begin(), skip_paths.end());
    return r;
}

std::string config_path() { return util::config_dir() + "/config.json"; }

std::string index_dir() {
    std::string d = util::cache_dir() + "/index";
    util::make_dirs(d);
    return d;
}

std::string to_json_text(const Config& c) {
    // ordered_json keeps keys in the order they are added; the plain json type would sort them by
    // name.
    nlohmann::ordered_json j;
    auto roots = nlohmann::ordered_json::array();
    for (const auto& r : c.roots) {
        nlohmann::ordered_json o;
        o["path"] = r.path;
        o["enabled"] = r.enabled;
        o["auto"] = r.auto_;
        roots.push_back(std::move(o));
    }
    j["roots"] = std::move(roots);
    j["skipNames"] = c.skip_names;
    j["skipPaths"] = c.skip_paths;
    j["hotkey"] = c.hotkey;
    j["finderHotkey"] = c.finder_hotkey;
    j["desktopSearch"] = c.desktop_search;
    j["networkRescanHours"] = c.network_rescan_hours;
    // Whole minutes are written as such ("10", not "10.0"), as a person would.
    double m = c.network_sweep_minutes;
    // 10.0 survives the trip through int64_t and is written as 10; 2.5 becomes 2, differs, and is
    // written as 2.5. The cast needs a value that fits int64_t, which the limit of 10080 in
    // parse_config ensures for values read from the file.
    if (m == double(int64_t(m))) j["networkSweepMinutes"] = int64_t(m);
    else j["networkSweepMinutes"] = m;
    return util::dump_json(j, 2);
}

util::Result<Config> parse_config(std::string_view text) {
    auto j = util::parse_json_strict(text);
    if (!j) return std::unexpected(std::move(j.error()));
    try {
        Config c;
        // finderHotkey, desktopSearch and networkSweepMinutes may be absent and then get their
        // defaults; the other keys go through member and are required. A wrong type fails the
        // whole text, even for an optional key.
        if (j->is_object()) {
            c.roots = read_roots(member(*j, "roots"));
            c.skip_names = as_strings(member(*j, "skipNames"), "skipNames");
            c.skip_paths = as_strings(member(*j, "skipPaths"), "skipPaths");
            c.hotkey = as_string(member(*j, "hotkey"), "hotkey");
            auto fh = j->find("finderHotkey");
            c.finder_hotkey = fh != j->end() ? as_string(*fh, "finderHotkey") : default_finder_hotkey();
            auto ds = j->find("desktopSearch");
            c.desktop_search = ds != j->end() ? as_bool(*ds, "desktopSearch") : true;
            c.network_rescan_hours = as_u32(member(*j, "networkRescanHours"), "networkRescanHours");
            if (auto sw = j->find("networkSweepMinutes"); sw != j->end()) {
                if (!sw->is_number() || sw->get<double>() < 0 || sw->get<double>() > 10080)
                    throw Bad{"`networkSweepMinutes` must be a number of minutes from 0 to 10080"};
                c.network_sweep_minutes = sw->get<double>();
            }
        } else if (j->is_array() && j->size() == 6) {
            // Positional form: six values in this order, all required. It has no place for
            // desktopSearch or networkSweepMinutes, which keep their initial values.
            const json& a = *j;
            c.roots = read_roots(a[0]);
            c.skip_names = as_strings(a[1], "skipNames");
            c.skip_paths = as_strings(a[2], "skipPaths");
            c.hotkey = as_string(a[3], "hotkey");
            c.finder_hotkey = as_string(a[4], "finderHotkey");
            c.network_rescan_hours = as_u32(a[5], "networkRescanHours");
        } else {
            throw Bad{"the configuration must be an object"};
        }
        return c;
    } catch (const Bad& b) {
        return util::fail(b.why);
    } catch (const nlohmann::json::exception& e) {
        return util::fail(e.what());
    }
}

bool save(const Config& c) {
    std::string path = config_path();
    std::error_code ec;
    std::filesystem::create_directories(util::config_dir(), ec);
    if (!ec && util::write_file_atomic(path, to_json_text(c), true)) return true;
    // Copied at once because fprintf may change errno, then put back for the caller. When the
    // folder could not be created the write was not tried, so the reason comes from ec.
    int err = ec ? ec.value() : errno;
    std::fprintf(stderr, "[zelvo] %s: not saved: %s\n", path.c_str(), std::strerror(err));
    errno = err;
    return false;
}

Config load_or_create() {
    std::string path = config_path();
    std::string text;
    // Tells a missing file from one that is there but cannot be read; the latter is moved aside
    // just like an invalid one, replacing an earlier .bak.
    bool exists = ::access(path.c_str(), F_OK) == 0;
    if (util::read_file(path, &text)) {
        if (auto c = parse_config(text)) return *c;
    }
    // Keep what the user had (a typo must not cost them their places) before writing defaults.
    if (exists) ::rename(path.c_str(), (path + ".bak").c_str());
    // Must follow the rename, since save would otherwise replace the user's file. A failed save is
    // only reported, and the defaults are returned all the same.
    Config c = Config::make_default();
    save(c);
    return c;
}

Config load_readonly(std::string* note) {
    std::string path = config_path();
    std::string text;
    // *note is written only when the defaults are used, so a good file leaves it untouched.
    if (!util::read_file(path, &text)) {
        if (note) *note = path + ": " + std::strerror(errno) + "; using the default settings";
    } else if (auto c = parse_config(text)) {
        return *c;
    } else if (note) {
        *note = path + ": " + c.error().message + "; using the default settings";
    }
    return Config::make_default();
}

}  // namespace zelvo::store
