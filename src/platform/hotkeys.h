// System-wide shortcuts (keybinder on X11). Presses are delivered on the GTK main thread.
#pragma once
#include <functional>
#include <string>

#include "util/error.h"

namespace zelvo::platform {

// Binds a keybinder accelerator ("<Alt>space"), or says why it failed (no X11 display, the key
// already grabbed by another program, no such key on the keyboard).
[[nodiscard]] util::Result<> bind_hotkey(const std::string& accel, std::function<void()> on_press);
// Releases an accelerator bound with bind_hotkey (nothing when it is not bound).
void unbind_hotkey(const std::string& accel);

}  // namespace zelvo::platform
