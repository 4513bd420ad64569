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

#include "util/lang.h"
#include "index/kinds.h"
#include "util/atomic_file.h"
#include "util/files.h"
#include "util/text.h"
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
    return util::ascii_lower(name.substr(dot + 1));
}

std::string errno_text(int err) { return util::to_utf8_lossy(std::strerror(err)); }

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

// The menu entry for this program. It names no MIME type on purpose: the desktop picks the
// default opener of folders among the entries that list inode/directory (those in the user's
// folder first), so listing it would make Zelvo the folder opener. Folders reach Zelvo through the
// file managers' actions below and through "Open with another application".
std::string desktop_entry(const std::string& program) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Zelvo\n"
           "Comment=Lightning-fast file search with previews – local and on the network\n"
           "Comment[de]=Blitzschnelle Dateisuche mit Vorschau – lokal und im Netzwerk\n"
           "Exec=" + exec_quote(program) + " %U\n"
           "Icon=net.kavrel.zelvo\n"
           "Terminal=false\n"
           "StartupNotify=true\n"
           "Categories=Utility;FileTools;\n";
}

std::string xml_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '"') out += "&quot;";
        else if (c == '\'') out += "&apos;";
        else out += c;
    }
    return out;
}

// Dolphin's service menu: a KDE service entry with one action on every file and folder.
std::string dolphin_menu(const std::string& name, const std::string& program) {
    return "[Desktop Entry]\n"
           "Type=Service\n"
           "Name=" + name + "\n"
           "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
           "MimeType=application/octet-stream;inode/directory;\n"  // every file and folder

           "Actions=zelvoSearch;\n"
           "X-KDE-Priority=TopLevel\n"
           "\n"
           "[Desktop Action zelvoSearch]\n"
           "Name=" + name + "\n"
           "Icon=net.kavrel.zelvo\n"
           "Exec=" + exec_quote(program) + " %F\n";
}

// Nemo's action: %F is the selection as absolute paths; the command line is split like a shell's.
std::string nemo_action(const std::string& name, const std::string& program) {
    return "[Nemo Action]\n"
           "Name=" + name + "\n"
           "Comment=" + name + "\n"
           "Exec=" + sh_quote(program) + " %F\n"
           "Icon-Name=net.kavrel.zelvo\n"
           "Selection=any\n"
           "Extensions=any;\n";
}

constexpr const char* kThunarId = "net.kavrel.zelvo.search";

// Thunar's custom action; Thunar runs the command through the shell with %F quoted.
std::string thunar_action(const std::string& name, const std::string& program) {
    return "<action>\n"
           "\t<icon>net.kavrel.zelvo</icon>\n"
           "\t<name>" + xml_escape(name) + "</name>\n"
           "\t<submenu></submenu>\n"
           "\t<unique-id>" + std::string(kThunarId) + "</unique-id>\n"
           "\t<command>" + xml_escape(sh_quote(program) + " %F") + "</command>\n"
           "\t<description>" + xml_escape(name) + "</description>\n"
           "\t<range></range>\n"
           "\t<patterns>*</patterns>\n"
           "\t<directories/>\n"
           "\t<audio-files/>\n"
           "\t<image-files/>\n"
           "\t<other-files/>\n"
           "\t<text-files/>\n"
           "\t<video-files/>\n"
           "</action>\n";
}

// The user's uca.xml with every action of ours taken out and `ours` (may be empty) added before
// the closing tag; the user's own actions stay as they are, byte for byte. Nothing when the text
// is not a list of actions we can edit safely.
std::optional<std::string> merge_thunar(const std::string& existing, const std::string& ours) {
    std::string text = existing.empty()
                           ? std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<actions>\n</actions>\n")
                           : existing;
    const std::string mark = std::string("<unique-id>") + kThunarId + "</unique-id>";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
        size_t start = text.rfind("<action>", at);
        size_t end = text.find("</action>", at);
        if (start == std::string::npos || end == std::string::npos) return std::nullopt;
        end += std::string_view("</action>").size();
        if (end < text.size() && text[end] == '\n') ++end;
        text.erase(start, end - start);
    }
    size_t close = text.rfind("</actions>");
    if (close == std::string::npos) return std::nullopt;
    text.insert(close, ours);
    return text;
}

std::string self_exe() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("zelvo") : p.string();
}

// Writes a whole file and sets its mode, or says why not.
util::Result<> write_with_mode(const std::string& path, const std::string& text, mode_t mode) {
    if (!util::write_file_atomic(path, text)) {
        int err = errno;
        return util::fail(errno_text(err ? err : EIO));
    }
    if (::chmod(path.c_str(), mode) != 0) return util::fail(errno_text(errno));
    return {};
}

util::Result<> make_dirs_checked(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return util::fail(util::to_utf8_lossy(ec.message()));
    return {};
}

// Starts a helper with an argument vector and waits; its absence or failure changes nothing.
void run_quietly(const std::vector<std::string>& argv) {
    std::vector<char*> av;
    av.reserve(argv.size() + 1);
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
        std::string_view t = util::trim_trailing_slashes(trim(item));
        if (t.empty() || t == "/") continue;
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
            dir.resize(util::trim_trailing_slashes(dir).size());
        }
        bool seen = false;
        for (const auto& d : out) seen = seen || d == dir;
        if (!seen) out.push_back(std::move(dir));
    }
    return out;
}

FolderList finder_selection() {
    const FolderList none;
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    g_clear_error(&err);
    if (!bus) return none;
    // Asking must not start a file manager that is not running: no window, no folders.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.FileManager1", "OpenWindowsWithLocations"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 3000, nullptr, &err);
    g_clear_error(&err);
    g_object_unref(bus);
    if (!reply) return none;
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
    return to_dirs(paths);
}

