// The "thumb" URL scheme: URL parsing, the two worker pools, the disk cache in front of the
// generator, and the response sent back to the web view (or the browser face's thumbnail route).
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "thumbs/cached.h"

namespace zelvo::thumbs {

struct ThumbResponse {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// path_and_query: the part of a thumb URL after the host, e.g.
// "/%2FUsers%2Fa%2Fx.jpg?s=360&m=1700000000". Queues the job on the small or large pool and
// returns at once; done() is called exactly once, from the pool thread that ran the job (or at
// once, with 404, when the decoded path is not absolute or holds a NUL byte).
// Test-only: ZELVO_TEST_QUICKLOOK_TIMEOUT_MS shortens the document thumbnailer's 30 s limit
// (see generate.h).
// After stop(), done() is called at once with 404.
void handle(const std::string& path_and_query, std::function<void(ThumbResponse)> done);

// A file on a network place, as the store sees it. Its thumbnail is made on a pool of its own
// ("netz", 2 threads), so that a silent share never holds the local pools, and every call on the
// share goes through `bounded`, which gives up after a deadline.
struct Remote {
    bool reachable = true;  // false: only a thumbnail already cached is given; the share is not asked
    // Runs the call on a thread of its own; false when it did not finish in time (it is let go).
    std::function<bool(std::function<void()>)> bounded;
};
// The network place's view of a decoded path, or nothing for a local file.
using RemoteOf = std::function<std::optional<Remote>(const std::string& path)>;
// handle(), asking remote_of (when given) whether the file lies on a network place.
void handle(const std::string& path_and_query, std::function<void(ThumbResponse)> done, const RemoteOf& remote_of);


// Ends the service at shutdown: the thumbnailer runs are stopped (their children killed) and
// joined, queued jobs are dropped without their done() being called, and the pool threads finish
// the job in hand and are joined. Called once the face sends no more requests (handle() must
// not run alongside it). Safe to call twice.
void stop();

enum class Pool : uint8_t { SMALL, BIG, NET };

struct Request {
    std::string path;   // absolute path, percent-decoded, lossy UTF-8
    uint32_t size;      // effective size, 32 … 2400
    Pool pool;
};
// Decodes the path and applies the size rule; never fails (no size → 320 on the small pool).
Request parse_request(std::string_view path_and_query);
// The size rule alone, on the text after the first "?" (nullopt: no query at all).
std::pair<uint32_t, Pool> size_rule(std::optional<std::string_view> query);

// Encoded image bytes with their content type ("image/jpeg" or "image/png").
struct Image {
    std::string bytes;
    std::string content_type;
};
// The cache front: answers from the disk cache or generates and stores the outcome.
std::optional<Image> thumbnail(const std::string& path, uint32_t size);
// The cached thumbnail of path at size, whatever its source's state; the source is not looked at.
std::optional<Image> cached(const std::string& path, uint32_t size);

// "image/png" for bytes that begin with the PNG signature, else "image/jpeg".
std::string sniff_content_type(std::string_view bytes);

// The response for an outcome: 200 with the image, or 404.
ThumbResponse respond(const std::optional<Image>& img);

}  // namespace zelvo::thumbs
