// Open, reveal and preview through GIO and the session bus; the GTK clipboard; statx for facts.
#include "app/actions/file_actions.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string_view>

#include <gio/gio.h>

#include <nlohmann/json.hpp>

#include "util/lang.h"
#include "util/files.h"
#include "util/text.h"
#include "util/utf8.h"

namespace zelvo::app {

namespace {

// Owns a GError and turns it into the text the page shows.
struct ErrorBox {
    GError* err = nullptr;
    ~ErrorBox() { g_clear_error(&err); }
    std::string text() const { return err ? util::to_utf8_lossy(err->message) : std::string("?"); }
};

template <class T>
struct GObj {
    T* p = nullptr;
    explicit GObj(T* v) : p(v) {}
    ~GObj() { if (p) g_object_unref(p); }
    GObj(const GObj&) = delete;
    GObj& operator=(const GObj&) = delete;
};

struct GStr {
    char* p = nullptr;
    explicit GStr(char* v) : p(v) {}
    ~GStr() { g_free(p); }
    GStr(const GStr&) = delete;
    GStr& operator=(const GStr&) = delete;
};

// The safe-form check shared by open, reveal and preview. A NUL byte would cut the path short
// inside GIO, so it counts as not absolute too.
bool is_absolute(const std::string& path) {
    return !path.empty() && path[0] == '/' && path.find('\0') == std::string::npos;
}

std::string file_uri(const std::string& path) {
    GStr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
    return uri.p ? std::string(uri.p) : std::string();
}

std::string in_language(const char* de, const char* en) {
    return lang::EN.load(std::memory_order_relaxed) ? en : de;
}

bool is_zelvo(GAppInfo* app) {
    const char* id = g_app_info_get_id(app);
    const char* exe = g_app_info_get_executable(app);
    GStr base(exe ? g_path_get_basename(exe) : nullptr);
    return (id && g_str_has_prefix(id, "net.kavrel.zelvo")) || (base.p && std::string_view(base.p) == "zelvo");
}

// A folder opens in the file manager, never in Zelvo itself: were Zelvo the folders' default (the
// user's choice, or an older install that claimed it), "open" would only re-scope this window.
util::Result<> open_folder(const std::string& uri) {
    GObj<GAppInfo> def(g_app_info_get_default_for_type("inode/directory", FALSE));
    GAppInfo* chosen = def.p && !is_zelvo(def.p) ? def.p : nullptr;
    GList* all = chosen ? nullptr : g_app_info_get_all_for_type("inode/directory");
    for (GList* l = all; l && !chosen; l = l->next)
        if (!is_zelvo(G_APP_INFO(l->data))) chosen = G_APP_INFO(l->data);
    util::Result<> out;
    if (!chosen) {
        out = util::fail(in_language("Kein Dateimanager installiert", "No file manager is installed"));
    } else {
        GList uris{const_cast<char*>(uri.c_str()), nullptr, nullptr};
        ErrorBox e;
        if (!g_app_info_launch_uris(chosen, &uris, nullptr, &e.err)) out = util::fail(e.text());
    }
    g_list_free_full(all, g_object_unref);
    return out;
}

// On Linux the page is the only place these failures can be told: nothing starts that could
// report them itself. So the common ones come back as short texts in the page's language.
util::Result<> launch_default(const std::string& path) {
    std::string uri = file_uri(path);
    if (uri.empty()) return util::fail(not_absolute_text(path));
    if (util::is_dir(path)) return open_folder(uri);
    ErrorBox e;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &e.err)) {
        if (g_error_matches(e.err, G_IO_ERROR, G_IO_ERROR_NOT_FOUND)) return util::fail(missing_text());
        if (g_error_matches(e.err, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED))
            return util::fail(in_language("Keine Anwendung für diesen Dateityp", "No application for this file type") +
                              " (" + e.text() + ")");
        return util::fail(e.text());
    }
    return {};
}

// A missing path fails here, before any program or service is asked: the file manager and the
// previewer would otherwise answer success and show nothing.
bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// The session bus, or nothing (no bus in a bare terminal session: the callers fall back).
GDBusConnection* session_bus() {
    GError* err = nullptr;
    GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    g_clear_error(&err);
    return c;
}

enum class Call { ok, no_service };

