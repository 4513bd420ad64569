#include "app/integration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/actions/finder.h"
#include "app/shortcut.h"
#include "app/window.h"
#include "platform/gnome_keys.h"
#include "platform/portal_shortcuts.h"
#include "store/config.h"
#include "store/store.h"
#include "util/atomic_file.h"
#include "util/files.h"
#include "util/json_strict.h"
#include "util/lang.h"
#include "util/trace.h"
#include "util/xdg.h"

namespace zelvo::app {

namespace gk = platform::gnome_keys;
using ojson = nlohmann::ordered_json;

namespace {

// What start_shortcuts found, for the Settings dialog, and what binding again needs.
std::mutex g_mu;
std::string g_method;  // empty until start_shortcuts
std::string g_errors[2];
std::shared_ptr<store::Store> g_store;
Shell g_shell;
Binder g_bind;
Unbinder g_unbind;
std::vector<std::string> g_x11_accels;  // what keybinder holds for us

std::string self_exe() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("zelvo") : p.string();
}

bool contains(const char* haystack, const char* needle) { return haystack && std::strstr(haystack, needle); }

// GTK takes Wayland when it is there, unless told to use X11.
bool wayland_session() {
    const char* backend = std::getenv("GDK_BACKEND");
    if (backend && std::strncmp(backend, "x11", 3) == 0) return false;
    return std::getenv("WAYLAND_DISPLAY") != nullptr;
}

// Whether a custom shortcut's command runs zelvo with this option (any zelvo: it may have moved).
bool runs_zelvo_with(const std::string& command, const std::string& option) {
    gint argc = 0;
    gchar** argv = nullptr;
    if (!g_shell_parse_argv(command.c_str(), &argc, &argv, nullptr)) return false;
    bool ours = argc == 2 && option == argv[1] && std::string(argv[0]).ends_with("zelvo");
    g_strfreev(argv);
    return ours;
}

// The custom shortcuts Zelvo wrote, by option: {"--toggle": {"path", "binding"}, …}. GNOME's
// settings cannot tell who made a custom shortcut, so Zelvo keeps its own note of it.
std::string written_file() { return util::config_dir() + "/gnome-shortcuts.json"; }

ojson read_written() {
    std::string text;
    if (!util::read_file(written_file(), &text)) return ojson::object();
    auto j = util::parse_json_strict(text);
    if (!j || !j->is_object()) return ojson::object();
    return ojson(*j);
}

bool note_written(const std::string& option, const std::string& path, const std::string& binding) {
    ojson w = read_written();
    w[option] = ojson{{"path", path}, {"binding", binding}};
    util::make_dirs(util::config_dir());
    return util::write_file_atomic(written_file(), util::dump_json(w, 2));
}

// Zelvo's own custom shortcut for this option: the one it wrote, still there with the key and
// command it wrote. One the user has changed since (or made by hand) is theirs, and left alone.
std::optional<gk::Custom> our_custom(const std::string& option) {
    ojson w = read_written();
    if (!w.contains(option) || !w[option].is_object()) return std::nullopt;
    const std::string path = w[option].value("path", ""), binding = w[option].value("binding", "");
    for (const gk::Custom& c : gk::customs())
        if (c.path == path && runs_zelvo_with(c.command, option) && gk::same_accel(c.binding, binding)) return c;
    return std::nullopt;
}

// A custom shortcut running zelvo with this option that the user made or changed (the first one).
std::optional<gk::Custom> users_custom(const std::string& option) {
    auto ours = our_custom(option);
    for (const gk::Custom& c : gk::customs())
        if (runs_zelvo_with(c.command, option) && !c.binding.empty() && (!ours || c.path != ours->path)) return c;
    return std::nullopt;
}

std::string accel_of(const std::string& text) {
    auto sc = parse_shortcut(text);
    return sc ? to_keybinder(*sc) : std::string();
}

std::string released_file() { return util::config_dir() + "/gnome-released.json"; }

// Writes both custom shortcuts for the configured keys (GNOME runs the commands on a press).
util::Result<> write_customs(const std::string& hotkey, const std::string& finder) {
    const std::string window_accel = accel_of(hotkey), finder_accel = accel_of(finder);
    if (window_accel.empty()) return util::fail("kein gültiges Tastenkürzel: " + hotkey);
    const std::pair<std::string, std::string> wanted[] = {{"--toggle", window_accel},
                                                          {"--search-file-manager", finder_accel}};
    for (const auto& [option, accel] : wanted) {
        if (accel.empty()) continue;
        auto ours = our_custom(option);
        const std::string name = option == "--toggle" ? "Zelvo" : "Zelvo: " + finder_action_name(false);
        auto path = gk::set_custom(ours ? ours->path : "", name, self_command(option), accel);
        if (!path) return std::unexpected(path.error());
        if (!note_written(option, *path, accel)) return util::fail("Einstellungen nicht schreibbar");
    }
    return {};
}

}  // namespace

