/*
 * Keeps searchable copies of folders that other machines share. A pairing line is split into
 * server name, address, fingerprint and key and stored in remotes.json; a manager thread watches
 * that file and runs one follower thread per place, which takes the whole index once and then
 * applies numbered change batches fetched by long poll. Each copy lives in a store slot named
 * "//SERVER/path", and a mark file beside its cache says which batch it reaches, so that a restart
 * can resume from there. Pairing reaches the running followers through remotes.json and the
 * config's roots. Thumbnails take their own path: a lane of jobs that read remotes.json anew for
 * each request.
 */
#include "app/remote_places.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/modules.h"
#include "store/cache.h"
#include "store/mirror.h"
#include "store/store.h"
#include "store/volumes.h"
#include "util/atomic_file.h"
#include "util/files.h"
#include "util/json_strict.h"
#include "util/lane.h"
#include "util/lang.h"
#include "util/text.h"
#include "util/trace.h"
#include "util/xdg.h"

namespace zelvo::app {

namespace {

constexpr std::string_view kPrefix = "zelvo-remote:";

bool hex64(std::string_view s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit((unsigned char)c); });
}

// A whole number from min to max, digits only.
bool whole(std::string_view t, int64_t min, int64_t max, int64_t* out) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // from_chars stops at the first character that is no digit, so "80x" yields 80 and is caught
    // only by comparing end with the end of the text. An overflowing number is reported through
    // ec. On refusal *out keeps its value.
    if (t.empty() || t[0] == '-' || t[0] == '+' || ec != std::errc() || end != t.data() + t.size() || v < min || v > max)
        return false;
    *out = v;
    return true;
}

// The name stands before '@' in the pairing line and between "//" and the path in local_place, so
// characters that would shift those borders ('@', ':', '/') are not allowed in it.
bool valid_server_name(std::string_view n) {
    return !n.empty() && n.size() <= 64 &&
           std::all_of(n.begin(), n.end(), [](char c) { return std::isalnum((unsigned char)c) || c == '-' || c == '_' || c == '.'; });
}

}  // namespace

util::Result<RemoteLine> parse_line(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    const bool en = lang::EN.load();
    const std::string damaged = en ? "This line is damaged: copy it again whole" : "Die Zeile ist beschädigt: bitte ganz neu kopieren";
    if (!s.starts_with(kPrefix))
        return util::fail(en ? "Not a line of “zelvo share --pair” (zelvo-remote:…)"
                             : "Keine Zeile von „zelvo share --pair“ (zelvo-remote:…)");
    s.remove_prefix(kPrefix.size());
    // From the right: KEY, FINGERPRINT, PORT; the rest is SERVER@ADDR.
    RemoteLine r;
    // Cuts off what follows the last colon and leaves the rest in s. Working from the right keeps
    // a host that itself contains colons in one piece: "nas@box:8443:F:K" gives K, F and 8443 and
    // leaves "nas@box". With fewer than three colons one of the cuts fails and the line counts as
    // damaged.
    auto take = [&](std::string* out) {
        auto c = s.rfind(':');
        if (c == std::string_view::npos) return false;
        *out = std::string(s.substr(c + 1));
        s = s.substr(0, c);
        return true;
    };
    std::string port;
    if (!take(&r.key) || !take(&r.fingerprint) || !take(&port)) return util::fail(damaged);
    int64_t p = 0;
    if (!hex64(r.key) || !hex64(r.fingerprint) || !whole(port, 1, 65535, &p)) return util::fail(damaged);
    r.port = int(p);
    // The first '@' divides name and host; a second one ends up in the host and is refused below.
    auto at = s.find('@');
    if (at == std::string_view::npos) return util::fail(damaged);
    r.server = std::string(s.substr(0, at));
    r.host = std::string(s.substr(at + 1));
    // Brackets only protect the colons of a numeric host inside the line. They are dropped here
    // and put back by format_line.
    if (r.host.size() > 2 && r.host.front() == '[' && r.host.back() == ']') r.host = r.host.substr(1, r.host.size() - 2);
    if (!valid_server_name(r.server) || r.host.empty() || r.host.find_first_of("/@ ") != std::string::npos)
        return util::fail(damaged);
    // pair_with recognises a server by comparing fingerprints as plain strings, so they are kept
    // in one letter case. The key keeps its own.
    for (char& c : r.fingerprint) c = char(std::tolower((unsigned char)c));
    return r;
}

