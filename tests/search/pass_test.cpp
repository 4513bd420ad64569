#include <gtest/gtest.h>

#include <atomic>

#include "index/kinds.h"
#include "search/pass.h"
#include "search/query.h"

namespace zelvo::search {
namespace {

using index::RootIndex;

// A small in-memory index: add("dir/sub", "name", ...) registers the folder and appends one entry.
struct Ix {
    RootIndex idx;
    explicit Ix(const std::string& root) : idx(RootIndex::make(root)) {}
    uint32_t add(const std::string& dir, const std::string& name, int64_t mtime = 1600000000, uint64_t size = 1,
                 bool is_dir = false) {
        uint32_t d = idx.add_dir(dir);
        idx.push_entry(d, name, is_dir, is_dir ? 0 : size, mtime);
        return uint32_t(idx.entries.size() - 1);
    }
};

SearchRequest req(const std::string& q, Sort sort = Sort::relevance, uint64_t limit = 400) {
    SearchRequest r;
    r.query = q;
    r.sort = sort;
    r.limit = limit;
    return r;
}

std::vector<std::string> names(const SearchResponse& r) {
    std::vector<std::string> out;
    for (const auto& h : r.hits) out.push_back(h.name);
    return out;
}

TEST(Pass, WorkedScoreTable) {
    Ix a("/r");
    a.add("", "my-logo-final.psd");
    a.add("", "catalogo.pdf");
    a.add("", "logo.png");
    a.add("brand/logo", "a.png");
    a.add("", "logo");
    a.add("", "unrelated.txt");
    std::vector<int32_t> scores;
    auto r = run_search({{a.idx.view()}}, req("LOGO"), false, &scores);
    EXPECT_EQ(names(r), (std::vector<std::string>{"logo", "logo.png", "my-logo-final.psd", "catalogo.pdf", "a.png"}));
    EXPECT_EQ(scores, (std::vector<int32_t>{424, 423, 145, 111, 24}));
    EXPECT_EQ(r.total, 5u);
    EXPECT_EQ(r.hits[4].path, "/r/brand/logo/a.png");
    EXPECT_EQ(r.hits[4].dir, "/r/brand/logo");
    EXPECT_EQ(r.hits[0].dir, "/r");

    // Every term must be found, in the name or the folder path.
    Ix b("/r");
    b.add("clients/2019", "logo.png");
    b.add("clients/2020", "logo.png");
    scores.clear();
    r = run_search({{b.idx.view()}}, req("logo 2019"), false, &scores);
    ASSERT_EQ(r.hits.size(), 1u);
    EXPECT_EQ(r.hits[0].dir, "/r/clients/2019");
    EXPECT_EQ(scores, std::vector<int32_t>{198});
}

const std::string kLong(200, 'q');

TEST(Pass, ScoreDetails) {
    struct Case {
        const char* name;
        const char* query;
        int32_t score;  // INT32_MIN: no match
    };
    const Case cases[] = {
        {"logo 2019.png", "logo 2019", 160 + 15 + 135 + 15 + 250 - 4},  // stem equals the phrase
        {"a(logo)", "logo", 135 - 2},                                     // ")" is no separator
        {"[logo]x", "logo", 135 - 2},
        {"x+logo,y", "logo", 135 + 15 - 2},
        {".logo", "logo", 135 + 15 - 1},  // stem is empty; no exact bonus
        {"logo.", "logo", 160 + 15 + 250 - 1},
        {"logologo", "logo", 160 - 2},  // first occurrence only
        {"report.pdf", "*.pdf", 0},      // extensions alone score 0
        {"report.pdf", "report *.pdf", 160 + 15 + 250 - 3},
        {"report.pdf.zip", "*.pdf", INT32_MIN},
        {kLong.c_str(), "q", 160 - 40},
    };
    for (const auto& c : cases) {
        Ix ix("/r");
        ix.add("", c.name);
        std::vector<int32_t> scores;
        auto r = run_search({{ix.idx.view()}}, req(c.query), false, &scores);
        if (c.score == INT32_MIN) {
            EXPECT_TRUE(r.hits.empty()) << c.name;
        } else {
            ASSERT_EQ(scores.size(), 1u) << c.name;
            EXPECT_EQ(scores[0], c.score) << c.name << " / " << c.query;
        }
    }
}

// A repeated word is searched once but scored as often as it is typed; a set cancel flag ends
// the pass with an abandoned answer.
TEST(Pass, RepeatedWordsAndCancel) {
    Ix a("/r");
    a.add("", "logo.png");
    a.add("logo", "x.txt");
    a.add("", "other.txt");
    std::vector<int32_t> once, twice, thrice;
    auto r1 = run_search({{a.idx.view()}}, req("logo"), false, &once);
    auto r2 = run_search({{a.idx.view()}}, req("logo LOGO"), false, &twice);
    auto r3 = run_search({{a.idx.view()}}, req("logo x logo"), false, &thrice);
    EXPECT_EQ(names(r1), (std::vector<std::string>{"logo.png", "x.txt"}));
    EXPECT_EQ(names(r2), names(r1));
    EXPECT_EQ(once, (std::vector<int32_t>{423, 24}));
    EXPECT_EQ(twice, (std::vector<int32_t>{348, 49}));  // 2 × (160 + 15) − 8 / 3; 2 × 25 − 5 / 3
    EXPECT_EQ(names(r3), std::vector<std::string>{"x.txt"});
    EXPECT_EQ(thrice, std::vector<int32_t>{25 + 160 + 15 + 25 - 1});

    std::atomic<bool> cancel{true};
    SearchRequest c = req("logo");
    c.cancel = &cancel;
    auto r4 = run_search({{a.idx.view()}}, c);
    EXPECT_TRUE(r4.abandoned);
    EXPECT_TRUE(r4.hits.empty());
    cancel = false;
    EXPECT_EQ(names(run_search({{a.idx.view()}}, c)), names(r1));
}

TEST(Pass, RootPathIsNotSearched) {
    Ix ix("/Users/ann/Work");
    ix.add("", "report.txt");
    ix.add("annual", "x.txt");
    auto r = run_search({{ix.idx.view()}}, req("ann"));
    ASSERT_EQ(r.hits.size(), 1u);
    EXPECT_EQ(r.hits[0].path, "/Users/ann/Work/annual/x.txt");
}

TEST(Pass, FacetsFiltersAndHiddenRoots) {
    const int64_t y2019 = 1560000000, y2021 = 1620000000, future = index::now_seconds() + 3 * 86400;
    Ix a("/a");
    a.add("", "p.png", y2019);          // image
    a.add("", "q.pdf", y2021);          // pdf
    a.add("", "r.png", future);         // image, undated
    a.add("", "s.png", 100);            // before 1984: slot 0
    a.add("", "t.png", 4102444800 + 5);  // 2100: listed only when the cutoff allows, never the case
    uint32_t dead = a.add("", "dead.png", y2019);
    a.idx.entries[dead].dead = true;
    a.add("gone", "x.png", y2019);
    a.idx.dir_alive[a.idx.add_dir("gone")] = false;
    Ix h("/h");
    h.add("", "hidden.png", y2019);
    h.add("", "hidden2.png", y2019);

    SearchRequest r = req("");
    r.hidden_roots = {"/h", "/a/"};  // a trailing slash does not hide /a
    auto res = run_search({{a.idx.view()}, {h.idx.view(), nullptr, true, true}}, r);
    EXPECT_EQ(res.total, 5u);
    EXPECT_EQ(res.kinds[2], 4u);
    EXPECT_EQ(res.kinds[4], 1u);
    EXPECT_EQ(res.roots, (std::vector<std::pair<std::string, uint32_t>>{{"/a", 5}, {"/h", 2}}));
    EXPECT_EQ(res.years, (std::vector<std::pair<int32_t, uint32_t>>{{1984, 1}, {2019, 1}, {2021, 1}}));
    // Newest first; undated (future) entries sort as time 0, but keep their real mtime.
    EXPECT_EQ(names(res), (std::vector<std::string>{"q.pdf", "p.png", "s.png", "r.png", "t.png"}));
    EXPECT_EQ(res.hits[3].mtime, future);

    // Kind filter: kinds ignore it, years and total respect it.
    r.kinds = {4};
    res = run_search({{a.idx.view()}}, r);
    EXPECT_EQ(res.total, 1u);
    EXPECT_EQ(res.kinds[2], 4u);
    EXPECT_EQ(res.years, (std::vector<std::pair<int32_t, uint32_t>>{{2021, 1}}));
    // Date window: kinds and total respect it, years do not.
    r.kinds = {};
    r.from = y2019;
    r.to = y2021;  // exclusive
    res = run_search({{a.idx.view()}}, r);
    EXPECT_EQ(names(res), std::vector<std::string>{"p.png"});
    EXPECT_EQ(res.kinds[2], 1u);
    EXPECT_EQ(res.kinds[4], 0u);
    EXPECT_EQ(res.years.size(), 3u);
    // Kinds that name no kind: nothing listed, kinds still counted.
    r = req("");
    r.kinds = {12};
    res = run_search({{a.idx.view()}}, r);
    EXPECT_EQ(res.total, 0u);
    EXPECT_TRUE(res.hits.empty());
    EXPECT_EQ(res.kinds[2], 4u);
}

TEST(Pass, SortOrders) {
    Ix a("/a");
    a.add("", "abc", 30, 5);
    a.add("", "Apple.txt", 10, 7);
    a.add("", "ab.txt", 40, 5);
    a.add("", "apple.txt", 20, 9);
    a.add("", "ab", 10, 1);
    a.add("", "folder", 50, 0, true);
    using V = std::vector<std::string>;
    EXPECT_EQ(names(run_search({{a.idx.view()}}, req("", Sort::name))), (V{"ab", "ab.txt", "abc", "Apple.txt", "apple.txt", "folder"}));
    EXPECT_EQ(names(run_search({{a.idx.view()}}, req("", Sort::largest))), (V{"apple.txt", "Apple.txt", "abc", "ab.txt", "ab", "folder"}));
    EXPECT_EQ(names(run_search({{a.idx.view()}}, req("", Sort::newest))), (V{"folder", "ab.txt", "abc", "apple.txt", "Apple.txt", "ab"}));
    EXPECT_EQ(names(run_search({{a.idx.view()}}, req("", Sort::oldest))), (V{"Apple.txt", "ab", "apple.txt", "abc", "ab.txt", "folder"}));
    // Blank relevance orders like newest; equal scores under relevance go newest first.
    EXPECT_EQ(names(run_search({{a.idx.view()}}, req("", Sort::relevance))), names(run_search({{a.idx.view()}}, req("", Sort::newest))));
    EXPECT_EQ(names(run_search({{a.idx.view()}}, req("apple"))), (V{"apple.txt", "Apple.txt"}));
    // limit 0 gives one hit; the total still counts everything.
    auto one = run_search({{a.idx.view()}}, req("", Sort::newest, 0));
    EXPECT_EQ(names(one), V{"folder"});
    EXPECT_EQ(one.total, 6u);
}

TEST(Pass, ManyMatchesKeepTheBestAndTheOrder) {
    // More than one piece of the parallel pass, more candidates than hits.
    Ix a("/a");
    for (int i = 0; i < 100000; ++i) a.add("d" + std::to_string(i % 97), "file" + std::to_string(i) + ".txt", 1000 + i % 5000);
    auto r = run_search({{a.idx.view()}}, req("", Sort::newest, 600));
    EXPECT_EQ(r.total, 100000u);
    ASSERT_EQ(r.hits.size(), 600u);
    for (size_t i = 1; i < r.hits.size(); ++i) EXPECT_GE(r.hits[i - 1].mtime, r.hits[i].mtime);
    EXPECT_EQ(r.hits[0].mtime, 1000 + 4999);
    // Equal times: entry order ("file4999" comes before "file9999").
    EXPECT_EQ(r.hits[0].name, "file4999.txt");
    EXPECT_EQ(r.hits[1].name, "file9999.txt");
}

TEST(Pass, SameFileThroughNestedSourcesListedOnce) {
    Ix outer("/x");
    outer.add("in", "same.txt", 5);
    outer.add("", "other.txt", 4);
    Ix inner("/x/in");
    inner.add("", "same.txt", 5);
    auto r = run_search({{outer.idx.view()}, {inner.idx.view()}}, req("txt"));
    EXPECT_EQ(r.total, 3u);  // counted per source
    ASSERT_EQ(r.hits.size(), 2u);
    EXPECT_EQ(r.hits[0].path, "/x/in/same.txt");
    EXPECT_EQ(r.hits[0].root, "/x");  // the first source keeps it
    EXPECT_EQ(r.hits[1].path, "/x/other.txt");
}

}  // namespace
}  // namespace zelvo::search
