/*
 * Builds folder paths from the environment at each call; make_dirs alone touches the disk. The XDG
 * getters share xdg_base, which falls back to home(), and the two program folders append to their
 * results.
 */
#include "util/xdg.h"

#include <cstdlib>
#include <system_error>
#include <filesystem>

#include "util/utf8.h"

namespace zelvo::util {
namespace {

// XDG variables count only when they hold an absolute path.
std::string xdg_base(const char* var, const char* fallback) {
    const char* v = std::getenv(var);
    if (v && v[0] == '/' && is_valid_utf8(v)) return v;
    std::string h = home();
    // Dropping a lone "/" gives "/.config", not "//.config".
    return (h == "/" ? std::string() : h) + "/" + fallback;
}

}  // namespace

std::string home() {
    const char* h = std::getenv("HOME");
    if (h && is_valid_utf8(h)) return h;
    return "/";
}

std::string config_home() { return xdg_base("XDG_CONFIG_HOME", ".config"); }
std::string cache_home() { return xdg_base("XDG_CACHE_HOME", ".cache"); }
std::string data_home() { return xdg_base("XDG_DATA_HOME", ".local/share"); }
std::string config_dir() { return config_home() + "/zelvo"; }
std::string cache_dir() { return cache_home() + "/zelvo"; }

void make_dirs(const std::string& path) {
    // The error_code overload reports failure here instead of throwing.
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
}

}  // namespace zelvo::util
