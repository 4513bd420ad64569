// GNOME Shell's SearchProvider2 and KRunner's krunner1 over GDBus. Calls arrive on the thread that
// exported the objects (the window's), one at a time, as the page's commands do.
#include "platform/search_providers.h"

#include <gio/gio.h>

#include <cstdio>

namespace zelvo::platform {
namespace {

// The interfaces as GNOME Shell 43 (ui/remoteSearch.js) and KRunner (org.kde.krunner1.xml) call them.
constexpr const char* kGnomeXml = R"XML(<node>
  <interface name="org.gnome.Shell.SearchProvider2">
    <method name="GetInitialResultSet"><arg type="as" name="terms" direction="in"/><arg type="as" name="results" direction="out"/></method>
    <method name="GetSubsearchResultSet"><arg type="as" name="previous_results" direction="in"/><arg type="as" name="terms" direction="in"/><arg type="as" name="results" direction="out"/></method>
    <method name="GetResultMetas"><arg type="as" name="identifiers" direction="in"/><arg type="aa{sv}" name="metas" direction="out"/></method>
    <method name="ActivateResult"><arg type="s" name="identifier" direction="in"/><arg type="as" name="terms" direction="in"/><arg type="u" name="timestamp" direction="in"/></method>
    <method name="LaunchSearch"><arg type="as" name="terms" direction="in"/><arg type="u" name="timestamp" direction="in"/></method>
  </interface>
</node>)XML";

// GDBus checks incoming calls against this description before on_runner_call sees them, so the
// handler unpacks arguments without testing their types. The output types must agree with what
// runner_matches and the handler build.
constexpr const char* kRunnerXml = R"XML(<node>
  <interface name="org.kde.krunner1">
    <method name="Actions"><arg type="a(sss)" name="matches" direction="out"/></method>
    <method name="Match"><arg type="s" name="query" direction="in"/><arg type="a(sssida{sv})" name="matches" direction="out"/></method>
    <method name="Run"><arg type="s" name="matchId" direction="in"/><arg type="s" name="actionId" direction="in"/></method>
    <method name="Teardown"/>
  </interface>
</node>)XML";

// KRunner's match type for a hit that fits but was not asked for by name (QueryMatch::PossibleMatch).
constexpr int kPossibleMatch = 30;

}  // namespace

// The state behind both exported objects. GDBus holds a raw pointer to it as the handlers' user
// data, so it must stay at one address until both are unregistered.
struct ExportedProviders {
    SearchProviderHooks hooks;
    std::function<void(const std::string&)> notify;
    std::function<void(std::function<void()>)> beside;
    GDBusConnection* bus = nullptr;
    // 0 means that the object was not registered, and the deleter then skips it.
    guint gnome_id = 0, runner_id = 0;
};

// Unregisters while the connection is still held, so that GDBus gives up its pointer to the state
// before the state is deleted.
void ExportedProvidersFree::operator()(ExportedProviders* p) const {
    if (!p) return;
    if (p->gnome_id) g_dbus_connection_unregister_object(p->bus, p->gnome_id);
    if (p->runner_id) g_dbus_connection_unregister_object(p->bus, p->runner_id);
    if (p->bus) g_object_unref(p->bus);
    delete p;
}

namespace {

// g_variant_get_strv allocates just the array; the strings in it belong to the variant. Hence the
// copies, which let callers release the variant, and g_free in place of g_strfreev.
std::vector<std::string> strings(GVariant* as) {
    std::vector<std::string> out;
    gsize n = 0;
    const gchar** v = g_variant_get_strv(as, &n);
    for (gsize i = 0; i < n; ++i) out.emplace_back(v[i]);
    g_free(v);
    return out;
}

// Returns a floating reference, which the tuple or dictionary it is put into takes over.
GVariant* strv(const std::vector<std::string>& items) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const std::string& s : items) g_variant_builder_add(&b, "s", s.c_str());
    return g_variant_builder_end(&b);
}

// The thumbnail's file when there is one, else the type's themed icons with a generic one last.
GVariant* serialized_icon(const ResultMeta& m) {
    GIcon* icon = nullptr;
    if (!m.thumbnail.empty()) {
        GFile* f = g_file_new_for_path(m.thumbnail.c_str());
        icon = g_file_icon_new(f);
        g_object_unref(f);
    } else {
        std::vector<const char*> names;
        names.reserve(m.icon_names.size() + 1);
        for (const std::string& n : m.icon_names) names.push_back(n.c_str());
        if (!m.generic_icon.empty()) names.push_back(m.generic_icon.c_str());
        // With neither type icons nor a generic one the list would be empty, so a stock name
        // stands in.
        if (names.empty()) names.push_back("text-x-generic");
        icon = g_themed_icon_new_from_names(const_cast<char**>(names.data()), int(names.size()));
    }
    GVariant* v = g_icon_serialize(icon);
    g_object_unref(icon);
    return v;
}

