// The desktop's own search fields ask the running window over the session bus: GNOME Shell's
// overview through org.gnome.Shell.SearchProvider2 at kGnomeProviderPath, KRunner through
// org.kde.krunner1 at kRunnerPath, both on the application's name "net.kavrel.zelvo". This is the
// D-Bus side only; what is found and shown comes from the hooks, called on the window's thread.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/error.h"

namespace zelvo::platform {

inline constexpr const char* kGnomeProviderPath = "/net/kavrel/zelvo/SearchProvider";
inline constexpr const char* kRunnerPath = "/net/kavrel/zelvo/krunner";

// What a desktop field shows for one hit.
struct ResultMeta {
    std::string id;
    std::string name;         // the file's name, as it is (GNOME escapes it where it renders markup)
    std::string description;  // its folder, with ~ for the home folder
    std::string thumbnail;    // a cached thumbnail's file, or "" (then the type's icon)
    std::vector<std::string> icon_names;  // the themed icons of its content type, most specific first
    std::string generic_icon;             // one name every icon theme has ("text-x-generic", "folder")
    double relevance = 0;                 // KRunner's 0..1
};

struct RunnerAction {
    std::string id, text, icon;
    bool on_files = true;  // runs on the file lane (calls on the file); else on the window's thread
};

struct SearchProviderHooks {
    // GNOME: the ids of the best hits for the terms (a subsearch asks the same way: typing on
    // narrows inside), their metas, and "show all" (the window with the terms as its query).
    std::function<std::vector<std::string>(const std::vector<std::string>& terms)> gnome_hits;
    std::function<std::vector<ResultMeta>(const std::vector<std::string>& ids)> metas;
    std::function<void(const std::vector<std::string>& terms)> launch;
    // KRunner: the hits for the typed text, with their relevance; the actions offered beside a hit.
    std::function<std::vector<ResultMeta>(const std::string& query)> runner_matches;
    std::function<std::vector<RunnerAction>()> runner_actions;
    // Opens a hit ("") or runs one of the actions on it; the failure's text is shown to the user
    // as a notification and answered to the caller as a D-Bus error. Opening and the actions
    // on_files run on the face's file lane (a silent share must not freeze the window).
    std::function<util::Result<>(const std::string& id, const std::string& action)> run;
};

// Both objects exported on the session bus while the handle lives. Exported before the application
// takes its name, so that the first call of a search that started Zelvo finds them. notify shows
// a failure's text to the user (from any thread); beside queues a job on the face's file lane.
// Null (and said on standard error) without a session bus.
struct ExportedProviders;
struct ExportedProvidersFree {
    void operator()(ExportedProviders* p) const;
};
using ProvidersHandle = std::unique_ptr<ExportedProviders, ExportedProvidersFree>;
ProvidersHandle export_search_providers(SearchProviderHooks hooks, std::function<void(const std::string&)> notify,
                                        std::function<void(std::function<void()>)> beside);

}  // namespace zelvo::platform
