// Acting on the running instance from the command line (`zelvo --toggle`,
// `zelvo --search-file-manager`, `zelvo --hidden`): the window registers as the GApplication
// "net.kavrel.zelvo" on the session bus, whose actions any process may activate.
#pragma once
#include <string>

namespace zelvo::app {

enum class Remote {
    done,          // the running instance took the action
    none_running,  // nobody owns the name (or it went away while we asked): start the app
};

// Activates the application action NAME ("toggle", "search-file-manager") of the running instance,
// passing on DESKTOP_STARTUP_ID or XDG_ACTIVATION_TOKEN so that the window may take the focus.
// Returns as soon as the instance has answered; never starts it.
Remote activate_remote(const std::string& action);

// True when an instance owns the application's name on the session bus.
bool instance_running();

// The token a launcher gave us (DESKTOP_STARTUP_ID, else XDG_ACTIVATION_TOKEN), or "".
std::string activation_token();

}  // namespace zelvo::app