// Builds one dictionary per result, in the order given. Each open must be matched by its close
// before the next result starts.
GVariant* gnome_metas(const std::vector<ResultMeta>& metas) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("aa{sv}"));
    for (const ResultMeta& m : metas) {
        g_variant_builder_open(&b, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&b, "{sv}", "id", g_variant_new_string(m.id.c_str()));
        g_variant_builder_add(&b, "{sv}", "name", g_variant_new_string(m.name.c_str()));
        g_variant_builder_add(&b, "{sv}", "description", g_variant_new_string(m.description.c_str()));
        // g_icon_serialize can return null; the result then goes out without an icon.
        if (GVariant* icon = serialized_icon(m)) g_variant_builder_add(&b, "{sv}", "icon", icon);
        g_variant_builder_close(&b);
    }
    return g_variant_builder_end(&b);
}

GVariant* runner_matches(const std::vector<ResultMeta>& metas) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(sssida{sv})"));
    for (const ResultMeta& m : metas) {
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&props, "{sv}", "subtext", g_variant_new_string(m.description.c_str()));
        // The id is taken as a file path. g_filename_to_uri returns null for one that is not
        // absolute, and the match then carries no urls.
        if (gchar* uri = g_filename_to_uri(m.id.c_str(), nullptr, nullptr)) {
            g_variant_builder_add(&props, "{sv}", "urls", strv({uri}));
            g_free(uri);
        }
        // The match tuple has room for one icon name, so the first type icon wins over the generic
        // one and the thumbnail is not used.
        const std::string& icon = m.icon_names.empty() ? m.generic_icon : m.icon_names.front();
        // The values are varargs read by the signature: three strings, an int, a double, then the
        // builder, which this call ends. The compiler does not check them against it, so both must
        // change together.
        g_variant_builder_add(&b, "(sssida{sv})", m.id.c_str(), m.name.c_str(), icon.c_str(), kPossibleMatch,
                              m.relevance, &props);
    }
    return g_variant_builder_end(&b);
}

// Opens or acts, on the file lane unless the action says otherwise; a failure is told to the user
// and answered to the caller (an invocation may be answered from any thread).
void run(ExportedProviders& p, GDBusMethodInvocation* inv, const std::string& id, const std::string& action) {
    // An unknown action keeps this default, as does the empty one that ActivateResult passes; a
    // listed action brings its own setting.
    bool on_files = true;
    if (!action.empty() && p.hooks.runner_actions)
        for (const RunnerAction& a : p.hooks.runner_actions())
            if (a.id == action) on_files = a.on_files;
    // Captures copies, not references to the state or the caller's strings, because the job may
    // run after this function has returned. The invocation must be answered exactly once, which
    // each of the two paths does.
    auto job = [hooks = p.hooks, notify = p.notify, inv, id, action] {
        // With no run hook set, the empty Result counts as success.
        util::Result<> r = hooks.run ? hooks.run(id, action) : util::Result<>{};
        if (r) {
            g_dbus_method_invocation_return_value(inv, nullptr);
            return;
        }
        // Called on whatever thread the job runs on, so notify must cope with the file lane.
        if (notify) notify(r.error().message);
        g_dbus_method_invocation_return_dbus_error(inv, "net.kavrel.zelvo.Error.Failed", r.error().message.c_str());
    };
    // Without a lane the job runs right here, and further calls wait until it is done.
    if (on_files && p.beside) p.beside(std::move(job));
    else job();
}

