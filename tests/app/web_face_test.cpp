// The browser face over real sockets on 127.0.0.1: token, Host and Origin checks, a command round
// trip through the real command table, events on the stream, the thumbnail route, the page, and
// the bounds a client meets before its token is looked at (each attack made for real).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "app/dispatch.h"
#include "platform/serve.h"
#include "store/store.h"
#include "testutil/http_client.h"
#include "testutil/temp_dir.h"

using namespace zelvo;
using nlohmann::json;
using test::Answer;
using test::Sock;
using test::TempDir;
using test::parse_answer;
using Clock = std::chrono::steady_clock;

namespace {

// AddressSanitizer keeps freed blocks in its quarantine (256 MiB by default), so there the
// resident size says nothing about what the server holds: the memory bounds are checked in the
// plain build only.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRssMeaningful = false;
#else
constexpr bool kRssMeaningful = true;
#endif

long rss_kib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0;
}

struct Face {
    TempDir t;
    test::ScopedEnv home{"HOME", t / "home"};
    test::ScopedEnv cfg{"XDG_CONFIG_HOME", t / "cfg"};
    test::ScopedEnv cache{"XDG_CACHE_HOME", t / "cache"};
    std::shared_ptr<app::Ctx> ctx = std::make_shared<app::Ctx>();
    std::unique_ptr<platform::WebFace> face;
    std::string host;

    // dispatch: the real command table unless a test brings its own.
    explicit Face(platform::Dispatch dispatch = {}) {
        test::write_file(t / "home/docs/logo.txt", "x");
        ctx->store = store::Store::create();
        platform::WebOptions o;
        o.asset = platform::page_asset;
        o.dispatch = dispatch ? std::move(dispatch)
                              : [c = ctx](const std::string& n, const json& a, const std::atomic<bool>* cancel) {
                                    return app::dispatch(*c, n, a, cancel);
                                };
        // Echoes what the route hands on, so the test sees the exact path and query.
        o.thumb = [](std::string pq, std::function<void(platform::Response)> done) {
            std::thread([pq, done] { done({200, {{"Content-Type", "image/png"}, {"X-Thumb", "1"}}, pq}); }).detach();
        };
        auto started = platform::WebFace::start(std::move(o));
        if (!started) throw std::runtime_error(started.error().message);
        face = std::move(*started);
        host = "127.0.0.1:" + std::to_string(face->port());
    }
    int port() const { return face->port(); }
    std::string bearer() const { return "Authorization: Bearer " + face->token() + "\r\n"; }

    // One request on its own connection; extra holds further header lines ("Name: value\r\n").
    Answer request(const std::string& method, const std::string& target, const std::string& extra = {},
                   const std::string& body = {}, bool send_length = true) {
        return test::http_request(port(), method, target, extra, body, send_length);
    }
    Answer get(const std::string& target, const std::string& extra = {}) { return request("GET", target, extra); }
    Answer call(const std::string& cmd, const std::string& body, const std::string& extra = {}) {
        return request("POST", "/api/" + cmd, bearer() + extra, body);
    }
    std::string events_request() const {
        return "GET /api/events HTTP/1.1\r\nHost: " + host + "\r\n" + bearer() + "\r\n";
    }
};

