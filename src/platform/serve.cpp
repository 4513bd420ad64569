#include "platform/serve.h"

#include <sys/random.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

#include "platform/assets.h"
#include "util/json_strict.h"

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

// One open event stream: its queue of formatted messages.
struct Subscriber {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> queue;
    bool closed = false;
};

constexpr size_t kMaxQueued = 4096;  // a stream that stopped reading loses its oldest events

std::string cookie_value(const std::string& header, const std::string& name) {
    size_t pos = 0;
    while (pos < header.size()) {
        size_t end = header.find(';', pos);
        if (end == std::string::npos) end = header.size();
        std::string_view part(header.data() + pos, end - pos);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        if (part.size() > name.size() && part.starts_with(name) && part[name.size()] == '=')
            return std::string(part.substr(name.size() + 1));
        pos = end + 1;
    }
    return {};
}

// The query without its "token" parameter (thumbnail URLs pass on their own query only).
std::string strip_token(std::string_view target) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return std::string(target);
    std::string out(target.substr(0, q));
    std::string_view rest = target.substr(q + 1);
    char sep = '?';
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view part = rest.substr(0, amp);
        if (!part.starts_with("token=") && part != "token") {
            out += sep;
            out += part;
            sep = '&';
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return out;
}

void send_json(httplib::Response& res, int status, const nlohmann::ordered_json& body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(util::dump_json(body), "application/json; charset=utf-8");
}

}  // namespace

struct WebFace::Impl {
    WebOptions opts;
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::string token;
    std::string cookie_name;
    std::mutex dispatch_mu;  // commands run one at a time, as on the window's event thread

    std::mutex subs_mu;
    std::vector<std::shared_ptr<Subscriber>> subs;
    bool stopped = false;

    bool host_ok(const httplib::Request& req) const {
        std::string host = req.get_header_value("Host");
        std::string p = std::to_string(port);
        return host == "127.0.0.1:" + p || host == "localhost:" + p;
    }
    bool origin_ok(const httplib::Request& req) const {
        if (!req.has_header("Origin")) return true;  // not a browser: the token is the guard
        std::string origin = req.get_header_value("Origin");
        std::string p = std::to_string(port);
        return origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p;
    }
    // Which way the request carries the token, if it carries the right one.
    enum class Auth { none, query, header, cookie };
    Auth auth(const httplib::Request& req) const {
        if (req.has_param("token") && token_equal(req.get_param_value("token"), token)) return Auth::query;
        std::string a = req.get_header_value("Authorization");
        if (a.starts_with("Bearer ") && token_equal(std::string_view(a).substr(7), token)) return Auth::header;
        std::string c = cookie_value(req.get_header_value("Cookie"), cookie_name);
        if (!c.empty() && token_equal(c, token)) return Auth::cookie;
        return Auth::none;
    }

    void broadcast(const std::string& msg) {
        std::lock_guard lk(subs_mu);
        for (auto& s : subs) {
            std::lock_guard sl(s->mu);
            if (s->queue.size() >= kMaxQueued) s->queue.pop_front();
            s->queue.push_back(msg);
            s->cv.notify_one();
        }
    }

    void routes();
};

