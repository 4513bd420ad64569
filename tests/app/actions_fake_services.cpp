// Stand-ins for the desktop's D-Bus services, for the file-action tests on a private session bus:
//   --fm LOG [--window PATH=URI,URI ...]   org.freedesktop.FileManager1 (ShowItems, ShowFolders,
//                                           the OpenWindowsWithLocations property)
//   --previewer LOG                          org.gnome.NautilusPreviewer (ShowFile), the old interface
//   --previewer2 LOG                         the same name with both interfaces (ShowFile, ShowFile2)
// Each call appends "Method arg..." to LOG. Prints "ready" once every name is owned.
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gio/gio.h>

namespace {

// on_call picks its branch by the signature of the arguments, so these three methods share one
// branch because each takes a string list and a string. The property type must stay the same as
// the one the builder in on_get is opened with.
const char* kFmXml =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowFolders'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
    "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
    "<method name='ShowItemProperties'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
    "<property name='OpenWindowsWithLocations' type='a{sas}' access='read'/>"
    "</interface></node>";
// The order of the two interfaces matters: own() registers them from the front, so a count of 1
// offers only the old one. Both name their method ShowFile and differ in the second argument, an
// integer in the first and a string in the second. Close carries no arguments and is logged as the
// bare word.
const char* kPreviewXml =
    "<node><interface name='org.gnome.NautilusPreviewer'>"
    "<method name='ShowFile'><arg type='s' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='b' direction='in'/></method>"
    "<method name='Close'/>"
    "</interface>"
    "<interface name='org.gnome.NautilusPreviewer2'>"
    "<method name='ShowFile'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='b' direction='in'/></method>"
    "</interface></node>";

// A pointer to this is the user data of the registered objects, so it has to live as long as the
// main loop runs; the two globals below do.
struct Service {
    std::string log;
    std::vector<std::pair<std::string, std::vector<std::string>>> windows;
};

Service g_fm, g_preview;
// Names requested but not yet owned. own() raises it before the main loop runs and the callbacks
// lower it from inside the loop, so with two services it reaches 2 first and "ready" waits for
// both.
int g_pending = 0;

// Opening and closing the file for each line makes the line visible to a reading test at once. If
// the file can't be opened, the line is dropped and the D-Bus call is still answered.
void append(const std::string& log, const std::string& line) {
    FILE* f = std::fopen(log.c_str(), "a");
    if (!f) return;
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
}

void on_call(GDBusConnection*, const char*, const char*, const char* iface, const char* method,
             GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* svc = static_cast<Service*>(data);
    std::string line = method;
    // Both interfaces report the method as ShowFile, so the suffix is what tells them apart in the
    // log: ShowFile for the old one, ShowFile2 for the new one.
    if (std::strcmp(iface, "org.gnome.NautilusPreviewer2") == 0) line += "2";
    if (g_variant_is_of_type(params, G_VARIANT_TYPE("(ass)"))) {
        GVariantIter* it = nullptr;
        const char* startup = nullptr;
        // "as" allocates an iterator that has to be freed below, while "&s" only borrows strings
        // from params. The startup id is unpacked because the format demands it, but it is not
        // logged.
        g_variant_get(params, "(as&s)", &it, &startup);
        const char* uri = nullptr;
        while (g_variant_iter_next(it, "&s", &uri)) line += std::string(" ") + uri;
        g_variant_iter_free(it);
    } else if (g_variant_is_of_type(params, G_VARIANT_TYPE("(ssb)"))) {
        const char* uri = nullptr;
        const char* win = nullptr;
        // GVariant writes a whole gboolean, which is an int, so a C++ bool would be too small
        // here.
        gboolean close = FALSE;
        g_variant_get(params, "(&s&sb)", &uri, &win, &close);
        line += std::string(" ") + uri + (close ? " close" : " keep");
    } else if (g_variant_is_of_type(params, G_VARIANT_TYPE("(sib)"))) {
        const char* uri = nullptr;
        gint32 win = 0;
        gboolean close = FALSE;
        g_variant_get(params, "(&sib)", &uri, &win, &close);
        line += std::string(" ") + uri + (close ? " close" : " keep");
    }
    // The line is written before the reply goes out, so a caller that waited for the answer
    // already finds it in the log.
    append(svc->log, line);
    g_dbus_method_invocation_return_value(inv, nullptr);
}

// The property name goes unchecked because the XML declares only one property. The floating value
// returned here is taken over by GDBus.
GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* prop,
                 GError** err, gpointer data) {
    auto* svc = static_cast<Service*>(data);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sas}"));
    for (const auto& [win, uris] : svc->windows) {
        GVariantBuilder u;
        g_variant_builder_init(&u, G_VARIANT_TYPE("as"));
        for (const auto& s : uris) g_variant_builder_add(&u, "s", s.c_str());
        // Passing the inner builder for "as" also ends it, so it needs no g_variant_builder_end of
        // its own.
        g_variant_builder_add(&b, "{sas}", win.c_str(), &u);
    }
    return g_variant_builder_end(&b);
}

const GDBusInterfaceVTable kVtable = {on_call, on_get, nullptr, {}};

void own(GDBusConnection* bus, const char* name, const char* path, const char* xml, Service* svc,
         int interfaces = 1) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    for (int i = 0; i < interfaces; ++i)
        g_dbus_connection_register_object(bus, path, node->interfaces[i], &kVtable, svc, nullptr, nullptr);
    ++g_pending;
    // The objects are registered first, so a client that sees the name can call it straight away.
    // Without queueing, a name that is already taken reaches the second callback and ends the
    // process with status 1 instead of waiting.
    g_bus_own_name_on_connection(
        bus, name, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const char*, gpointer) {
            if (--g_pending == 0) {
                std::printf("ready\n");
                // Standard output is block-buffered on a pipe, so without the flush the waiting
                // test would not see the line.
                std::fflush(stdout);
            }
        },
        [](GDBusConnection*, const char* n, gpointer) {
            std::fprintf(stderr, "cannot own %s\n", n);
            std::exit(1);
        },
        nullptr, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    bool fm = false, preview = false;
    int preview_interfaces = 1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--fm" && i + 1 < argc) {
            fm = true;
            g_fm.log = argv[++i];
        } else if (a == "--previewer" && i + 1 < argc) {
            preview = true;
            g_preview.log = argv[++i];
        } else if (a == "--previewer2" && i + 1 < argc) {
            preview = true;
            preview_interfaces = 2;
            g_preview.log = argv[++i];
        } else if (a == "--window" && i + 1 < argc) {
            std::string window_arg = argv[++i];
            size_t eq = window_arg.find('=');
            std::vector<std::string> uris;
            for (size_t at = eq + 1; at <= window_arg.size();) {
                size_t comma = window_arg.find(',', at);
                if (comma == std::string::npos) comma = window_arg.size();
                if (comma > at) uris.push_back(window_arg.substr(at, comma - at));
                at = comma + 1;
            }
            g_fm.windows.emplace_back(window_arg.substr(0, eq), uris);
        }
    }
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
        std::fprintf(stderr, "no session bus: %s\n", err->message);
        return 1;
    }
    if (fm) own(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", kFmXml, &g_fm);
    if (preview)
        own(bus, "org.gnome.NautilusPreviewer", "/org/gnome/NautilusPreviewer", kPreviewXml, &g_preview,
            preview_interfaces);
    // Nothing here quits the loop: the process runs until it is killed, loses a name or loses its
    // bus connection.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}