TEST(WebFace, TokenHostAndOriginChecksAndNoCookie) {
    Face f;
    EXPECT_EQ(f.face->url(), "http://" + f.host + "/?token=" + f.face->token());
    EXPECT_EQ(f.face->token().size(), 32u);  // 128 bits in hex

    struct Req {
        std::string what, target, headers;
        int status;
    };
    const std::string tok = f.face->token();
    std::string wrong = tok;
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    const std::string cookie = "zelvo_token_" + std::to_string(f.port());
    const std::string port = std::to_string(f.port());
    const Req cases[] = {
        {"no token", "/", "", 403},
        {"wrong query token", "/?token=" + wrong, "", 403},
        {"short token", "/?token=" + tok.substr(0, 31), "", 403},
        {"wrong bearer", "/", "Authorization: Bearer " + wrong + "\r\n", 403},
        // Cookies ignore ports: every other local server would receive one, so none is accepted.
        {"token in a cookie", "/", "Cookie: a=b; " + cookie + "=" + tok + "\r\n", 403},
        {"query token", "/?token=" + tok, "", 200},
        {"bearer", "/index.html", "Authorization: Bearer " + tok + "\r\n", 200},
        {"missing asset", "/nope.js?token=" + tok, "", 404},
        // The page's scripts and styles are public files; the document needs the token.
        {"page file without token", "/main.js", "", 200},
        {"missing page file without token", "/nope.js", "", 404},
        {"document without token", "/index.html", "", 403},
        {"events without token", "/api/events", "", 403},
        {"thumb without token", "/thumb/%2Fa.jpg?s=64", "", 403},
    };
    for (const Req& r : cases) {
        Answer a = f.get(r.target, r.headers);
        EXPECT_EQ(a.status, r.status) << r.what;
        EXPECT_FALSE(a.has("set-cookie")) << r.what;
    }
    // Host checks (the request helper sends the right Host; these send their own).
    auto with_host = [&](const std::string& host_line) {
        Sock s(f.port());
        s.send_all("GET /?token=" + tok + " HTTP/1.1\r\n" + host_line + "Connection: close\r\n\r\n");
        return parse_answer(s.read_all()).status;
    };
    EXPECT_EQ(with_host("Host: evil.example:" + port + "\r\n"), 403);
    EXPECT_EQ(with_host("Host: 127.0.0.1\r\n"), 403);
    EXPECT_EQ(with_host("Host: localhost:" + port + "\r\n"), 200);

    Answer page = f.get("/?token=" + tok);
    EXPECT_NE(page.body.find("<html"), std::string::npos);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.header("referrer-policy"), "no-referrer");
    EXPECT_EQ(page.header("cache-control"), "no-store");

    // POSTs from another origin are refused even with the token; our own origin passes.
    EXPECT_EQ(f.call("home_dir", "{}", "Origin: http://evil.example\r\n").status, 403);
    EXPECT_EQ(f.call("home_dir", "{}", "Origin: http://127.0.0.1:1\r\n").status, 403);
    Answer same = f.call("home_dir", "{}", "Origin: http://" + f.host + "\r\n");
    EXPECT_EQ(same.status, 200);
    EXPECT_FALSE(same.has("set-cookie"));
    EXPECT_EQ(f.request("POST", "/api/home_dir", "", "{}").status, 403);
}

TEST(WebFace, CommandRoundTrips) {
    Face f;
    auto call = [&](const std::string& cmd, const std::string& body) {
        Answer a = f.call(cmd, body);
        return std::pair{a.status, json::parse(a.body, nullptr, false)};
    };
    EXPECT_EQ(call("home_dir", "{}"), std::pair(200, json(f.t / "home")));
    EXPECT_EQ(call("add_root", "{\"path\":\"" + f.t / "home" + "\"}"), std::pair(200, json(nullptr)));
    f.ctx->store->run_scan(f.t / "home");
    auto [status, res] = call("search", R"({"req":{"query":"logo"}})");
    EXPECT_EQ(status, 200);
    ASSERT_EQ(res["hits"].size(), 1u);
    EXPECT_EQ(res["hits"][0]["name"], "logo.txt");
    // An empty body is an empty argument object.
    EXPECT_EQ(call("hotkey", "").first, 200);
    EXPECT_EQ(call("add_root", "{}"), std::pair(400, json(app::missing_key_text("add_root", "path"))));
    EXPECT_EQ(call("no_such", "{}"), std::pair(400, json(app::unknown_command_text("no_such"))));
    EXPECT_EQ(call("pick_folder", "{}"), std::pair(400, json("nicht verfügbar")));
    // read_text refuses what every other path command refuses.
    for (std::string path : {std::string("relative.txt"), std::string("/etc/passwd\\u0000.txt"), std::string()}) {
        auto [st, body] = call("read_text", "{\"path\":\"" + path + "\"}");
        EXPECT_EQ(st, 400) << path;
        EXPECT_TRUE(body.is_string() && body.get<std::string>().starts_with("Kein absoluter Pfad")) << path;
    }
}

