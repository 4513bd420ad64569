/*
 * Reads and edits GNOME's keyboard shortcuts through GSettings, both the user's own command
 * shortcuts and the built-in bindings. A custom shortcut lives in two places: its three strings
 * under a path of its own, and that path in a list held by the media-keys schema, so creating or
 * removing one touches both. For built-in bindings, owner_of finds the schema and key that hold an
 * accelerator, and its result is what release_binding and restore_binding take. No state is kept
 * here between calls, and accelerators are compared by meaning, not by spelling.
 */
#include "platform/gnome_keys.h"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "util/text.h"

namespace zelvo::platform::gnome_keys {
namespace {

constexpr const char* kMediaKeys = "org.gnome.settings-daemon.plugins.media-keys";
constexpr const char* kCustomSchema = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
constexpr const char* kCustomBase = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/";
// The schemas whose keys are GNOME's own key bindings.
constexpr const char* kBindingSchemas[] = {"org.gnome.desktop.wm.keybindings", "org.gnome.shell.keybindings",
                                           "org.gnome.mutter.keybindings", "org.gnome.mutter.wayland.keybindings",
                                           kMediaKeys};

// g_settings_new aborts the process on a schema that is not installed, so callers look it up here
// first. The result is null or a reference that the caller must unref.
GSettingsSchema* lookup(const char* id) {
    GSettingsSchemaSource* src = g_settings_schema_source_get_default();
    return src ? g_settings_schema_source_lookup(src, id, TRUE) : nullptr;
}

struct Settings {
    GSettings* s = nullptr;
    explicit Settings(GSettings* v) : s(v) {}
    ~Settings() {
        if (s) g_object_unref(s);
    }
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;
};

std::vector<std::string> strv(GSettings* s, const char* key) {
    std::vector<std::string> out;
    gchar** v = g_settings_get_strv(s, key);
    for (gchar** p = v; p && *p; ++p) out.emplace_back(*p);
    g_strfreev(v);
    return out;
}

bool set_strv(GSettings* s, const char* key, const std::vector<std::string>& items) {
    // The array borrows the strings' buffers, so items must stay unchanged until the set call
    // returns. GSettings finds the end by the closing null.
    std::vector<const gchar*> v;
    v.reserve(items.size() + 1);
    for (const auto& i : items) v.push_back(i.c_str());
    v.push_back(nullptr);
    bool ok = g_settings_set_strv(s, key, v.data());
    g_settings_sync();  // written before the caller reports success
    return ok;
}

std::string get_string(GSettings* s, const char* key) {
    gchar* v = g_settings_get_string(s, key);
    std::string out = v ? v : "";
    g_free(v);
    return out;
}

// (modifier set, lower-cased key) of a GTK accelerator.
std::pair<std::set<std::string>, std::string> parse(const std::string& accel) {
    // "<Primary><Mod4>T" gives {control, super} and "t", the same as "<Super><Ctrl>t": the set
    // drops order and repeats.
    std::set<std::string> mods;
    size_t i = 0;
    while (i < accel.size() && accel[i] == '<') {
        size_t end = accel.find('>', i);
        // An unclosed '<' ends the modifiers and stays in the key: "<Ctrl" gives no modifiers and
        // the key "<ctrl".
        if (end == std::string::npos) break;
        std::string m = util::ascii_lower(std::string_view(accel).substr(i + 1, end - i - 1));
        if (m == "primary" || m == "ctrl" || m == "control") m = "control";
        else if (m == "mod1") m = "alt";
        else if (m == "mod4") m = "super";
        mods.insert(m);
        i = end + 1;
    }
    return {mods, util::ascii_lower(std::string_view(accel).substr(i))};
}

}  // namespace

// An accelerator of modifiers alone, such as "<Super>", has an empty key and matches nothing, not
// even itself.
bool same_accel(const std::string& a, const std::string& b) {
    auto pa = parse(a), pb = parse(b);
    return !pa.second.empty() && pa == pb;
}

bool available() {
    GSettingsSchema* a = lookup(kMediaKeys);
    GSettingsSchema* b = lookup(kCustomSchema);
    bool ok = a && b && g_settings_schema_has_key(a, "custom-keybindings");
    if (a) g_settings_schema_unref(a);
    if (b) g_settings_schema_unref(b);
    return ok;
}

std::vector<Custom> customs() {
    std::vector<Custom> out;
    if (!available()) return out;
    Settings media(g_settings_new(kMediaKeys));
    for (const std::string& path : strv(media.s, "custom-keybindings")) {
        Settings c(g_settings_new_with_path(kCustomSchema, path.c_str()));
        out.push_back({path, get_string(c.s, "name"), get_string(c.s, "command"), get_string(c.s, "binding")});
    }
    return out;
}

util::Result<std::string> set_custom(const std::string& at, const std::string& name, const std::string& command,
                                     const std::string& binding) {
    if (!available()) return util::fail("GNOME-Einstellungen nicht installiert");
    Settings media(g_settings_new(kMediaKeys));
    std::vector<std::string> paths = strv(media.s, "custom-keybindings");
    std::string path = at;
    // Takes the lowest number not in the list: with custom0 and custom2 listed, the search stops
    // at custom1. A path given by the caller skips the loop.
    for (int n = 0; path.empty(); ++n) {
        std::string p = std::string(kCustomBase) + "custom" + std::to_string(n) + "/";
        if (std::find(paths.begin(), paths.end(), p) == paths.end()) path = p;
    }
    Settings c(g_settings_new_with_path(kCustomSchema, path.c_str()));
    // The strings go in before the path is listed, so a new entry is complete by the time the list
    // names it. The chain stops at the first key that refuses the write, and the list then stays
    // as it was.
    bool ok = g_settings_set_string(c.s, "name", name.c_str()) &&
              g_settings_set_string(c.s, "command", command.c_str()) &&
              g_settings_set_string(c.s, "binding", binding.c_str());
    // Editing a shortcut that is already listed leaves the list alone, so it gets no second entry.
    if (ok && std::find(paths.begin(), paths.end(), path) == paths.end()) {
        paths.push_back(path);
        ok = set_strv(media.s, "custom-keybindings", paths);
    }
    // An edit of a listed shortcut does not pass through set_strv and its sync, so it is flushed
    // here.
    g_settings_sync();
    if (!ok) return util::fail("GNOME-Einstellungen nicht schreibbar");
    return path;
}

bool remove_custom(const std::string& path) {
    if (!available()) return false;
    Settings media(g_settings_new(kMediaKeys));
    std::vector<std::string> paths = strv(media.s, "custom-keybindings");
    // An unlisted path is refused before anything is reset.
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) return false;
    Settings s(g_settings_new_with_path(kCustomSchema, path.c_str()));
    for (const char* key : {"name", "command", "binding"}) g_settings_reset(s.s, key);
    paths.erase(std::remove(paths.begin(), paths.end(), path), paths.end());
    set_strv(media.s, "custom-keybindings", paths);
    return true;
}

