// Folder scopes handed to the page: the pending scope, opened URLs and the file-manager hotkey.
#include <utility>

#include <nlohmann/json.hpp>

#include "app/actions/finder.h"
#include "util/shell.h"
#include "store/store.h"

namespace zelvo::app {

namespace {

// Brings the window forward and asks the page to focus its search field (as app/window.h does;
// kept here so that this library does not depend on the shell's).
void show_window(const Shell& shell) {
    shell.do_show();
    shell.do_focus();
    shell.do_emit("focus-search", nullptr);
}

}  // namespace

void open_with_scope(store::Store& store, const Shell& shell, std::vector<std::string> dirs) {
    if (dirs.empty()) return;
    nlohmann::json payload = dirs;
    store.pending_scope.set(std::move(dirs));
    // The page may not be listening yet (just launched): the pending copy waits for it.
    shell.do_emit("set-scope", payload);
    show_window(shell);
}

std::vector<std::string> take_pending_scope(store::Store& store) {
    return store.pending_scope.take();
}

void open_urls(store::Store& store, const Shell& shell, const std::vector<std::string>& urls) {
    std::vector<std::string> paths;
    for (const auto& u : urls)
        if (auto p = local_path_of_url(u)) paths.push_back(std::move(*p));
    open_with_scope(store, shell, to_dirs(paths));
}

void finder_search(store::Store& store, const Shell& shell) {
    FolderList sel = finder_selection();
    if (!sel) {
        show_window(shell);
        shell.do_emit("notice", sel.error().message);
    } else if (!sel->empty()) {
        open_with_scope(store, shell, std::move(*sel));
    } else {
        show_window(shell);
    }
}

}  // namespace zelvo::app