void WebFace::Impl::routes() {
    server.new_task_queue = [] { return new httplib::ThreadPool(24); };
    server.set_payload_max_length(16 << 20);
    server.set_keep_alive_timeout(5);
    // Headers and body go out in separate writes: without this, Nagle's algorithm meets the
    // client's delayed ACK and every answer waits ~40 ms.
    server.set_tcp_nodelay(true);

    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        auto refuse = [&](const char* why) {
            res.status = 403;
            res.set_content(why, "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        };
        if (!host_ok(req)) return refuse("Host refused\n");
        if (auth(req) == Auth::none) return refuse("Token missing or wrong\n");
        if (req.method != "GET" && !origin_ok(req)) return refuse("Origin refused\n");
        return httplib::Server::HandlerResponse::Unhandled;
    });

    server.Post(R"(/api/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
        std::string name = req.matches[1];
        nlohmann::json args = nlohmann::json::object();
        if (!req.body.empty()) {
            std::string err;
            auto parsed = util::parse_json_strict(req.body, &err);
            if (!parsed) return send_json(res, 400, "invalid JSON body: " + err);
            args = std::move(*parsed);
        }
        Reply r;
        {
            std::lock_guard lk(dispatch_mu);
            r = opts.dispatch ? opts.dispatch(name, args) : Reply::fail("unknown command `" + name + "`");
        }
        if (r.ok) send_json(res, 200, r.value);
        else send_json(res, 400, r.error);
    });

    server.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) {
        auto sub = std::make_shared<Subscriber>();
        {
            std::lock_guard lk(subs_mu);
            if (stopped) {
                res.status = 503;
                return;
            }
            subs.push_back(sub);
        }
        // The first chunk opens the stream at once so that the browser reports it connected.
        sub->queue.push_back("retry: 1000\n: ok\n\n");
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Accel-Buffering", "no");
        res.set_chunked_content_provider(
            "text/event-stream",
            [sub](size_t, httplib::DataSink& sink) {
                std::string out;
                {
                    std::unique_lock lk(sub->mu);
                    sub->cv.wait_for(lk, std::chrono::seconds(15),
                                     [&] { return !sub->queue.empty() || sub->closed; });
                    if (sub->closed) return false;
                    for (auto& m : sub->queue) out += m;
                    sub->queue.clear();
                }
                if (out.empty()) out = ": ping\n\n";  // notices a closed connection
                return sink.write(out.data(), out.size());
            },
            [this, sub](bool) {
                std::lock_guard lk(subs_mu);
                std::erase(subs, sub);
            });
    });

    server.Get(R"(/thumb/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        std::string pq = strip_token(std::string_view(req.target).substr(6));  // after "/thumb"
        Response r;
        if (opts.thumb) {
            std::promise<Response> p;
            auto f = p.get_future();
            auto shared = std::make_shared<std::promise<Response>>(std::move(p));
            opts.thumb(pq, [shared](Response out) { shared->set_value(std::move(out)); });
            r = f.get();
        }
        res.status = r.status;
        std::string type = "application/octet-stream";
        for (auto& [k, v] : r.headers) {
            if (strcasecmp(k.c_str(), "Content-Type") == 0) type = v;
            else if (strcasecmp(k.c_str(), "Content-Length") != 0) res.set_header(k, v);
        }
        res.set_content(std::move(r.body), type);
    });

    server.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
        std::string name = req.matches[1];
        std::optional<Asset> asset;
        if (opts.asset) asset = opts.asset(name);
        if (!asset) {
            res.status = 404;
            res.set_content("Not found\n", "text/plain; charset=utf-8");
            return;
        }
        // Loading the page with the token in its URL hands the browser the cookie for the rest.
        if (auth(req) == Auth::query)
            res.set_header("Set-Cookie",
                           cookie_name + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Referrer-Policy", "no-referrer");
        res.set_content(std::move(asset->bytes), asset->content_type);
    });
}

WebFace::WebFace() : impl(std::make_unique<Impl>()) {}

WebFace::~WebFace() { stop(); }

std::unique_ptr<WebFace> WebFace::start(WebOptions opts, std::string* err) {
    std::unique_ptr<WebFace> face(new WebFace());
    Impl& im = *face->impl;
    im.opts = std::move(opts);
    im.token = random_token();
    im.routes();
    if (im.opts.port > 0) {
        if (!im.server.bind_to_port("127.0.0.1", im.opts.port)) {
            if (err) *err = "Port " + std::to_string(im.opts.port) + " auf 127.0.0.1 nicht verfügbar";
            return nullptr;
        }
        im.port = im.opts.port;
    } else {
        im.port = im.server.bind_to_any_port("127.0.0.1");
        if (im.port <= 0) {
            if (err) *err = "kein freier Port auf 127.0.0.1";
            return nullptr;
        }
    }
    im.cookie_name = "zelvo_token_" + std::to_string(im.port);
    im.thread = std::thread([&im] { im.server.listen_after_bind(); });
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
    {
        std::lock_guard lk(impl->subs_mu);
        if (impl->stopped) return;
        impl->stopped = true;
        for (auto& s : impl->subs) {
            std::lock_guard sl(s->mu);
            s->closed = true;
            s->cv.notify_all();
        }
    }
    impl->server.stop();
    if (impl->thread.joinable()) impl->thread.join();
}

}  // namespace zelvo::platform
