// to_dirs, the file manager's open folders, opened URLs, and the installed file-manager action.
#include "app/actions/finder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

#include <gio/gio.h>

#include "app/lang.h"
#include "index/kinds.h"
#include "util/atomic_file.h"
#include "util/utf8.h"
#include "util/xdg.h"

namespace zelvo::app {

namespace {

constexpr const char* kNameDe = "Mit Zelvo suchen";
constexpr const char* kNameEn = "Search with Zelvo";

// Unicode White_Space, the same set the query parser splits at.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes the UTF-8 character starting at s[i]; n receives its length (1 for a stray byte).
char32_t decode_at(std::string_view s, size_t i, size_t* n) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    if (i + len > s.size()) len = 1;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    *n = len;
    return c;
}

std::string_view trim(std::string_view s) {
    size_t n = 0;
    while (!s.empty() && is_white_space(decode_at(s, 0, &n))) s.remove_prefix(n);
    while (!s.empty()) {
        size_t start = s.size() - 1;  // back up to the last character's first byte
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
        if (!is_white_space(decode_at(s, start, &n)) || start + n != s.size()) break;
        s.remove_suffix(n);
    }
    return s;
}

// Extension of the last component, lower-cased; none for "..", no dot, or a leading dot only.
std::string last_ext(std::string_view path) {
    size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "..") return {};
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    std::string ext(name.substr(dot + 1));
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

std::string errno_text(int err) { return util::to_utf8_lossy(std::strerror(err)); }

// $XDG_DATA_HOME, default ~/.local/share.
std::string data_home() {
    const char* d = std::getenv("XDG_DATA_HOME");
    if (d && d[0] == '/' && util::is_valid_utf8(d)) return d;
    std::string h = util::home();
    return (h == "/" ? std::string() : h) + "/.local/share";
}

// Single-quoted for sh: every ' becomes '\''.
std::string sh_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// Quoted for a desktop entry's Exec key (reserved characters backslash-escaped, % doubled).
std::string exec_quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
        if (c == '%') out += '%';
        out += c;
    }
    return out + "\"";
}

// Nautilus runs a script with the selected items as arguments, relative to the shown folder
// (cwd). They become absolute before they reach zelvo, so no item is ever read as an option or
// a subcommand ("-x", "index"); no selection means the folder itself.
std::string action_script(const std::string& name, const std::string& program) {
    return "#!/bin/sh\n"
           "# " + name + ": opens the selected items in Zelvo as the search scope.\n"
           "[ $# -eq 0 ] && set -- \"$PWD\"\n"
           "for f in \"$@\"; do\n"
           "    case \"$f\" in /*) ;; *) f=\"$PWD/$f\" ;; esac\n"
           "    set -- \"$@\" \"$f\"\n"
           "    shift\n"
           "done\n"
           "exec " + sh_quote(program) + " \"$@\"\n";
}

std::string desktop_entry(const std::string& program) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Zelvo\n"
           "Comment=Blitzschnelle Dateisuche mit Vorschau – lokal und im Netzwerk\n"
           "Exec=" + exec_quote(program) + " %U\n"
           "Icon=net.kavrel.zelvo\n"
           "Terminal=false\n"
           "StartupNotify=true\n"
           "Categories=Utility;FileTools;\n"
           "MimeType=inode/directory;\n";
}

std::string self_exe() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("zelvo") : p.string();
}

// Writes a whole file and sets its mode; nothing or the error's text.
std::optional<std::string> write_with_mode(const std::string& path, const std::string& text, mode_t mode) {
    if (!util::write_file_atomic(path, text)) {
        int err = errno;
        return errno_text(err ? err : EIO);
    }
    if (::chmod(path.c_str(), mode) != 0) return errno_text(errno);
    return std::nullopt;
}

std::optional<std::string> make_dirs_checked(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return util::to_utf8_lossy(ec.message());
    return std::nullopt;
}

