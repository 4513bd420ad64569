#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string_view>

#include "thumbs/pool.h"
#include "thumbs/render.h"
#include "thumbs/thumbs.h"
#include "util/trace.h"
#include "util/utf8.h"

namespace zelvo::thumbs {
namespace {

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Each valid escape becomes its byte; a malformed one stays as it is.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
            out.push_back(char(hexval(s[i + 1]) << 4 | hexval(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Unsigned 32-bit decimal: digits only, one optional leading "+", no overflow.
std::optional<uint32_t> parse_u32(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + uint64_t(c - '0');
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return uint32_t(v);
}

// Making thumbnails is background work beside the page that shows them: at a lower priority the
// workers leave the processor to the browser's or the window's frames while the list scrolls
// through pictures seen for the first time.
constexpr int kWorkerNice = 10;

void worker(std::stop_token stop, ThreadPool* p) {
    setpriority(PRIO_PROCESS, id_t(gettid()), kWorkerNice);
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lk(p->m);
            if (!p->cv.wait(lk, stop, [&] { return !p->queue.empty(); })) return;
            job = std::move(p->queue.front());
            p->queue.pop_front();
        }
        try {
            job();
        } catch (...) {
            // A responder that throws must not take the worker (and its pool) down with it.
            util::trace_exception("thumbnail job failed");
        }
    }
}

std::unique_ptr<ThreadPool> make_pool(const char* word, int n) {
    auto p = std::make_unique<ThreadPool>();
    for (int i = 0; i < n; ++i) {
        try {
            p->threads.emplace_back(worker, p.get());
        } catch (const std::system_error&) {
            std::fprintf(stderr, "[zelvo] Thread-Pool\n");
            break;
        }
        std::string name = std::string("thumb-") + word + "-" + std::to_string(i);
        pthread_setname_np(p->threads.back().native_handle(), name.c_str());
    }
    if (p->threads.empty()) return nullptr;
    return p;
}

// The service's threads. Never destroyed: without a stop() (tests, a module never told) its
// workers still wait on it when the process ends.
struct Service {
    std::mutex mu;
    bool stopped = false;                      // guarded by mu
    bool small_tried = false, big_tried = false, net_tried = false;  // guarded by mu
    std::unique_ptr<ThreadPool> small, big, net;                      // guarded by mu
    util::OwnedThreads jobs;
};

Service& service() {
    static Service* s = new Service;
    return *s;
}

}  // namespace

ThreadPool* pool(Pool which) {
    Service& s = service();
    std::lock_guard lk(s.mu);
    if (s.stopped) return nullptr;
    bool& tried = which == Pool::BIG ? s.big_tried : which == Pool::NET ? s.net_tried : s.small_tried;
    std::unique_ptr<ThreadPool>& p = which == Pool::BIG ? s.big : which == Pool::NET ? s.net : s.small;
    if (!tried) {
        tried = true;
        p = which == Pool::BIG ? make_pool("gross", 2) : which == Pool::NET ? make_pool("netz", 2) : make_pool("klein", 6);
    }
    return p.get();
}

util::OwnedThreads& jobs() { return service().jobs; }

void stop() {
    Service& s = service();
    // The one-off threads first: a pool worker may be waiting for a thumbnailer run, which the
    // stop request kills.
    s.jobs.stop_and_join();
    std::unique_ptr<ThreadPool> small, big, net;
    {
        std::lock_guard lk(s.mu);
        s.stopped = true;
        small = std::move(s.small);
        big = std::move(s.big);
        net = std::move(s.net);
    }
    for (ThreadPool* p : {small.get(), big.get(), net.get()}) {
        if (!p) continue;
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lk(p->m);
            dropped.swap(p->queue);
        }
        for (auto& t : p->threads) t.request_stop();
        for (auto& t : p->threads) t.join();
    }
    render::shutdown();
}

void submit(ThreadPool& p, std::function<void()> job) {
    {
        std::lock_guard lk(p.m);
        p.queue.push_back(std::move(job));
    }
    p.cv.notify_one();
}

std::pair<uint32_t, Pool> size_rule(std::optional<std::string_view> query) {
    if (query) {
        std::string_view q = *query;
        size_t i = 0;
        while (i <= q.size()) {
            size_t j = q.find('&', i);
            if (j == std::string_view::npos) j = q.size();
            std::string_view piece = q.substr(i, j - i);
            if (piece.substr(0, 2) == "s=") {
                auto v = parse_u32(piece.substr(2));
                if (!v) break;
                Pool p = *v > 600 ? Pool::BIG : Pool::SMALL;
                uint32_t s = *v < 32 ? 32 : (*v > 2400 ? 2400 : *v);
                return {s, p};
            }
            i = j + 1;
        }
    }
    return {320, Pool::SMALL};
}

Request parse_request(std::string_view pq) {
    size_t qm = pq.find('?');
    std::string_view path = pq.substr(0, qm);
    std::optional<std::string_view> query;
    if (qm != std::string_view::npos) query = pq.substr(qm + 1);
    while (!path.empty() && path[0] == '/') path.remove_prefix(1);
    Request r;
    r.path = util::to_utf8_lossy(percent_decode(path));
    auto [s, p] = size_rule(query);
    r.size = s;
    r.pool = p;
    return r;
}

ThumbResponse respond(const std::optional<Image>& img) {
    if (!img) return {404, {{"Access-Control-Allow-Origin", "*"}}, {}};
    return {200,
            {{"Content-Type", img->content_type}, {"Cache-Control", "max-age=600"}, {"Access-Control-Allow-Origin", "*"}},
            img->bytes};
}

void handle(const std::string& path_and_query, std::function<void(ThumbResponse)> done) {
    handle(path_and_query, std::move(done), RemoteOf{});
}

void handle(const std::string& path_and_query, std::function<void(ThumbResponse)> done, const RemoteOf& remote_of) {
    Request r = parse_request(path_and_query);
    // Only absolute paths: a relative one would be read against the process's working folder,
    // and a NUL byte would cut the path that the system calls see.
    if (r.path.empty() || r.path[0] != '/' || r.path.find('\0') != std::string::npos) {
        done(respond(std::nullopt));
        return;
    }
    std::optional<Remote> remote = remote_of ? remote_of(r.path) : std::nullopt;
    if (remote && !remote->reachable) {
        // The share does not answer: what the cache holds, at once.
        done(respond(cached(r.path, r.size)));
        return;
    }
    ThreadPool* p = pool(remote ? Pool::NET : r.pool);
    if (!p) {
        done(respond(std::nullopt));
        return;
    }
    submit(*p, [r = std::move(r), done = std::move(done), remote = std::move(remote)]() mutable {
        std::optional<Image> img;
        try {
            if (remote) {
                auto made = std::make_shared<std::optional<Image>>();
                bool in_time = remote->bounded([made, path = r.path, size = r.size] {
                    try {
                        *made = thumbnail(path, size);
                    } catch (...) {
                        util::trace_exception((path + ": no thumbnail").c_str());
                    }
                });
                img = in_time ? std::move(*made) : cached(r.path, r.size);
            } else {
                img = thumbnail(r.path, r.size);
            }
        } catch (...) {
            img.reset();  // out of memory and the like: no thumbnail, but always an answer
            util::trace_exception((r.path + ": no thumbnail").c_str());
        }
        done(respond(img));
    });
}

}  // namespace zelvo::thumbs
