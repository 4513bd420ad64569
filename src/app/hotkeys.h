// The two global shortcuts: the window toggle ("hotkey") and the file-manager search
// ("finderHotkey"), registered once at start-up.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shortcut.h"
#include "util/error.h"
#include "util/shell.h"

namespace zelvo::store {
struct Store;
}

namespace zelvo::app {

// Binds one accelerator in keybinder syntax, or says why it could not.
using Binder = std::function<util::Result<>(const std::string& accel, std::function<void()> on_press)>;

// Registers the configured window shortcut, then the file-manager shortcut, with `bind`. Each one
// that fails (text that does not parse, the same shortcut twice, the binder's refusal) writes
// "[zelvo] Tastenkürzel TEXT nicht verfügbar: REASON" to standard error; the lines written are also
// returned. A press runs press_shortcut.
std::vector<std::string> register_shortcuts(const std::shared_ptr<store::Store>& store, const Shell& shell,
                                            const Binder& bind);

// The file-manager search (finder_search) on a thread the store owns (Store::spawn): asking the
// file manager may block for seconds, never on the event thread.
void start_finder_search(const std::shared_ptr<store::Store>& store, const Shell& shell);

// What a press does: the file-manager shortcut (when it parsed and equals the pressed one) starts
// finder_search on a thread the store owns; anything else toggles the window.
void press_shortcut(const Shortcut& pressed, const std::optional<Shortcut>& finder,
                    const std::shared_ptr<store::Store>& store, const Shell& shell);

}  // namespace zelvo::app