// Walks the schemas in array order and stops at the first key with a matching accelerator, so a
// second owner further on goes unreported. Custom shortcuts are not covered: their schema is not
// in the array.
std::optional<Owner> owner_of(const std::string& accel) {
    for (const char* id : kBindingSchemas) {
        GSettingsSchema* schema = lookup(id);
        if (!schema) continue;
        gchar** keys = g_settings_schema_list_keys(schema);
        Settings s(g_settings_new(id));
        std::optional<Owner> found;
        for (gchar** k = keys; k && *k && !found; ++k) {
            GSettingsSchemaKey* key = g_settings_schema_get_key(schema, *k);
            // g_settings_get_strv may be called on string-array keys only, so keys of other types
            // are passed over.
            if (g_variant_type_equal(g_settings_schema_key_get_value_type(key), G_VARIANT_TYPE_STRING_ARRAY)) {
                for (const std::string& a : strv(s.s, *k))
                    if (same_accel(a, accel)) found = Owner{id, *k};
            }
            g_settings_schema_key_unref(key);
        }
        g_strfreev(keys);
        g_settings_schema_unref(schema);
        if (found) return found;
    }
    return std::nullopt;
}

// Drops every spelling of the accelerator and keeps the key's others: releasing "<Mod4>space"
// turns "<Super>space", "<Alt>F2" into "<Alt>F2" alone. When nothing matches, nothing is written
// and the result is false.
bool release_binding(const Owner& owner, const std::string& accel) {
    GSettingsSchema* schema = lookup(owner.schema.c_str());
    if (!schema) return false;
    g_settings_schema_unref(schema);
    Settings s(g_settings_new(owner.schema.c_str()));
    std::vector<std::string> v = strv(s.s, owner.key.c_str());
    size_t before = v.size();
    v.erase(std::remove_if(v.begin(), v.end(), [&](const std::string& a) { return same_accel(a, accel); }), v.end());
    return v.size() != before && set_strv(s.s, owner.key.c_str(), v);
}

// Puts the accelerator at the front of the key's list. A match already there counts as success
// without a write, so a repeated call adds no duplicate.
bool restore_binding(const Owner& owner, const std::string& accel) {
    GSettingsSchema* schema = lookup(owner.schema.c_str());
    if (!schema) return false;
    g_settings_schema_unref(schema);
    Settings s(g_settings_new(owner.schema.c_str()));
    std::vector<std::string> v = strv(s.s, owner.key.c_str());
    for (const auto& a : v)
        if (same_accel(a, accel)) return true;
    v.insert(v.begin(), accel);
    return set_strv(s.s, owner.key.c_str(), v);
}

}  // namespace zelvo::platform::gnome_keys
