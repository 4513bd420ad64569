// `zelvo share`: the file server's side of remote places. A headless process that indexes the
// places it is given (a store of its own, watched with inotify as the window's places are) and
// publishes them read-only over HTTPS: each place's whole index in the cache file's format
// (zstd), then its change batches (store/mirror.h) by long poll. Nothing but the names and facts
// of the given places leaves it: requests name a place only by its exact path, and no route takes
// any other path.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/cli.h"
#include "app/remote_places.h"
#include "platform/modules.h"
#include "store/cache.h"
#include "store/mirror.h"
#include "store/store.h"
#include "util/atomic_file.h"
#include "util/text.h"
#include "util/files.h"
#include "util/json_strict.h"
#include "util/lane.h"
#include "util/xdg.h"

namespace zelvo::app {

namespace {

constexpr const char* kUsage =
    "Usage: zelvo share --listen ADDR:PORT PLACE...\n"
    "       zelvo share --pair NAME [--listen ADDR:PORT] [--name SERVER]\n"
    "       zelvo share --revoke NAME\n"
    "       zelvo share --clients\n"
    "Index the PLACEs and publish them read-only over HTTPS on ADDR:PORT (an IP address; there is\n"
    "no default). --pair prints the line a desktop adds with 'zelvo remote add'; --revoke ends a\n"
    "client's key at once. Certificate and keys live in $XDG_CONFIG_HOME/zelvo/share.\n";

const std::vector<OptSpec> kOptions = {
    {"listen", 0, true}, {"pair", 0, true}, {"revoke", 0, true}, {"clients", 0, false}, {"name", 0, true},
};

constexpr size_t kMaxLog = 512;                 // batches kept per place for clients behind
constexpr auto kPollHold = std::chrono::seconds(25);  // a long poll with nothing new ends empty
constexpr auto kPublishEvery = std::chrono::milliseconds(100);

std::string share_folder() { return util::config_dir() + "/share"; }

// "ADDR:PORT", "[V6]:PORT"
bool split_listen(const std::string& s, std::string* addr, int* port) {
    auto colon = s.rfind(':');
    if (colon == std::string::npos) return false;
    std::string a = s.substr(0, colon);
    if (a.size() > 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
    int64_t p = 0;
    if (a.empty() || !parse_whole(s.substr(colon + 1), 0, 65535, &p)) return false;
    *addr = a;
    *port = int(p);
    return true;
}

std::string run_id() {
    unsigned char b[8];
    while (getentropy(b, sizeof b) != 0) {
    }
    char out[17];
    for (int i = 0; i < 8; ++i) std::snprintf(out + 2 * i, 3, "%02x", b[i]);
    return out;
}

// One published place: its state as last published, its change log and the long polls waiting.
struct SharedPlace {
    std::string path;
    std::shared_ptr<store::Slot> slot;
    uint64_t version = 0;  // slot->index_version last published
    store::Published was;
    uint64_t epoch = 0;
    uint64_t seq = 0;
    std::deque<std::pair<uint64_t, std::string>> log;  // (seq, batch JSON)
    struct Waiter {
        uint64_t after;
        std::chrono::steady_clock::time_point until;
        std::function<void(platform::ShareReply)> done;
    };
    std::vector<Waiter> waiters;
    // The last whole index sent, packed: many desktops asking at once share one.
    std::string blob_gen;
    uint64_t blob_seq = 0;
    std::shared_ptr<const std::string> blob;
};

// The file a thumbnail is asked for: rel is a path below the place, each part a name the index
// keeps (no "..", ".", empty or hidden parts, no skipped name), and the path must be itself with
// every link resolved (a link anywhere in it, out of the place or not, is refused) and a file.
std::optional<std::string> file_in_place(const std::string& place, std::string_view rel, const index::ScanRules& rules) {
    if (rel.empty() || rel.size() > 4096 || rel.front() == '/' || rel.find('\0') != std::string_view::npos) return std::nullopt;
    size_t from = 0;
    while (from <= rel.size()) {
        size_t to = rel.find('/', from);
        if (to == std::string_view::npos) to = rel.size();
        std::string_view part = rel.substr(from, to - from);
        if (part.empty() || part == "." || part == ".." || !index::keep_name(part, rules)) return std::nullopt;
        from = to + 1;
    }
    std::string full = index::join(place, rel);
    if (rules.skips(full)) return std::nullopt;
    char* real = realpath(full.c_str(), nullptr);
    if (!real) return std::nullopt;
    bool same = full == real;
    free(real);
    struct stat st;
    if (!same || ::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return full;
}

platform::ShareReply reply_json(int status, std::string text) {
    platform::ShareReply r;
    r.status = status;
    r.type = "application/json";
    r.body = std::make_shared<const std::string>(std::move(text));
    return r;
}

struct Publisher {
    std::shared_ptr<store::Store> store;
    std::string server_name;
    std::string run = run_id();
    std::mutex mu;  // guards the places' publishing state
    std::vector<std::unique_ptr<SharedPlace>> places;
    util::Lane packing;  // whole indexes are encoded and packed here, one at a time

    std::string gen(const SharedPlace& p) const { return run + "-" + std::to_string(p.epoch); }

    SharedPlace* find(const std::string& path) {
        for (auto& p : places)
            if (p->path == path) return p.get();
        return nullptr;
    }

    std::string batches_after(const SharedPlace& p, uint64_t after) {
        std::string out = "{\"gen\":" + nlohmann::json(gen(p)).dump() + ",\"batches\":[";
        bool first = true;
        for (const auto& [seq, text] : p.log)
            if (seq > after) {
                if (!first) out += ',';
                out += text;
                first = false;
            }
        return out + "]}";
    }

    // Brings p's published state up to its index; under mu.
    void publish(SharedPlace& p) {
        std::shared_lock rl(p.slot->index_mu);
        if (p.slot->index_version == p.version) return;
        p.version = p.slot->index_version;
        auto batch = store::diff(p.slot->index, p.was);
        if (!batch) {
            // A new index (a full scan): every desktop takes it whole.
            p.was = store::snapshot(p.slot->index);
            rl.unlock();
            ++p.epoch;
            p.seq = 0;
            p.log.clear();
            for (auto& w : p.waiters) w.done(reply_json(200, "{\"reset\":true}"));
            p.waiters.clear();
            return;
        }
        rl.unlock();
        if (store::empty_batch(*batch)) return;
        (*batch)["seq"] = ++p.seq;
        p.log.emplace_back(p.seq, util::dump_json(*batch));
        if (p.log.size() > kMaxLog) p.log.pop_front();
        for (auto& w : p.waiters) w.done(reply_json(200, batches_after(p, w.after)));
        p.waiters.clear();
    }

    void tick() {
        std::lock_guard lk(mu);
        auto now = std::chrono::steady_clock::now();
        for (auto& p : places) {
            publish(*p);
            std::erase_if(p->waiters, [&](SharedPlace::Waiter& w) {
                if (w.until > now) return false;
                w.done(reply_json(200, batches_after(*p, w.after)));
                return true;
            });
        }
    }

    void answer(platform::ShareRequest req, std::function<void(platform::ShareReply)> done,
                const platform::ShareModule* mod) {
        auto q = [&](const char* k) -> std::string {
            auto it = req.query.find(k);
            return it == req.query.end() ? std::string() : it->second;
        };
        if (req.path == "/v1/places") {
            nlohmann::ordered_json j;
            j["server"] = server_name;
            j["places"] = nlohmann::ordered_json::array();
            std::lock_guard lk(mu);
            for (auto& p : places) j["places"].push_back(p->path);
            return done(reply_json(200, util::dump_json(j)));
        }
        std::lock_guard lk(mu);
        // A place is named by its exact path and nothing else is accepted: no path of the
        // request is ever joined, normalised or opened.
        SharedPlace* p = find(q("place"));
        if (!p) return done(reply_json(404, "\"no such place\""));
        if (req.path == "/v1/index") {
            {
                // Neither scanned nor loaded from its cache yet: no index to give.
                std::shared_lock rl(p->slot->index_mu);
                if (p->slot->index.scanned_at == 0) return done(reply_json(503, "\"indexing\""));
            }
            publish(*p);
            if (p->blob && p->blob_gen == gen(*p) && p->blob_seq == p->seq) {
                platform::ShareReply r;
                r.type = "application/zstd";
                r.body = p->blob;
                r.headers = {{"X-Zelvo-Gen", p->blob_gen}, {"X-Zelvo-Seq", std::to_string(p->seq)}};
                return done(std::move(r));
            }
            // Encoded at this generation and sequence (still under mu, so no batch comes between).
            std::string bytes;
            {
                std::shared_lock rl(p->slot->index_mu);
                bytes = store::encode_index(p->slot->index);
            }
            std::string g = gen(*p);
            uint64_t seq = p->seq;
            packing.post([this, p, mod, g, seq, bytes = std::move(bytes), done]() mutable {
                auto blob = std::make_shared<const std::string>(mod->pack(bytes));
                std::string().swap(bytes);
                {
                    std::lock_guard lk(mu);
                    p->blob_gen = g;
                    p->blob_seq = seq;
                    p->blob = blob;
                }
                platform::ShareReply r;
                r.type = "application/zstd";
                r.body = blob;
                r.headers = {{"X-Zelvo-Gen", g}, {"X-Zelvo-Seq", std::to_string(seq)}};
                done(std::move(r));
            });
            return;
        }
        if (req.path == "/v1/thumb") {
            int64_t size = 0, mtime = 0;
            auto full = file_in_place(p->path, q("path"), store->rules());
            if (!full || !parse_whole(q("s"), 1, 4096, &size) || !parse_whole(q("m"), 0, INT64_MAX, &mtime))
                return done(reply_json(404, "\"not found\""));
            // Made here, where the disk is local, by the same code as the window's own.
            auto previews = platform::previews_module();
            if (!previews) return done(reply_json(404, "\"no thumbnails here\""));
            (*previews)->thumb("/" + util::url_encode(*full) + "?s=" + std::to_string(size) + "&m=" + std::to_string(mtime),
                               [done](platform::Response r) {
                                   platform::ShareReply out;
                                   out.status = r.status;
                                   out.type = "application/octet-stream";
                                   for (auto& [k, v] : r.headers)
                                       if (util::ascii_lower(k) == "content-type") out.type = v;
                                   out.body = std::make_shared<const std::string>(std::move(r.body));
                                   done(std::move(out));
                               },
                               {});
            return;
        }
        if (req.path == "/v1/changes") {
            int64_t after = 0;
            if (q("gen") != gen(*p) || !parse_whole(q("after"), 0, INT64_MAX, &after) || uint64_t(after) > p->seq ||
                (!p->log.empty() && uint64_t(after) + 1 < p->log.front().first) ||
                (p->log.empty() && uint64_t(after) < p->seq))
                return done(reply_json(200, "{\"reset\":true}"));  // another index, or fallen behind
            // wait=0: at once, also with nothing new (a client back after a while learns it is
            // connected without waiting out a poll).
            if (uint64_t(after) < p->seq || q("wait") == "0") return done(reply_json(200, batches_after(*p, uint64_t(after))));
            p->waiters.push_back({uint64_t(after), std::chrono::steady_clock::now() + kPollHold, std::move(done)});
            return;
        }
        done(reply_json(404, "\"not found\""));
    }
};

int pair(const Parsed& p, const platform::ShareModule* mod) {
    const std::string folder = share_folder();
    std::string listen = p.last("listen").value_or("");
    if (listen.empty()) util::read_file(folder + "/listen", &listen);
    while (!listen.empty() && (listen.back() == '\n' || listen.back() == ' ')) listen.pop_back();
    std::string addr;
    int port = 0;
    if (!split_listen(listen, &addr, &port) || port == 0)
        return usage_error("--pair needs --listen ADDR:PORT (or a server started before with one)");
    auto id = mod->identity(folder);
    if (!id) {
        std::fprintf(stderr, "zelvo: %s\n", id.error().message.c_str());
        return 1;
    }
    auto key = mod->pair(folder, *p.last("pair"));
    if (!key) return usage_error(key.error().message);
    char host[256] = "server";
    gethostname(host, sizeof host - 1);
    RemoteLine line{p.last("name").value_or(host), addr, port, id->fingerprint, *key};
    // The key is shown this once: the server keeps only its hash.
    std::printf("%s\n", format_line(line).c_str());
    return 0;
}

}  // namespace

int cli_share(const Args& args) {
    int status = 0;
    auto p = parse_args("share", kOptions, kUsage, args, &status);
    if (!p) return status;
    auto loaded = platform::share_module();
    if (!loaded) {
        std::fprintf(stderr, "zelvo: %s\n", loaded.error().message.c_str());
        return 1;
    }
    const platform::ShareModule* mod = *loaded;
    const std::string folder = share_folder();
    if (p->has("pair")) return pair(*p, mod);
    if (auto name = p->last("revoke")) {
        if (auto r = mod->revoke(folder, *name); !r) {
            std::fprintf(stderr, "zelvo: %s\n", r.error().message.c_str());
            return 1;
        }
        return 0;
    }
    if (p->has("clients")) {
        for (const auto& n : mod->clients(folder)) std::printf("%s\n", n.c_str());
        return 0;
    }
    std::string addr;
    int port = 0;
    auto listen = p->last("listen");
    if (!listen || !split_listen(*listen, &addr, &port))
        return usage_error("share needs --listen ADDR:PORT (an IP address of this machine)");
    if (p->words.empty()) return usage_error("share needs at least one place");
    store::Config cfg = store::Config::make_default();
    cfg.roots.clear();
    for (const auto& w : p->words) {
        std::error_code ec;
        auto real = std::filesystem::canonical(w, ec);
        if (ec || !std::filesystem::is_directory(real, ec)) return usage_error(w + ": not a folder");
        cfg.roots.push_back(store::RootCfg{real.string(), true, false});
    }

    sigset_t quit;
    sigemptyset(&quit);
    sigaddset(&quit, SIGINT);
    sigaddset(&quit, SIGTERM);
    sigaddset(&quit, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &quit, nullptr);

    auto st = store::Store::create_with(cfg);
    st->follow_config = false;  // its places are its command line's
    st->discover_network_places = false;
    st->volume_parents.clear();
    auto pub = std::make_shared<Publisher>();
    pub->store = st;
    char host[256] = "server";
    gethostname(host, sizeof host - 1);
    pub->server_name = p->last("name").value_or(host);
    for (const auto& r : cfg.roots) {
        auto sp = std::make_unique<SharedPlace>();
        sp->path = r.path;
        sp->slot = st->ensure_slot(r.path);
        pub->places.push_back(std::move(sp));
    }
    pub->packing.start(1);

    platform::ShareOptions opts;
    opts.address = addr;
    opts.port = port;
    opts.folder = folder;
    opts.answer = [pub, mod](platform::ShareRequest req, std::function<void(platform::ShareReply)> done) {
        pub->answer(std::move(req), std::move(done), mod);
    };
    auto started = mod->start(std::move(opts));
    if (!started) {
        std::fprintf(stderr, "zelvo: %s\n", started.error().message.c_str());
        return 1;
    }
    platform::ShareServer* server = *started;
    const int bound = mod->port(*server);
    const std::string where = (addr.find(':') != std::string::npos ? "[" + addr + "]" : addr) + ":" + std::to_string(bound);
    util::write_file_atomic(folder + "/listen", where + "\n");
    st->start(Shell{});
    std::printf("%s\n", where.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "[zelvo] teilt %zu Orte auf %s\n", cfg.roots.size(), where.c_str());

    std::atomic<bool> quit_now{false};
    std::thread publishing([&] {
        while (!quit_now) {
            pub->tick();
            std::this_thread::sleep_for(kPublishEvery);
        }
    });
    int sig = 0;
    sigwait(&quit, &sig);
    quit_now = true;
    publishing.join();
    mod->stop(*server);  // waiting polls answered, no more requests
    pub->packing.stop();
    if (const platform::PreviewsModule* previews = platform::previews_module_if_loaded()) previews->stop();
    st->stop();
    st->save_dirty();
    mod->destroy(server);
    return 0;
}

}  // namespace zelvo::app