void on_gnome_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                   GDBusMethodInvocation* inv, gpointer data) {
    auto& p = *static_cast<ExportedProviders*>(data);
    const std::string m = method;
    if (m == "GetInitialResultSet" || m == "GetSubsearchResultSet") {
        // The terms are argument 0 of a first search but argument 1 of a subsearch, where the
        // previous results come first. Those are ignored and the hook searches afresh.
        GVariant* terms = g_variant_get_child_value(params, m == "GetInitialResultSet" ? 0 : 1);
        std::vector<std::string> ids = p.hooks.gnome_hits ? p.hooks.gnome_hits(strings(terms)) : std::vector<std::string>{};
        g_variant_unref(terms);
        // The '@' puts an already built value into the tuple; without it g_variant_new would
        // expect a builder for the array.
        g_dbus_method_invocation_return_value(inv, g_variant_new("(@as)", strv(ids)));
    } else if (m == "GetResultMetas") {
        GVariant* ids = g_variant_get_child_value(params, 0);
        std::vector<ResultMeta> metas = p.hooks.metas ? p.hooks.metas(strings(ids)) : std::vector<ResultMeta>{};
        g_variant_unref(ids);
        g_dbus_method_invocation_return_value(inv, g_variant_new("(@aa{sv})", gnome_metas(metas)));
    } else if (m == "ActivateResult") {
        const gchar* id = nullptr;
        // The id points into params and is valid during this call; run gets it as a string copy.
        // The null pointers skip the terms and the timestamp.
        g_variant_get(params, "(&sasu)", &id, nullptr, nullptr);
        run(p, inv, id, "");
    } else if (m == "LaunchSearch") {
        GVariant* terms = g_variant_get_child_value(params, 0);
        // Runs on this thread, so the caller's reply waits for it. Without the hook the call is
        // still answered.
        if (p.hooks.launch) p.hooks.launch(strings(terms));
        g_variant_unref(terms);
        g_dbus_method_invocation_return_value(inv, nullptr);
    }
}

void on_runner_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                    GDBusMethodInvocation* inv, gpointer data) {
    auto& p = *static_cast<ExportedProviders*>(data);
    const std::string m = method;
    if (m == "Match") {
        const gchar* query = nullptr;
        g_variant_get(params, "(&s)", &query);
        std::vector<ResultMeta> metas = p.hooks.runner_matches ? p.hooks.runner_matches(query) : std::vector<ResultMeta>{};
        g_dbus_method_invocation_return_value(inv, g_variant_new("(@a(sssida{sv}))", runner_matches(metas)));
    } else if (m == "Actions") {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a(sss)"));
        // Without the hook the list stays empty but is still sent, as the caller waits for a
        // reply.
        if (p.hooks.runner_actions)
            for (const RunnerAction& a : p.hooks.runner_actions())
                g_variant_builder_add(&b, "(sss)", a.id.c_str(), a.text.c_str(), a.icon.c_str());
        g_dbus_method_invocation_return_value(inv, g_variant_new("(@a(sss))", g_variant_builder_end(&b)));
    } else if (m == "Run") {
        const gchar *id = nullptr, *action = nullptr;
        g_variant_get(params, "(&s&s)", &id, &action);
        // Here the action comes from the caller, and through runner_actions it decides in run
        // which lane the job takes.
        run(p, inv, id, action);
    } else {  // Teardown: nothing is kept per session
        // Null sends a reply without values, which matches the description's lack of output
        // arguments.
        g_dbus_method_invocation_return_value(inv, nullptr);
    }
}

// Registers one object and returns its id, or 0 after printing the reason. A failure goes no
// further, so the other interface can still be exported.
guint export_one(ExportedProviders& p, const char* xml, const char* path, GDBusInterfaceMethodCallFunc fn) {
    GError* err = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, &err);
    guint id = 0;
    if (node) {
        // GDBus copies the table and takes its own reference to the interface, so both the local
        // table and the node may go once registration is done. The null entries are the property
        // handlers; neither interface declares properties.
        const GDBusInterfaceVTable vtable{fn, nullptr, nullptr, {}};
        // No free function is given for the state, because the ProvidersHandle owns it.
        id = g_dbus_connection_register_object(p.bus, path, node->interfaces[0], &vtable, &p, nullptr, &err);
        g_dbus_node_info_unref(node);
    }
    if (!id) std::fprintf(stderr, "[zelvo] Desktop-Suche nicht verfügbar (%s): %s\n", path, err ? err->message : "?");
    g_clear_error(&err);
    return id;
}

}  // namespace

// Returns null when there is no session bus. With a bus the caller gets a handle even if a
// registration failed, and must keep it for as long as the objects should answer.
ProvidersHandle export_search_providers(SearchProviderHooks hooks, std::function<void(const std::string&)> notify,
                                        std::function<void(std::function<void()>)> beside) {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
        std::fprintf(stderr, "[zelvo] Desktop-Suche nicht verfügbar: %s\n", err ? err->message : "kein Sitzungsbus");
        g_clear_error(&err);
        return nullptr;
    }
    // The state must be in its final place before the exports, since export_one passes its address
    // to GDBus. From here on the handle owns the bus reference too.
    ProvidersHandle p(new ExportedProviders{std::move(hooks), std::move(notify), std::move(beside), bus, 0, 0});
    p->gnome_id = export_one(*p, kGnomeXml, kGnomeProviderPath, on_gnome_call);
    p->runner_id = export_one(*p, kRunnerXml, kRunnerPath, on_runner_call);
    return p;
}

}  // namespace zelvo::platform