// Every 4xx and 5xx answer under /api/ carries the error as a JSON string.
TEST(WebFace, ApiErrorsAreJsonStrings) {
    Face f;
    std::string deep(200, '[');
    struct Case {
        std::string what;
        Answer a;
        int status;
    } cases[] = {
        {"duplicate key", f.call("status", "{\"a\":1,\"a\":2}"), 400},
        {"not JSON", f.call("status", "{"), 400},
        {"no token", f.request("POST", "/api/home_dir", "", "{}"), 403},
        {"wrong origin", f.call("home_dir", "{}", "Origin: http://evil.example\r\n"), 403},
        {"GET of a command", f.get("/api/home_dir", f.bearer()), 404},
        {"PUT", f.request("PUT", "/api/home_dir", f.bearer(), "{}"), 404},
        {"deep nesting", f.call("status", deep), 400},
        {"declared too large", f.request("POST", "/api/status", f.bearer() + "Content-Length: 17000000\r\n", "", false), 413},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.a.status, c.status) << c.what;
        json body = json::parse(c.a.body, nullptr, false);
        EXPECT_TRUE(body.is_string() && !body.get<std::string>().empty()) << c.what << ": " << c.a.body;
        EXPECT_EQ(c.a.header("content-type"), "application/json; charset=utf-8") << c.what;
    }
}

TEST(WebFace, EventsReachTheStream) {
    Face f;
    Sock s(f.port());
    s.send_all(f.events_request());
    std::string got;
    for (int i = 0; i < 100 && got.find(": ok") == std::string::npos; ++i) got += s.read_some(100);
    ASSERT_NE(got.find(": ok"), std::string::npos);
    EXPECT_EQ(parse_answer(got.substr(0, got.find("\r\n\r\n") + 4)).header("content-type"), "text/event-stream");
    f.face->emit("status", json::array({{{"path", "/x"}}}));
    f.face->emit("notice", "Hallo\nWelt");  // a line break in the payload stays inside the JSON text
    for (int i = 0; i < 100 && got.find("Welt") == std::string::npos; ++i) got += s.read_some(100);
    EXPECT_NE(got.find("event: status\ndata: [{\"path\":\"/x\"}]\n\n"), std::string::npos) << got;
    EXPECT_NE(got.find("event: notice\ndata: \"Hallo\\nWelt\"\n\n"), std::string::npos) << got;
}

TEST(WebFace, ThumbRouteHandsOnTheRawPathAndQuery) {
    Face f;
    Answer a = f.get("/thumb/%2Fhome%2Fa%20b%2Fx%2B1.jpg?s=360&token=" + f.face->token() + "&m=17");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "/%2Fhome%2Fa%20b%2Fx%2B1.jpg?s=360&m=17");  // token taken out, encoding kept
    EXPECT_EQ(a.header("content-type"), "image/png");
    EXPECT_EQ(a.header("x-thumb"), "1");
}

// Dynamic bodies are answered whole: never a 206 slice (which browsers would cache as the image),
// never a body multiplied by a many-range header.
TEST(WebFace, RangeIsAnsweredWhole) {
    Face f;
    Answer whole = f.get("/main.js", f.bearer());
    ASSERT_EQ(whole.status, 200);
    std::string ranges = "Range: bytes=0-";
    for (int i = 0; i < 800; ++i) ranges += ",0-";
    Answer many = f.get("/main.js", f.bearer() + ranges + "\r\n");
    EXPECT_EQ(many.status, 200);
    EXPECT_EQ(many.body.size(), whole.body.size());
    EXPECT_FALSE(many.has("content-range"));
    Answer thumb = f.get("/thumb/%2Fa.jpg?s=64&m=0", f.bearer() + "Range: bytes=0-9\r\n");
    EXPECT_EQ(thumb.status, 200);
    EXPECT_EQ(thumb.body, "/%2Fa.jpg?s=64&m=0");
    EXPECT_FALSE(thumb.has("content-range"));
}

