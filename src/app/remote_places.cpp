#include "app/remote_places.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/cli.h"
#include "platform/modules.h"
#include "store/cache.h"
#include "store/mirror.h"
#include "store/store.h"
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

bool valid_server_name(std::string_view n) {
    return !n.empty() && n.size() <= 64 &&
           std::all_of(n.begin(), n.end(), [](char c) { return std::isalnum((unsigned char)c) || c == '-' || c == '_' || c == '.'; });
}

}  // namespace

util::Result<RemoteLine> parse_line(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    if (!s.starts_with(kPrefix)) return util::fail("not a line of 'zelvo share --pair' (zelvo-remote:…)");
    s.remove_prefix(kPrefix.size());
    // From the right: KEY, FINGERPRINT, PORT; the rest is SERVER@ADDR.
    RemoteLine r;
    auto take = [&](std::string* out) {
        auto c = s.rfind(':');
        if (c == std::string_view::npos) return false;
        *out = std::string(s.substr(c + 1));
        s = s.substr(0, c);
        return true;
    };
    std::string port;
    if (!take(&r.key) || !take(&r.fingerprint) || !take(&port)) return util::fail("line cut short");
    int64_t p = 0;
    if (!hex64(r.key) || !hex64(r.fingerprint) || !parse_whole(port, 1, 65535, &p)) return util::fail("line damaged");
    r.port = int(p);
    auto at = s.find('@');
    if (at == std::string_view::npos) return util::fail("line damaged");
    r.server = std::string(s.substr(0, at));
    r.host = std::string(s.substr(at + 1));
    if (r.host.size() > 2 && r.host.front() == '[' && r.host.back() == ']') r.host = r.host.substr(1, r.host.size() - 2);
    if (!valid_server_name(r.server) || r.host.empty() || r.host.find_first_of("/@ ") != std::string::npos)
        return util::fail("line damaged");
    for (char& c : r.fingerprint) c = char(std::tolower((unsigned char)c));
    return r;
}

std::string format_line(const RemoteLine& r) {
    std::string host = r.host.find(':') != std::string::npos ? "[" + r.host + "]" : r.host;
    return std::string(kPrefix) + r.server + "@" + host + ":" + std::to_string(r.port) + ":" + r.fingerprint + ":" + r.key;
}

std::string remotes_path() { return util::config_dir() + "/remotes.json"; }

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

std::string local_place(const std::string& server, const std::string& path) { return "//" + server + path; }

std::optional<std::string> mapped_path(const std::vector<RemoteServer>& servers, const std::string& path) {
    for (const auto& s : servers)
        for (const auto& [remote, local] : s.maps) {
            const std::string root = local_place(s.line.server, remote);
            if (path == root) return local;
            if (path.starts_with(root + "/")) return local + path.substr(root.size());
        }
    return std::nullopt;
}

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

struct Whole {
    platform::Fault fault = platform::Fault::none;
    std::string detail;
    bool not_ready = false;
    std::string gen;
    uint64_t seq = 0;
    uint64_t entries = 0;
    uint64_t wire_bytes = 0;
};

