/*
 * Turns the two shortcut texts of the configuration into key bindings and decides what a press
 * does. register_shortcuts parses each text and hands it to the caller's binder with a callback
 * into press_shortcut, which either queues the finder search on a thread of the store or toggles
 * the window.
 */
#include "app/hotkeys.h"

#include <algorithm>
#include <cstdio>

#include "app/actions/finder.h"
#include "app/window.h"
#include "store/store.h"

namespace zelvo::app {

void start_finder_search(const std::shared_ptr<store::Store>& store, const Shell& shell) {
    // The store owns the thread and joins it when it stops, so the job holds it by address: a
    // shared_ptr here could make the job the store's last owner, joining itself.
    store::Store* st = store.get();
    store->spawn([st, shell](const std::stop_token&) { finder_search(*st, shell); });
}

void press_shortcut(const Shortcut& pressed, const std::optional<Shortcut>& finder,
                    const std::shared_ptr<store::Store>& store, const Shell& shell) {
    // Tested first, so if both settings name the same keys, the single binding runs the search.
    if (finder && pressed == *finder) {
        start_finder_search(store, shell);
        return;
    }
    toggle_window(shell);
}

std::vector<std::string> register_shortcuts(const std::shared_ptr<store::Store>& store, const Shell& shell,
                                            const Binder& bind) {
    const store::Config cfg = store->config_copy();
    const std::string& window_text = cfg.hotkey;
    const std::string& finder_text = cfg.finder_hotkey;
    // Parsed once and copied into both callbacks, so a later configuration change doesn't reach
    // existing bindings; an unparsable text leaves it empty and presses toggle the window.
    std::optional<Shortcut> finder = parse_shortcut(finder_text);

    std::vector<std::string> lines;
    std::vector<Shortcut> bound;
    for (const std::string& text : {window_text, finder_text}) {
        std::optional<std::string> why;
        auto sc = parse_shortcut(text);
        if (!sc) {
            why = "kein gültiges Tastenkürzel";
        } else if (std::find(bound.begin(), bound.end(), *sc) != bound.end()) {
            // Only successful bindings are in bound: after a failed first attempt, an equal second
            // shortcut is tried again.
            why = "bereits registriert";
        } else {
            Shortcut pressed = *sc;
            auto r = bind(to_keybinder(pressed),
                          [pressed, finder, store, shell] { press_shortcut(pressed, finder, store, shell); });
            if (r) bound.push_back(pressed);
            else why = std::move(r.error().message);
        }
        if (why) {
            std::string line = "[zelvo] Tastenkürzel " + text + " nicht verfügbar: " + *why;
            std::fprintf(stderr, "%s\n", line.c_str());
            lines.push_back(std::move(line));
        }
    }
    return lines;
}

}  // namespace zelvo::app
