/*
 * Maps a command name and its JSON arguments to a handler and turns the outcome into a Reply.
 * dispatch finds the row in kCommands, checks that a store is there if the row asks for one, and
 * hands the handler an Args reader that remembers the first bad argument. Handlers read their
 * arguments, test that error once, and only then act. Those that touch a file through on_place get
 * a bounded call when it lies on a network place; remote paths are first translated by here.
 * Exceptions derived from std::exception are turned into failed replies in dispatch.
 */
#include "app/dispatch.h"

#include <algorithm>

#include "app/actions/finder.h"
#include "app/integration.h"
#include "app/remote_places.h"
#include "util/lang.h"
#include "app/window.h"
#include "platform/modules.h"
#include "search/search.h"
#include "store/config.h"
#include "store/store.h"
#include "store/volumes.h"
#include "util/xdg.h"

namespace zelvo::app {

std::string unknown_command_text(std::string_view name) {
    return "unknown command `" + std::string(name) + "`";
}
std::string missing_key_text(std::string_view cmd, std::string_view key) {
    return "command `" + std::string(cmd) + "`: missing key `" + std::string(key) + "`";
}
// Joins the parts into one line: for open_path with a number as its path the result is "command
// `open_path`: key `path`: expected a string, found number".
std::string wrong_type_text(std::string_view cmd, std::string_view key, std::string_view why) {
    return "command `" + std::string(cmd) + "`: key `" + std::string(key) + "`: " + std::string(why);
}

// Kept apart from the other failures: the search handler sends it when the response comes back
// marked as abandoned, in place of a result.
std::string abandoned_search_text() { return "search abandoned: a newer search came from the same page"; }

namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

// Reads the arguments of one command in table order; the first failure is kept and ends the call.
struct Args {
    std::string_view cmd;
    // A reference, not a copy: the caller's JSON must outlive the reader. It lives for one
    // dispatch call.
    const json& obj;
    std::optional<std::string> error;
    // Handed on to the search by the "search" command; it may stay null.
    const std::atomic<bool>* cancel = nullptr;

