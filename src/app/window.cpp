/*
 * Drives the window purely through the callbacks of the Shell passed in; toggling reuses the show
 * and hide functions and holds no state.
 */
#include "app/window.h"

#include <nlohmann/json.hpp>

namespace zelvo::app {

void show_window(const Shell& shell) {
    shell.do_show();
    shell.do_focus();
    shell.do_emit("focus-search", nullptr);
}

void hide_app(const Shell& shell) { shell.do_hide(); }

void toggle_window(const Shell& shell) {
    if (!shell.is_visible() || !shell.is_focused()) {
        show_window(shell);
        return;
    }
    hide_app(shell);
}

}  // namespace zelvo::app
