// The user's places, scanning rules and shortcuts, kept in config.json in the config folder.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/scan.h"
#include "util/error.h"

namespace zelvo::store {

struct RootCfg {
    std::string path;  // absolute, no trailing slash ("/" for the file-system root)
    bool enabled = true;
    bool auto_ = false;  // added for a mounted volume ("auto" in the file)
    bool operator==(const RootCfg&) const = default;
};

struct Config {
    std::vector<RootCfg> roots;
    std::vector<std::string> skip_names;
    std::vector<std::string> skip_paths;
    std::string hotkey;
    std::string finder_hotkey;
    bool desktop_search = true;  // hits offered to GNOME's overview and KRunner ("desktopSearch")
    uint32_t network_rescan_hours = 6;
    // Network places are not watched: every this many minutes (and when one comes back) the
    // folders whose times changed are read again. 0: never. "networkSweepMinutes", optional.
    double network_sweep_minutes = 10;
    bool operator==(const Config&) const = default;

    // First-run configuration: home, then cloud folders; default skip names/paths; shortcuts.
    static Config make_default();
    // Fresh skip-name and skip-path sets for a scan.
    index::ScanRules rules() const;
};

std::string default_finder_hotkey();  // "Alt+Shift+Space"

// $XDG_CONFIG_HOME/zelvo/config.json
std::string config_path();
// The cache folder's "index" folder, created (with parents) on every call; errors ignored.
std::string index_dir();

// The exact file text: two-space pretty JSON, keys in field order, no final newline.
std::string to_json_text(const Config& c);
// Strict reading: an error saying why when the text is not a valid configuration.
[[nodiscard]] util::Result<Config> parse_config(std::string_view text);

// Writes config.json through a temporary file renamed into place (beside the target of a linked
// config.json, keeping the file's mode). On failure says so on standard error, naming the file
// and the reason, and returns false with errno set.
bool save(const Config& c);
// Start-up reading: the file's configuration, or the defaults saved over it when it is missing
// or invalid. An invalid file is first kept as config.json.bak.
Config load_or_create();
// Reading for commands that only look: the file's configuration, or the defaults in memory
// when it is missing or invalid (*note then says why). Writes and moves nothing.
Config load_readonly(std::string* note = nullptr);

}  // namespace zelvo::store