// The place's whole index from its server, checked as a cache file is and swapped in only when
// complete: until then the copy it had stays searchable.
Whole take_whole(store::Store& st, const platform::ShareModule* mod, const RemoteLine& line, const std::string& place,
                 const std::atomic<bool>* cancel) {
    Whole w;
    platform::FetchOptions o;
    o.total = std::chrono::minutes(30);
    o.cancel = cancel;
    o.unpack = true;
    auto f = mod->fetch(target_of(line), "/v1/index?place=" + util::url_encode(place), o);
    w.wire_bytes = f.wire_bytes;
    if (f.fault == platform::Fault::none && f.status == 503) {
        w.not_ready = true;
        return w;
    }
    if (f.fault == platform::Fault::none && f.status != 200) f.fault = platform::Fault::broken;
    w.fault = f.fault;
    w.detail = f.detail;
    if (w.fault != platform::Fault::none) return w;
    auto idx = store::decode_index(f.body);
    std::string().swap(f.body);
    int64_t seq = 0;
    if (!idx || idx->root != place || !parse_whole(f.headers["x-zelvo-seq"], 0, INT64_MAX, &seq) ||
        f.headers["x-zelvo-gen"].empty()) {
        w.fault = platform::Fault::broken;
        w.detail = "index refused";
        return w;
    }
    w.gen = f.headers["x-zelvo-gen"];
    w.seq = uint64_t(seq);
    const std::string local = local_place(line.server, place);
    idx->root = local;
    idx->rebuild_map();
    for (const auto& e : idx->entries) w.entries += idx->is_live(e) ? 1 : 0;
    auto slot = st.ensure_slot(local);
    {
        auto wl = slot->write_index();
        slot->index = std::move(*idx);
    }
    {
        std::lock_guard lk(slot->state_mu);
        slot->state.count = w.entries;
        slot->state.network = true;
        slot->state.online = true;
        slot->state.responding = true;
    }
    st.save_slot(*slot);  // offline, the place stays searchable from this copy
    st.emit_index_changed(local);
    st.emit(true);
    return w;
}

void set_online(store::Store& st, const std::string& local, platform::Fault fault) {
    auto slot = st.slot(local);
    if (!slot) return;
    bool changed;
    {
        std::lock_guard lk(slot->state_mu);
        bool online = fault == platform::Fault::none;
        bool responding = fault != platform::Fault::silent;
        changed = slot->state.online != online || slot->state.responding != responding;
        slot->state.online = online;
        slot->state.responding = responding;
        slot->state.network = true;
    }
    if (changed) st.emit(true);
}

// One place followed until cancel: the whole index when there is no copy of this server's
// index yet, then its change batches by long poll.
void follow(std::shared_ptr<store::Store> st, const platform::ShareModule* mod, RemoteLine line, std::string place,
            std::shared_ptr<std::atomic<bool>> cancel) {
    const std::string local = local_place(line.server, place);
    std::string gen;
    uint64_t seq = 0;
    platform::Fault last = platform::Fault::none;
    auto backoff = std::chrono::milliseconds(500);
    std::mutex mu;
    std::condition_variable cv;
    auto pause = [&](std::chrono::milliseconds d) {
        auto until = std::chrono::steady_clock::now() + d;
        while (!*cancel && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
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
        if (gen.empty()) {
            Whole w = take_whole(*st, mod, line, place, cancel.get());
            if (*cancel) break;
            if (w.not_ready) {
                pause(std::chrono::milliseconds(1000));
                continue;
            }
            report(w.fault, w.detail);
            if (w.fault != platform::Fault::none) {
                pause(backoff);
                backoff = std::min(backoff * 2, std::chrono::milliseconds(30000));
                continue;
            }
            backoff = std::chrono::milliseconds(500);
            gen = w.gen;
            seq = w.seq;
        }
        platform::FetchOptions o;
        o.total = std::chrono::seconds(40);  // the server answers a poll within 25 s
        o.cancel = cancel.get();
        auto f = mod->fetch(target_of(line),
                            "/v1/changes?place=" + util::url_encode(place) + "&gen=" + util::url_encode(gen) +
                                "&after=" + std::to_string(seq),
                            o);
        if (*cancel) break;
        if (f.fault == platform::Fault::none && f.status != 200) f.fault = platform::Fault::broken;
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
        }
    }
}

}  // namespace

struct RemoteSync::Impl {
    std::shared_ptr<store::Store> store;
    std::atomic<bool> stopping{false};
    std::thread manager;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::vector<std::thread> clients;

    void stop_clients() {
        if (cancel) *cancel = true;
        for (auto& t : clients) t.join();
        clients.clear();
    }

