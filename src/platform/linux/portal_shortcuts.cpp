/*
 * Asks the desktop portal over D-Bus for global shortcuts and passes activations to a callback.
 * available probes for the interface; bind subscribes to the signals, sends CreateSession with the
 * shortcuts among its options, and returns once the portal has taken the request. The outcome
 * comes later in the Response signal, which fills in the session handle that Activated signals are
 * matched against. Both signals are delivered through the default main context of the thread that
 * called bind, so that context must be running.
 */
#include "platform/portal_shortcuts.h"

#include <gio/gio.h>

#include <cstdlib>
#include <memory>

#include "util/trace.h"

namespace zelvo::platform::portal_shortcuts {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kIface = "org.freedesktop.portal.GlobalShortcuts";

// Returns a reference that the caller owns, or null without a session bus; the reason is dropped.
GDBusConnection* bus() {
    GError* err = nullptr;
    GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    g_clear_error(&err);
    return c;
}

struct Session {
    GDBusConnection* bus = nullptr;
    // Empty until the portal grants the session, so it also tells whether there is one to close or
    // to match.
    std::string handle;
    std::function<void(const std::string&)> on_activated;
};

}  // namespace

// Reads the interface's version property: an answer proves that the portal offers it, and the
// value itself is unused. Blocks for up to 5 seconds.
bool available() {
    GDBusConnection* c = bus();
    if (!c) return false;
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(c, kPortal, kPath, "org.freedesktop.DBus.Properties", "Get",
                                              g_variant_new("(ss)", kIface, "version"), G_VARIANT_TYPE("(v)"),
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    g_clear_error(&err);
    g_object_unref(c);
    if (r) g_variant_unref(r);
    return r != nullptr;
}

util::Result<> bind(const std::vector<Shortcut>& shortcuts, std::function<void(const std::string& id)> on_activated) {
    GDBusConnection* c = bus();
    if (!c) return util::fail("keine Sitzungsverbindung");
    // The request's object path is known in advance: subscribe to its Response before asking.
    std::string sender = g_dbus_connection_get_unique_name(c) + 1;  // without the leading ':'
    // ":1.42" ends up as "1_42", the form the portal uses in request paths.
    for (char& ch : sender)
        if (ch == '.') ch = '_';
    // A second bind (the keys changed in Settings) closes the session before and asks again
    // under new tokens: the portal refuses a request or session path twice.
    static Session* current = nullptr;
    static int generation = 0;
    if (current) {
        // An empty handle means that no granted session is known, so there is nothing to close.
        // Close is sent without waiting for a reply.
        if (!current->handle.empty())
            g_dbus_connection_call(c, kPortal, current->handle.c_str(), "org.freedesktop.portal.Session", "Close",
                                   nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        // The old Session and its subscriptions stay in place, so clearing the callback is what
        // silences them.
        current->on_activated = nullptr;
    }
    // Tests the old count but prints the new one: the first call adds nothing, the second "2", the
    // third "3", hence zelvo_shortcuts, zelvo_shortcuts2, zelvo_shortcuts3.
    const std::string suffix = generation++ ? std::to_string(generation) : "";
    const std::string token = "zelvo_shortcuts" + suffix;
    const std::string request = std::string(kPath) + "/request/" + sender + "/" + token;
    // Lives for the process: the portal's signals refer to it.
    auto* session = new Session{c, {}, std::move(on_activated)};
    current = session;

    g_dbus_connection_signal_subscribe(
        c, kPortal, "org.freedesktop.portal.Request", "Response", request.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer p) {
            auto* s = static_cast<Session*>(p);
            guint32 response = 1;
            GVariant* results = nullptr;
            g_variant_get(params, "(u@a{sv})", &response, &results);
            const gchar* handle = nullptr;
            // Response 0 means granted. The handle is accepted as a plain string or as an object
            // path, because a lookup with the wrong type finds nothing.
            if (response == 0 && (g_variant_lookup(results, "session_handle", "&s", &handle) ||
                                  g_variant_lookup(results, "session_handle", "&o", &handle)))
            {
                // Copied, because the pointer leads into results, which is released below.
                s->handle = handle;
                // The keys are bound from here on; tests wait for this line instead of a fixed time.
                util::trace("shortcuts portal session");
            }
            else
                g_printerr("[zelvo] Tastenkürzel über das Portal nicht verfügbar: Antwort %u\n", response);
            g_variant_unref(results);
        },
        session, nullptr);
    g_dbus_connection_signal_subscribe(
        c, kPortal, kIface, "Activated", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer p) {
            auto* s = static_cast<Session*>(p);
            const gchar* handle = nullptr;
            const gchar* id = nullptr;
            g_variant_get_child(params, 0, "&o", &handle);
            g_variant_get_child(params, 1, "&s", &id);
            // The subscription covers the portal's whole object, so signals for another session
            // can arrive here too; the handle picks out this one's.
            if (!s->handle.empty() && s->handle == handle && s->on_activated) s->on_activated(id);
        },
        session, nullptr);

    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    for (const Shortcut& sc : shortcuts) {
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(sc.description.c_str()));
        g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(sc.trigger.c_str()));
        // Adding the inner builder ends it and takes over its contents, which is why each shortcut
        // starts a fresh one.
        g_variant_builder_add(&list, "(sa{sv})", sc.id.c_str(), &props);
    }
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&opts, "{sv}", "session_handle_token", g_variant_new_string(("zelvo" + suffix).c_str()));
    g_variant_builder_add(&opts, "{sv}", "shortcuts", g_variant_builder_end(&list));
    GError* err = nullptr;
    // Blocks for up to 10 seconds. The reply carries just the request's path; whether the session
    // was granted comes by Response.
    GVariant* r = g_dbus_connection_call_sync(c, kPortal, kPath, kIface, "CreateSession",
                                              g_variant_new("(a{sv})", &opts), G_VARIANT_TYPE("(o)"),
                                              G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
    // On failure current still points at this session, and its empty handle makes the next bind
    // skip Close.
    if (!r) {
        std::string why = err ? err->message : "?";
        g_clear_error(&err);
        return util::fail(why);
    }
    g_variant_unref(r);
    return {};
}

}  // namespace zelvo::platform::portal_shortcuts
