/*
 * Checks both ends of the search command's JSON: requests read from text and responses written to
 * it. Request text passes through the strict parser and then read_request, and failures are
 * matched by a part of their message. Responses are compared as whole strings, so key order and
 * number format count as well as values.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "search/search.h"
#include "util/json_strict.h"

namespace zelvo::search {
namespace {

// Parse errors and field errors come back through the same Result, so a test need not know which
// of the two steps refused the text.
util::Result<SearchRequest> read_text(const std::string& text) {
    auto j = util::parse_json_strict(text);
    if (!j) return std::unexpected(j.error());
    return read_request(*j);
}

TEST(Request, FullObjectAndDefaults) {
    // The unknown key "extra" is skipped, and kind 255 passes because reading checks the u8 range,
    // not whether such a kind exists.
    auto r = read_text(R"({"query":"logo","kinds":[2,255],"from":-5,"to":1700000000,"hiddenRoots":["/a"],)"
                       R"("scopes":["/b/"],"sort":"newest","limit":600,"extra":{"x":1}})");
    ASSERT_TRUE(r) << r.error().message;
    const auto& q = *r;
    EXPECT_EQ(q.query, "logo");
    EXPECT_EQ(q.kinds, (std::vector<uint8_t>{2, 255}));
    EXPECT_EQ(q.from, -5);
    EXPECT_EQ(q.to, 1700000000);
    EXPECT_EQ(q.hidden_roots, std::vector<std::string>{"/a"});
    EXPECT_EQ(q.scopes, std::vector<std::string>{"/b/"});
    EXPECT_EQ(q.sort, Sort::newest);
    EXPECT_EQ(q.limit, 600u);

    auto d = read_text(R"({"query":""})").value();
    EXPECT_TRUE(d.kinds.empty() && d.hidden_roots.empty() && d.scopes.empty());
    EXPECT_FALSE(d.from || d.to);
    EXPECT_EQ(d.sort, Sort::relevance);
    EXPECT_EQ(d.limit, 400u);
    EXPECT_FALSE(d.ignore_accents);
    EXPECT_TRUE(read_text(R"({"query":"","ignoreAccents":true})").value().ignore_accents);

    // A null bound reads as an absent one. A sort may also be an object with the name as its key
    // and null as its value, and the limit keeps the full unsigned 64-bit range.
    auto n = read_text(R"({"query":"x","from":null,"to":null,"sort":{"largest":null},"limit":18446744073709551615})").value();
    EXPECT_FALSE(n.from || n.to);
    EXPECT_EQ(n.sort, Sort::largest);
    EXPECT_EQ(n.limit, UINT64_MAX);
}

TEST(Request, ArrayForm) {
    // Position decides the field here: the third element, 10, becomes from and the seventh becomes
    // sort. An empty array fails because the query has no default.
    auto r = read_text(R"(["a b",[1],10,20,[],["/s"],"oldest",7])");
    ASSERT_TRUE(r) << r.error().message;
    const auto& q = *r;
    EXPECT_EQ(q.query, "a b");
    EXPECT_EQ(q.from, 10);
    EXPECT_EQ(q.sort, Sort::oldest);
    EXPECT_EQ(q.limit, 7u);
    EXPECT_FALSE(read_text(R"([])"));
    EXPECT_FALSE(read_text(R"(["q",[],null,null,[],[],"name",1,9])"));
}

TEST(Request, RejectedWithReason) {
    // Numbers must be integers as written: 1.0 and 1e3 are refused though their values are whole.
    // 256 and 9223372036854775808 are each one past the largest value of their type. Null,
    // accepted for from and to, is an error for kinds and ignoreAccents.
    const std::pair<const char*, const char*> bad[] = {
        {R"({"kinds":[],"sort":"name"})", "missing field `query`"},
        {R"({"query":"a","query":"b"})", "duplicate field `query`"},
        {R"({"query":5})", "invalid type: integer `5`, expected a string"},
        {R"({"query":"a","sort":"Relevance"})", "unknown variant `Relevance`"},
        {R"({"query":"a","sort":5})", "expected a sort name"},
        {R"({"query":"a","kinds":[256]})", "expected u8"},
        {R"({"query":"a","kinds":[-1]})", "expected u8"},
        {R"({"query":"a","kinds":[1.5]})", "expected u8"},
        {R"({"query":"a","kinds":null})", "expected a sequence"},
        {R"({"query":"a","from":"1"})", "expected i64"},
        {R"({"query":"a","from":9223372036854775808})", "expected i64"},
        {R"({"query":"a","to":1.0})", "expected i64"},
        {R"({"query":"a","limit":-1})", "expected u64"},
        {R"({"query":"a","limit":1e3})", "expected u64"},
        {R"({"query":"a","hiddenRoots":[1]})", "expected a string"},
        {R"({"query":"a","scopes":"/x"})", "expected a sequence"},
        {R"({"query":"a","ignoreAccents":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"query":"a","ignoreAccents":null})", "expected a boolean"},
        {R"("logo")", "expected struct SearchRequest"},
    };
    for (auto [text, want] : bad) {
        auto r = read_text(text);
        ASSERT_FALSE(r) << text;
        EXPECT_NE(r.error().message.find(want), std::string::npos) << text << " → " << r.error().message;
    }
}

TEST(Response, KeyOrderAndShapes) {
    SearchResponse r;
    r.hits.push_back(Hit{"/r/a.png", "a.png", "/r", 3, -1, 2, "/r", false});
    // The counts disagree on purpose of the format check alone: total is 1 while the years add up
    // to 3, and the writer puts out both as given.
    r.total = 1;
    r.kinds[2] = 1;
    r.years = {{1984, 2}, {2047, 1}};
    r.roots = {{"/r", 1}, {"/h", 0}};
    r.took_ms = 1.5;
    r.scope_scanning = true;
    EXPECT_EQ(to_json_text(r),
              R"({"hits":[{"path":"/r/a.png","name":"a.png","dir":"/r","size":3,"mtime":-1,"kind":2,"root":"/r","online":false}],)"
              R"("total":1,"kinds":[0,0,1,0,0,0,0,0,0,0],"years":[[1984,2],[2047,1]],"roots":[["/r",1],["/h",0]],)"
              R"("tookMs":1.5,"scopeScanning":true})");
    // Empty lists are still written, and a zero time must appear as 0.0, not 0.
    EXPECT_EQ(to_json_text(SearchResponse{}),
              R"({"hits":[],"total":0,"kinds":[0,0,0,0,0,0,0,0,0,0],"years":[],"roots":[],"tookMs":0.0,"scopeScanning":false})");
}

// Names from disk as the JSON library writes them: escapes, control characters, other scripts,
// bytes that are not UTF-8 (replaced), and numbers at their ends.
TEST(Response, StringsAsTheJsonLibraryWritesThem) {
    const std::string names[] = {
        "plain.txt",
        "quote\"back\\slash",
        "tab\tnew\nline\x01\x1f",
        "Grüße ✓ 日本.png",
        "bad\xff\xfe.jpg",
        "cut\xe2\x82",
        "\xed\xa0\x80surrogate",
        "del\x7f",
        "",
    };
    SearchResponse r;
    // ordered_json keeps keys in insertion order; the plain json type sorts them, and the text
    // comparison at the end would fail.
    nlohmann::ordered_json hits = nlohmann::ordered_json::array();
    for (const auto& n : names) {
        Hit h{"/r/" + n, n, "/r", UINT64_MAX, INT64_MIN, 9, "/r" + n, true};
        r.hits.push_back(h);
        hits.push_back({{"path", h.path},
                        {"name", h.name},
                        {"dir", h.dir},
                        {"size", h.size},
                        {"mtime", h.mtime},
                        {"kind", h.kind},
                        {"root", h.root},
                        {"online", h.online}});
    }
    r.roots = {{"/r\xff", 4294967295u}};
    r.years = {{-5, 1}};
    // This sum is not exactly 0.3 as a double, so a writer that rounds to a few digits would give
    // different text.
    r.took_ms = 0.1 + 0.2;
    // The roots need explicit array() calls: a braced pair that starts with a string, inside
    // another list, would turn into an object. The years pair starts with a number and becomes an
    // array by itself.
    nlohmann::ordered_json want = {
        {"hits", hits},
        {"total", 0},
        {"kinds", r.kinds},
        {"years", {{-5, 1}}},
        {"roots", nlohmann::ordered_json::array({nlohmann::ordered_json::array({"/r\xff", 4294967295u})})},
        {"tookMs", r.took_ms},
        {"scopeScanning", false}};
    EXPECT_EQ(to_json_text(r), util::dump_json(want));
}

}  // namespace
}  // namespace zelvo::search