    void run() {
        struct timespec seen{-1, 0};
        while (!stopping) {
            struct stat sb {};
            struct timespec now_seen = ::stat(remotes_path().c_str(), &sb) == 0 ? sb.st_mtim : timespec{0, 0};
            if (now_seen.tv_sec != seen.tv_sec || now_seen.tv_nsec != seen.tv_nsec) {
                seen = now_seen;
                stop_clients();
                auto servers = load_remotes();
                const platform::ShareModule* mod = nullptr;
                if (!servers.empty()) {
                    auto m = platform::share_module();
                    if (!m) std::fprintf(stderr, "[zelvo] remote places: %s\n", m.error().message.c_str());
                    else mod = *m;
                }
                cancel = std::make_shared<std::atomic<bool>>(false);
                if (mod)
                    for (const auto& s : servers)
                        for (const auto& p : s.places)
                            clients.emplace_back(follow, store, mod, s.line, p, cancel);
            }
            for (int i = 0; i < 20 && !stopping; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        stop_clients();
    }
};

std::unique_ptr<RemoteSync> RemoteSync::start(std::shared_ptr<store::Store> store) {
    auto s = std::unique_ptr<RemoteSync>(new RemoteSync());
    s->impl = std::make_unique<Impl>();
    s->impl->store = std::move(store);
    s->impl->manager = std::thread([im = s->impl.get()] { im->run(); });
    return s;
}

RemoteSync::~RemoteSync() {
    if (!impl) return;
    impl->stopping = true;
    if (impl->cancel) *impl->cancel = true;
    if (impl->manager.joinable()) impl->manager.join();
}

// ---- `zelvo remote` ----

namespace {

constexpr const char* kRemoteUsage =
    "Usage: zelvo remote add LINE\n"
    "       zelvo remote list\n"
    "       zelvo remote remove SERVER\n"
    "       zelvo remote map SERVER PATH-ON-SERVER LOCAL-FOLDER\n"
    "Pair this machine with a file server ('zelvo share --pair NAME' prints LINE there): each of\n"
    "its places becomes a place here, copied whole now and kept current by a running window or\n"
    "browser face. map tells where a server's folder is mounted here (for opening hits).\n"
    "\n"
    "Exit status: 0 done, 1 the server could not be used, 2 a bad option.\n";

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
    auto servers = load_remotes();
    for (auto& s : servers)
        if (s.line.server == line->server) server.maps = s.maps;  // paired again: its mappings stay
    std::erase_if(servers, [&](const RemoteServer& s) { return s.line.server == line->server; });
    servers.push_back(server);
    if (!save_remotes(servers)) return util::fail(remotes_path() + ": " + std::strerror(errno));
    st.edit_config([&](store::Config& c) {
        bool changed = false;
        for (const auto& p : server.places) {
            std::string local = local_place(line->server, p);
            if (std::none_of(c.roots.begin(), c.roots.end(), [&](const store::RootCfg& r) { return r.path == local; })) {
                c.roots.push_back(store::RootCfg{local, true, false});
                changed = true;
            }
        }
        return changed;
    });
    return server;
}

int remote_add(const std::string& text) {
    if (auto line = parse_line(text); !line) return usage_error(line.error().message);
    auto st = store::Store::create();
    const platform::ShareModule* mod = nullptr;
    auto paired = pair_with(*st, text, &mod);
    if (!paired) {
        std::fprintf(stderr, "zelvo: %s\n", paired.error().message.c_str());
        return 1;
    }
    const RemoteServer& server = *paired;
    const RemoteLine* line = &server.line;
    const bool en = lang::EN.load();
    int status = 0;
    for (const auto& p : server.places) {
        auto t0 = std::chrono::steady_clock::now();
        Whole w;
        do {
            t0 = std::chrono::steady_clock::now();  // the transfer, not the server's first scan
            w = take_whole(*st, mod, *line, p, nullptr);
            if (w.not_ready) std::this_thread::sleep_for(std::chrono::seconds(1));
        } while (w.not_ready);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (w.fault != platform::Fault::none) {
            std::fprintf(stderr, "zelvo: %s: %s\n", local_place(line->server, p).c_str(), fault_text(int(w.fault), en).c_str());
            status = 1;
            continue;
        }
        std::printf("%s\t%llu entries\t%llu bytes\t%.2f s\n", local_place(line->server, p).c_str(),
                    (unsigned long long)w.entries, (unsigned long long)w.wire_bytes, secs);
    }
    return status;
}

}  // namespace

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
    if (impl->stopping.exchange(true)) return;
    impl->lane.stop();
}

