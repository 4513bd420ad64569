#include "platform/serve.h"

#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/assets.h"
#include "platform/http_conns.h"
#include "util/lane.h"
#include "util/json_strict.h"
#include "util/text.h"

namespace zelvo::platform {

bool token_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;  // the length is no secret
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string random_token() {
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += size_t(n);
        // EINTR: try again; getrandom blocks only until the kernel pool is seeded.
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

namespace {

using Clock = std::chrono::steady_clock;

// Everything a client sends is bounded before its token is looked at: any local process can
// reach 127.0.0.1. The connection's memory pool holds the request line, the headers and the read
// buffer, so it bounds their bytes (and with them their count); beyond it the library answers 431.
constexpr size_t kConnectionMemory = 36 << 10;
constexpr unsigned kMaxConnections = 512;
constexpr unsigned kMaxPerPeer = 256;
constexpr size_t kMaxHeaders = 100;
constexpr size_t kMaxBody = 16 << 20;
// All bodies being received or waiting for their command at once; beyond it 503.
constexpr size_t kBodyBudget = 64 << 20;
// From the first byte of a request (or the end of the previous one on a kept-alive connection) to
// its last: a slower client is dropped. Idle kept-alive connections end the same way.
constexpr auto kReceiveDeadline = std::chrono::seconds(5);
constexpr unsigned kIdleTimeoutSeconds = 10;  // no progress at all, also while answering
constexpr auto kPingEvery = std::chrono::seconds(15);
constexpr size_t kMaxQueued = 4096;  // a stream that stopped reading loses its oldest events
constexpr int kSearchLanes = 2;
// Commands on files run beside each other too: a slow disk holds one of them, not the others.
constexpr int kFileLanes = 4;

// One open event stream: its queue of formatted messages.
struct Subscriber {
    std::mutex mu;
    MHD_Connection* conn = nullptr;
    std::deque<std::string> queue;
    std::string out;  // the message being written
    size_t out_pos = 0;
    bool suspended = false;  // waiting for a message with its connection suspended
    bool closed = false;
};

// An answer made off the server's threads. The first finish() wins and resumes the connection;
// a late one (after stop) is dropped.
struct Pending {
    std::mutex mu;
    MHD_Connection* conn = nullptr;
    bool answered = false;
    int status = 503;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string type;
};

enum class Route { api, events, thumb, asset };

// Per request.
struct Req {
    Route route = Route::asset;
    std::string name;  // command or page file
    std::string page;  // the page instance that sent a search ("X-Zelvo-Page")
    std::string body;
    size_t counted = 0;  // bytes of body held against the budget
    // Nesting seen so far: a body nested too deep is refused while it arrives, never held.
    size_t declared = 0;  // Content-Length, when sent
    int depth = 0;
    bool in_string = false, escaped = false, too_deep = false;
    bool too_big = false;
    bool over_budget = false;
    std::shared_ptr<Pending> pending;
};

MHD_Response* make_response(std::string body, const std::string& type,
                            const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    auto* held = new std::string(std::move(body));
    MHD_Response* r = MHD_create_response_from_buffer_with_free_callback_cls(
        held->size(), held->data(), [](void* p) { delete static_cast<std::string*>(p); }, held);
    if (!r) {
        delete held;
        return nullptr;
    }
    for (const auto& [k, v] : headers) MHD_add_response_header(r, k.c_str(), v.c_str());
    if (!type.empty()) MHD_add_response_header(r, "Content-Type", type.c_str());
    return r;
}

MHD_Result queue(MHD_Connection* c, int status, MHD_Response* r) {
    if (!r) return MHD_NO;
    MHD_Result ok = MHD_queue_response(c, unsigned(status), r);
    MHD_destroy_response(r);
    return ok;
}

MHD_Result send_text(MHD_Connection* c, int status, std::string text) {
    return queue(c, status, make_response(std::move(text), "text/plain; charset=utf-8"));
}

MHD_Result send_json(MHD_Connection* c, int status, const nlohmann::ordered_json& body) {
    return queue(c, status,
                 make_response(util::dump_json(body), "application/json; charset=utf-8", {{"Cache-Control", "no-store"}}));
}

const std::vector<std::pair<std::string, std::string>> kPageHeaders = {
    {"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}, {"Referrer-Policy", "no-referrer"}};

// The document without its token: the page took the token out of its address, so a reload comes
// here; the tab's own copy (sessionStorage, this origin only) brings it back once. A wrong or old
// token is forgotten, never retried.
const char* const kReloadPage =
    "<!doctype html><meta charset=\"utf-8\"><title>Zelvo</title><p>Token missing or wrong</p><script>"
    "try{const t=sessionStorage.getItem('zelvo-token');"
    "if(t&&!new URLSearchParams(location.search).has('token'))"
    "location.replace(location.pathname+'?token='+encodeURIComponent(t)+location.hash);"
    "else sessionStorage.removeItem('zelvo-token')}catch(e){}</script>\n";

// Follows the nesting of JSON text as it arrives; false once it is deeper than the parser takes.
bool nesting_ok(Req& r, std::string_view s) {
    for (char ch : s) {
        if (r.in_string) {
            if (r.escaped) r.escaped = false;
            else if (ch == '\\') r.escaped = true;
            else if (ch == '"') r.in_string = false;
        } else if (ch == '"') {
            r.in_string = true;
        } else if (ch == '[' || ch == '{') {
            if (++r.depth > util::kMaxJsonDepth) return false;
        } else if (ch == ']' || ch == '}') {
            --r.depth;
        }
    }
    return true;
}


}  // namespace

struct WebFace::Impl {
    WebOptions opts;
    MHD_Daemon* daemon = nullptr;
    int port = 0;
    std::string token;

    util::Lane commands;  // one at a time, as on the window's event thread
    util::Lane searches;  // searches beside them, abandoned when a newer one from the same page comes
    util::Lane files;     // commands that touch files, beside the others (platform::runs_beside)
    std::mutex search_mu;
    std::unordered_map<std::string, std::shared_ptr<std::atomic<bool>>> running_search;  // by page
    uint64_t unpaged = 0;  // under search_mu

    std::mutex mu;  // guards what follows
    bool stopped = false;
    std::vector<std::shared_ptr<Subscriber>> subs;
    std::set<std::shared_ptr<Pending>> pendings;
    std::atomic<size_t> body_bytes{0};

    HttpConns conns;
    std::thread reaper;
    std::condition_variable reaper_cv;
    bool reaper_stop = false;  // under conns.mu

    bool host_ok(MHD_Connection* c) const {
        const char* host = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Host");
        if (!host) return false;
        std::string p = std::to_string(port);
        std::string_view h(host);
        return h == "127.0.0.1:" + p || h == "localhost:" + p;
    }
    bool origin_ok(MHD_Connection* c) const {
        const char* origin = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Origin");
        if (!origin) return true;  // not a browser: the token is the guard
        std::string p = std::to_string(port);
        std::string_view o(origin);
        return o == "http://127.0.0.1:" + p || o == "http://localhost:" + p;
    }
    bool authorised(MHD_Connection* c) const {
        const char* q = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "token");
        if (q && token_equal(q, token)) return true;
        const char* a = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Authorization");
        std::string_view av = a ? std::string_view(a) : std::string_view();
        return av.starts_with("Bearer ") && token_equal(av.substr(7), token);
    }

    void broadcast(const std::string& msg) {
        std::lock_guard lk(mu);
        for (auto& s : subs) {
            std::lock_guard sl(s->mu);
            if (s->closed) continue;
            if (s->queue.size() >= kMaxQueued) s->queue.pop_front();
            s->queue.push_back(msg);
            if (s->suspended) {
                s->suspended = false;
                MHD_resume_connection(s->conn);
            }
        }
    }

    // Answers a request from any thread; the connection is suspended until then.
    static void finish(const std::shared_ptr<Pending>& p, int status, std::string body, std::string type,
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
        std::lock_guard lk(p->mu);
        if (p->answered) return;
        p->answered = true;
        p->status = status;
        p->body = std::move(body);
        p->type = std::move(type);
        p->headers = std::move(headers);
        MHD_resume_connection(p->conn);
    }
    static void finish_json(const std::shared_ptr<Pending>& p, int status, const nlohmann::ordered_json& body) {
        finish_json_text(p, status, util::dump_json(body));
    }
    static void finish_json_text(const std::shared_ptr<Pending>& p, int status, std::string text) {
        finish(p, status, std::move(text), "application/json; charset=utf-8", {{"Cache-Control", "no-store"}});
    }

    std::shared_ptr<Pending> suspend(MHD_Connection* c, Req& r) {
        r.pending = suspend_for_answer(c, mu, pendings);
        return r.pending;
    }

    void run_command(Req& r, std::shared_ptr<Pending> p);
    MHD_Result answer(MHD_Connection* c, const char* url, const char* method, const char* upload,
                      size_t* upload_size, void** req_cls);
    MHD_Result start_events(MHD_Connection* c);
    void reap();
};

void WebFace::Impl::run_command(Req& r, std::shared_ptr<Pending> p) {
    // The body moves to the job, which parses it there: a large body never holds a server thread.
    auto job = [this, p, name = r.name, body = std::move(r.body), counted = r.counted](const std::atomic<bool>* flag) mutable {
        nlohmann::json args = nlohmann::json::object();
        std::string err;
        bool ok = true;
        if (!body.empty()) {
            auto parsed = util::parse_json_strict(body);
            if (!parsed) ok = false, err = std::move(parsed.error().message);
            else args = std::move(*parsed);
        }
        std::string().swap(body);
        body_bytes -= counted;
        if (!ok) return finish_json(p, 400, "invalid JSON body: " + err);
        Reply reply = opts.dispatch ? opts.dispatch(name, args, flag) : Reply::fail("unknown command `" + name + "`");
        args = nullptr;
        if (reply.ok) finish_json_text(p, 200, reply.json_text());
        else finish_json(p, 400, reply.error);
    };
    r.counted = 0;  // handed to the job
    if (runs_beside(r.name)) {
        files.post([job = std::move(job)]() mutable { job(nullptr); });
        return;
    }
    if (r.name != "search") {
        commands.post([job = std::move(job)]() mutable { job(nullptr); });
        return;
    }
    // Every search is listed by its page (or alone), so that stop() can end them all.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::string key;
    {
        std::lock_guard lk(search_mu);
        key = r.page.empty() ? "#" + std::to_string(++unpaged) : "p:" + r.page;
        auto& slot = running_search[key];
        if (slot) slot->store(true);  // the page has moved on from its earlier search
        slot = flag;
    }
    searches.post([this, job = std::move(job), flag, key]() mutable {
        job(flag.get());
        std::lock_guard lk(search_mu);
        auto it = running_search.find(key);
        if (it != running_search.end() && it->second == flag) running_search.erase(it);
    });
}

MHD_Result WebFace::Impl::start_events(MHD_Connection* c) {
    auto sub = std::make_shared<Subscriber>();
    sub->conn = c;
    {
        std::lock_guard lk(mu);
        if (stopped) return send_text(c, 503, "Stopping\n");
        subs.push_back(sub);
    }
    // The first chunk opens the stream at once so that the browser reports it connected.
    sub->queue.emplace_back("retry: 1000\n: ok\n\n");
    struct Ctx {
        Impl* im;
        std::shared_ptr<Subscriber> sub;
    };
    auto* ctx = new Ctx{this, sub};
    MHD_Response* r = MHD_create_response_from_callback(
        MHD_SIZE_UNKNOWN, 16 << 10,
        [](void* cls, uint64_t, char* buf, size_t max) -> ssize_t {
            Subscriber& s = *static_cast<Ctx*>(cls)->sub;
            std::lock_guard lk(s.mu);
            if (s.closed) return MHD_CONTENT_READER_END_OF_STREAM;
            while (s.out_pos >= s.out.size() && !s.queue.empty()) {
                s.out = std::move(s.queue.front());
                s.out_pos = 0;
                s.queue.pop_front();
            }
            if (s.out_pos >= s.out.size()) {
                // Nothing to send: the stream holds no thread until the next message resumes it.
                s.suspended = true;
                MHD_suspend_connection(s.conn);
                return 0;
            }
            size_t n = std::min(max, s.out.size() - s.out_pos);
            std::memcpy(buf, s.out.data() + s.out_pos, n);  // NOLINT(bugprone-not-null-terminated-result): bytes of a stream, not a C string
            s.out_pos += n;
            return ssize_t(n);
        },
        ctx,
        [](void* cls) {
            auto* x = static_cast<Ctx*>(cls);
            {
                std::lock_guard lk(x->im->mu);
                std::erase(x->im->subs, x->sub);
            }
            delete x;
        });
    if (!r) return MHD_NO;
    MHD_add_response_header(r, "Content-Type", "text/event-stream");
    MHD_add_response_header(r, "Cache-Control", "no-store");
    MHD_add_response_header(r, "X-Accel-Buffering", "no");
    return queue(c, 200, r);
}

MHD_Result WebFace::Impl::answer(MHD_Connection* c, const char* url, const char* method, const char* upload,
                                 size_t* upload_size, void** req_cls) {
    auto* r = static_cast<Req*>(*req_cls);
    HttpConn* conn = http_conn_of(c);
    if (!r) {
        // Headers complete: every check that needs no body happens here.
        r = new Req;
        *req_cls = r;
        std::string_view path(url);
        const bool api = path.starts_with("/api/");
        auto refuse = [&](int status, const char* why) {
            if (api) return send_json(c, status, std::string_view(why).substr(0, std::strlen(why) - 1));
            return send_text(c, status, why);
        };
        if (MHD_get_connection_values(c, MHD_HEADER_KIND, nullptr, nullptr) > int(kMaxHeaders))
            return refuse(431, "Too many header fields\n");
        if (!host_ok(c)) return refuse(403, "Host refused\n");
        const std::string_view m(method);
        const bool get = m == "GET" || m == "HEAD";
        // The page's scripts and styles are the same public files in every copy and hold nothing
        // of the user's; the browser loads them by plain URL, which cannot carry the token.
        // The document itself, the commands, the events and the images need it.
        const bool document = path == "/" || path == "/index.html";
        const bool page_file = get && !document && !api && !path.starts_with("/thumb/");
        if (!page_file && !authorised(c)) {
            if (get && document) return queue(c, 403, make_response(kReloadPage, "text/html; charset=utf-8", kPageHeaders));
            return refuse(403, "Token missing or wrong\n");
        }
        if (!get && !origin_ok(c)) return refuse(403, "Origin refused\n");
        if (m == "POST" && api && path.find('/', 5) == std::string_view::npos && path.size() > 5) {
            r->route = Route::api;
            r->name = util::url_decode(path.substr(5));
            if (const char* pg = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "X-Zelvo-Page")) r->page = pg;
            const char* len = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Content-Length");
            const unsigned long long declared = len ? std::strtoull(len, nullptr, 10) : 0;
            if (declared > kMaxBody) return refuse(413, "body too large\n");
            r->declared = size_t(declared);
            return MHD_YES;  // the body follows
        }
        if (!get) return refuse(api ? 404 : 405, api ? "Not found\n" : "Method not allowed\n");
        conn->receiving = false;
        if (path == "/api/events") return start_events(c);
        if (path.starts_with("/thumb/")) {
            // The thumbnail handler takes the path still encoded and the query without the token.
            std::string pq(path.substr(6));
            struct Query {
                std::string* out;
                char sep;
            } q{&pq, '?'};
            MHD_get_connection_values(
                c, MHD_GET_ARGUMENT_KIND,
                [](void* cls, MHD_ValueKind, const char* k, const char* v) {
                    auto& x = *static_cast<Query*>(cls);
                    if (std::strcmp(k, "token") == 0) return MHD_YES;
                    *x.out += x.sep;
                    *x.out += k;
                    if (v) {
                        *x.out += '=';
                        *x.out += v;
                    }
                    x.sep = '&';
                    return MHD_YES;
                },
                &q);
            r->route = Route::thumb;
            r->name = std::move(pq);
            if (!opts.thumb) return send_text(c, 404, "");
            auto p = suspend(c, *r);
            opts.thumb(r->name, [p](Response out) {
                std::string type = "application/octet-stream";
                std::vector<std::pair<std::string, std::string>> hs;
                for (auto& [k, v] : out.headers) {
                    if (strcasecmp(k.c_str(), "Content-Type") == 0) type = v;
                    else if (strcasecmp(k.c_str(), "Content-Length") != 0) hs.emplace_back(k, v);
                }
                finish(p, out.status, std::move(out.body), std::move(type), std::move(hs));
            });
            return MHD_YES;
        }
        if (api) return refuse(404, "Not found\n");
        std::optional<Asset> asset;
        if (opts.asset) asset = opts.asset(util::url_decode(path.substr(1)));
        if (!asset) return send_text(c, 404, "Not found\n");
        return queue(c, 200, make_response(std::move(asset->bytes), asset->content_type, kPageHeaders));
    }

    if (r->pending) {
        // Resumed: the answer is there (or the face is stopping).
        std::lock_guard lk(r->pending->mu);
        if (!r->pending->answered) return MHD_NO;
        return queue(c, r->pending->status,
                     make_response(std::move(r->pending->body), r->pending->type, r->pending->headers));
    }

    if (*upload_size > 0) {
        // Body bytes: counted against this request's bound and the face's budget, then dropped
        // once either is passed (the answer can only go out after the whole request).
        size_t n = *upload_size;
        *upload_size = 0;
        if (r->too_big || r->over_budget || r->too_deep) return MHD_YES;
        if (r->body.size() + n > kMaxBody) {
            r->too_big = true;
        } else if (!nesting_ok(*r, std::string_view(upload, n))) {
            r->too_deep = true;
        } else if (body_bytes.fetch_add(n) + n > kBodyBudget) {
            body_bytes -= n;
            r->over_budget = true;
        } else {
            r->counted += n;
            if (r->body.empty() && r->declared > n) r->body.reserve(r->declared);  // no doubling
            r->body.append(upload, n);
            return MHD_YES;
        }
        body_bytes -= r->counted;
        r->counted = 0;
        std::string().swap(r->body);
        return MHD_YES;
    }

    // The whole request is in.
    conn->receiving = false;
    if (r->too_big) return send_json(c, 413, "body too large");
    if (r->too_deep)
        return send_json(c, 400, "invalid JSON body: nested deeper than " + std::to_string(util::kMaxJsonDepth) + " levels");
    if (r->over_budget) return send_json(c, 503, "busy: too many large requests at once");
    {
        std::lock_guard lk(mu);
        if (stopped) return send_json(c, 503, "stopping");
    }
    auto p = suspend(c, *r);
    run_command(*r, p);
    return MHD_YES;
}

void WebFace::Impl::reap() {
    auto next_ping = Clock::now() + kPingEvery;
    std::unique_lock lk(conns.mu);
    while (!reaper_stop) {
        reaper_cv.wait_for(lk, std::chrono::milliseconds(250));
        if (reaper_stop) break;
        conns.drop_slow(kReceiveDeadline);
        if (Clock::now() >= next_ping) {
            next_ping = Clock::now() + kPingEvery;
            lk.unlock();
            broadcast(": ping\n\n");  // notices streams whose reader went away
            lk.lock();
        }
    }
}

WebFace::WebFace() : impl(std::make_unique<Impl>()) {}

WebFace::~WebFace() { stop(); }

util::Result<std::unique_ptr<WebFace>> WebFace::start(WebOptions opts) {
    std::unique_ptr<WebFace> face(new WebFace());
    Impl& im = *face->impl;
    im.opts = std::move(opts);
    im.token = random_token();

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(im.opts.port > 0 ? im.opts.port : 0));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    auto handler = [](void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                      const char* upload, size_t* upload_size, void** req_cls) -> MHD_Result {
        return static_cast<Impl*>(cls)->answer(c, url, method, upload, upload_size, req_cls);
    };
    auto completed = [](void* cls, MHD_Connection* c, void** req_cls, MHD_RequestTerminationCode) {
        auto& self = *static_cast<Impl*>(cls);
        if (auto* r = static_cast<Req*>(*req_cls)) {
            self.body_bytes -= r->counted;
            if (r->pending) {
                std::lock_guard lk(self.mu);
                self.pendings.erase(r->pending);
            }
            delete r;
            *req_cls = nullptr;
        }
        http_conn_next_request(c);
    };
    // Names and values stay as sent: the thumbnail route hands its path and query on encoded,
    // and the token is plain hex.
    auto keep_escapes = [](void*, MHD_Connection*, char* s) -> size_t { return std::strlen(s); };

    im.daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr,
        +handler, &im,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&addr),
        MHD_OPTION_THREAD_POOL_SIZE, 2u,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
        MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, kMaxPerPeer,
        MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutSeconds,
        MHD_OPTION_NOTIFY_COMPLETED, +completed, &im,
        MHD_OPTION_NOTIFY_CONNECTION, &http_conn_notify, &im.conns,
        MHD_OPTION_UNESCAPE_CALLBACK, +keep_escapes, nullptr,
        MHD_OPTION_END);
    if (!im.daemon)
        return util::fail(im.opts.port > 0 ? "Port " + std::to_string(im.opts.port) + " auf 127.0.0.1 nicht verfügbar"
                                           : "kein freier Port auf 127.0.0.1");
    im.port = MHD_get_daemon_info(im.daemon, MHD_DAEMON_INFO_BIND_PORT)->port;
    im.commands.start(1);
    im.searches.start(kSearchLanes);
    im.files.start(kFileLanes);
    im.reaper = std::thread([&im] { im.reap(); });
    return face;
}

