// The command table shared by both faces: names, argument keys and types, and the core call behind
// each. Commands run on the caller's thread, one at a time, and answer before returning.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/actions/file_actions.h"
#include "app/desktop_search.h"
#include "platform/face.h"
#include "search/narrow.h"
#include "util/shell.h"

namespace zelvo::store {
struct Store;
}

namespace zelvo::app {

using platform::Reply;

// What the commands receive besides their arguments (the shell's shared state).
struct Ctx {
    std::shared_ptr<store::Store> store;  // empty: commands that need it answer the state error
    Shell shell;                   // the face's window operations and events
    ClipboardWriter clipboard;  // the desktop face's clipboard; empty: the page copies
    // The face's folder picker (desktop: the GTK dialog); empty: "nicht verfügbar".
    std::function<std::optional<std::string>(const std::string& title)> pick_folder;
    // The face's previous search matches, so that typing on narrows instead of searching anew.
    std::shared_ptr<search::Narrowing> narrowing = std::make_shared<search::Narrowing>();
    // The page's search preferences, which the desktop search applies too.
    std::shared_ptr<PagePrefs> page_prefs = std::make_shared<PagePrefs>();
};

// Runs the named command with its argument object. Unknown names, missing keys and wrong JSON types
// are answered with an error text naming the command (and the key) before anything runs.
// cancel: see platform::Dispatch.
Reply dispatch(Ctx& ctx, std::string_view name, const nlohmann::json& args,
               const std::atomic<bool>* cancel = nullptr);

// Every command name in table order.
std::vector<std::string> command_names();

// Error texts of the bridge.
std::string unknown_command_text(std::string_view name);  // "unknown command `NAME`"
std::string missing_key_text(std::string_view cmd, std::string_view key);
std::string abandoned_search_text();
std::string wrong_type_text(std::string_view cmd, std::string_view key, std::string_view why);

}  // namespace zelvo::app