    // The gate for the readers below. Once an error is set it returns null without looking, so
    // later reads yield empty defaults and cannot replace the first message. That is why a handler
    // may read several keys and test error once, but must do so before using any value. Arguments
    // that are not an object count as lacking the key, so a command that reads none accepts even a
    // JSON null.
    const json* find(const char* key) {
        if (error) return nullptr;
        if (!obj.is_object() || !obj.contains(key)) {
            error = missing_key_text(cmd, key);
            return nullptr;
        }
        // Points into the caller's JSON; valid as long as that is left unchanged.
        return &obj[key];
    }
    void type_error(const char* key, const char* want, const json& v) {
        error = wrong_type_text(cmd, key, std::string("expected ") + want + ", found " + v.type_name());
    }
    std::string text(const char* key) {
        const json* v = find(key);
        if (!v) return {};
        if (!v->is_string()) {
            type_error(key, "a string", *v);
            return {};
        }
        return v->get<std::string>();
    }
    // The key must be present even though its value may be null: {"path": null} gives nothing and
    // no error, {} gives the missing key error. Callers tell the two apart by error, not by the
    // empty return.
    std::optional<std::string> text_or_null(const char* key) {
        const json* v = find(key);
        if (!v || v->is_null()) return std::nullopt;
        if (!v->is_string()) {
            type_error(key, "a string or null", *v);
            return std::nullopt;
        }
        return v->get<std::string>();
    }
    // One element of another type spoils the whole list: ["a", 3] collects one string out of two
    // elements, and the differing sizes raise the error. The strings collected so far are still
    // returned, so error must be tested before they are used. An empty array is accepted.
    std::vector<std::string> texts(const char* key) {
        const json* v = find(key);
        std::vector<std::string> out;
        if (!v) return out;
        if (v->is_array())
            for (const json& t : *v)
                if (t.is_string()) out.push_back(t.get<std::string>());
        if (!v->is_array() || out.size() != v->size()) type_error(key, "an array of strings", *v);
        return out;
    }
    // Strict about the type: 1 or "true" is refused, not converted. The false returned on failure
    // looks like a real false until error is tested.
    bool boolean(const char* key) {
        const json* v = find(key);
        if (!v) return false;
        if (!v->is_boolean()) {
            type_error(key, "a boolean", *v);
            return false;
        }
        return v->get<bool>();
    }
};

// A call on a file: as it is for local files; for a file on a network place, bounded (see
// store::Store::io), and nothing at once while the place is known not to answer.
template <class T>
std::optional<T> on_place(Ctx& c, const std::string& path, std::function<T()> call) {
    // Without a store, or for a path on no network place, the call runs directly on this thread
    // with no time limit. An empty optional therefore stands for a place that did not answer,
    // while a failure of the call itself travels inside T. The callables passed in hold their data
    // by value, so they do not depend on the handler's stack frame.
    if (!c.store) return call();
    auto place = c.store->network_place_of(path);
    if (!place) return call();
    if (!c.store->reachable(path)) return std::nullopt;
    return c.store->io.call<T>(*place, std::move(call), store::kNetworkCallDeadline);
}

// "„Fotos auf nas“ antwortet nicht": the place holding path, by its label.
std::string not_responding_text(Ctx& c, const std::string& path) {
    bool en = lang::EN.load();
    // Without a store or a matching place the path itself is handed to label_for, so the message
    // still names something.
    auto place = c.store ? c.store->network_place_of(path) : std::nullopt;
    std::string label = store::label_for(place.value_or(path), en);
    return en ? "\u201c" + label + "\u201d is not responding" : "\u201e" + label + "\u201c antwortet nicht";
}

// A hit in a remote place ("//SERVER/…") is opened through its place's mapping to a mount of it
// on this machine; nothing without one.
std::optional<std::string> here(const std::string& path) {
    // Local paths come back unchanged, so callers can pass every path through here. The remotes
    // are loaded anew for each remote path, which lets a changed mapping count from the next call
    // on.
    if (!store::is_remote_place(path)) return path;
    return mapped_path(load_remotes(), path);
}

// Why a remote hit cannot be opened here: no folder is set for its place. Mounts of the
// server's host found on this machine are offered, with the command that sets one.
std::string unmapped_text(Ctx& c, const std::string& path) {
    bool en = lang::EN.load();
    // Expects the leading "//" that here has tested for: in "//nas/srv/fotos/a.jpg" the next slash
    // is at 5, so three characters from position 2 give "nas". With no further slash the rest of
    // the path is taken.
    std::string server = path.substr(2, path.find('/', 2) - 2);
    std::string text = en ? "This file is on " + server + " and no folder here is set for it"
                          : "Diese Datei liegt auf " + server + " und hier ist kein Ordner dafür eingestellt";
    // Looks for a concrete command to suggest. The first entry for this server decides: if it has
    // no place holding the path, if there is no store to ask for mounts, or if no mount fits, the
    // loop ends and the text closes with the bare command name.
    for (const auto& s : load_remotes()) {
        if (s.line.server != server) continue;
        // The added slash keeps sibling folders apart: a place ending in /srv/foto does not claim
        // a file under /srv/fotos. The place itself matches by equality.
        auto place = std::find_if(s.places.begin(), s.places.end(), [&](const std::string& p) {
            std::string root = local_place(server, p);
            return path == root || path.starts_with(root + "/");
        });
        if (place == s.places.end() || !c.store) break;
        auto mounts = c.store->mounts();
        auto offers = mapping_offers(s.line, mounts, store::gvfs_entries(mounts, c.store->io, c.store->timing.probe));
        if (offers.empty()) break;
        const std::string& at = offers.front();
        // ". nas ist hier unter /mnt/nas eingehängt: zelvo remote map nas /srv/fotos /mnt/nas"
        text.append(". ").append(server).append(en ? " is mounted here at " : " ist hier unter ").append(at);
        text.append(en ? "" : " eingehängt").append(": zelvo remote map ").append(server);
        text.append(" ").append(*place).append(" ").append(at);
        return text;
    }
    text += " (zelvo remote map)";
    return text;
}

Reply state_error() { return Reply::fail("state not managed: the store is not available"); }
// Success carries no data, so the page receives a JSON null; a failure passes on its own message.
Reply done(const util::Result<>& r) { return r ? Reply::result(nullptr) : Reply::fail(r.error().message); }

// open_path, reveal_path, quicklook: the "path" argument, through on_place.
Reply file_action(Ctx& c, Args& a, util::Result<> (*act)(const std::string&)) {
    // Three different failures can come back: no mapping for a remote path, no answer from the
    // place, and the error of the action itself. The outer optional in r stands for the second and
    // the inner Result for the third, so r must be tested before it is unwrapped.
    auto shown = a.text("path");
    if (a.error) return Reply::fail(*a.error);
    auto mapped = here(shown);
    if (!mapped) return Reply::fail(unmapped_text(c, shown));
    std::string path = *mapped;
    auto r = on_place<util::Result<>>(c, path, [act, path] { return act(path); });
    return r ? done(*r) : Reply::fail(not_responding_text(c, path));
}

using Run = Reply (*)(Ctx&, Args&);

struct Command {
    std::string_view name;
    bool needs_store;
    Run run;
};

// The table: one row per command, arguments read in the order the row lists them.
const Command kCommands[] = {
    {"search", true,
     [](Ctx& c, Args& a) {
         // The request is an object of its own, so it is taken raw and checked by read_request,
         // whose complaint is wrapped to name the key "req".
         const json* req = a.find("req");
         if (!req) return Reply::fail(*a.error);
         auto r = search::read_request(*req);
         if (!r) return Reply::fail(wrong_type_text(a.cmd, "req", r.error().message));
         auto& sr = *r;
         // Set after parsing, since the flag comes from the caller of dispatch and not from the
         // page's JSON.
         sr.cancel = a.cancel;
         search::SearchResponse resp = search::search(*c.store, sr, c.narrowing.get());
         if (resp.abandoned) return Reply::fail(abandoned_search_text());
         // The response is already JSON text, so it is handed over as text rather than as a JSON
         // value like most other results.
         return Reply::result_text(search::to_json_text(resp));
     }},
    {"status", true, [](Ctx& c, Args&) { return Reply::result(store::to_json(c.store->status())); }},
    {"rescan", true,
     [](Ctx& c, Args& a) {
         auto path = a.text_or_null("path");
         if (a.error) return Reply::fail(*a.error);
         c.store->rescan(path);
         return Reply::result(nullptr);
     }},
    {"add_root", true,
     [](Ctx& c, Args& a) {
         auto path = a.text("path");
         if (a.error) return Reply::fail(*a.error);
         c.store->add_root(path);
         return Reply::result(nullptr);
     }},
    {"add_server", true,
     [](Ctx& c, Args& a) {
         auto line = a.text("line");
         if (a.error) return Reply::fail(*a.error);
         auto r = add_server(*c.store, line);
         if (!r) return Reply::fail(r.error().message);
         return Reply::result(*r);
     }},
    {"remove_root", true,
     [](Ctx& c, Args& a) {
         auto path = a.text("path");
         if (a.error) return Reply::fail(*a.error);
         c.store->remove_root(path);
         return Reply::result(nullptr);
     }},
    {"set_root_enabled", true,
     [](Ctx& c, Args& a) {
         auto path = a.text("path");
         bool enabled = a.boolean("enabled");
         if (a.error) return Reply::fail(*a.error);
         c.store->set_enabled(path, enabled);
         return Reply::result(nullptr);
     }},
    {"hotkey", true,
     [](Ctx& c, Args&) {
         // Both shortcuts come from one copy of the settings, so the pair belongs together. The
         // page gets an array whose order matters: hotkey first, finder_hotkey second.
         store::Config cfg = c.store->config_copy();
         return Reply::result(ojson::array({cfg.hotkey, cfg.finder_hotkey}));
     }},
    {"hide_app", false,
     [](Ctx& c, Args&) {
         hide_app(c.shell);
         return Reply::result(nullptr);
     }},
    {"open_path", false, [](Ctx& c, Args& a) { return file_action(c, a, open_path); }},
    {"reveal_path", false, [](Ctx& c, Args& a) { return file_action(c, a, reveal_path); }},
    {"quicklook", false, [](Ctx& c, Args& a) { return file_action(c, a, quicklook); }},
    {"copy_text", false,
     [](Ctx& c, Args& a) {
         auto text = a.text("text");
         if (a.error) return Reply::fail(*a.error);
         return done(copy_text(text, c.clipboard));
     }},
    {"file_info", false,
     [](Ctx& c, Args& a) {
         auto shown = a.text("path");
         if (a.error) return Reply::fail(*a.error);
         auto mapped = here(shown);
         // Unlike open_path, a remote file without a mapping is no failure here: the page gets the
         // facts of a default FileInfo, the same answer as for a place that does not respond.
         if (!mapped) return Reply::result(to_json(FileInfo{}));
         std::string path = *mapped;
         // A share that does not answer: the file's facts cannot be had, as for an unmounted volume.
         auto r = on_place<FileInfo>(c, path, [path] { return file_info(path); });
         return Reply::result(to_json(r.value_or(FileInfo{})));
     }},
    {"read_text", false,
     [](Ctx& c, Args& a) {
         auto path = a.text("path");
         if (a.error) return Reply::fail(*a.error);
         // Like every other path command: a relative path or one holding NUL is refused.
         if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos)
             return Reply::fail(not_absolute_text(path));
         auto previews = platform::previews_module();
         if (!previews) return Reply::fail(previews.error().message);
         // Copied out so that the callable below owns both things it needs and keeps no reference
         // to the local previews result.
         auto read = (*previews)->read_text;
         auto t = on_place<std::optional<std::string>>(c, path, [read, path] { return read(path); });
         // Two layers of optional: the outer is empty when the place did not answer, the inner
         // when the reader had no text. The page sees null for both, whereas an empty text stays
         // an empty string.
         return Reply::result(t && *t ? ojson(**t) : ojson(nullptr));
     }},
    {"finder_selection", false,
     [](Ctx&, Args&) {
         FolderList sel = finder_selection();
         if (!sel) return Reply::fail(sel.error().message);
         return Reply::result(ojson(*sel));
     }},
    {"take_pending_scope", true, [](Ctx& c, Args&) { return Reply::result(ojson(take_pending_scope(*c.store))); }},
    {"install_finder_action", false, [](Ctx&, Args&) { return done(install_finder_action()); }},
    {"finder_action_installed", false, [](Ctx&, Args&) { return Reply::result(finder_action_installed()); }},
    // The desktop: global shortcuts, start at login, file managers (the Settings dialog).
    {"shortcut_state", true, [](Ctx& c, Args&) { return Reply::result(shortcut_state(*c.store)); }},
    {"install_shortcut", true,
     [](Ctx& c, Args& a) {
         auto hotkey = a.text("hotkey");
         bool release = a.boolean("release");
         if (a.error) return Reply::fail(*a.error);
         if (auto r = install_shortcut(*c.store, hotkey, release); !r) return Reply::fail(r.error().message);
         // The state is read again after the change, so the page shows what is now in force rather
         // than what it asked for. set_hotkey and restore_gnome_binding answer the same way.
         return Reply::result(shortcut_state(*c.store));
     }},
    {"set_hotkey", true,
     [](Ctx& c, Args& a) {
         auto hotkey = a.text("hotkey");
         if (a.error) return Reply::fail(*a.error);
         if (auto r = set_hotkey(*c.store, hotkey); !r) return Reply::fail(r.error().message);
         return Reply::result(shortcut_state(*c.store));
     }},
    {"restore_gnome_binding", true,
     [](Ctx& c, Args&) {
         if (auto r = restore_gnome_binding(*c.store); !r) return Reply::fail(r.error().message);
         return Reply::result(shortcut_state(*c.store));
     }},
    // The desktop's search fields: the switch, and the page's preferences they follow.
    {"desktop_search", true, [](Ctx& c, Args&) { return Reply::result(c.store->config_copy().desktop_search); }},
    {"set_desktop_search", true,
     [](Ctx& c, Args& a) {
         bool on = a.boolean("enabled");
         if (a.error) return Reply::fail(*a.error);
         // The new value is echoed only after edit_config has reported success. On failure the
         // page gets an error text instead, so it does not take the switch as changed.
         if (!c.store->edit_config([on](store::Config& cfg) {
                 cfg.desktop_search = on;
                 return true;
             }))
             return Reply::fail(lang::EN.load(std::memory_order_relaxed) ? "The settings could not be saved"
                                                                         : "Die Einstellungen konnten nicht gespeichert werden");
         return Reply::result(on);
     }},
    {"set_search_prefs", false,
     [](Ctx& c, Args& a) {
         auto hidden = a.texts("hiddenRoots");
         bool accents = a.boolean("ignoreAccents");
         if (a.error) return Reply::fail(*a.error);
         // Locked only after both arguments proved valid, so a bad call leaves the earlier
         // preferences untouched. reported is set in the same locked section as the values it
         // vouches for; desktop_hits reads all three under this mutex and so cannot see the flag
         // without the hidden places.
         std::lock_guard lk(c.page_prefs->mu);
         c.page_prefs->hidden_roots = std::move(hidden);
         c.page_prefs->ignore_accents = accents;
         c.page_prefs->reported = true;
         return Reply::result(nullptr);
     }},
    {"autostart", false, [](Ctx&, Args&) { return Reply::result(autostart_enabled()); }},
    {"set_autostart", false,
     [](Ctx&, Args& a) {
         bool on = a.boolean("enabled");
         if (a.error) return Reply::fail(*a.error);
         return done(set_autostart(on));
     }},
    {"file_managers", false, [](Ctx&, Args&) { return Reply::result(file_manager_state()); }},
    {"remove_finder_action", false, [](Ctx&, Args&) { return done(remove_finder_action()); }},
    {"set_language", false,
     [](Ctx& c, Args& a) {
         auto code = a.text("lang");
         if (a.error) return Reply::fail(*a.error);
         lang::set_language(code);
         return Reply::result(nullptr);
     }},
    // The two platform services the page calls directly.
    {"pick_folder", false,
     [](Ctx& c, Args& a) {
         std::string title = "Ordner wählen";
         // The title is optional, but the readers treat an absent key as an error, so its presence
         // is tested first. A missing or null title keeps the default; a title of another type
         // still fails the call.
         if (a.obj.is_object() && a.obj.contains("title")) {
             if (auto t = a.text_or_null("title")) title = *t;
             if (a.error) return Reply::fail(*a.error);
         }
         if (!c.pick_folder) return Reply::fail("nicht verfügbar");
         auto chosen = c.pick_folder(title);
         // No folder chosen is an ordinary answer, sent as null. The failure above is for a
         // context that has no picker at all.
         return Reply::result(chosen ? ojson(*chosen) : ojson(nullptr));
     }},
    {"home_dir", false, [](Ctx&, Args&) { return Reply::result(util::home()); }},
    // Where the settings file lives (the settings dialog names it).
    {"config_path", false, [](Ctx&, Args&) { return Reply::result(store::config_path()); }},
};

}  // namespace

// Walks the table from the top and runs the first row whose name matches exactly. The store is
// tested before any argument is read, so without one a command that needs it reports the missing
// store even if its arguments are wrong too. A name found in no row falls through to the unknown
// command text.
Reply dispatch(Ctx& ctx, std::string_view name, const nlohmann::json& args, const std::atomic<bool>* cancel) {
    for (const Command& cmd : kCommands) {
        if (cmd.name != name) continue;
        if (cmd.needs_store && !ctx.store) return state_error();
        // A fresh reader per call, so an error cannot carry over from one command to the next.
        Args a{cmd.name, args, std::nullopt, cancel};
        try {
            return cmd.run(ctx, a);
        } catch (const std::exception& e) {
            // A throwing core call must not take the event thread down with it.
            return Reply::fail(e.what());
        }
    }
    return Reply::fail(unknown_command_text(name));
}

// Built from the table itself, in its order, so a new row shows up here without further work.
std::vector<std::string> command_names() {
    std::vector<std::string> out;
    for (const Command& c : kCommands) out.emplace_back(c.name);
    return out;
}

}  // namespace zelvo::app
