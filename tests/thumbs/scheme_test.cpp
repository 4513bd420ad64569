/*
 * Checks how the tail of a thumbnail URL becomes a path, a size and a pool, and which answer comes
 * back. The first tests call the single steps directly: size_rule on a query, parse_request on a
 * whole tail, respond on an image or on none. The Handle tests then run the full way with real
 * pictures in a temporary folder, and XDG_CACHE_HOME has to point there before the first request.
 * Answers come through a callback that may run on another thread, so a promise or a condition
 * variable makes the test wait for them.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "testutil/temp_dir.h"
#include "thumbs/thumbs.h"
#include "thumbs/images.h"

namespace zelvo::thumbs {
namespace {

// What the page does: encodeURIComponent on the absolute path.
std::string encode_component(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The bytes are taken as unsigned because a negative char is outside what isalnum accepts and
    // would make c >> 4 a negative index. The two bytes of ü, C3 BC, become %C3%BC.
    for (unsigned char c : s) {
        if (std::isalnum(c) || std::string_view("-_.!~*'()").find(char(c)) != std::string_view::npos) {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Numbers are clamped to 32..2400, and 600 is the last size for the small pool. Text that is no
// number gives 320. 4294967295 still fits 32 bits and is clamped to 2400, while 4294967296
// overflows and counts as no number. The first s decides even when it is empty, so "s=&s=400"
// gives 320.
TEST(SizeRule, Table) {
    struct Case {
        std::optional<std::string_view> query;
        uint32_t size;
        Pool pool;
    } cases[] = {
        {"s=0", 32, Pool::SMALL},        {"s=5000", 2400, Pool::BIG},   {"s=601", 601, Pool::BIG},
        {"s=600", 600, Pool::SMALL},     {"s=abc", 320, Pool::SMALL},   {"s=-5", 320, Pool::SMALL},
        {"s=", 320, Pool::SMALL},        {"m=1", 320, Pool::SMALL},     {std::nullopt, 320, Pool::SMALL},
        {"", 320, Pool::SMALL},          {"s=+400", 400, Pool::SMALL},  {"m=1&s=700", 700, Pool::BIG},
        {"s=&s=400", 320, Pool::SMALL},  {"s=360&s=2000", 360, Pool::SMALL}, {"s=4294967295", 2400, Pool::BIG},
        {"s=4294967296", 320, Pool::SMALL}, {"s=++4", 320, Pool::SMALL}, {"s=+", 320, Pool::SMALL},
        {"s= 40", 320, Pool::SMALL},     {"xs=40&s=96", 96, Pool::SMALL}, {"s=96&m=1700000000", 96, Pool::SMALL},
    };
    for (const auto& c : cases) {
        auto [size, pool] = size_rule(c.query);
        // A missing query and an empty one are different inputs with the same result, so the
        // failure text tells them apart.
        EXPECT_EQ(size, c.size) << (c.query ? *c.query : "(no query)");
        EXPECT_EQ(pool, c.pool) << (c.query ? *c.query : "(no query)");
    }
}

TEST(ParseRequest, PathsSurviveTheEncoding) {
    // These names hold characters with a meaning in a URL. In "/a/b#c?d&s=1.jpg" the ? and & are
    // escaped, so the first bare ? starts the real query and size 360 wins over the 1 in the name.
    for (std::string path : {"/Volumes/Archiv/logo 2019.png", "/a/b#c?d&s=1.jpg", "/Users/jörg/Überblick 😀.tif",
                             "/x/100%.png", "/"}) {
        Request r = parse_request("/" + encode_component(path) + "?s=360&m=1700000000");
        EXPECT_EQ(r.path, path);
        EXPECT_EQ(r.size, 360u);
    }
    // Leading slashes are all stripped; malformed escapes stay; invalid UTF-8 becomes U+FFFD.
    EXPECT_EQ(parse_request("///%2Fa%2Fb.jpg").path, "/a/b.jpg");
    EXPECT_EQ(parse_request("/%2Fa%zz%4").path, "/a%zz%4");
    // FF can't occur in UTF-8, so unescaping alone would leave a path that is not valid text.
    EXPECT_EQ(parse_request("/%2Fa%FF.jpg?s=96").path, "/a\xEF\xBF\xBD.jpg");
    // A literal slash in the path part also works (the browser may leave it unescaped).
    EXPECT_EQ(parse_request("//tmp/x.jpg?s=96").path, "tmp/x.jpg");
}

TEST(Respond, HeadersInOrder) {
    ThumbResponse ok = respond(Image{"\x89PNG....", "image/png"});
    EXPECT_EQ(ok.status, 200);
    // The count is asserted, not just expected, because the lines below index into the vector.
    ASSERT_EQ(ok.headers.size(), 3u);
    EXPECT_EQ(ok.headers[0], (std::pair<std::string, std::string>{"Content-Type", "image/png"}));
    EXPECT_EQ(ok.headers[1], (std::pair<std::string, std::string>{"Cache-Control", "max-age=600"}));
    EXPECT_EQ(ok.headers[2], (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "*"}));
    // A 404 keeps the cross-origin header but has no Cache-Control.
    ThumbResponse no = respond(std::nullopt);
    EXPECT_EQ(no.status, 404);
    ASSERT_EQ(no.headers.size(), 1u);
    EXPECT_EQ(no.headers[0].first, "Access-Control-Allow-Origin");
    EXPECT_TRUE(no.body.empty());

    EXPECT_EQ(sniff_content_type("\x89PNG"), "image/png");
    // Three of the four signature bytes are not enough for PNG, and whatever is not PNG is
    // reported as JPEG.
    EXPECT_EQ(sniff_content_type("\x89PN"), "image/jpeg");
    EXPECT_EQ(sniff_content_type("\xFF\xD8\xFF"), "image/jpeg");
}

struct Answer {
    ThumbResponse resp;
    std::string thread;
};

// Turns the callback of handle into a blocking call: get() waits until the callback has filled the
// promise. A request that is never answered would hang the test here.
Answer ask(const std::string& url_tail) {
    std::promise<Answer> p;
    auto f = p.get_future();
    handle(url_tail, [&p](ThumbResponse r) {
        char name[32] = {};
        // The name must be read inside the callback, since the thread running it is the one under
        // test.
        pthread_getname_np(pthread_self(), name, sizeof name);
        p.set_value({std::move(r), name});
    });
    return f.get();
}

TEST(Handle, AnswersFromTheRightPool) {
    test::TempDir tmp;
    test::ScopedEnv cache("XDG_CACHE_HOME", tmp / "cache");
    std::string img = tmp / "pic one.jpg";
    test::save(test::gradient(800, 600), img);

    // 800×600 scaled to a width of 96 is a factor of 0.12, which gives the height of 72 expected
    // below.
    Answer small = ask("/" + encode_component(img) + "?s=96&m=1");
    EXPECT_EQ(small.resp.status, 200);
    EXPECT_EQ(small.resp.headers[0].second, "image/jpeg");
    // rfind with start position 0 can match only at the very front, so this is a test for the
    // prefix.
    EXPECT_EQ(small.thread.rfind("thumb-klein-", 0), 0u) << small.thread;
    test::Decoded d = test::decode(small.resp.body);
    EXPECT_EQ(d.width, 96);
    EXPECT_EQ(d.height, 72);

    Answer big = ask("/" + encode_component(img) + "?s=700");
    EXPECT_EQ(big.resp.status, 200);
    EXPECT_EQ(big.thread.rfind("thumb-gross-", 0), 0u) << big.thread;
    EXPECT_EQ(test::decode(big.resp.body).width, 700);

    // Not an absolute path, or a NUL inside: answered at once with 404.
    EXPECT_EQ(ask("/tmp%2Fx.jpg?s=96").resp.status, 404);
    // The part before the NUL names a picture that exists. A C call would stop at the NUL and open
    // it, so the 404 shows that the path is not silently cut.
    EXPECT_EQ(ask("/" + encode_component(img) + "%00.eps?s=96").resp.status, 404);
    EXPECT_EQ(ask("/" + encode_component(tmp / "missing.jpg")).resp.status, 404);
}

TEST(Handle, ManyRequestsEachAnsweredOnce) {
    test::TempDir tmp;
    test::ScopedEnv cache("XDG_CACHE_HOME", tmp / "cache");
    std::string img = tmp / "a.png";
    test::save(test::gradient(300, 200, true), img);
    std::mutex m;
    std::condition_variable cv;
    int answers = 0, ok = 0;
    const int n = 40;
    for (int i = 0; i < n; ++i) {
        // Odd i asks for 64 and even i for 800, so each pool gets 20 requests for the same file.
        // The callbacks hold references to locals, which is why the test may not return before the
        // last answer.
        handle("/" + encode_component(img) + "?s=" + std::to_string(i % 2 ? 64 : 800), [&](ThumbResponse r) {
            std::lock_guard lk(m);
            ++answers;
            if (r.status == 200 && r.headers[0].second == "image/png") ++ok;
            cv.notify_all();
        });
    }
    std::unique_lock lk(m);
    // The predicate also covers answers that came in before the wait began, whose notifications
    // nobody heard.
    cv.wait(lk, [&] { return answers >= n; });
    EXPECT_EQ(answers, n);
    EXPECT_EQ(ok, n);
}

}  // namespace
}  // namespace zelvo::thumbs