int WebFace::port() const { return impl->port; }
const std::string& WebFace::token() const { return impl->token; }
std::string WebFace::url() const {
    return "http://127.0.0.1:" + std::to_string(impl->port) + "/?token=" + impl->token;
}

void WebFace::emit(const std::string& event, const nlohmann::ordered_json& payload) {
    // Event names never hold line breaks; compact JSON never does either.
    impl->broadcast("event: " + event + "\ndata: " + util::dump_json(payload) + "\n\n");
}

void WebFace::stop() {
    if (!impl) return;
    Impl& im = *impl;
    {
        std::lock_guard lk(im.mu);
        if (im.stopped) return;
        im.stopped = true;
    }
    {
        std::lock_guard lk(im.search_mu);
        for (auto& [page, flag] : im.running_search) flag->store(true);
    }
    im.searches.stop();
    im.commands.stop();
    im.files.stop();
    {
        std::lock_guard lk(im.conns.mu);
        im.reaper_stop = true;
    }
    im.reaper_cv.notify_all();
    if (im.reaper.joinable()) im.reaper.join();
    // The library must not be stopped with a suspended connection: every stream and every
    // unanswered request is resumed first and then ends.
    {
        std::lock_guard lk(im.mu);
        for (auto& s : im.subs) {
            std::lock_guard sl(s->mu);
            s->closed = true;
            if (s->suspended) {
                s->suspended = false;
                MHD_resume_connection(s->conn);
            }
        }
        for (auto& p : im.pendings) {
            std::lock_guard pl(p->mu);
            if (p->answered) continue;
            p->answered = true;
            p->status = 503;
            p->type = "text/plain; charset=utf-8";
            p->body = "Stopping\n";
            MHD_resume_connection(p->conn);
        }
    }
    MHD_stop_daemon(im.daemon);
    im.daemon = nullptr;
}

}  // namespace zelvo::platform
