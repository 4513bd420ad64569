// Zelvo in the user's desktop: how its two global shortcuts are bound here (keybinder on X11, a
// GNOME custom shortcut running `zelvo --toggle` on GNOME under Wayland, else by hand), start at
// login, and the file managers' actions. The Settings dialog shows and changes all three.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/hotkeys.h"
#include "util/error.h"
#include "util/shell.h"

namespace zelvo::store {
struct Store;
}

namespace zelvo::app {

// How this session's global shortcuts are bound: "portal" (the desktop portal's GlobalShortcuts,
// KDE), "x11" (keybinder grabs the keys), "gnome" (a GNOME custom shortcut runs `zelvo --toggle` /
// `zelvo --search-file-manager`), "none" (the user binds those commands by hand).
std::string shortcut_method();

// Start-up: binds the shortcuts the way shortcut_method says (the portal; keybinder through `bind` on X11; on
// GNOME a custom shortcut Zelvo wrote, unchanged since, follows the configured keys; any other is
// the user's and left alone) and keeps what happened
// for shortcut_state.
// `unbind` releases keybinder's keys when set_hotkey binds new ones.
using Unbinder = std::function<void(const std::string& accel)>;
void start_shortcuts(const std::shared_ptr<store::Store>& store, const Shell& shell, const Binder& bind,
                     const Unbinder& unbind);
// Settings: a new window shortcut. Refused (the reason, in the page's language) when it does not
// parse, has no modifier, is the file-manager shortcut, or GNOME binds it already; else saved as
// "hotkey" and bound at once: the GNOME custom shortcut rewritten, keybinder's keys replaced, the
// portal asked again. Runs on the window's thread.
[[nodiscard]] util::Result<> set_hotkey(store::Store& store, const std::string& hotkey);

// {method, hotkey, finderHotkey, command, finderCommand, errors: [2 texts or null], installed,
//  userShortcut: {hotkey, name} or null (a GNOME custom shortcut running `zelvo --toggle` that the
//  user made or changed, which Zelvo never rewrites), takenBy: {schema, key} or null, suggestion:
//  free shortcut text or null, released: bool}
nlohmann::ordered_json shortcut_state(store::Store& store);
// GNOME: sets the window shortcut (a text in the settings' syntax, saved as "hotkey") and writes
// both custom shortcuts; with release, first takes the key out of GNOME's binding that holds it.
[[nodiscard]] util::Result<> install_shortcut(store::Store& store, const std::string& hotkey, bool release);
// Puts back the GNOME binding that install_shortcut released, and removes our custom shortcuts.
[[nodiscard]] util::Result<> restore_gnome_binding(store::Store& store);

// The XDG autostart entry ($XDG_CONFIG_HOME/autostart/net.kavrel.zelvo.desktop) that runs
// `zelvo --hidden` at login.
std::string autostart_file();
bool autostart_enabled();
[[nodiscard]] util::Result<> set_autostart(bool on);

// [{name: "nautilus", present, installed}] for every file manager Zelvo has an action for.
nlohmann::ordered_json file_manager_state();

// The command line that runs this program with one option ("'/opt/zelvo/bin/zelvo' --toggle").
std::string self_command(const std::string& option);

}  // namespace zelvo::app
