// The desktop face: one GTK window with a WebKit view showing the embedded page, a single
// instance through GApplication ("net.kavrel.zelvo"), the command bridge, events into the page,
// the "thumb" scheme and the folder picker.
//
// Page protocol: the page loads from "zelvo://app/index.html"; it calls commands with
// window.webkit.messageHandlers.zelvo.postMessage({cmd, args}) (a promise: the result, or a
// rejection with the error text); events arrive as window.__zelvoEvent(NAME, PAYLOAD); images come
// from "thumb://localhost/" + encodeURIComponent(path) + "?s=..&m=..".
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/assets.h"
#include "platform/face.h"
#include "platform/search_providers.h"
#include "util/error.h"
#include "util/shell.h"

namespace zelvo::platform {

struct DesktopHooks {
    // In the first instance only, before the window is built (the app creates its store here).
    std::function<void()> primary;
    Dispatch dispatch;
    ThumbFn thumb;  // empty: every thumbnail is 404
    // The page's files by name ("index.html"); the window's own scheme serves them.
    std::function<std::optional<Asset>(std::string_view name)> asset;
    // Once, after the window exists and before the first event is delivered; an error ends
    // start-up (status 101).
    std::function<util::Result<>(const Shell& shell)> setup;
    std::function<void(const std::vector<std::string>& uris)> open;  // files opened with the app
    std::function<void()> reopen;                                   // a plain second launch
    // An application action activated over the session bus ("toggle", "search-file-manager"):
    // `zelvo --toggle` and friends, and shortcuts bound to them.
    std::function<void(const std::string& name)> action;
    // GNOME's overview and KRunner asking for hits (served by the first instance only).
    SearchProviderHooks search_providers;
    // The page was loaded again after its web process died (restarts: how many in a row).
    std::function<void(int restarts)> page_restarted;
    bool hidden = false;  // build the window but do not show it (`zelvo --hidden`)
    std::function<void()> exit_requested;                           // quit asked for
    std::function<void()> exit;                                     // the loop has ended
};

// Opens the default display (and initialises GTK) when there is one.
bool display_available();

// Runs the single-instance application. In the first instance: builds the window, runs until quit
// and answers 0, or 101 after writing "Zelvo konnte nicht gestartet werden: ..." on failure.
// In a later instance: hands `files` (or a re-open when empty) to the running one and answers 0.
int run_desktop(const std::vector<std::string>& files, DesktopHooks hooks);

// Puts UTF-8 text on the clipboard; on the GTK main thread. False when no display is open.
bool write_clipboard(const std::string& utf8);

// The folder picker; on the GTK main thread. The chosen folder, or nothing when cancelled.
std::optional<std::string> pick_folder(const std::string& title);

}  // namespace zelvo::platform