// One method call that may start the service (both are D-Bus activatable on desktops). A reply
// timeout means the service took the request and is busy showing it: the action has started.
Call call_service(const char* name, const char* object, const char* iface, const char* method,
                  GVariant* args) {
    GObj<GDBusConnection> bus(session_bus());
    if (!bus.p) {
        g_variant_unref(g_variant_ref_sink(args));
        return Call::no_service;
    }
    ErrorBox e;
    GVariant* reply = g_dbus_connection_call_sync(bus.p, name, object, iface, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e.err);
    if (reply) {
        g_variant_unref(reply);
        return Call::ok;
    }
    if (g_error_matches(e.err, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) return Call::ok;
    return Call::no_service;
}

std::string parent_of(const std::string& path) {
    std::string_view p = util::trim_trailing_slashes(path);
    size_t slash = p.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return std::string(p.substr(0, slash));
}

int64_t whole_seconds(int64_t sec) { return sec < 0 ? 0 : sec; }

}  // namespace

std::string missing_text() {
    return in_language("Nicht gefunden (verschoben oder gelöscht)", "Not found (moved or deleted)");
}

std::string no_clipboard_text() {
    return in_language("Keine Zwischenablage in dieser Ansicht", "No clipboard in this view");
}

std::string not_absolute_text(const std::string& path) {
    std::string shown = util::to_utf8_lossy(path);
    return lang::EN.load(std::memory_order_relaxed) ? "Not an absolute path: " + shown
                                                    : "Kein absoluter Pfad: " + shown;
}

util::Result<> open_path(const std::string& path) {
    if (!is_absolute(path)) return util::fail(not_absolute_text(path));
    if (!exists(path)) return util::fail(missing_text());
    return launch_default(path);
}

util::Result<> reveal_path(const std::string& path) {
    if (!is_absolute(path)) return util::fail(not_absolute_text(path));
    if (!exists(path)) return util::fail(missing_text());
    std::string uri = file_uri(path);
    if (uri.empty()) return util::fail(not_absolute_text(path));
    const char* uris[] = {uri.c_str(), nullptr};
    GVariant* args = g_variant_new("(^ass)", uris, "");
    if (call_service("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                     "org.freedesktop.FileManager1", "ShowItems", args) == Call::ok)
        return {};
    return launch_default(parent_of(path));
}

util::Result<> quicklook(const std::string& path) {
    if (!is_absolute(path)) return util::fail(not_absolute_text(path));
    if (!exists(path)) return util::fail(missing_text());
    std::string uri = file_uri(path);
    if (uri.empty()) return util::fail(not_absolute_text(path));
    // ShowFile(uri, parent window, close if already shown): no parent window, never toggle. Newer
    // previewers speak the second interface (window as a handle text), older ones only the first.
    if (call_service("org.gnome.NautilusPreviewer", "/org/gnome/NautilusPreviewer",
                     "org.gnome.NautilusPreviewer2", "ShowFile",
                     g_variant_new("(ssb)", uri.c_str(), "", FALSE)) == Call::ok ||
        call_service("org.gnome.NautilusPreviewer", "/org/gnome/NautilusPreviewer",
                     "org.gnome.NautilusPreviewer", "ShowFile",
                     g_variant_new("(sib)", uri.c_str(), 0, FALSE)) == Call::ok)
        return {};
    return launch_default(path);
}

util::Result<> copy_text(const std::string& text, const ClipboardWriter& write) {
    if (!write) return util::fail(no_clipboard_text());
    // The page only sends UTF-8, but GTK insists on it, so never hand it anything else.
    if (write(util::is_valid_utf8(text) ? text : util::to_utf8_lossy(text))) return {};
    return util::fail(lang::EN.load(std::memory_order_relaxed) ? "No clipboard (no display)"
                                                               : "Keine Zwischenablage (kein Display)");
}

FileInfo file_info(const std::string& path) {
    FileInfo info;
    if (path.find('\0') != std::string::npos) return info;
    struct statx st {};
    if (statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
        return info;
    info.exists = true;
    if (st.stx_mask & STATX_BTIME) info.created = whole_seconds(st.stx_btime.tv_sec);
    if (st.stx_mask & STATX_MTIME) info.modified = whole_seconds(st.stx_mtime.tv_sec);
    info.size = st.stx_size;
    info.is_dir = S_ISDIR(st.stx_mode);
    return info;
}

nlohmann::ordered_json to_json(const FileInfo& info) {
    nlohmann::ordered_json j;
    j["exists"] = info.exists;
    j["created"] = info.created;
    j["modified"] = info.modified;
    j["size"] = info.size;
    j["isDir"] = info.is_dir;
    return j;
}

}  // namespace zelvo::app
