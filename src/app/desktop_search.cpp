/*
 * Answers the desktop's search fields from the store's index. desktop_hits turns typed terms into
 * a search and returns paths as ids, noting folder flag and modification time of the hits in
 * ds.facts; result_metas later reads those facts to build name, description, icons and thumbnail
 * for the ids. run_hit and launch_search carry out what the user then picks. These entry points
 * check the setting afresh, so switching it off takes effect at the next call. Two mutexes guard
 * the page's preferences and the facts; they are never held together, nor during a search.
 */
#include "app/desktop_search.h"

#include <gio/gio.h>

#include <nlohmann/json.hpp>

#include "app/window.h"
#include "index/kinds.h"
#include "search/search.h"
#include "store/store.h"
#include "thumbs/cached.h"
#include "util/lang.h"
#include "util/utf8.h"
#include "util/xdg.h"

namespace zelvo::app {
namespace {

std::string join(const std::vector<std::string>& terms) {
    std::string q;
    for (const std::string& t : terms) {
        if (!q.empty()) q += ' ';
        q += t;
    }
    return q;
}

// True for the empty string as well, since find_first_not_of then finds nothing.
bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

// The character after the home prefix must be a slash or the end: with home /home/ann,
// /home/ann/docs becomes ~/docs, while /home/annex stays whole. A home of "/" or an empty one is
// never shortened, as it would match every absolute path.
std::string with_tilde(const std::string& dir) {
    const std::string home = util::home();
    if (home.size() > 1 && dir.starts_with(home) && (dir.size() == home.size() || dir[home.size()] == '/'))
        return "~" + dir.substr(home.size());
    return dir;
}

// The themed icons GIO names for the file's type: by its contents' type for a folder, by its name
// otherwise (reading the file to sniff it would cost a disk read per hit and keystroke).
void type_icons(bool is_dir, ResultMeta& m) {
    gchar* type = is_dir ? g_strdup("inode/directory") : g_content_type_guess(m.name.c_str(), nullptr, 0, nullptr);
    // The names belong to the icon, so they are copied before it is released. Their order is kept
    // as GIO gives it.
    if (GIcon* icon = g_content_type_get_icon(type)) {
        if (G_IS_THEMED_ICON(icon))
            for (const gchar* const* n = g_themed_icon_get_names(G_THEMED_ICON(icon)); n && *n; ++n)
                m.icon_names.emplace_back(*n);
        g_object_unref(icon);
    }
    gchar* generic = g_content_type_get_generic_icon_name(type);
    m.generic_icon = generic ? generic : "text-x-generic";
    g_free(generic);
    g_free(type);
}

// KRunner's "copy path" runs while KRunner has the keyboard: under Wayland the compositor then
// refuses Zelvo's own clipboard, so Plasma's clipboard service takes the text where it runs.
bool copy_with_klipper(const std::string& text) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    // The call consumes the floating variant, so it is not released here. A missing service is not
    // started, and one that hangs costs at most two seconds; either way the reply is null and
    // run_hit falls back to Zelvo's own clipboard.
    GVariant* r = g_dbus_connection_call_sync(bus, "org.kde.klipper", "/klipper", "org.kde.klipper.klipper",
                                              "setClipboardContents", g_variant_new("(s)", text.c_str()), nullptr,
                                              G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
    g_object_unref(bus);
    if (r) g_variant_unref(r);
    return r != nullptr;
}

}  // namespace

bool desktop_search_enabled(const DesktopSearch& ds) { return ds.store && ds.store->config_copy().desktop_search; }

std::vector<std::string> desktop_hits(DesktopSearch& ds, search::Narrowing& nw, const std::vector<std::string>& terms) {
    std::vector<std::string> ids;
    const std::string query = join(terms);
    if (blank(query) || !desktop_search_enabled(ds)) return ids;
    search::SearchRequest req;
    req.query = query;
    req.limit = kDesktopHits;
    {
        // The flag and both preferences are read under one lock, because set_search_prefs writes
        // them together. The lock ends before the search, so a long search does not hold up the
        // page's next report.
        std::lock_guard lk(ds.prefs->mu);
        if (!ds.prefs->reported) return ids;
        req.hidden_roots = ds.prefs->hidden_roots;
        req.ignore_accents = ds.prefs->ignore_accents;
    }
    search::SearchResponse r = search::search(*ds.store, req, &nw);
    {
        std::lock_guard lk(ds.facts_mu);
        // Clearing comes before the insert, so the facts of the present answer survive it. An id
        // whose facts are gone still gets its meta, but with no thumbnail and with icons guessed
        // from its name.
        if (ds.facts.size() > 400) ds.facts.clear();
        // Must run before the loop below, which moves the paths out of the hits.
        for (const search::Hit& h : r.hits) ds.facts[h.path] = {h.kind == index::kFolder, h.mtime};
    }
    // The index keeps names as lossy UTF-8: a name that was not UTF-8 comes back with U+FFFD in
    // place of its bad bytes, a path nothing could open. Such hits are passed over here.
    for (search::Hit& h : r.hits)
        if (util::is_valid_utf8(h.path) && h.path.find("\xEF\xBF\xBD") == std::string::npos)
            ids.push_back(std::move(h.path));
    return ids;
}

std::vector<ResultMeta> result_metas(DesktopSearch& ds, const std::vector<std::string>& ids) {
    std::vector<ResultMeta> out;
    if (!desktop_search_enabled(ds)) return out;
    out.reserve(ids.size());
    for (const std::string& id : ids) {
        ResultMeta m;
        m.id = id;
        // With home /home/ann, /home/ann/docs/a.pdf gives the name a.pdf and the description
        // ~/docs. A file directly under the root has its slash at 0 and is described as "/", where
        // the plain substring would be empty.
        size_t slash = id.rfind('/');
        m.name = slash == std::string::npos ? id : id.substr(slash + 1);
        m.description = slash == std::string::npos ? "" : with_tilde(slash == 0 ? "/" : id.substr(0, slash));
        std::optional<HitFacts> facts;
        {
            // The facts are copied out so that the thumbnail lookup below runs without the lock.
            std::lock_guard lk(ds.facts_mu);
            if (auto it = ds.facts.find(id); it != ds.facts.end()) facts = it->second;
        }
        if (facts)
            if (auto thumb = thumbs::cached_file(id, facts->mtime)) m.thumbnail = std::move(*thumb);
        type_icons(facts && facts->folder, m);
        out.push_back(std::move(m));
    }
    return out;
}

// Falls in even steps: rank 0 gives 1.0, rank 1 gives 0.95, rank 5 gives 0.75. The clamp holds
// rank 10 and beyond at 0.5.
double hit_relevance(size_t rank) { return 1.0 - 0.5 * double(std::min(rank, kDesktopHits)) / double(kDesktopHits); }

util::Result<> run_hit(DesktopSearch& ds, const std::string& id, const std::string& action) {
    // With the setting off a chosen hit does nothing and still reports success.
    if (!desktop_search_enabled(ds)) return {};
    if (action.empty()) return open_path(id);
    if (action == "reveal") return reveal_path(id);
    if (action == "copy") return copy_with_klipper(id) ? util::Result<>{} : copy_text(id, ds.clipboard);
    return util::fail("unknown action `" + action + "`");
}

std::vector<platform::RunnerAction> runner_actions() {
    const bool en = lang::EN.load(std::memory_order_relaxed);
    return {{"reveal", en ? "Show in file manager" : "Im Dateimanager zeigen", "document-open-folder", true},
            {"copy", en ? "Copy path" : "Pfad kopieren", "edit-copy", false}};
}

void launch_search(DesktopSearch& ds, const std::vector<std::string>& terms) {
    if (!desktop_search_enabled(ds)) return;
    ds.shell.do_emit("set-query", nlohmann::ordered_json(join(terms)));
    show_window(ds.shell);
}

}  // namespace zelvo::app