void RemoteThumbs::get(const std::string& path, const std::string& query,
                       std::function<void(int, std::string, std::string)> done) {
    impl->lane.post([this, path, query, done = std::move(done)] {
        // The place holding path, by the longest "//SERVER/PLACE" that starts it.
        const RemoteServer* best = nullptr;
        std::string place;
        auto servers = load_remotes();
        for (const auto& s : servers)
            for (const auto& p : s.places) {
                std::string root = local_place(s.line.server, p);
                if (path.size() > root.size() + 1 && path.starts_with(root) && path[root.size()] == '/' &&
                    p.size() > place.size()) {
                    best = &s;
                    place = p;
                }
            }
        if (!best) return done(404, "", "");
        auto loaded = platform::share_module();
        if (!loaded) return done(404, "", "");
        std::string rel = path.substr(local_place(best->line.server, place).size() + 1);
        std::string s = "320", m = "0";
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
        o.max_bytes = 16 << 20;
        auto f = (*loaded)->fetch(target_of(best->line),
                                  "/v1/thumb?place=" + util::url_encode(place) + "&path=" + util::url_encode(rel) +
                                      "&s=" + util::url_encode(s) + "&m=" + util::url_encode(m),
                                  o);
        if (f.fault != platform::Fault::none || f.status != 200) return done(404, "", "");
        done(200, f.headers["content-type"], std::move(f.body));
    });
}

int cli_remote(const Args& args) {
    int status = 0;
    auto p = parse_args("remote", {}, kRemoteUsage, args, &status);
    if (!p) return status;
    const auto& w = p->words;
    if (w.empty()) return usage_error("remote needs add, list, remove or map");
    if (w[0] == "add" && w.size() == 2) return remote_add(w[1]);
    if (w[0] == "list" && w.size() == 1) {
        for (const auto& s : load_remotes()) {
            std::printf("%s\t%s:%d\n", s.line.server.c_str(), s.line.host.c_str(), s.line.port);
            for (const auto& pl : s.places) {
                auto m = s.maps.find(pl);
                std::printf("\t%s%s%s\n", local_place(s.line.server, pl).c_str(), m != s.maps.end() ? "\t→ " : "",
                            m != s.maps.end() ? m->second.c_str() : "");
            }
        }
        return 0;
    }
    if (w[0] == "remove" && w.size() == 2) {
        auto servers = load_remotes();
        auto it = std::find_if(servers.begin(), servers.end(), [&](const RemoteServer& s) { return s.line.server == w[1]; });
        if (it == servers.end()) return usage_error("no server named '" + w[1] + "'");
        std::vector<std::string> locals;
        for (const auto& pl : it->places) locals.push_back(local_place(it->line.server, pl));
        servers.erase(it);
        if (!save_remotes(servers)) return 1;
        auto st = store::Store::create();
        st->edit_config([&](store::Config& c) {
            return std::erase_if(c.roots, [&](const store::RootCfg& r) {
                       return std::find(locals.begin(), locals.end(), r.path) != locals.end();
                   }) > 0;
        });
        return 0;
    }
    if (w[0] == "map" && w.size() == 4) {
        auto servers = load_remotes();
        for (auto& s : servers)
            if (s.line.server == w[1]) {
                if (std::find(s.places.begin(), s.places.end(), w[2]) == s.places.end())
                    return usage_error("'" + w[2] + "' is not a place of " + w[1]);
                s.maps[w[2]] = w[3];
                return save_remotes(servers) ? 0 : 1;
            }
        return usage_error("no server named '" + w[1] + "'");
    }
    return usage_error("remote: add LINE, list, remove SERVER or map SERVER PATH FOLDER");
}

}  // namespace zelvo::app