// The inverse of parse_line: save_remotes stores servers in this form and load_remotes parses them
// again, so a change to one of the two has to be made in both.
std::string format_line(const RemoteLine& r) {
    std::string host = r.host.find(':') != std::string::npos ? "[" + r.host + "]" : r.host;
    return std::string(kPrefix) + r.server + "@" + host + ":" + std::to_string(r.port) + ":" + r.fingerprint + ":" + r.key;
}

std::string remotes_path() { return util::config_dir() + "/remotes.json"; }

// A missing or unreadable file gives an empty list, and an entry whose line does not parse is
// passed over without losing the others. Since pair_with saves the list it loaded, such an entry
// is gone from the file after the next pairing.
std::vector<RemoteServer> load_remotes() {
    std::vector<RemoteServer> out;
    std::string text;
    if (!util::read_file(remotes_path(), &text)) return out;
    auto j = util::parse_json_strict(text);
    if (!j || !j->is_array()) {
        util::trace("remotes.json unreadable");
        return out;
    }
    for (const auto& s : *j) {
        if (!s.is_object()) continue;
        auto line = parse_line(s.value("line", ""));
        if (!line) continue;
        RemoteServer r;
        r.line = *line;
        const nlohmann::json places = s.value("places", nlohmann::json::array());
        const nlohmann::json maps = s.value("map", nlohmann::json::object());  // items() needs it alive
        for (const auto& p : places)
            if (p.is_string()) r.places.push_back(p.get<std::string>());
        if (maps.is_object())
            for (const auto& [k, v] : maps.items())
                if (v.is_string()) r.maps[k] = v.get<std::string>();
        out.push_back(std::move(r));
    }
    return out;
}

