// The browser face over real HTTP on 127.0.0.1: token, Host and Origin checks, a command round
// trip through the real command table, events on the stream, the thumbnail route, the page.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/dispatch.h"
#include "platform/serve.h"
#include "store/store.h"
#include "testutil/temp_dir.h"

using namespace zelvo;
using nlohmann::json;
using test::TempDir;

namespace {

struct Face {
    TempDir t;
    test::ScopedEnv home{"HOME", t / "home"};
    test::ScopedEnv cfg{"XDG_CONFIG_HOME", t / "cfg"};
    test::ScopedEnv cache{"XDG_CACHE_HOME", t / "cache"};
    std::shared_ptr<app::Ctx> ctx = std::make_shared<app::Ctx>();
    std::unique_ptr<platform::WebFace> face;
    std::string host;

    Face() {
        test::write_file(t / "home/docs/logo.txt", "x");
        ctx->store = store::Store::create();
        platform::WebOptions o;
        o.asset = platform::page_asset;
        o.dispatch = [c = ctx](const std::string& n, const json& a) { return app::dispatch(*c, n, a); };
        // Echoes what the route hands on, so the test sees the exact path and query.
        o.thumb = [](std::string pq, std::function<void(platform::Response)> done) {
            std::thread([pq, done] { done({200, {{"Content-Type", "image/png"}, {"X-Thumb", "1"}}, pq}); }).detach();
        };
        std::string err;
        face = platform::WebFace::start(std::move(o), &err);
        if (!face) throw std::runtime_error(err);
        host = "127.0.0.1:" + std::to_string(face->port());
    }
    httplib::Client client() {
        httplib::Client c("127.0.0.1", face->port());
        c.set_read_timeout(10, 0);
        return c;
    }
    httplib::Headers bearer(httplib::Headers more = {}) {
        more.emplace("Authorization", "Bearer " + face->token());
        return more;
    }
};

TEST(WebFace, TokenHostAndOriginChecks) {
    Face f;
    auto c = f.client();
    EXPECT_EQ(f.face->url(), "http://" + f.host + "/?token=" + f.face->token());
    EXPECT_EQ(f.face->token().size(), 32u);  // 128 bits in hex

    struct Req {
        std::string what, target;
        httplib::Headers headers;
        int status;
    };
    const std::string tok = f.face->token();
    std::string wrong = tok;
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    const std::string cookie = "zelvo_token_" + std::to_string(f.face->port());
    const Req cases[] = {
        {"no token", "/", {}, 403},
        {"wrong query token", "/?token=" + wrong, {}, 403},
        {"short token", "/?token=" + tok.substr(0, 31), {}, 403},
        {"wrong bearer", "/", {{"Authorization", "Bearer " + wrong}}, 403},
        {"token in another cookie", "/", {{"Cookie", "other=" + tok}}, 403},
        {"query token", "/?token=" + tok, {}, 200},
        {"bearer", "/index.html", {{"Authorization", "Bearer " + tok}}, 200},
        {"cookie", "/", {{"Cookie", "a=b; " + cookie + "=" + tok}}, 200},
        {"wrong host", "/?token=" + tok, {{"Host", "evil.example:" + std::to_string(f.face->port())}}, 403},
        {"host without port", "/?token=" + tok, {{"Host", "127.0.0.1"}}, 403},
        {"localhost", "/?token=" + tok, {{"Host", "localhost:" + std::to_string(f.face->port())}}, 200},
        {"missing asset", "/nope.js?token=" + tok, {}, 404},
        {"events without token", "/api/events", {}, 403},
        {"thumb without token", "/thumb/%2Fa.jpg?s=64", {}, 403},
    };
    for (const Req& r : cases) {
        auto res = c.Get(r.target, r.headers);
        ASSERT_TRUE(res) << r.what;
        EXPECT_EQ(res->status, r.status) << r.what;
    }

    // Loading the page with the token sets the cookie the page's later requests carry.
    auto page = c.Get("/?token=" + tok);
    ASSERT_TRUE(page);
    std::string set_cookie = page->get_header_value("Set-Cookie");
    EXPECT_EQ(set_cookie, cookie + "=" + tok + "; Path=/; HttpOnly; SameSite=Strict");
    EXPECT_NE(page->body.find("<html"), std::string::npos);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");

    // POSTs from another origin are refused even with the token; our own origin passes.
    auto post = [&](httplib::Headers h) { return c.Post("/api/home_dir", h, "{}", "application/json"); };
    auto evil = post(f.bearer({{"Origin", "http://evil.example"}}));
    ASSERT_TRUE(evil);
    EXPECT_EQ(evil->status, 403);
    auto other_port = post(f.bearer({{"Origin", "http://127.0.0.1:1"}}));
    ASSERT_TRUE(other_port);
    EXPECT_EQ(other_port->status, 403);
    auto same = post(f.bearer({{"Origin", "http://" + f.host}}));
    ASSERT_TRUE(same);
    EXPECT_EQ(same->status, 200);
    auto no_token = c.Post("/api/home_dir", "{}", "application/json");
    ASSERT_TRUE(no_token);
    EXPECT_EQ(no_token->status, 403);
}

TEST(WebFace, CommandRoundTrips) {
    Face f;
    auto c = f.client();
    auto call = [&](const std::string& cmd, const std::string& body) {
        auto res = c.Post("/api/" + cmd, f.bearer(), body, "application/json");
        EXPECT_TRUE(res) << cmd;
        return res ? std::pair{res->status, json::parse(res->body)} : std::pair{0, json()};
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
    // Errors: 400 with the text as a JSON string.
    EXPECT_EQ(call("add_root", "{}"), std::pair(400, json(app::missing_key_text("add_root", "path"))));
    EXPECT_EQ(call("no_such", "{}"), std::pair(400, json(app::unknown_command_text("no_such"))));
    EXPECT_EQ(call("pick_folder", "{}"), std::pair(400, json("nicht verfügbar")));
    auto bad = call("status", "{\"a\":1,\"a\":2}");
    EXPECT_EQ(bad.first, 400);
    EXPECT_TRUE(bad.second.is_string());
}

TEST(WebFace, EventsReachTheStream) {
    Face f;
    std::string got;
    std::mutex mu;
    std::atomic<bool> open{false}, done{false};
    std::thread reader([&] {
        auto c = f.client();
        c.Get("/api/events", f.bearer(), [&](const char* data, size_t n) {
            std::lock_guard lk(mu);
            got.append(data, n);
            open = true;
            return got.find("event: notice") == std::string::npos;  // stop after the event
        });
        done = true;
    });
    for (int i = 0; i < 400 && !open; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(open);
    f.face->emit("status", json::array({{{"path", "/x"}}}));
    f.face->emit("notice", "Hallo\nWelt");  // a line break in the payload stays inside the JSON text
    for (int i = 0; i < 400 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(done);
    reader.join();
    std::lock_guard lk(mu);
    EXPECT_NE(got.find("event: status\ndata: [{\"path\":\"/x\"}]\n\n"), std::string::npos) << got;
    EXPECT_NE(got.find("event: notice\ndata: \"Hallo\\nWelt\"\n\n"), std::string::npos) << got;
}

TEST(WebFace, ThumbRouteHandsOnTheRawPathAndQuery) {
    Face f;
    auto c = f.client();
    auto res = c.Get("/thumb/%2Fhome%2Fa%20b%2Fx%2B1.jpg?s=360&token=" + f.face->token() + "&m=17");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "/%2Fhome%2Fa%20b%2Fx%2B1.jpg?s=360&m=17");  // token taken out, encoding kept
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(res->get_header_value("X-Thumb"), "1");
}

TEST(WebFace, TokenCompare) {
    EXPECT_TRUE(platform::token_equal("abc", "abc"));
    EXPECT_FALSE(platform::token_equal("abc", "abd"));
    EXPECT_FALSE(platform::token_equal("abc", "ab"));
    EXPECT_FALSE(platform::token_equal("", "a"));
    EXPECT_NE(platform::random_token(), platform::random_token());
}

}  // namespace