TEST(WebFace, TokenCompare) {
    EXPECT_TRUE(platform::token_equal("abc", "abc"));
    EXPECT_FALSE(platform::token_equal("abc", "abd"));
    EXPECT_FALSE(platform::token_equal("abc", "ab"));
    EXPECT_FALSE(platform::token_equal("", "a"));
    EXPECT_NE(platform::random_token(), platform::random_token());
}

// 20 MiB of header lines without a token: refused once the headers pass the connection's bound,
// and the server's memory stays where it was.
TEST(WebFaceLimits, HeaderFloodIsBoundedBeforeTheToken) {
    Face f;
    ASSERT_EQ(f.call("home_dir", "{}").status, 200);
    const long before = rss_kib();
    std::vector<std::thread> floods;
    std::atomic<int> refused{0};
    for (int k = 0; k < 4; ++k)
        floods.emplace_back([&] {
            Sock s(f.port());
            std::string chunk;
            for (int i = 0; i < 4096; ++i) chunk += "a:b\r\n";
            bool open = s.send_all("GET / HTTP/1.1\r\nHost: " + f.host + "\r\n");
            for (size_t sent = 0; open && sent < (20u << 20); sent += chunk.size()) open = s.send_all(chunk);
            Answer a = parse_answer(s.read_all(3000));
            if (!open || a.status == 431 || a.status == 413) ++refused;
        });
    for (auto& t : floods) t.join();
    EXPECT_EQ(refused, 4);
    if (kRssMeaningful) EXPECT_LT(rss_kib() - before, 16 * 1024) << "RSS grew from " << before << " KiB";
    // Header count: many small lines that fit the byte bound are still too many.
    std::string many;
    for (int i = 0; i < 150; ++i) many += "x" + std::to_string(i) + ": 1\r\n";
    EXPECT_EQ(f.get("/", many).status, 431);
    EXPECT_EQ(f.call("home_dir", "{}").status, 200);
}