// Replacing the file also changes its modification time, which is the signal RemoteSync's manager
// waits for: each successful save makes it restart the followers. On failure errno is still wanted
// by pair_with for its message.
bool save_remotes(const std::vector<RemoteServer>& servers) {
    nlohmann::ordered_json j = nlohmann::ordered_json::array();
    for (const auto& s : servers) {
        nlohmann::ordered_json o;
        o["line"] = format_line(s.line);
        o["places"] = s.places;
        o["map"] = s.maps;
        j.push_back(std::move(o));
    }
    util::make_dirs(util::config_dir());
    const std::string path = remotes_path();
    if (!util::write_file_atomic(path, util::dump_json(j, 2) + "\n")) {
        std::fprintf(stderr, "[zelvo] %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    ::chmod(path.c_str(), 0600);  // it holds the keys
    return true;
}

// The name under which a remote place appears in slots, config roots and search paths: "nas" and
// "/fotos" give "//nas/fotos". The path must start with '/', and pair_with accepts no others from
// a server.
std::string local_place(const std::string& server, const std::string& path) { return "//" + server + path; }

// The host named by a mount source or a gvfs entry, in lower case for comparing, or "" when the
// text has none of the known forms, as with a local device such as /dev/sda1.
std::string mount_host(std::string_view s) {
    auto upto = [](std::string_view v, char c) { return v.substr(0, v.find(c)); };
    std::string_view host;
    if (s.starts_with("//")) {
        host = upto(s.substr(2), '/');  // cifs: //nas/fotos
    } else if (std::string g = store::gvfs_host(s); !g.empty()) {
        // This test has to come before the one for colons, which would read "sftp:host=nas" as a
        // host called "sftp".
        return util::ascii_lower(g);  // gvfs: smb-share:server=nas,share=fotos; sftp:host=nas
    } else if (!s.starts_with('/') && s.find(':') != s.npos) {  // nfs, sshfs: [user@]nas:/srv
        std::string_view v = s;
        // An '@' counts as the end of a user name only before the first colon. In "nas:/a@b" it
        // belongs to the path (position 6 against 3), and without any '@' the npos is not smaller
        // either, so v stays whole.
        if (auto at = v.find('@'); at < v.find(':')) v = v.substr(at + 1);
        host = v.starts_with('[') ? upto(v.substr(1), ']') : upto(v, ':');
    }
    return util::ascii_lower(host);
}

// Lists the local folders where this server already seems to be mounted, as candidates for
// RemoteServer::maps. The match is by host name or address alone; whether a folder really holds
// the shared place is not checked here.
std::vector<std::string> mapping_offers(const RemoteLine& server, const std::vector<store::Mount>& mounts,
                                        const std::vector<std::string>& gvfs_entries) {
    const std::string addr = util::ascii_lower(server.host), name = util::ascii_lower(server.server);
    auto same = [&](const std::string& h) {
        // A name with its domain ("nas.local") is the server called "nas" too.
        return !h.empty() && (h == addr || h == name || h.substr(0, h.find('.')) == name);
    };
    std::vector<std::string> out;
    for (const auto& m : mounts)
        if (store::is_network_mount(m) && same(mount_host(m.source))) out.push_back(m.point);
    for (const auto& e : gvfs_entries)
        if (same(mount_host(e))) out.push_back(store::gvfs_dir() + "/" + e);
    // unique removes only neighbouring duplicates, hence the sort first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Translates a remote path into the user's own mount of it. With "/fotos" mapped to "/mnt/f",
// "//nas/fotos/a.jpg" becomes "/mnt/f/a.jpg". The slash added to root keeps "//nas/fotos2" from
// matching, and the first mapping that fits wins, not the longest.
std::optional<std::string> mapped_path(const std::vector<RemoteServer>& servers, const std::string& path) {
    for (const auto& s : servers)
        for (const auto& [remote, local] : s.maps) {
            const std::string root = local_place(s.line.server, remote);
            if (path == root) return local;
            if (path.starts_with(root + "/")) return local + path.substr(root.size());
        }
    return std::nullopt;
}

// The fault comes as an int because WholeCopy stores it that way. The empty text for none matters:
// set_online stores it as the slot's problem, where it clears the previous one. Values without a
// case of their own read as unreachable.
std::string fault_text(int fault, bool en) {
    switch (platform::Fault(fault)) {
        case platform::Fault::certificate: return en ? "Certificate does not match" : "Zertifikat passt nicht";
        case platform::Fault::refused: return en ? "Access revoked" : "Zugriff entzogen";
        case platform::Fault::silent: return en ? "Server not responding" : "Server antwortet nicht";
        case platform::Fault::broken: return en ? "Unexpected answer from the server" : "Unerwartete Antwort des Servers";
        case platform::Fault::stopped: return en ? "Stopped" : "Abgebrochen";
        case platform::Fault::none: return "";
        default: return en ? "Server unreachable" : "Server nicht erreichbar";
    }
}

namespace {

platform::RemoteTarget target_of(const RemoteLine& l) { return {l.host, l.port, l.fingerprint, l.key}; }

// Beside a remote place's cache file: the server's generation and the last batch its saved copy
// holds at least ({"gen", "seq"}). Written after the cache, so it never claims more than the file
// holds; a copy that holds more takes some batches again, which either sets what is already set or
// no longer fits (then the place is copied whole).
std::string mark_path(const std::string& local) { return store::cache_path(local) + ".remote"; }

// Call this only after save_slot has succeeded for the same index; a mark ahead of the file would
// make the next start skip batches it never had.
void write_mark(const std::string& local, const std::string& gen, uint64_t seq) {
    nlohmann::ordered_json j;
    j["gen"] = gen;
    j["seq"] = seq;
    util::write_file_atomic(mark_path(local), util::dump_json(j));
}

bool read_mark(const std::string& local, std::string* gen, uint64_t* seq) {
    std::string text;
    if (!util::read_file(mark_path(local), &text)) return false;
    auto j = util::parse_json_strict(text);
    // The [] operator on a non-const json adds a null for a missing member, so absent fields fail
    // the type tests like wrong ones do. The outputs are set only after both tests.
    if (!j || !j->is_object() || !(*j)["gen"].is_string() || !(*j)["seq"].is_number_unsigned()) return false;
    *gen = (*j)["gen"].get<std::string>();
    *seq = (*j)["seq"].get<uint64_t>();
    return !gen->empty();
}

// The place's whole index from its server, checked as a cache file is and swapped in only when
// complete: until then the copy it had stays searchable.
WholeCopy take_whole(store::Store& st, const platform::ShareModule* mod, const RemoteLine& line, const std::string& place,
                 const std::atomic<bool>* cancel) {
    // Runs on the caller's thread and reports through the result: not_ready, a fault with its
    // detail, or the gen and seq from which the change polls continue. Up to the swap every early
    // return leaves the slot untouched.
    WholeCopy w;
    platform::FetchOptions o;
    o.total = std::chrono::minutes(30);
    o.cancel = cancel;
    o.unpack = true;
    auto f = mod->fetch(target_of(line), "/v1/index?place=" + util::url_encode(place), o);
    w.wire_bytes = f.wire_bytes;
    // A 503 means the server has no index to hand out yet. That is kept apart from the faults so
    // that follow can ask again soon without marking the place offline or showing a notice.
    if (f.fault == platform::Fault::none && f.status == 503) {
        w.not_ready = true;
        return w;
    }
    if (f.fault == platform::Fault::none && f.status != 200) f.fault = platform::Fault::broken;
    w.fault = int(f.fault);
    w.detail = f.detail;
    if (f.fault != platform::Fault::none) return w;
    auto idx = store::decode_index(f.body);
    // Swapping with an empty string gives the response's memory back now, where clear() could keep
    // it allocated beside the decoded index.
    std::string().swap(f.body);
    int64_t seq = 0;
    // The index must be the one asked for and carry both headers, since without a generation and a
    // starting number no change batch could be matched to it.
    if (!idx || idx->root != place || !whole(f.headers["x-zelvo-seq"], 0, INT64_MAX, &seq) ||
        f.headers["x-zelvo-gen"].empty()) {
        w.fault = int(platform::Fault::broken);
        w.detail = "index refused";
        return w;
    }
    w.gen = f.headers["x-zelvo-gen"];
    w.seq = uint64_t(seq);
    const std::string local = local_place(line.server, place);
    // The server's root ("/fotos") is compared above and only then replaced by the local name
    // ("//nas/fotos"). follow later looks for that local name to tell whether the slot holds a
    // copy.
    idx->root = local;
    idx->rebuild_map();
    for (const auto& e : idx->entries) w.entries += idx->is_live(e) ? 1 : 0;
    auto slot = st.ensure_slot(local);
    {
        // Decoding and counting are done by now, so searches are held up only for the move.
        auto wl = slot->write_index();
        slot->index = std::move(*idx);
    }
    {
        std::lock_guard lk(slot->state_mu);
        slot->state.count = w.entries;
        slot->state.network = true;
        slot->state.online = true;
        slot->state.responding = true;
        slot->state.problem.clear();
    }
    if (st.save_slot(*slot)) write_mark(local, w.gen, w.seq);  // offline, the place stays searchable from this copy
    st.emit_index_changed(local);
    st.emit(true);
    return w;
}

// Records the outcome of the last request in the slot. Every fault makes the place offline, but
// only silent also marks it as not responding; stopped says nothing about the server and changes
// nothing.
void set_online(store::Store& st, const std::string& local, platform::Fault fault) {
    auto slot = st.slot(local);
    if (!slot) return;
    if (fault == platform::Fault::stopped) return;
    bool changed;
    {
        std::lock_guard lk(slot->state_mu);
        bool online = fault == platform::Fault::none;
        bool responding = fault != platform::Fault::silent;
        // The German wording: the page translates it (page/strings.js), as its other texts.
        std::string problem = fault_text(int(fault), false);
        // Compared before the new values are stored. follow calls this after each answered poll,
        // so without the comparison an idle place would send an event each time.
        changed = slot->state.online != online || slot->state.responding != responding || slot->state.problem != problem;
        slot->state.online = online;
        slot->state.responding = responding;
        slot->state.problem = std::move(problem);
        slot->state.network = true;
    }
    if (changed) st.emit(true);
}

// One place followed until cancel: the whole index when there is no copy of this server's
// index yet, then its change batches by long poll.
void follow(std::shared_ptr<store::Store> st, const platform::ShareModule* mod, RemoteLine line, const std::string& place,
            std::shared_ptr<std::atomic<bool>> cancel) {
    const std::string local = local_place(line.server, place);
    // gen and seq are the follower's whole position: an empty gen means that a whole copy is
    // needed, otherwise seq is the last batch the slot's index contains. Wherever the copy can no
    // longer be continued, the code clears gen and goes round the loop again.
    std::string gen;
    uint64_t seq = 0;
    platform::Fault last = platform::Fault::none;
    auto backoff = std::chrono::milliseconds(500);
    // Sleeps in slices of 50 ms so that a cancel is noticed soon even during a backoff of 30 s.
    auto pause = [&](std::chrono::milliseconds d) {
        auto until = std::chrono::steady_clock::now() + d;
        while (!*cancel && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    // The store's first pass loads the saved copy: only then is the slot's index that copy (a
    // whole copy taken before would be replaced by the older file).
    while (!*cancel && st->volume_polls.load() == 0) pause(std::chrono::milliseconds(50));
    if (auto slot = st->slot(local)) {
        std::shared_lock rl(slot->index_mu);
        // Where the saved copy left off, when it is there: only the changes since.
        if (slot->index.root == local && slot->index.scanned_at != 0 && !read_mark(local, &gen, &seq)) gen.clear();
    }
    bool unsaved = false;
    bool connected = false;  // the last request was answered: polls may wait on the server
    // A notice is shown only when the fault differs from the previous outcome, so a server that
    // stays away is announced once and not at every retry. A success sets last to none, and the
    // same fault is then announced again.
    auto report = [&](platform::Fault f, const std::string& detail) {
        set_online(*st, local, f);
        if (f != last && f != platform::Fault::none && f != platform::Fault::stopped) {
            std::string text = line.server + ": " + fault_text(int(f), lang::EN.load());
            std::fprintf(stderr, "[zelvo] %s (%s)\n", text.c_str(), detail.c_str());
            st->emit_event("notice", nlohmann::ordered_json(text));
        }
        last = f;
    };
    while (!*cancel) {
        // A place taken out in the settings is left alone until it is added again.
        auto roots = st->config_copy().roots;
        if (std::none_of(roots.begin(), roots.end(), [&](const store::RootCfg& r) { return r.path == local && r.enabled; })) {
            pause(std::chrono::milliseconds(2000));
            // While the place was out, its changes were not followed, so adding it again starts
            // with a whole copy.
            gen.clear();
            continue;
        }
        if (gen.empty()) {
            WholeCopy w = take_whole(*st, mod, line, place, cancel.get());
            // Checked before anything is reported, because a request ended by cancel is no news
            // about the server.
            if (*cancel) break;
            if (w.not_ready) {
                pause(std::chrono::milliseconds(1000));
                continue;
            }
            report(platform::Fault(w.fault), w.detail);
            if (w.fault != int(platform::Fault::none)) {
                pause(backoff);
                // The waits grow from 500 ms through 1, 2, 4, 8 and 16 s to the limit of 30 s.
                // Both kinds of request share the value, and a success sets it back.
                backoff = std::min(backoff * 2, std::chrono::milliseconds(30000));
                continue;
            }
            backoff = std::chrono::milliseconds(500);
            gen = w.gen;
            seq = w.seq;
            unsaved = false;
        }
        platform::FetchOptions o;
        // The limit must stay above the server's own waiting time, or a place without changes
        // would look silent at every poll.
        o.total = std::chrono::seconds(40);  // the server answers a poll within 25 s
        o.cancel = cancel.get();
        // Asks for the batches after seq. The first request, and each one after a fault, carries
        // wait=0 so that the server answers at once and the place shows as online without waiting
        // for a change.
        auto f = mod->fetch(target_of(line),
                            "/v1/changes?place=" + util::url_encode(place) + "&gen=" + util::url_encode(gen) +
                                "&after=" + std::to_string(seq) + (connected ? "" : "&wait=0"),
                            o);
        if (*cancel) break;
        if (f.fault == platform::Fault::none && f.status != 200) f.fault = platform::Fault::broken;
        connected = f.fault == platform::Fault::none;
        if (f.fault != platform::Fault::none) {
            report(f.fault, f.detail);
            pause(backoff);
            backoff = std::min(backoff * 2, std::chrono::milliseconds(30000));
            continue;
        }
        backoff = std::chrono::milliseconds(500);
        report(platform::Fault::none, "");
        auto j = util::parse_json_strict(f.body);
        if (!j || !j->is_object() || j->value("reset", false)) {
            gen.clear();  // another index there (a rescan, a restart), or this copy fell behind
            continue;
        }
        auto slot = st->slot(local);
        if (!slot) break;  // the place was removed
        bool applied = false, fits = true;
        {
            auto wl = slot->write_index();
            // Batches must follow each other without a gap. With seq at 7 and batches 6, 7, 8 and
            // 10 arriving, 6 and 7 are skipped as already held, 8 is applied and seq becomes 8,
            // and 10 ends the loop with fits false. What was applied until then does not matter,
            // as the whole copy replaces the index.
            for (const auto& b : j->value("batches", nlohmann::json::array())) {
                uint64_t s = b.value("seq", uint64_t(0));
                if (s <= seq) continue;
                if (s != seq + 1 || !store::apply_batch(slot->index, b)) {
                    fits = false;
                    break;
                }
                seq = s;
                applied = true;
            }
        }
        if (!fits) {
            gen.clear();
            continue;
        }
        if (applied) {
            // Batches can add and remove entries, so the live ones are counted afresh. The index
            // lock is released before state_mu is taken; the two are not held together.
            uint64_t live = 0;
            {
                std::shared_lock rl(slot->index_mu);
                for (const auto& e : slot->index.entries) live += slot->index.is_live(e) ? 1 : 0;
            }
            {
                std::lock_guard lk(slot->state_mu);
                slot->state.dirty = true;
                slot->state.count = live;
            }
            st->emit_index_changed(local);
            unsaved = true;
        }
    }
    // Stopping: the copy is saved at the batch it holds, so that the next start takes only what
    // came after.
    if (unsaved && !gen.empty())
        if (auto slot = st->slot(local); slot && st->save_slot(*slot)) write_mark(local, gen, seq);
}

}  // namespace

// Once the manager thread runs, cancel and clients belong to it alone. The owner only sets
// stopping and joins, which is why they need no mutex.
struct RemoteSync::Impl {
    std::shared_ptr<store::Store> store;
    std::atomic<bool> stopping{false};
    std::thread manager;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::vector<std::thread> clients;

    // The flag is set before the first join, so all followers wind down at the same time. Each
    // join lasts until that follower's request has noticed the cancel and its copy is saved.
    void stop_clients() {
        if (cancel) *cancel = true;
        for (auto& t : clients) t.join();
        clients.clear();
    }

    void run() {
        // No file time equals -1, so the first pass always loads. A missing file counts as 0,
        // which means that deleting remotes.json is seen as a change too and ends the followers.
        struct timespec seen{-1, 0};
        while (!stopping) {
            struct stat sb {};
            // The time is taken before the file is read: a save that falls in between differs
            // again at the next pass and is loaded then. Comparing nanoseconds tells apart two
            // saves within one second.
            struct timespec now_seen = ::stat(remotes_path().c_str(), &sb) == 0 ? sb.st_mtim : timespec{0, 0};
            if (now_seen.tv_sec != seen.tv_sec || now_seen.tv_nsec != seen.tv_nsec) {
                seen = now_seen;
                // Followers of unchanged places are restarted as well. They save their copy and
                // mark on the way out, so the new ones can normally go on with the changes alone.
                stop_clients();
                auto servers = load_remotes();
                const platform::ShareModule* mod = nullptr;
                // The module is loaded only when there is a server to talk to. If that fails, no
                // follower starts, and the next attempt comes with the next change of
                // remotes.json.
                if (!servers.empty()) {
                    auto m = platform::share_module();
                    if (!m) std::fprintf(stderr, "[zelvo] remote places: %s\n", m.error().message.c_str());
                    else mod = *m;
                }
                // A new flag for each generation of followers, because the old one stays true.
                cancel = std::make_shared<std::atomic<bool>>(false);
                if (mod)
                    for (const auto& s : servers)
                        for (const auto& p : s.places)
                            clients.emplace_back(follow, store, mod, s.line, p, cancel);
            }
            // Looks at the file about every 2 s, in steps of 100 ms so that stopping does not have
            // to wait that long.
            for (int i = 0; i < 20 && !stopping; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        stop_clients();
    }
};

std::unique_ptr<RemoteSync> RemoteSync::start(std::shared_ptr<store::Store> store) {
    auto s = std::unique_ptr<RemoteSync>(new RemoteSync());
    s->impl = std::make_unique<Impl>();
    s->impl->store = std::move(store);
    // The thread keeps a plain pointer to Impl, which stays valid because the destructor joins it
    // before impl is freed.
    s->impl->manager = std::thread([im = s->impl.get()] { im->run(); });
    return s;
}

RemoteSync::~RemoteSync() {
    if (!impl) return;
    impl->stopping = true;  // the manager notices within 100 ms and cancels its clients
    if (impl->manager.joinable()) impl->manager.join();
}

namespace {

// Nothing is stored until the server has answered with a list of places, so a wrong or revoked
// line leaves remotes.json and the config as they were.
util::Result<RemoteServer> pair_with(store::Store& st, const std::string& text, const platform::ShareModule** mod_out) {
    auto line = parse_line(text);
    if (!line) return std::unexpected(line.error());
    auto loaded = platform::share_module();
    if (!loaded) return std::unexpected(loaded.error());
    const platform::ShareModule* mod = *loaded;
    *mod_out = mod;
    const bool en = lang::EN.load();
    platform::FetchOptions o;
    o.total = std::chrono::seconds(10);
    auto f = mod->fetch(target_of(*line), "/v1/places", o);
    if (f.fault == platform::Fault::none && f.status != 200) f.fault = platform::Fault::broken;
    // Starts as a failure and is replaced only when the request went through; the body of a failed
    // request is never parsed.
    util::Result<nlohmann::json> j = util::fail("");
    if (f.fault == platform::Fault::none) j = util::parse_json_strict(f.body);
    if (f.fault == platform::Fault::none && (!j || !j->is_object() || !(*j)["places"].is_array()))
        f.fault = platform::Fault::broken;
    if (f.fault != platform::Fault::none) {
        util::trace("%s: %s", line->server.c_str(), f.detail.c_str());
        return util::fail(line->server + ": " + fault_text(int(f.fault), en));
    }
    RemoteServer server;
    server.line = *line;
    for (const auto& p : (*j)["places"])
        if (p.is_string() && p.get<std::string>().starts_with("/")) server.places.push_back(p.get<std::string>());
    // A server is known by its key. Paired again, it keeps its name here (its places' paths)
    // and its mappings; another server that calls itself the same (two machines named "nas", or
    // the host name both take by default) is added beside it under the next free name.
    auto servers = load_remotes();
    auto same = std::find_if(servers.begin(), servers.end(),
                             [&](const RemoteServer& s) { return s.line.fingerprint == line->fingerprint; });
    // The old name and mappings are copied before erase makes the iterator invalid. The erase
    // itself must come before the search for a free name, or the server's own old entry would
    // count as taken. Host, port and key come from the new line.
    if (same != servers.end()) {
        server.line.server = same->line.server;
        server.maps = same->maps;
        servers.erase(same);
    }
    auto taken = [&](const std::string& name) {
        return std::any_of(servers.begin(), servers.end(), [&](const RemoteServer& s) { return s.line.server == name; });
    };
    // Each try is built from the name in the line, not from the last try: with "nas" and "nas-2"
    // taken the result is "nas-3".
    for (int n = 2; taken(server.line.server); ++n) server.line.server = line->server + "-" + std::to_string(n);
    servers.push_back(server);
    if (!save_remotes(servers)) return util::fail(remotes_path() + ": " + std::strerror(errno));
    // Adds only roots that are not in the config yet, so a place the user switched off stays off
    // when pairing again. A follower that starts before this edit finds no enabled root and looks
    // again 2 s later.
    st.edit_config([&](store::Config& c) {
        bool changed = false;
        for (const auto& p : server.places) {
            std::string local = local_place(server.line.server, p);
            if (std::none_of(c.roots.begin(), c.roots.end(), [&](const store::RootCfg& r) { return r.path == local; })) {
                c.roots.push_back(store::RootCfg{local, true, false});
                changed = true;
            }
        }
        return changed;
    });
    return server;
}

}  // namespace

// A single copy without a follower. There is no cancel flag, so the call blocks until the copy is
// done, has failed or reaches the 30 minutes. A module that cannot be loaded is reported as
// broken, with its error as the detail.
WholeCopy copy_whole(store::Store& st, const RemoteLine& line, const std::string& place) {
    auto loaded = platform::share_module();
    if (!loaded) {
        WholeCopy w;
        w.fault = int(platform::Fault::broken);
        w.detail = loaded.error().message;
        return w;
    }
    return take_whole(st, *loaded, line, place, nullptr);
}

util::Result<RemoteServer> pair_server(store::Store& st, const std::string& line) {
    const platform::ShareModule* mod = nullptr;
    return pair_with(st, line, &mod);
}

util::Result<nlohmann::ordered_json> add_server(store::Store& st, const std::string& line) {
    const platform::ShareModule* mod = nullptr;
    auto paired = pair_with(st, line, &mod);
    if (!paired) return std::unexpected(paired.error());
    // The running faces' clients see remotes.json change and take each place whole.
    nlohmann::ordered_json out;
    out["server"] = paired->line.server;
    out["places"] = nlohmann::ordered_json::array();
    for (const auto& p : paired->places) out["places"].push_back(local_place(paired->line.server, p));
    return out;
}

struct RemoteThumbs::Impl {
    util::Lane lane;
    std::atomic<bool> stopping{false};
};

RemoteThumbs::RemoteThumbs() : impl(std::make_unique<Impl>()) { impl->lane.start(4); }
RemoteThumbs::~RemoteThumbs() { stop(); }

void RemoteThumbs::stop() {
    // The exchange lets an explicit stop and the destructor's both run, with only the first doing
    // the work. The flag goes up before the lane stops because running fetches use it as their
    // cancel; otherwise stopping could wait for their full 25 s.
    if (impl->stopping.exchange(true)) return;
    impl->lane.stop();
}

void RemoteThumbs::get(const std::string& path, const std::string& query,
                       std::function<void(int, std::string, std::string)> done) {
    // A job that runs calls done exactly once, on the lane's thread, with status, content type and
    // body. Whatever goes wrong, from an unknown path to a server that is away, comes out as a 404
    // with empty texts.
    impl->lane.post([this, path, query, done = std::move(done)] {
        // The place holding path, by the longest "//SERVER/PLACE" that starts it.
        const RemoteServer* best = nullptr;
        std::string place;
        auto servers = load_remotes();
        for (const auto& s : servers)
            for (const auto& p : s.places) {
                std::string root = local_place(s.line.server, p);
                // At least one character must follow the slash after root, so the place itself has
                // no thumbnail and "//nas/fotos2/a" does not match "/fotos". The longer place wins
                // when one lies inside another, such as "/srv/fotos" in "/srv".
                if (path.size() > root.size() + 1 && path.starts_with(root) && path[root.size()] == '/' &&
                    p.size() > place.size()) {
                    best = &s;
                    place = p;
                }
            }
        if (!best) return done(404, "", "");
        auto loaded = platform::share_module();
        if (!loaded) return done(404, "", "");
        // The path as the server knows it below the place: "//nas/fotos/2024/a.jpg" in "/fotos"
        // loses 11 + 1 characters and leaves "2024/a.jpg".
        std::string rel = path.substr(local_place(best->line.server, place).size() + 1);
        std::string s = "320", m = "0";
        // Splits the query at '&' and picks out s and m, keeping the defaults for those that are
        // absent; a repeated one takes its last value and other names are ignored. The values are
        // passed on as text, without a check of their range.
        for (size_t from = 0; from < query.size();) {
            size_t to = query.find('&', from);
            if (to == std::string::npos) to = query.size();
            std::string_view kv = std::string_view(query).substr(from, to - from);
            if (kv.starts_with("s=")) s = kv.substr(2);
            if (kv.starts_with("m=")) m = kv.substr(2);
            from = to + 1;
        }
        platform::FetchOptions o;
        o.total = std::chrono::seconds(25);
        o.cancel = &impl->stopping;
        // 16 MiB, the most that one answer may bring into memory.
        o.max_bytes = 16 << 20;
        auto f = (*loaded)->fetch(target_of(best->line),
                                  "/v1/thumb?place=" + util::url_encode(place) + "&path=" + util::url_encode(rel) +
                                      "&s=" + util::url_encode(s) + "&m=" + util::url_encode(m),
                                  o);
        if (f.fault != platform::Fault::none || f.status != 200) return done(404, "", "");
        done(200, f.headers["content-type"], std::move(f.body));
    });
}

}  // namespace zelvo::app
