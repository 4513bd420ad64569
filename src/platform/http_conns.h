#pragma once
// What Zelvo's HTTP servers (the browser face and the share server) share on top of
// libmicrohttpd: the receive deadline, and suspending a request while it is answered. The
// library's own time-out ends only a connection that sends nothing at all; one that trickles a
// request a byte at a time is ended here, a fixed time after the request (or, on a kept-alive
// connection, the end of the one before) began.
#include <microhttpd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

namespace zelvo::platform {

struct HttpConn {
    int fd = -1;
    std::atomic<int64_t> phase_start{0};  // steady_clock ticks
    std::atomic<bool> receiving{true};    // false while its request is being answered
    bool dropped = false;                 // under HttpConns::mu
};

// The open connections of one server. Its timer thread calls drop_slow under mu.
struct HttpConns {
    std::mutex mu;
    std::set<HttpConn*> conns;
    // Shuts down each connection that has been receiving one request for longer than limit. The
    // library closes a socket only after it has told us (under mu), so each descriptor is still
    // its connection's.
    void drop_slow(std::chrono::steady_clock::duration limit);
};

// MHD_OPTION_NOTIFY_CONNECTION callback; its closure is the server's HttpConns.
void http_conn_notify(void* conns, MHD_Connection* c, void** socket_context, MHD_ConnectionNotificationCode code);
// The connection's HttpConn (its socket context).
HttpConn* http_conn_of(MHD_Connection* c);
// For MHD_OPTION_NOTIFY_COMPLETED: the next request on the connection gets its own deadline.
void http_conn_next_request(MHD_Connection* c);

// Suspends c while its answer is made off the server's threads: a new P holding c is noted in
// pendings (under mu), where the server's stop() finds it to answer, and returned.
template <class P>
std::shared_ptr<P> suspend_for_answer(MHD_Connection* c, std::mutex& mu, std::set<std::shared_ptr<P>>& pendings) {
    auto p = std::make_shared<P>();
    p->conn = c;
    {
        std::lock_guard lk(mu);
        pendings.insert(p);
    }
    MHD_suspend_connection(c);
    return p;
}

}  // namespace zelvo::platform
