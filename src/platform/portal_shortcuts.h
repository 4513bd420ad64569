// Global shortcuts through the desktop portal (org.freedesktop.portal.GlobalShortcuts), where the
// desktop offers it (KDE Plasma). Version 1 as KDE 5.27 speaks it: the shortcuts are passed in
// CreateSession's options (its BindShortcuts registers nothing there).
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "util/error.h"

namespace zelvo::platform::portal_shortcuts {

// Whether the session's portal offers GlobalShortcuts (asks it; may start it).
bool available();

struct Shortcut {
    std::string id;           // "toggle"
    std::string description;  // shown in the desktop's shortcut settings
    std::string trigger;      // preferred keys in the portal's form ("ALT+space")
};

// Creates a session holding the shortcuts and calls on_activated(id) for each press, on the main
// context; or says why it failed. Keeps the session for the life of the process.
[[nodiscard]] util::Result<> bind(const std::vector<Shortcut>& shortcuts,
                                  std::function<void(const std::string& id)> on_activated);

}  // namespace zelvo::platform::portal_shortcuts