// Starts a helper with an argument vector and waits; its absence or failure changes nothing.
void run_quietly(const std::vector<std::string>& argv) {
    std::vector<char*> av;
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    g_spawn_sync(nullptr, av.data(), nullptr,
                 GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

std::vector<std::string> to_dirs(const std::vector<std::string>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) {
        std::string_view t = trim(item);
        while (!t.empty() && t.back() == '/') t.remove_suffix(1);
        if (t.empty()) continue;
        std::string path(t);
        std::string dir;
        if (util::is_dir(path) && !index::is_package_ext(last_ext(path))) {
            dir = std::move(path);
        } else {
            // The parent; a single relative component or an item directly in "/" gives "/".
            size_t slash = path.rfind('/');
            bool top = slash == std::string::npos || slash == 0;
            dir = top ? std::string(1, '/') : path.substr(0, slash);
            // "a//b" has the parent "a/": a folder list holds no trailing "/" but the root's.
            while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        }
        bool seen = false;
        for (const auto& d : out) seen = seen || d == dir;
        if (!seen) out.push_back(std::move(dir));
    }
    return out;
}

FolderList finder_selection() {
    FolderList res;
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    g_clear_error(&err);
    if (!bus) return res;
    // Asking must not start a file manager that is not running: no window, no folders.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.FileManager1", "OpenWindowsWithLocations"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 3000, nullptr, &err);
    g_clear_error(&err);
    g_object_unref(bus);
    if (!reply) return res;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::vector<std::string> paths;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE("a{sas}"))) {
        GVariantIter windows;
        g_variant_iter_init(&windows, value);
        const char* window = nullptr;
        GVariantIter* locations = nullptr;
        while (g_variant_iter_next(&windows, "{&sas}", &window, &locations)) {
            const char* uri = nullptr;
            while (g_variant_iter_next(locations, "&s", &uri)) {
                // Only local folders can be searched; other locations (trash, network) are skipped.
                if (auto p = local_path_of_url(uri)) paths.push_back(*p);
            }
            g_variant_iter_free(locations);
        }
    }
    g_variant_unref(value);
    g_variant_unref(reply);
    res.dirs = to_dirs(paths);
    return res;
}

std::optional<std::string> local_path_of_url(const std::string& url) {
    constexpr std::string_view scheme = "file://";
    if (url.size() < scheme.size()) return std::nullopt;
    for (size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return std::nullopt;
    std::string_view rest = std::string_view(url).substr(scheme.size());
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string host(rest.substr(0, slash));
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!host.empty() && host != "localhost") return std::nullopt;
    std::string_view path = rest.substr(slash);
    // A query or fragment is not part of the file's path.
    path = path.substr(0, path.find_first_of("?#"));
    std::string raw;
    for (size_t i = 0; i < path.size(); ++i) {
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        if (path[i] == '%' && i + 2 < path.size() && hex(path[i + 1]) >= 0 && hex(path[i + 2]) >= 0) {
            raw += static_cast<char>(hex(path[i + 1]) * 16 + hex(path[i + 2]));
            i += 2;
        } else {
            raw += path[i];
        }
    }
    // "%00" cannot be part of a path.
    if (raw.find('\0') != std::string::npos) return std::nullopt;
    return util::to_utf8_lossy(raw);
}

std::string finder_action_name(bool en) { return en ? kNameEn : kNameDe; }

std::string scripts_dir() { return data_home() + "/nautilus/scripts"; }

std::optional<std::string> install_finder_action() {
    return install_finder_action_for(self_exe(), lang::EN.load(std::memory_order_relaxed));
}

std::optional<std::string> install_finder_action_for(const std::string& program, bool en) {
    const std::string name = finder_action_name(en);
    const std::string other = finder_action_name(!en);
    const std::string dir = scripts_dir();
    std::error_code ec;
    std::filesystem::remove_all(dir + "/" + other, ec);  // usually absent; failures do not matter
    if (auto e = make_dirs_checked(dir)) return e;
    if (auto e = write_with_mode(dir + "/" + name, action_script(name, program), 0755)) return e;
    // "Open with Zelvo" for folders, in every file manager.
    const std::string apps = data_home() + "/applications";
    if (auto e = make_dirs_checked(apps)) return e;
    if (auto e = write_with_mode(apps + "/net.kavrel.zelvo.desktop", desktop_entry(program), 0644)) return e;
    run_quietly({"update-desktop-database", apps});
    return std::nullopt;
}

bool finder_action_installed() {
    struct stat st {};
    const std::string dir = scripts_dir();
    return ::stat((dir + "/" + kNameDe).c_str(), &st) == 0 || ::stat((dir + "/" + kNameEn).c_str(), &st) == 0;
}

bool is_permission_error(const std::string& stderr_text) {
    return stderr_text.find("-1743") != std::string::npos ||
           stderr_text.find("not allowed") != std::string::npos ||
           stderr_text.find("nicht erlaubt") != std::string::npos;
}

std::string permission_message(bool en) {
    return en ? "Zelvo isn’t allowed to ask Finder yet. Please enable “Finder” for Zelvo in System "
                "Settings → Privacy & Security → Automation."
              : "Zelvo darf den Finder noch nicht fragen. Bitte in Systemeinstellungen → Datenschutz "
                "& Sicherheit → Automation bei Zelvo „Finder“ einschalten.";
}

FolderList selection_from_script(int exit_status, const std::string& out, const std::string& err, bool en) {
    FolderList res;
    if (exit_status != 0) {
        std::string text = util::to_utf8_lossy(err);
        if (is_permission_error(text)) res.error = permission_message(en);
        else res.error = std::string(trim(text));
        return res;
    }
    std::string text = util::to_utf8_lossy(out);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    res.dirs = to_dirs(lines);
    return res;
}

}  // namespace zelvo::app
