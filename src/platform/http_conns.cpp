/*
 * Keeps a record per open connection so that slow senders can be cut off. The library's start
 * notice files the record in the server's set and its close notice removes it. In between,
 * drop_slow compares each record's phase start with the clock.
 */
#include "platform/http_conns.h"

#include <sys/socket.h>

namespace zelvo::platform {

namespace {
int64_t now_ticks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
}  // namespace

void HttpConns::drop_slow(std::chrono::steady_clock::duration limit) {
    // At tick 100 with limit 30 this is 70: a phase begun at 69 is dropped, one at 70 stays.
    const int64_t before = now_ticks() - limit.count();
    for (HttpConn* k : conns)
        if (!k->dropped && k->receiving && k->phase_start < before) {
            k->dropped = true;
            ::shutdown(k->fd, SHUT_RDWR);
        }
}

void http_conn_notify(void* cls, MHD_Connection* c, void** socket_context, MHD_ConnectionNotificationCode code) {
    auto& self = *static_cast<HttpConns*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto* k = new HttpConn;
        k->fd = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD)->connect_fd;
        k->phase_start = now_ticks();
        *socket_context = k;
        std::lock_guard lk(self.mu);
        self.conns.insert(k);
    } else if (auto* k = static_cast<HttpConn*>(*socket_context)) {
        {
            // Erased under mu before the delete, so drop_slow never meets a freed record.
            std::lock_guard lk(self.mu);
            self.conns.erase(k);
        }
        delete k;
        *socket_context = nullptr;
    }
}

HttpConn* http_conn_of(MHD_Connection* c) {
    const MHD_ConnectionInfo* ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return ci ? static_cast<HttpConn*>(ci->socket_context) : nullptr;
}

void http_conn_next_request(MHD_Connection* c) {
    if (HttpConn* k = http_conn_of(c)) {
        // Set before receiving, or drop_slow could judge the new request by the old start.
        k->phase_start = now_ticks();
        k->receiving = true;
    }
}

}  // namespace zelvo::platform