// A chunked body past 16 MiB is refused with 413 however it arrives, and memory stays bounded.
TEST(WebFaceLimits, ChunkedOversizeIs413) {
    Face f;
    const long before = rss_kib();
    Sock s(f.port());
    s.send_all("POST /api/status HTTP/1.1\r\nHost: " + f.host + "\r\n" + f.bearer() +
               "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
    std::string piece(1 << 20, ' ');
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
    bool open = true;
    for (int i = 0; i < 20 && open; ++i) open = s.send_all(size_line + piece + "\r\n");
    if (open) s.send_all("0\r\n\r\n");
    Answer a = parse_answer(s.read_all());
    EXPECT_EQ(a.status, 413);
    EXPECT_EQ(json::parse(a.body, nullptr, false), json("body too large"));
    if (kRssMeaningful) EXPECT_LT(rss_kib() - before, 48 * 1024);
    // 16 MB of "[": refused at the nesting bound, without building a tree.
    Answer deep = f.call("status", std::string(16 << 20, '['));
    EXPECT_EQ(deep.status, 400);
    EXPECT_NE(deep.body.find("nested deeper than 64"), std::string::npos) << deep.body;
    if (kRssMeaningful) EXPECT_LT(rss_kib() - before, 96 * 1024);
}

// Slow clients (a header byte every 300 ms) are dropped after the receive deadline; a normal
// request meanwhile is answered at once.
TEST(WebFaceLimits, SlowClientsAreDroppedWhileOthersAreServed) {
    Face f;
    std::vector<Sock> slow;
    for (int i = 0; i < 30; ++i) {
        slow.emplace_back(f.port());
        slow.back().send_all("GET / HTTP/1.1\r\n");
    }
    const auto t0 = Clock::now();
    std::vector<bool> dropped(slow.size(), false);
    bool served = false;
    while (Clock::now() - t0 < std::chrono::seconds(12)) {
        for (size_t i = 0; i < slow.size(); ++i)
            if (!dropped[i]) {
                bool closed = false;
                slow[i].read_some(0, &closed);
                dropped[i] = closed || !slow[i].send_all("X");
            }
        if (!served && Clock::now() - t0 > std::chrono::seconds(1)) {
            auto t1 = Clock::now();
            served = f.call("home_dir", "{}").status == 200;
            EXPECT_LT(Clock::now() - t1, std::chrono::seconds(2));
        }
        if (std::all_of(dropped.begin(), dropped.end(), [](bool d) { return d; })) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_TRUE(served);
    EXPECT_EQ(std::count(dropped.begin(), dropped.end(), true), 30);
}

// A hundred open event streams hold no worker each: a normal request is still answered, and an
// event reaches every stream.
TEST(WebFaceLimits, HundredStreamsAndANormalRequest) {
    Face f;
    std::vector<Sock> streams;
    for (int i = 0; i < 100; ++i) {
        streams.emplace_back(f.port());
        streams.back().send_all(f.events_request());
    }
    for (auto& s : streams) {
        std::string got;
        for (int i = 0; i < 50 && got.find(": ok") == std::string::npos; ++i) got += s.read_some(100);
        ASSERT_NE(got.find(": ok"), std::string::npos);
    }
    EXPECT_EQ(f.call("home_dir", "{}").status, 200);
    EXPECT_EQ(f.get("/index.html", f.bearer()).status, 200);
    f.face->emit("notice", "an alle");
    int reached = 0;
    for (auto& s : streams) {
        std::string got;
        for (int i = 0; i < 50 && got.find("an alle") == std::string::npos; ++i) got += s.read_some(100);
        reached += got.find("event: notice") != std::string::npos;
    }
    EXPECT_EQ(reached, 100);
}

// A newer search from the same page abandons the one still running; other pages' searches and
// other commands are not held up by it.
TEST(WebFaceLimits, NewerSearchAbandonsTheRunningOne) {
    std::atomic<int> started{0};
    Face f([&](const std::string& name, const json& args, const std::atomic<bool>* cancel) {
        if (name != "search") return platform::Reply::result(name);
        ++started;
        // Searches 1 and 2 stand in for a long pass: they run until abandoned, or 10 s.
        for (int i = 0; args["n"] < 3 && i < 1000 && !(cancel && cancel->load()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (cancel && cancel->load()) return platform::Reply::fail(app::abandoned_search_text());
        return platform::Reply::result(args);
    });
    Answer first, other;
    std::thread a([&] { first = f.call("search", R"({"n":1})", "X-Zelvo-Page: p1\r\n"); });
    while (started < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto t0 = Clock::now();
    EXPECT_EQ(f.call("status", "{}").status, 200);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
    std::thread b([&] { other = f.call("search", R"({"n":2})", "X-Zelvo-Page: p2\r\n"); });
    while (started < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The other page's search keeps running; p1's newer search ends p1's first one.
    std::thread c([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        f.call("search", R"({"n":4})", "X-Zelvo-Page: p2\r\n");
    });
    Answer newer = f.call("search", R"({"n":3})", "X-Zelvo-Page: p1\r\n");
    a.join();
    EXPECT_EQ(first.status, 400);
    EXPECT_EQ(json::parse(first.body, nullptr, false), json(app::abandoned_search_text()));
    b.join();
    c.join();
    EXPECT_EQ(other.status, 400);  // abandoned by p2's own newer search only
    EXPECT_EQ(newer.status, 200);
}

}  // namespace
