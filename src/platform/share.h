// Remote places over HTTPS. The file server's side (`zelvo share`): TLS 1.3 with a certificate of
// its own, client keys, and the bounds of the browser face applied before a key is looked at.
// The desktop's side: requests with the server's public key pinned (no certificate authority, no
// trust on first use). Loaded as zelvo-share.so (platform/modules.h), so that GnuTLS, libcurl and
// zstd stay out of the command line.
//
// The server's folder ($XDG_CONFIG_HOME/zelvo/share, mode 0700) holds cert.pem, key.pem and
// keys.json (client name → SHA-256 of its key, hex), the last two mode 0600. A key is shown once,
// when it is made, and never stored, logged or sent back.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace zelvo::platform {

struct ShareIdentity {
    std::string cert_pem, key_pem;
    std::string fingerprint;  // SHA-256 of the public key (SubjectPublicKeyInfo), 64 hex digits
};
// The certificate and key in folder, made at the first call (ECDSA P-256, self-signed).
[[nodiscard]] util::Result<ShareIdentity> share_identity(const std::string& folder);
// A new random key (256 bits, 64 hex digits) for the client name, replacing an earlier one; only
// its hash is stored.
[[nodiscard]] util::Result<std::string> pair_client(const std::string& folder, const std::string& name);
// Ends the client's key at once (a running server reads keys.json again when it changes).
[[nodiscard]] util::Result<> revoke_client(const std::string& folder, const std::string& name);
std::vector<std::string> client_names(const std::string& folder);

struct ShareRequest {
    std::string path;                          // "/v1/places", …
    std::map<std::string, std::string> query;  // decoded
    std::string client;                        // the paired name the key belongs to
};
struct ShareReply {
    int status = 200;
    std::string type = "application/json";
    std::shared_ptr<const std::string> body;  // shared: one index goes to many clients
    std::vector<std::pair<std::string, std::string>> headers;
};
// Answers an authorised GET; done may be called later, from any thread (long polls). Called on
// the server's threads: anything slow goes elsewhere.
using ShareAnswer = std::function<void(ShareRequest, std::function<void(ShareReply)> done)>;

struct ShareOptions {
    std::string address;  // an IPv4 or IPv6 literal: never all interfaces unless told "0.0.0.0"
    int port = 0;         // 0: any free port
    std::string folder;
    ShareAnswer answer;
};

struct ShareServer {
    [[nodiscard]] static util::Result<std::unique_ptr<ShareServer>> start(ShareOptions opts);
    ~ShareServer();
    ShareServer(const ShareServer&) = delete;
    ShareServer& operator=(const ShareServer&) = delete;
    int port() const;
    const std::string& fingerprint() const;
    // Ends waiting requests (503) and stops serving; safe to call twice.
    void stop();

    struct Impl;
    std::unique_ptr<Impl> impl;

private:
    ShareServer();
};

// ---- the desktop's side ----

struct RemoteTarget {
    std::string host;  // as in the pairing line (an address)
    int port = 0;
    std::string fingerprint;  // 64 hex digits
    std::string key;
};

enum class Fault {
    none,
    unreachable,  // refused, no route, name unknown
    silent,       // nothing or too little came within the time allowed
    certificate,  // the server's key is not the pinned one
    refused,      // the key was refused (revoked, or never paired)
    broken,       // an answer that is not what a server sends
    stopped,      // the caller gave up (cancel)
};

struct Fetched {
    Fault fault = Fault::none;
    int status = 0;
    std::string body;                            // unpacked when asked
    std::map<std::string, std::string> headers;  // names in lower case
    uint64_t wire_bytes = 0;                     // body bytes received
    std::string detail;                          // the library's words, for the trace
};

struct FetchOptions {
    std::chrono::milliseconds connect{5000};
    std::chrono::milliseconds total{30000};  // the whole answer
    const std::atomic<bool>* cancel = nullptr;
    bool unpack = false;  // the body is zstd: unpacked and checked whole
    uint64_t max_bytes = uint64_t(8) << 30;
};

// One GET over HTTPS (TLS 1.3) with the key as a bearer token and the public key pinned.
Fetched fetch(const RemoteTarget& target, const std::string& path_and_query, const FetchOptions& opts);
// zstd at a fast level; the frame records the size, which unpack checks.
std::string pack(std::string_view bytes);

}  // namespace zelvo::platform