std::string self_command(const std::string& option) {
    std::string exe = self_exe();
    bool plain = exe.find_first_of(" '\"\\$`") == std::string::npos;
    if (!plain) {
        gchar* q = g_shell_quote(exe.c_str());
        exe = q;
        g_free(q);
    }
    return exe + " " + option;
}

// The portal is asked only on KDE, the desktop that offers GlobalShortcuts: asking elsewhere
// would start a portal for nothing.
std::string detect_method() {
    if (contains(std::getenv("XDG_CURRENT_DESKTOP"), "KDE") && platform::portal_shortcuts::available())
        return "portal";
    if (!wayland_session()) return "x11";
    if (contains(std::getenv("XDG_CURRENT_DESKTOP"), "GNOME") && gk::available()) return "gnome";
    return "none";
}

// The portal's form of a shortcut ("ALT+SHIFT+space"), or "" when the text does not parse.
std::string portal_trigger(const std::string& text) {
    auto sc = parse_shortcut(text);
    if (!sc) return {};
    std::string out;
    if (sc->mods & CTRL) out += "CTRL+";
    if (sc->mods & ALT) out += "ALT+";
    if (sc->mods & SHIFT) out += "SHIFT+";
    if (sc->mods & CMD) out += "LOGO+";
    return out + sc->key;
}

std::string shortcut_method() {
    {
        std::lock_guard lk(g_mu);
        if (!g_method.empty()) return g_method;
    }
    return detect_method();
}

namespace {

// Binds both configured keys through the portal (a new session replaces the one before) or
// keybinder (the keys bound before are released first); the errors per key, for shortcut_state.
void bind_keys(const std::string& method, const store::Config& cfg, std::string errors[2]) {
    if (method == "portal") {
        std::vector<platform::portal_shortcuts::Shortcut> list{
            {"toggle", "Zelvo", portal_trigger(cfg.hotkey)},
            {"search-file-manager", "Zelvo: " + finder_action_name(false), portal_trigger(cfg.finder_hotkey)}};
        auto store = g_store;
        Shell copy = g_shell;
        auto bound = platform::portal_shortcuts::bind(list, [store, copy](const std::string& id) {
            if (id == "toggle") toggle_window(copy);
            else if (id == "search-file-manager") start_finder_search(store, copy);
        });
        if (!bound) {
            errors[0] = errors[1] = bound.error().message;
            std::fprintf(stderr, "[zelvo] Tastenkürzel %s nicht verfügbar: %s\n", cfg.hotkey.c_str(), errors[0].c_str());
        }
    } else if (method == "x11") {
        if (g_unbind)
            for (const std::string& accel : g_x11_accels) g_unbind(accel);
        g_x11_accels.clear();
        for (const std::string& text : {cfg.hotkey, cfg.finder_hotkey})
            if (std::string accel = accel_of(text); !accel.empty()) g_x11_accels.push_back(accel);
        std::vector<std::string> lines = register_shortcuts(g_store, g_shell, g_bind);
        for (const std::string& l : lines) {
            const std::string& text = l.find(" " + cfg.hotkey + " ") != std::string::npos ? cfg.hotkey : cfg.finder_hotkey;
            errors[text == cfg.hotkey ? 0 : 1] = l.substr(l.find(": ") + 2);
        }
    }
}

std::string say(const char* de, const char* en) { return lang::EN.load(std::memory_order_relaxed) ? en : de; }

}  // namespace

