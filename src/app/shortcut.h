// Global shortcut texts ("Alt+Space", "CmdOrCtrl+Shift+F") and their form for keybinder.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::app {

enum Mod : uint8_t { ALT = 1, SHIFT = 2, CTRL = 4, CMD = 8 };

struct Shortcut {
    uint8_t mods = 0;  // set of Mod bits; a modifier named twice counts once
    std::string key;   // canonical key: the X keysym name ("space", "a", "KP_Add", "F12")
    bool operator==(const Shortcut&) const = default;
};

// Split at "+", trim each piece, case-insensitive: modifiers first, then exactly one key.
// Nothing when a piece is empty, a piece follows the key, the key is unknown, or there is no key.
std::optional<Shortcut> parse_shortcut(std::string_view text);

// keybinder's accelerator text, e.g. "<Alt><Shift>space". The Command key is Super here.
std::string to_keybinder(const Shortcut& s);

// A GTK accelerator as GNOME's settings keep it ("<Control><Alt>j", "<Primary><Super>space") in the
// settings' syntax ("Ctrl+Alt+J"), for showing a key bound outside Zelvo; nothing when it is empty.
std::optional<std::string> accelerator_text(std::string_view accel);

}  // namespace zelvo::app
