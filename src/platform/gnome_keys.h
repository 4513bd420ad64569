// GNOME's keyboard shortcuts through GSettings: the custom shortcuts that run a command (the way to
// bind a global key on GNOME under Wayland; gsd-media-keys runs them) and GNOME's own bindings that
// may already hold a key. Accelerators are in GTK's form ("<Alt>space").
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace zelvo::platform::gnome_keys {

// Whether GNOME's settings daemon schemas are installed (else nothing here can work).
bool available();

struct Custom {
    std::string path;  // "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/"
    std::string name, command, binding;
};
std::vector<Custom> customs();

// Writes the custom shortcut at `path` (a new customN path when empty) and lists it; its path, or
// why it failed. Only the shortcut's creator should rewrite one: the others are the user's.
[[nodiscard]] util::Result<std::string> set_custom(const std::string& path, const std::string& name,
                                                   const std::string& command, const std::string& binding);
// Removes the custom shortcut at this path; true when it was there.
bool remove_custom(const std::string& path);

// One of GNOME's own bindings (a list-valued key of the shell's, mutter's, the window manager's or
// the media keys' schema) that holds accel, e.g. {"org.gnome.desktop.wm.keybindings",
// "activate-window-menu"}.
struct Owner {
    std::string schema, key;
};
std::optional<Owner> owner_of(const std::string& accel);

// Takes accel out of that binding's list; restore_binding puts it back at its place. The change is
// the user's to undo, so both are only ever done on an explicit request.
bool release_binding(const Owner& owner, const std::string& accel);
bool restore_binding(const Owner& owner, const std::string& accel);

// Same modifiers and key ("<Primary><alt>Space" equals "<Control><Alt>space").
bool same_accel(const std::string& a, const std::string& b);

}  // namespace zelvo::platform::gnome_keys