void start_shortcuts(const std::shared_ptr<store::Store>& store, const Shell& shell, const Binder& bind,
                     const Unbinder& unbind) {
    const std::string method = detect_method();
    store::Config cfg = store->config_copy();
    std::string errors[2];
    {
        std::lock_guard lk(g_mu);
        g_store = store;
        g_shell = shell;
        g_bind = bind;
        g_unbind = unbind;
    }
    if (method == "portal" || method == "x11") {
        bind_keys(method, cfg, errors);
    } else if (method == "gnome") {
        // Zelvo's own custom shortcut follows the settings' keys (changed in config.json); one the
        // user made or changed in GNOME's settings is theirs and stays as it is.
        if (auto c = our_custom("--toggle"); c && !gk::same_accel(c->binding, accel_of(cfg.hotkey)))
            if (auto r = write_customs(cfg.hotkey, cfg.finder_hotkey); !r)
                util::trace("GNOME custom shortcuts not updated: %s", r.error().message.c_str());
    } else {
        // Nothing can bind a key for us here: say how to do it by hand.
        for (int i = 0; i < 2; ++i) {
            const std::string& text = i == 0 ? cfg.hotkey : cfg.finder_hotkey;
            errors[i] = "keine globalen Tastenkürzel in dieser Sitzung; in den Einstellungen der "
                        "Arbeitsumgebung den Befehl " +
                        self_command(i == 0 ? "--toggle" : "--search-file-manager") + " auf eine Taste legen";
            std::fprintf(stderr, "[zelvo] Tastenkürzel %s nicht verfügbar: %s\n", text.c_str(), errors[i].c_str());
        }
    }
    util::trace("shortcuts %s", method.c_str());
    std::lock_guard lk(g_mu);
    g_method = method;
    g_errors[0] = errors[0];
    g_errors[1] = errors[1];
}

util::Result<> set_hotkey(store::Store& store, const std::string& hotkey) {
    auto sc = parse_shortcut(hotkey);
    if (!sc || sc->mods == 0)
        return util::fail(say("Kein gültiges Tastenkürzel: eine Taste mit Strg, Alt, Umschalt oder Super",
                              "Not a valid shortcut: a key with Ctrl, Alt, Shift or Super"));
    store::Config cfg = store.config_copy();
    if (auto finder = parse_shortcut(cfg.finder_hotkey); finder && *finder == *sc)
        return util::fail(say("Dieses Kürzel sucht schon in der Dateimanager-Auswahl",
                              "This shortcut already searches the file manager's selection"));
    const std::string method = shortcut_method();
    if (method == "gnome") {
        // GNOME's own binding would win (the custom shortcut could not grab the key): refuse.
        if (auto owner = gk::owner_of(to_keybinder(*sc)))
            return util::fail(hotkey + say(" gehört in GNOME schon „", " already belongs to GNOME’s “") + owner->key +
                              say("“. Bitte ein anderes Kürzel wählen.", "”. Please choose another shortcut."));
        return install_shortcut(store, hotkey, false);
    }
    const bool saved = store.edit_config([&](store::Config& c) {
        c.hotkey = hotkey;
        cfg = c;
        return true;
    });
    if (!saved)
        return util::fail(say("Die Einstellungen konnten nicht gespeichert werden", "The settings could not be saved"));
    // Keys are bound on the window's thread (keybinder, the portal's signals): this runs there,
    // as the page's commands do.
    std::string errors[2];
    if ((method == "x11" && g_bind) || (method == "portal" && g_store)) {
        bind_keys(method, cfg, errors);
        std::lock_guard lk(g_mu);
        g_errors[0] = errors[0];
        g_errors[1] = errors[1];
    }
    return {};
}

