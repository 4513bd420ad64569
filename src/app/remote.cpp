#include "app/remote.h"

#include <gio/gio.h>

#include <cstdlib>

namespace zelvo::app {

namespace {

constexpr const char* kBusName = "net.kavrel.zelvo";
constexpr const char* kObjectPath = "/net/kavrel/zelvo";

GDBusConnection* session_bus() {
    GError* err = nullptr;
    GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    g_clear_error(&err);
    return c;
}

bool has_owner(GDBusConnection* bus) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kBusName),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
    g_clear_error(&err);
    if (!r) return false;
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
    return owned;
}

}  // namespace

std::string activation_token() {
    for (const char* name : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"})
        if (const char* v = std::getenv(name); v && *v) return v;
    return {};
}

bool instance_running() {
    GDBusConnection* bus = session_bus();
    if (!bus) return false;
    bool owned = has_owner(bus);
    g_object_unref(bus);
    return owned;
}

Remote activate_remote(const std::string& action) {
    GDBusConnection* bus = session_bus();
    if (!bus) return Remote::none_running;
    // org.gtk.Actions.Activate(name, parameter, platform data): GApplication hands the platform
    // data to GTK, which uses the startup id when the window is presented. Asked straight away,
    // without asking first whether anyone owns the name: the bus answers NameHasNoOwner itself
    // (one round trip less on the way from the key to the window).
    GVariantBuilder platform;
    g_variant_builder_init(&platform, G_VARIANT_TYPE_VARDICT);
    if (std::string token = activation_token(); !token.empty()) {
        g_variant_builder_add(&platform, "{sv}", "desktop-startup-id", g_variant_new_string(token.c_str()));
        g_variant_builder_add(&platform, "{sv}", "activation-token", g_variant_new_string(token.c_str()));
    }
    GVariantBuilder params;
    g_variant_builder_init(&params, G_VARIANT_TYPE("av"));
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus, kBusName, kObjectPath, "org.gtk.Actions", "Activate",
                                              g_variant_new("(sava{sv})", action.c_str(), &params, &platform),
                                              nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &err);
    // A timeout means the instance took the call and is busy: it acts when it gets to it. Any
    // other error (no owner, or it went away while we asked) means: start the app.
    Remote out = r || g_error_matches(err, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ? Remote::done : Remote::none_running;
    if (r) g_variant_unref(r);
    g_clear_error(&err);
    g_object_unref(bus);
    return out;
}

}  // namespace zelvo::app
