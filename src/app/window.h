// Presentation of the one window through the face's Shell: bring forward, hide, toggle.
#pragma once
#include "util/shell.h"

namespace zelvo::app {

// Shows and un-minimises the window, gives it input focus, then emits "focus-search". Any thread.
void show_window(const Shell& shell);
// The application-wide hide (the window is not destroyed); failures are ignored.
void hide_app(const Shell& shell);
// Hides when the window is visible and focused, else show_window.
void toggle_window(const Shell& shell);

}  // namespace zelvo::app