ojson shortcut_state(store::Store& store) {
    store::Config cfg = store.config_copy();
    ojson j;
    {
        std::lock_guard lk(g_mu);
        j["method"] = g_method;
        j["errors"] = ojson::array({g_errors[0].empty() ? ojson(nullptr) : ojson(g_errors[0]),
                                    g_errors[1].empty() ? ojson(nullptr) : ojson(g_errors[1])});
    }
    j["hotkey"] = cfg.hotkey;
    j["finderHotkey"] = cfg.finder_hotkey;
    j["command"] = self_command("--toggle");
    j["finderCommand"] = self_command("--search-file-manager");
    j["installed"] = false;
    j["takenBy"] = nullptr;
    j["suggestion"] = nullptr;
    j["released"] = access(released_file().c_str(), F_OK) == 0;
    if (j["method"] != "gnome") return j;
    const std::string accel = accel_of(cfg.hotkey);
    auto ours = our_custom("--toggle");
    j["installed"] = ours && gk::same_accel(ours->binding, accel);
    // A key the user bound to `zelvo --toggle` in GNOME's settings themselves: the key in use.
    j["userShortcut"] = nullptr;
    if (auto u = users_custom("--toggle"))
        if (auto text = accelerator_text(u->binding)) j["userShortcut"] = ojson{{"hotkey", *text}, {"name", u->name}};
    if (auto owner = gk::owner_of(accel)) {
        j["takenBy"] = ojson{{"schema", owner->schema}, {"key", owner->key}};
        // A free key close to the configured one.
        for (const char* text : {"Ctrl+Alt+Space", "Super+Alt+Space", "Ctrl+Alt+F", "Alt+F12"})
            if (!gk::owner_of(accel_of(text))) {
                j["suggestion"] = text;
                break;
            }
    }
    return j;
}

util::Result<> install_shortcut(store::Store& store, const std::string& hotkey, bool release) {
    if (shortcut_method() != "gnome") return util::fail("nicht verfügbar");
    const std::string accel = accel_of(hotkey);
    if (accel.empty()) return util::fail("kein gültiges Tastenkürzel: " + hotkey);
    if (release) {
        if (auto owner = gk::owner_of(accel)) {
            // Remember what was taken so that it can be put back.
            ojson r{{"schema", owner->schema}, {"key", owner->key}, {"accel", accel}};
            util::make_dirs(util::config_dir());
            if (!util::write_file_atomic(released_file(), util::dump_json(r)))
                return util::fail("Einstellungen nicht schreibbar");
            if (!gk::release_binding(*owner, accel)) return util::fail("GNOME-Einstellungen nicht schreibbar");
        }
    }
    std::string finder;
    store.edit_config([&](store::Config& c) {
        c.hotkey = hotkey;
        finder = c.finder_hotkey;
        return true;
    });
    return write_customs(hotkey, finder);
}

util::Result<> restore_gnome_binding(store::Store&) {
    std::string text;
    if (util::read_file(released_file(), &text)) {
        auto r = util::parse_json_strict(text);
        if (r && r->is_object() && r->value("schema", "") != "" && r->value("accel", "") != "") {
            for (const char* option : {"--toggle", "--search-file-manager"})
                if (auto c = our_custom(option)) gk::remove_custom(c->path);
            if (!gk::restore_binding({r->value("schema", ""), r->value("key", "")}, r->value("accel", "")))
                return util::fail("GNOME-Einstellungen nicht schreibbar");
        }
        unlink(released_file().c_str());
    }
    return {};
}

std::string autostart_file() {
    return util::config_home() + "/autostart/net.kavrel.zelvo.desktop";
}

bool autostart_enabled() { return access(autostart_file().c_str(), F_OK) == 0; }

util::Result<> set_autostart(bool on) {
    const std::string path = autostart_file();
    if (!on) {
        if (unlink(path.c_str()) != 0 && errno != ENOENT) return util::fail(std::strerror(errno));
        return {};
    }
    util::make_dirs(path.substr(0, path.rfind('/')));
    // The Exec key quotes with double quotes, and its reserved characters get a backslash.
    std::string exe = self_exe(), quoted = "\"";
    for (char c : exe) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    const std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Zelvo\n"
        "Comment=Zelvo beim Anmelden starten, ohne Fenster\n"
        "Exec=" + quoted + " --hidden\n"
        "Icon=net.kavrel.zelvo\n"
        "Terminal=false\n"
        "NoDisplay=true\n"
        "X-GNOME-Autostart-enabled=true\n";
    if (!util::write_file_atomic(path, entry)) return util::fail(std::strerror(errno ? errno : EIO));
    return {};
}

ojson file_manager_state() {
    ojson out = ojson::array();
    std::vector<FileManager> present = file_managers_present();
    for (FileManager fm : kFileManagers) {
        bool here = std::find(present.begin(), present.end(), fm) != present.end();
        out.push_back({{"name", file_manager_program(fm)}, {"present", here},
                       {"installed", file_manager_action_installed(fm)}});
    }
    return out;
}

}  // namespace zelvo::app
