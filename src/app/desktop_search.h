// Zelvo's hits in the desktop's own search fields: GNOME Shell's overview (a search provider) and
// KRunner (a D-Bus runner). What the D-Bus glue in platform/linux/search_providers.cpp asks here:
// the best hits of the page's own search for the typed terms, what to show for each, and the
// actions. A hit's id is its path.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/actions/file_actions.h"
#include "platform/search_providers.h"
#include "search/narrow.h"
#include "util/error.h"
#include "util/shell.h"

namespace zelvo::store {
struct Store;
}

namespace zelvo::app {

// What the page's own search adds to a request from its preferences, which live in the page: the
// places hidden in its sidebar and the accents switch (the page reports them, set_search_prefs).
struct PagePrefs {
    std::mutex mu;
    std::vector<std::string> hidden_roots;
    bool ignore_accents = false;
    bool reported = false;  // until the page has loaded and told them, the desktop search answers nothing
};

// What the index said of a hit lately, so that its meta needs no call on the file (which may lie
// on a share that does not answer).
struct HitFacts {
    bool folder = false;
    int64_t mtime = 0;
};

// The desktop search's memory: one narrowing per desktop field (typing on narrows, as in the
// page), and the facts of the hits answered lately.
struct DesktopSearch {
    std::shared_ptr<store::Store> store;
    Shell shell;
    ClipboardWriter clipboard;
    std::shared_ptr<PagePrefs> prefs = std::make_shared<PagePrefs>();
    search::Narrowing gnome, krunner;
    std::mutex facts_mu;
    std::unordered_map<std::string, HitFacts> facts;  // by path; cleared once it holds a few hundred
};

// At most this many hits (GNOME shows about five; KRunner a few per runner).
inline constexpr size_t kDesktopHits = 10;

// The ids (paths) of the best hits for the terms, joined with spaces as the page sends a query:
// the enabled places, skip rules and the page's hidden places honoured. Nothing when the setting
// "desktopSearch" is off, for blank terms, without a store, or before the page has reported its
// preferences (a hidden place must never show up in the moment after start-up). A path whose
// name was not UTF-8 (the index holds it with U+FFFD in place of the bad bytes) is passed over.
std::vector<std::string> desktop_hits(DesktopSearch& ds, search::Narrowing& nw, const std::vector<std::string>& terms);

using platform::ResultMeta;

// One meta per id, in order, also for an id not answered lately or a file gone since (its icon
// then from its name alone). Nothing at all when the setting is off. Never calls on the files.
std::vector<ResultMeta> result_metas(DesktopSearch& ds, const std::vector<std::string>& ids);

// KRunner's relevance (0..1) of the hit at this place in the ranking: KRunner orders the runners'
// matches by it, so the first stays first and all sit above a guess.
double hit_relevance(size_t rank);

// A hit chosen in the desktop's field: "" opens it as Enter does in the window, "reveal" shows it
// in the file manager (both on the file lane, as the page's commands on files), "copy" puts its
// path on the clipboard (on the window's thread). The failure texts are the page's.
[[nodiscard]] util::Result<> run_hit(DesktopSearch& ds, const std::string& id, const std::string& action);
// KRunner's actions beside a hit, in the page's language ("reveal" runs on the file lane, "copy"
// on the window's thread, where the clipboard is).
std::vector<platform::RunnerAction> runner_actions();
// "Show all" in GNOME's overview: the window with the terms as its query.
void launch_search(DesktopSearch& ds, const std::vector<std::string>& terms);

// Whether the setting is on (config.json "desktopSearch").
bool desktop_search_enabled(const DesktopSearch& ds);

}  // namespace zelvo::app