std::optional<std::string> local_path_of_url(const std::string& url) {
    constexpr std::string_view scheme = "file://";
    if (url.size() < scheme.size()) return std::nullopt;
    for (size_t i = 0; i < scheme.size(); ++i)
        if (util::ascii_lower(url[i]) != scheme[i]) return std::nullopt;
    std::string_view rest = std::string_view(url).substr(scheme.size());
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string host = util::ascii_lower(rest.substr(0, slash));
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

std::string scripts_dir() { return util::data_home() + "/nautilus/scripts"; }

std::string action_file(FileManager fm) {
    switch (fm) {
        case FileManager::nautilus: return scripts_dir();  // one script per language inside
        case FileManager::dolphin: return util::data_home() + "/kio/servicemenus/net.kavrel.zelvo-search.desktop";
        case FileManager::nemo: return util::data_home() + "/nemo/actions/net.kavrel.zelvo-search.nemo_action";
        case FileManager::thunar: return util::config_home() + "/Thunar/uca.xml";
    }
    return {};
}

const char* file_manager_program(FileManager fm) {
    switch (fm) {
        case FileManager::nautilus: return "nautilus";
        case FileManager::dolphin: return "dolphin";
        case FileManager::nemo: return "nemo";
        case FileManager::thunar: return "thunar";
    }
    return "";
}

std::vector<FileManager> file_managers_present() {
    std::vector<FileManager> out;
    for (FileManager fm : kFileManagers) {
        char* p = g_find_program_in_path(file_manager_program(fm));
        if (p) out.push_back(fm);
        g_free(p);
    }
    return out;
}

util::Result<> install_finder_action() {
    return install_finder_action_for(self_exe(), lang::EN.load(std::memory_order_relaxed));
}

util::Result<> install_finder_action_for(const std::string& program, bool en) {
    std::vector<FileManager> fms = file_managers_present();
    // None found (yet): all of them, so that the one installed later finds its action.
    if (fms.empty()) fms.assign(std::begin(kFileManagers), std::end(kFileManagers));
    return install_file_manager_actions(program, en, fms);
}

util::Result<> install_file_manager_actions(const std::string& program, bool en,
                                            const std::vector<FileManager>& fms) {
    const std::string name = finder_action_name(en);
    for (FileManager fm : fms) {
        const std::string path = action_file(fm);
        const std::string dir = fm == FileManager::nautilus ? path : path.substr(0, path.rfind('/'));
        if (auto r = make_dirs_checked(dir); !r) return r;
        util::Result<> e;
        switch (fm) {
            case FileManager::nautilus: {
                std::error_code ec;  // the other language's script; usually absent
                const std::string folder = dir + '/';
                std::filesystem::remove_all(folder + finder_action_name(!en), ec);
                e = write_with_mode(folder + name, action_script(name, program), 0755);
                break;
            }
            // KDE runs service menus in the user's folder only when they are executable.
            case FileManager::dolphin: e = write_with_mode(path, dolphin_menu(name, program), 0755); break;
            case FileManager::nemo: e = write_with_mode(path, nemo_action(name, program), 0644); break;
            case FileManager::thunar: {
                std::string existing;
                struct stat st {};
                if (::stat(path.c_str(), &st) == 0 && !util::read_file(path, &existing))
                    return util::fail(errno_text(EIO));
                auto merged = merge_thunar(existing, thunar_action(name, program));
                if (!merged)
                    return util::fail(path + ": " + (en ? "not a list of actions" : "keine Liste von Aktionen"));
                e = write_with_mode(path, *merged, 0644);
                break;
            }
        }
        if (!e) return e;
    }
    // The menu entry (for builds run from their folder); it never claims folders (desktop_entry).
    const std::string apps = util::data_home() + "/applications";
    if (auto r = make_dirs_checked(apps); !r) return r;
    if (auto r = write_with_mode(apps + "/net.kavrel.zelvo.desktop", desktop_entry(program), 0644); !r) return r;
    run_quietly({"update-desktop-database", apps});
    return {};
}

util::Result<> remove_finder_action() {
    for (FileManager fm : kFileManagers) {
        const std::string path = action_file(fm);
        std::error_code ec;
        if (fm == FileManager::nautilus) {
            std::filesystem::remove(path + "/" + kNameDe, ec);
            std::filesystem::remove(path + "/" + kNameEn, ec);
        } else if (fm == FileManager::thunar) {
            std::string existing;
            if (!util::read_file(path, &existing)) continue;
            auto merged = merge_thunar(existing, "");
            if (merged && *merged != existing)
                if (auto r = write_with_mode(path, *merged, 0644); !r) return r;
        } else {
            std::filesystem::remove(path, ec);
        }
    }
    return {};
}

bool file_manager_action_installed(FileManager fm) {
    struct stat st {};
    const std::string path = action_file(fm);
    if (fm == FileManager::nautilus)
        return ::stat((path + "/" + kNameDe).c_str(), &st) == 0 || ::stat((path + "/" + kNameEn).c_str(), &st) == 0;
    if (fm == FileManager::thunar) {
        std::string text;
        return util::read_file(path, &text) &&
               text.find(std::string("<unique-id>") + kThunarId + "</unique-id>") != std::string::npos;
    }
    return ::stat(path.c_str(), &st) == 0;
}

bool finder_action_installed() {
    for (FileManager fm : kFileManagers)
        if (file_manager_action_installed(fm)) return true;
    return false;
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
    if (exit_status != 0) {
        std::string text = util::to_utf8_lossy(err);
        return util::fail(is_permission_error(text) ? permission_message(en) : std::string(trim(text)));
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
    return to_dirs(lines);
}

}  // namespace zelvo::app
