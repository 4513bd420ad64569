// The browser face: the page, the commands, the events and the thumbnails over HTTP on
// 127.0.0.1 only, guarded by a random per-run token and Host/Origin checks.
//
// Routes: GET / (and every page file by name) · POST /api/NAME (body: the argument object;
// 200 + JSON result, or 4xx/5xx + the error text as a JSON string) · GET /api/events (Server-Sent
// Events, "event: NAME" / "data: JSON") · GET /thumb/ENCODED-PATH?s=..&m=.. (the "thumb" answer).
// The token is accepted as the query parameter "token" or as "Authorization: Bearer TOKEN", never
// as a cookie; without it: 403. The page's scripts and styles need no token; the document does.
// Before the token is looked at, each request is bounded: request line and headers, header
// count, body (16 MiB, chunked too), time to send it (5 s), connections in total and per peer.
// Event streams and commands hold no server thread while they wait. Commands run one at a time;
// searches run beside them, and a newer search carrying the same "X-Zelvo-Page" header abandons
// the earlier one. Dynamic bodies are always answered whole (no ranges).
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/assets.h"
#include "platform/face.h"
#include "util/error.h"

namespace zelvo::platform {

struct WebOptions {
    int port = 0;  // 0: any free port
    Dispatch dispatch;
    ThumbFn thumb;  // empty: every thumbnail is 404
    // The page's files by name ("index.html"); empty: every page file is 404.
    std::function<std::optional<Asset>(std::string_view name)> asset;
};

struct WebFace {
    // Binds 127.0.0.1:port and serves on threads of its own; an error when it cannot bind.
    [[nodiscard]] static util::Result<std::unique_ptr<WebFace>> start(WebOptions opts);
    ~WebFace();  // stop()
    WebFace(const WebFace&) = delete;
    WebFace& operator=(const WebFace&) = delete;

    int port() const;
    const std::string& token() const;
    std::string url() const;  // http://127.0.0.1:PORT/?token=TOKEN

    // Sends an event to every open event stream; from any thread. Lost when nobody listens.
    void emit(const std::string& event, const nlohmann::ordered_json& payload);
    // Closes the event streams, stops serving and waits for the server thread. Safe to call twice.
    void stop();

    struct Impl;
    std::unique_ptr<Impl> impl;

private:
    WebFace();
};

// Equal texts, compared in time that does not depend on where they differ.
bool token_equal(std::string_view a, std::string_view b);
// 128 random bits from the kernel as 32 hex digits.
std::string random_token();

}  // namespace zelvo::platform
