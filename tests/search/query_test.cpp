/*
 * Checks query parsing, filter building, year slots and byte search against fixed tables or a
 * simpler reference. parse_query splits text into folded terms and extensions, and make_filters
 * combines that result with a request and a time. year_slot is compared with gmtime_r, and
 * Needle::find with std::string_view::find on generated text.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "search/find.h"
#include "search/query.h"

namespace zelvo::search {
namespace {

struct ParseCase {
    const char* query;
    std::vector<std::string> terms;
    std::vector<std::string> exts;
};

TEST(Query, TokensBecomeTermsOrExtensions) {
    // Stars at the ends of a token are dropped and inner ones stay: "*logo*" gives logo, while
    // "lo*go" is kept whole. Text after "*." or "ext:" is an extension even with more dots, but
    // bare ".tar.gz" has a second dot and stays a term.
    const ParseCase cases[] = {
        {"logo 2019", {"logo", "2019"}, {}},
        {"*.indd logo", {"logo"}, {".indd"}},
        {"ext:indd", {}, {".indd"}},
        {".indd", {}, {".indd"}},
        {"*.tar.gz ext:tar.gz", {}, {".tar.gz", ".tar.gz"}},
        {".tar.gz", {".tar.gz"}, {}},
        {"*.", {"."}, {}},
        {"ext:", {"ext:"}, {}},
        {".", {"."}, {}},
        {"..", {".."}, {}},
        {"* *** **", {}, {}},
        {"*logo*", {"logo"}, {}},
        {"lo*go", {"lo*go"}, {}},
        {"EXT:PDF", {}, {".pdf"}},
        {"*.PDF", {}, {".pdf"}},
        {"*.*", {}, {".*"}},
        {"a?b", {"a?b"}, {}},
        {"x", {"x"}, {}},
        {"\xC3\xA9", {"\xC3\xA9"}, {}},  // one character, two bytes: still the term rule
        {"  Logo\t\n LOGO\xE3\x80\x80report\xC2\xA0x ", {"logo", "logo", "report", "x"}, {}},
        {"Rechnung\xE2\x80\x83" "2019", {"rechnung", "2019"}, {}},  // em space
        {"Cafe\xCC\x81", {"caf\xC3\xA9"}, {}},                        // NFD folds to NFC
        {"", {}, {}},
    };
    for (const auto& c : cases) {
        Parsed p = parse_query(c.query);
        EXPECT_EQ(p.terms, c.terms) << c.query;
        EXPECT_EQ(p.exts, c.exts) << c.query;
        ASSERT_EQ(p.searchers.size(), p.terms.size());
    }
    EXPECT_EQ(parse_query("Logo  2019").phrase, "logo 2019");
    EXPECT_EQ(parse_query("*.pdf").phrase, "");
}

TEST(Query, Filters) {
    SearchRequest r;
    Parsed none = parse_query("");
    Filters f = make_filters(r, none, 1000);
    for (bool a : f.allowed) EXPECT_TRUE(a);
    EXPECT_EQ(f.from, INT64_MIN);
    EXPECT_EQ(f.to, INT64_MAX);
    EXPECT_EQ(f.future_cutoff, 1000 + 172800);
    EXPECT_FALSE(f.text);
    EXPECT_EQ(f.n, 400u);

    // Kinds with no entry in the table still count as a filter: nothing is allowed, whereas an
    // empty list allows everything.
    r.kinds = {12, 200};
    f = make_filters(r, none, 0);
    for (bool a : f.allowed) EXPECT_FALSE(a);
    EXPECT_EQ(f.future_cutoff, 172800);
    r.kinds = {2, 4, 12};
    f = make_filters(r, parse_query("*.pdf"), 5);
    EXPECT_TRUE(f.allowed[2] && f.allowed[4]);
    EXPECT_FALSE(f.allowed[0] || f.allowed[1] || f.allowed[9]);
    EXPECT_TRUE(f.text);

    // The limit is clamped to 1..5000, so 0 becomes 1 and 100000 becomes 5000.
    const std::pair<uint64_t, size_t> limits[] = {{0, 1}, {1, 1}, {600, 600}, {5000, 5000}, {100000, 5000}, {UINT64_MAX, 5000}};
    for (auto [limit, n] : limits) {
        r.limit = limit;
        EXPECT_EQ(make_filters(r, none, 0).n, n) << limit;
    }
}

TEST(Query, YearSlotsAgreeWithTheCalendar) {
    // Every year boundary 1983..2049 and a second either side, against gmtime.
    for (int y = 1983; y <= 2049; ++y) {
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mday = 1;
        int64_t start = int64_t(timegm(&tm));
        for (int64_t t : {start - 1, start, start + 1, start + 86400 * 180}) {
            time_t tt = time_t(t);
            std::tm out{};
            gmtime_r(&tt, &out);
            // A slot is the year minus 1984, held to 0..63: 1983 gives -1 and lands in 0, 2049
            // gives 65 and lands in 63.
            int want = std::clamp(out.tm_year + 1900 - 1984, 0, 63);
            EXPECT_EQ(year_slot(t), want) << t;
        }
    }
    EXPECT_EQ(year_slot(INT64_MIN), 0);
    EXPECT_EQ(year_slot(INT64_MAX), 63);
    EXPECT_EQ(year_slot(0), 0);
}

TEST(Find, AgreesWithPlainSearchOnRandomText) {
    // Long and short stretches, needles of 1..40 bytes, windows that cut through matches.
    uint64_t seed = 12345;
    auto rnd = [&] {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        // The low bits of this generator repeat quickly, and % 2 and % 4 below would use just
        // those, so the upper 31 bits are returned.
        return uint32_t(seed >> 33);
    };
    std::string hay(5000, 'a');
    for (int round = 0; round < 3000; ++round) {
        const char alphabet[] = "ab.c";
        for (auto& ch : hay) ch = alphabet[rnd() % (round % 3 == 0 ? 2 : 4)];
        size_t k = 1 + rnd() % 40;
        Needle nd{hay.substr(rnd() % (hay.size() - k), k)};
        // The haystack holds no 'z', so this needle cannot match and kNotFound is due.
        if (round % 5 == 0) nd.text[rnd() % k] = 'z';  // often absent
        size_t from = rnd() % hay.size();
        size_t limit = from + rnd() % (hay.size() - from + 1);
        // Cutting the view at limit forces a match to end inside the window, while its position
        // still counts from the start of hay.
        size_t want = std::string_view(hay.data(), limit).find(nd.text, from);
        size_t got = nd.find(hay.data(), from, limit);
        ASSERT_EQ(got, want == std::string_view::npos ? kNotFound : want)
            << "k=" << k << " from=" << from << " limit=" << limit;
    }
    Needle empty{""};
    EXPECT_EQ(empty.find("abc", 1, 3), 1u);
    Needle x{"xyz"};
    EXPECT_EQ(x.find("xy", 0, 2), kNotFound);
}

}  // namespace
}  // namespace zelvo::search
