// The fast pass against a plain, per-entry reading of the matching rules, on random indexes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <map>
#include <random>

#include "index/fold.h"
#include "search/narrow.h"
#include "search/pass.h"
#include "search/query.h"

namespace zelvo::search {
namespace {

using index::Entry;
using index::RootIndex;

// ---- the reference: every entry, one at a time, std::string_view::find ----

bool is_sep(char c) { return std::string_view(" (+,-./[_").find(c) != std::string_view::npos; }

int calendar_year(int64_t t) {
    time_t tt = time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    return tm.tm_year + 1900;
}

// The forms of an index's names and folder paths that a request compares: folded, and stripped
// of accents too when it ignores them. Made once per index, mode and entry rather than per query
// and entry: the copies alone made the two tests take ten minutes under AddressSanitizer. The tests
// only append entries and never rename one, so a list that has grown is still true.
struct Plain {
    std::vector<std::string> names;  // by entry
    std::vector<std::string> dirs;   // by folder
};
struct PlainForms {
    std::map<std::pair<const RootIndex*, bool>, Plain> of;

    // idx's forms, brought up to its current size.
    const Plain& get(const RootIndex& idx, bool strip) {
        Plain& p = of[{&idx, strip}];
        auto plain = [&](std::string_view folded) { return strip ? index::strip_accents(folded) : std::string(folded); };
        for (size_t i = p.names.size(); i < idx.entries.size(); ++i) p.names.push_back(plain(idx.lower_of(idx.entries[i])));
        for (size_t d = p.dirs.size(); d < idx.dir_lower.size(); ++d) p.dirs.push_back(plain(idx.dir_lower[d]));
        return p;
    }
};

// indexes[s] is the index sources[s] looks at.
SearchResponse reference(const std::vector<SourceView>& sources, const std::vector<const RootIndex*>& indexes,
                         const SearchRequest& req, PlainForms& forms) {
    struct Cand {
        int32_t score;
        int64_t time;
        uint32_t src, entry;
    };
    const Parsed p = parse_query(req.query, req.ignore_accents);
    // With accents ignored, names and paths are compared in their stripped form.
    std::vector<const Plain*> plain;
    for (const RootIndex* idx : indexes) plain.push_back(&forms.get(*idx, req.ignore_accents));
    const Filters f = make_filters(req, p, index::now_seconds());
    SearchResponse resp;
    std::vector<Cand> cands;
    std::array<uint32_t, 64> years{};
    for (uint32_t s = 0; s < sources.size(); ++s) {
        const RootIndex& idx = *indexes[s];
        uint64_t total = 0;
        std::vector<Cand> mine;
        std::array<uint32_t, 10> kinds{};
        std::array<uint32_t, 64> yrs{};
        for (uint32_t i = 0; i < idx.entries.size(); ++i) {
            const Entry& e = idx.entries[i];
            if (e.dead || !idx.dir_alive[e.dir]) continue;
            if (sources[s].mask && !(*sources[s].mask)[e.dir]) continue;
            int32_t score = 0;
            if (f.text) {
                const std::string_view name = plain[s]->names[i], path = plain[s]->dirs[e.dir];
                bool ok = true;
                for (const auto& x : p.exts)
                    if (!(name.size() >= x.size() && name.substr(name.size() - x.size()) == x)) ok = false;
                for (const auto& t : p.terms) {
                    if (!ok) break;
                    size_t pos = name.size() >= t.size() ? name.find(t) : std::string_view::npos;
                    if (pos != std::string_view::npos) {
                        score += pos == 0 ? 160 : is_sep(name[pos - 1]) ? 135 : 100;
                        size_t end = pos + t.size();
                        if (end == name.size() || is_sep(name[end])) score += 15;
                    } else if (path.size() >= t.size() && path.find(t) != std::string_view::npos) {
                        score += 25;
                    } else {
                        ok = false;
                    }
                }
                if (!ok) continue;
                if (!p.terms.empty()) {
                    size_t dot = name.rfind('.');
                    std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
                    if (stem == p.phrase || name == p.phrase) score += 250;
                    score -= int32_t(std::min<size_t>(name.size(), 120) / 3);
                }
            }
            const int64_t t = e.mtime;
            const bool in = f.from <= t && t < f.to;
            if (in) ++kinds[e.kind];
            if (!f.allowed[e.kind]) continue;
            if (t <= f.future_cutoff) ++yrs[size_t(std::clamp(calendar_year(t) - 1984, 0, 63))];
            if (!in) continue;
            ++total;
            if (!sources[s].hidden) mine.push_back({score, t <= f.future_cutoff ? t : 0, s, i});
        }
        resp.roots.emplace_back(idx.root, uint32_t(total));
        if (sources[s].hidden) continue;
        resp.total += total;
        for (int k = 0; k < 10; ++k) resp.kinds[k] += kinds[k];
        for (int k = 0; k < 64; ++k) years[k] += yrs[k];
        cands.insert(cands.end(), mine.begin(), mine.end());
    }
    auto lower = [&](const Cand& c) -> const std::string& { return plain[c.src]->names[c.entry]; };
    auto size = [&](const Cand& c) { return indexes[c.src]->entries[c.entry].size; };
    // The whole list, stably sorted: equal candidates keep source, then entry order.
    std::stable_sort(cands.begin(), cands.end(), [&](const Cand& a, const Cand& b) {
        switch (req.sort) {
        case Sort::relevance:
            if (f.text && a.score != b.score) return a.score > b.score;
            return a.time > b.time;
        case Sort::newest: return a.time > b.time;
        case Sort::oldest: return a.time < b.time;
        case Sort::name: return lower(a) < lower(b);
        case Sort::largest: return size(a) > size(b);
        }
        return false;
    });
    if (cands.size() > f.n) cands.resize(f.n);
    for (const auto& c : cands) {
        const SourceView& sv = sources[c.src];
        const RootIndex& idx = *indexes[c.src];
        const Entry& e = idx.entries[c.entry];
        resp.hits.push_back(Hit{idx.abs_path(e), std::string(idx.name_of(e)), index::join(idx.root, idx.dir_path[e.dir]),
                                e.size, e.mtime, e.kind, idx.root, sv.online});
    }
    for (int j = 0; j < 64; ++j)
        if (years[j]) resp.years.emplace_back(1984 + j, years[j]);
    return resp;
}

// ---- random indexes ----

struct Gen {
    std::mt19937_64 rng;
    explicit Gen(uint64_t seed) : rng(seed) {}
    size_t pick(size_t n) { return size_t(rng() % n); }
    bool chance(int percent) { return int(rng() % 100) < percent; }

    // Pieces chosen so that queries hit often: words, separators, mixed case, accents in both
    // normal forms, multi-byte letters, dots.
    std::string word() {
        static const char* parts[] = {"logo", "Logo", "LOGO", "re", "port", "rechnung", "2019", "2020", "e", "a",
                                      "ab", "x", "q", "caf\xC3\xA9", "Cafe\xCC\x81", "\xC3\x9C" "bersicht",
                                      "U\xCC\x88" "bersicht", "stra\xC3\x9F" "e", "\xE5\x86\x99\xE7\x9C\x9F",
                                      "M\xC3\xBCller", "muller", "\xC3\x98re", "\xC5\x81\xC3\xB3" "d\xC5\xBA", "ss",
                                      "\xCE\x86\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1", "o\xCC\x88", "\xC3\xA6", "\xC4\xB1",
                                      "\xCC\x81" "e", "\xC3\x9F" "e", "-", "_", " ", "(", ")", "[", "]", "+", ",", "*", "..", "final"};
        return parts[pick(sizeof(parts) / sizeof(parts[0]))];
    }
    std::string name() {
        std::string n;
        size_t k = 1 + pick(4);
        for (size_t i = 0; i < k; ++i) n += word();
        static const char* exts[] = {"", ".png", ".PDF", ".pdf", ".indd", ".tar.gz", ".jpg", ".txt", "."};
        n += exts[pick(sizeof(exts) / sizeof(exts[0]))];
        if (chance(2)) n = std::string(130, 'z') + n;  // beyond the length penalty cap
        return n;
    }
    int64_t mtime(int64_t now) {
        switch (pick(8)) {
        case 0: return 0;
        case 1: return int64_t(pick(441763200));                 // before 1984
        case 2: return 2524608000 + int64_t(pick(100000000));    // 2050 and later
        case 3: return now + 86400 * int64_t(1 + pick(5));       // around the future cutoff
        default: return 946684800 + int64_t(pick(800000000));   // 2000..2025
        }
    }
};

// stretch > 1: entries come folder by folder, up to that many in a row, as a scan lists them (the
// index's folder stretches are then long); otherwise each entry's folder is drawn on its own.
RootIndex random_index(Gen& g, const std::string& root, size_t entries, size_t dirs, size_t stretch = 1) {
    RootIndex idx = RootIndex::make(root);
    std::vector<uint32_t> ids{0};
    for (size_t d = 1; d < dirs; ++d) {
        std::string parent(idx.dir_path[ids[g.pick(ids.size())]]);
        std::string seg = g.word() + g.word();
        if (seg.find('/') != std::string::npos || seg.empty()) seg = "dir";
        ids.push_back(idx.add_dir(parent.empty() ? seg : parent + "/" + seg));
    }
    const int64_t now = index::now_seconds();
    uint32_t dir = 0;
    for (size_t i = 0, left = 0; i < entries; ++i) {
        bool is_dir = g.chance(10);
        if (left == 0) {
            dir = ids[g.pick(ids.size())];
            left = stretch > 1 ? 1 + g.pick(stretch) : 1;
        }
        --left;
        idx.push_entry(dir, g.name(), is_dir, g.pick(5000), g.mtime(now));
        if (g.chance(5)) idx.entries.back().dead = true;
    }
    for (size_t d = 1; d < idx.dir_alive.size(); ++d)
        if (g.chance(8)) idx.dir_alive[d] = false;
    // A few slices that end inside a character: those names count as empty.
    for (auto& e : idx.entries) {
        std::string_view n(idx.lower.data() + e.low_off, e.low_len);
        if (e.low_len > 1 && (static_cast<unsigned char>(n.back()) & 0x80) && g.chance(30)) e.low_len -= 1;
    }
    idx.rebuild_accents();
    return idx;
}

std::string without_time(SearchResponse r) {
    r.took_ms = 0;
    return to_json_text(r);
}

TEST(Exactness, FastPassEqualsPerEntryDefinition) {
    Gen g(20261215);
    // One index large enough for many pieces of the parallel pass, and smaller ones.
    std::vector<RootIndex> roots;
    roots.push_back(random_index(g, "/big", 120000, 3000));
    roots.push_back(random_index(g, "/small", 3000, 60));
    roots.push_back(random_index(g, "/", 40000, 400));
    roots.push_back(random_index(g, "/other/Root", 800, 20));
    // Folder by folder: the pass goes by the index's folder stretches here.
    roots.push_back(random_index(g, "/grouped", 70000, 1500, 60));
    ASSERT_EQ(roots.back().runs.count, roots.back().entries.size());

    const char* queries[] = {"logo", "LOGO 2019", "e", "re port", "*.pdf", "ext:PDF logo", ".png", "caf\xC3\xA9",
                             "CAFE\xCC\x81", "\xC3\xBC" "bersicht", "stra\xC3\x9F" "e", "xqzj", "", "*", "a b e",
                             "*.tar.gz", ".tar.gz", "-logo", "logo_", ")", "[", "..", "*.", "zzzz", "2019 *.indd",
                             "\xE5\x86\x99", "logo logo", "final.", "q x", "muller", "M\xC3\x9CLLER", "ss", "s",
                             "strasse *.pdf", "o", "ore", "lodz", "\xCE\xB1\xCE\xB8\xCE\xB7\xCE\xBD\xCE\xB1", "ae", "i",
                             "u\xCC\x88" "bersicht", "ext:p\xC3\xB6" "f", "caf\xC3\xA9 logo",
                             // Words that span folder names
                             "e/m", "bersicht/", "ller/cafe", "/\xC3\xB8",
                             // One-letter and two-word queries on names that begin with a
                             // stripped letter or a bare mark
                             "u", "l", "o e", "ore logo", "ue"};
    PlainForms forms;
    int runs = 0;
    for (const char* q : queries) {
        for (int variant = 0; variant < 6; ++variant) {
            SearchRequest r;
            r.query = q;
            r.sort = Sort(g.pick(5));
            const uint64_t limits[] = {0, 1, 7, 400, 5000, 100000};
            r.limit = limits[g.pick(6)];
            if (g.chance(30)) r.kinds = {uint8_t(g.pick(12)), uint8_t(g.pick(10))};
            if (g.chance(30)) r.from = 946684800 + int64_t(g.pick(400000000));
            if (g.chance(30)) r.to = 1200000000 + int64_t(g.pick(600000000));
            r.ignore_accents = g.chance(50);

            std::vector<std::vector<uint8_t>> masks(roots.size());
            std::vector<SourceView> sources;
            std::vector<const RootIndex*> indexes;
            for (size_t s = 0; s < roots.size(); ++s) {
                // The root "/" holds the others' paths: with it, hits are de-duplicated by path.
                if (s == 2 && variant % 2) continue;
                SourceView sv{roots[s].view()};
                sv.online = g.chance(80);
                sv.hidden = g.chance(15);
                if (g.chance(25)) {
                    masks[s].resize(roots[s].dir_lower.size());
                    for (auto& m : masks[s]) m = g.chance(60);
                    sv.mask = &masks[s];
                }
                sources.push_back(sv);
                indexes.push_back(&roots[s]);
            }
            auto fast = run_search(sources, r);
            auto slow = reference(sources, indexes, r, forms);
            ASSERT_EQ(without_time(fast), without_time(slow))
                << "query '" << q << "' sort " << sort_name(r.sort) << " limit " << r.limit << " accents "
                << (r.ignore_accents ? "ignored" : "kept");
            ++runs;
        }
    }
    EXPECT_EQ(runs, int(std::size(queries)) * 6);

    // Accents ignored, by relevance, over the large index alone: most of its stripped names are
    // then counted unstripped (single letters, words in their folder paths), from a bound on
    // their score.
    for (const char* q : {"e", "o", "a b e", "logo", "re port"})
        for (uint64_t limit : {1, 400}) {
            SearchRequest r;
            r.query = q;
            r.limit = limit;
            r.ignore_accents = true;
            const std::vector<SourceView> sources{SourceView{roots[0].view()}};
            ASSERT_EQ(without_time(run_search(sources, r)), without_time(reference(sources, {&roots[0]}, r, forms)))
                << "query '" << q << "' limit " << limit;
        }

    // Accents ignored, folder by folder: in a stretch whose folder path lacks a term, names that
    // stripping changes are reached by the cursor when their folded name holds the term (and may
    // be counted from a bound, unstripped) and by their text classes otherwise (stripping makes
    // the term, or the classes hold and the term does not). Thousands of plain hits come first,
    // so that the worst kept score falls among the listed names' scores. Folder paths hold both
    // words, none, one, or one only when stripped; the index is large enough for two pieces of
    // the parallel pass, which split a stretch.
    RootIndex st = RootIndex::make("/st");
    const uint32_t dirs[] = {st.add_dir("logo 2019"), st.add_dir("other"), st.add_dir("\xC3\xA9t\xC3\xA9"),
                             st.add_dir("2019"), st.add_dir("l\xC3\xB6go")};
    const char* listed[] = {"\xC3\xA9 logo",      "\xC3\xA9logo.txt",
                            "l\xC3\xB6go",        "lo\xCC\x81go 2019",
                            "\xC3\x9F logo 2019", "\303\234ber logo",
                            "logo \xC3\xA9",      "\xC3\xA6 2019",
                            "logo-\xC3\xB8",      "x\xC3\xA9 logox",
                            "\xCC\x81logo",       "lo\xC3\x9F",
                            "2019 l\xC3\xB6go",   "\xC3\xA9\xC3\xA9 2019 logo",
                            "ogo lo\xC3\xA9",     "2019 ogo lo \xC3\xA9"};
    for (size_t i = 0; i < 40000; ++i) {
        const uint32_t d = dirs[(i / 40) % std::size(dirs)];
        std::string n = std::string(1 + i % 20, 'k') + (i % 2 ? " logo.txt" : " 2019 logo");
        if (i % 3 == 0) n = std::string(i % 7, 'k') + listed[(i / 3) % std::size(listed)];
        st.push_entry(d, n, false, 1, 1000000000 + int64_t(i));
    }
    ASSERT_EQ(st.runs.count, st.entries.size());
    st.rebuild_accents();
    std::vector<uint8_t> scope(st.dir_lower.size(), 1);  // all but "other"
    scope[dirs[1]] = 0;
    for (const char* q : {"logo", "logo 2019", "2019 logo", "ogo", "lo"})
        for (uint64_t limit : {1, 10, 100, 1000})
            for (bool scoped : {false, true}) {
                SearchRequest r;
                r.query = q;
                r.limit = limit;
                r.ignore_accents = true;
                SourceView sv{st.view()};
                if (scoped) sv.mask = &scope;
                const std::vector<SourceView> sources{sv};
                ASSERT_EQ(without_time(run_search(sources, r)), without_time(reference(sources, {&st}, r, forms)))
                    << "query '" << q << "' limit " << limit << (scoped ? " scoped" : "");
            }
    // A one-letter query: most stripped names are decided by following the stripping up to their
    // first such letter. Thousands of names holding it after a separator come first, so that the
    // worst kept score lies between a letter inside a word and one after a separator; names with
    // accents, marks and two-letter replacements before, at and after the letter follow.
    RootIndex lone = RootIndex::make("/lone");
    const char* tails[] = {"\xC3\xBC e",          "\xC3\xBC_e.txt", "\xC3\xA9",         "\303\274e",
                           "_\xC3\xA9",           "\xC3\x9F e",     "\314\201e",        "a\xCC\x81_e",
                           "x\xC3\xA9",           "\xC3\xA6",       "-\xC3\xA6",        "k\xC3\xB6 \xC3\xA9x",
                           "k\xC3\xB6\xCC\x81 e", "\342\200\224e",  "k \xE2\x80\x94 e", "\303\270e.e"};
    for (size_t i = 0; i < 6000; ++i) {
        std::string n(5 + i % 30, 'k');
        n += i % 3 ? " e.txt" : " e";
        if (i >= 4500 && i % 7 == 0) n = std::string(i % 5, 'k') + tails[(i / 7) % std::size(tails)];
        lone.push_entry(0, n, false, 1, 1000000000 + int64_t(i));
    }
    lone.rebuild_accents();
    for (uint64_t limit : {1, 10, 100}) {
        SearchRequest r;
        r.query = "e";
        r.limit = limit;
        r.ignore_accents = true;
        const std::vector<SourceView> sources{SourceView{lone.view()}};
        ASSERT_EQ(without_time(run_search(sources, r)), without_time(reference(sources, {&lone}, r, forms)))
            << "limit " << limit;
    }
}

TEST(Narrowing, WhichQueriesCanOnlyMatchFewer) {
    struct Case {
        const char* before;
        const char* now;
        bool narrows;
    };
    const Case cases[] = {
        {"l", "lo", true},           {"log", "logo", true},      {"logo", "log", false},
        {"rechnung", "rechnung 2", true}, {"rechnung 20", "rechnung 2019", true}, {"a b", "b", false},
        {"ogo", "LOGO", true},       {"*.pd", "*.pdf", false},   {"pdf", "*.pdf", true},
        {"*.pdf", "x.pdf", false},   {"*.gz", "*.tar.gz", true}, {"", "x", false},
        {"**", "logo", false},       {"logo", "logo logo", true}, {"b a", "a b", true},
    };
    for (const auto& c : cases) {
        const Parsed before = parse_query(c.before);
        EXPECT_EQ(narrows(before.terms, before.exts, parse_query(c.now)), c.narrows) << c.before << " → " << c.now;
    }
}

// A cancelled search answers nothing and leaves the face's sets as the last whole search left them.
TEST(Narrowing, CancelledSearchKeepsThePreviousSets) {
    Gen g(7);
    RootIndex idx = random_index(g, "/r", 3000, 30);
    SourceView sv{idx.view()};
    sv.version = 1;
    Narrowing nw;
    SearchRequest r;
    r.query = "lo";
    run_search({sv}, r, false, nullptr, &nw);
    ASSERT_EQ(nw.sets.size(), 1u);
    const std::vector<uint64_t> bits = nw.sets[0].bits;
    std::atomic<bool> cancel{true};
    r.query = "log";
    r.cancel = &cancel;
    EXPECT_TRUE(run_search({sv}, r, false, nullptr, &nw).abandoned);
    EXPECT_EQ(nw.terms, std::vector<std::string>{"lo"});
    ASSERT_EQ(nw.sets.size(), 1u);
    EXPECT_EQ(nw.sets[0].bits, bits);
}

// Typing sequences (growing words, added words, deletions) through one face's narrowing, with
// filters changing and the indexes written between keystrokes, and accents kept, ignored, or
// switched between keystrokes; every answer equals the plain definition's.
TEST(Exactness, NarrowingWhileTypingEqualsPerEntryDefinition) {
    Gen g(20261216);
    std::vector<RootIndex> roots;
    roots.push_back(random_index(g, "/big", 70000, 1500, 60));  // folder by folder
    roots.push_back(random_index(g, "/small", 2500, 40));
    std::vector<uint64_t> versions = {1, 2};
    uint64_t next_version = 3;
    Narrowing nw;
    nw.max_share = 1.0;  // narrow whenever the rules allow, whatever the share

    // Code points of a query, so that a sequence types whole characters.
    auto prefixes = [](const std::string& q) {
        std::vector<std::string> out;
        for (size_t i = 1; i <= q.size(); ++i)
            if (i == q.size() || (static_cast<unsigned char>(q[i]) & 0xC0) != 0x80) out.push_back(q.substr(0, i));
        return out;
    };
    const char* typed[] = {"logo 2019", "rechnung 2019", "re port", "*.pdf logo", "caf\xC3\xA9 e", "ext:pdf",
                           "a b e", ".tar.gz", "logo_final", "q x", "\xC3\xBC" "bersicht 2020", "e (", "2019 *.indd",
                           "cafe e", "uber 2020", "resume *.pdf"};
    PlainForms forms;
    int steps = 0, narrowed = 0, stripped = 0;
    for (size_t qi = 0; qi < std::size(typed); ++qi) {
        const char* q = typed[qi];
        const int accents = int(qi % 3);  // 0 kept, 1 ignored, 2 switched at random per keystroke
        std::vector<std::string> seq = prefixes(q);
        // Then two characters deleted and typed again differently.
        std::string cut = seq.size() > 2 ? seq[seq.size() - 3] : "";
        seq.push_back(cut);
        seq.push_back(cut + "o");
        seq.push_back(cut + "o ");
        seq.push_back(cut + "o a");
        std::vector<std::vector<uint8_t>> masks(roots.size());
        for (size_t s = 0; s < roots.size(); ++s)
            if (g.chance(30)) {
                masks[s].resize(roots[s].dir_lower.size());
                for (auto& m : masks[s]) m = g.chance(70);
            }
        for (const auto& text : seq) {
            // Writes between keystrokes: entries gone and back, a folder gone, new entries, times.
            for (size_t s = 0; s < roots.size(); ++s) {
                if (!g.chance(12)) continue;
                RootIndex& idx = roots[s];
                for (int k = 0; k < 50; ++k) {
                    auto& e = idx.entries[g.pick(idx.entries.size())];
                    e.dead = !e.dead;
                    e.mtime = g.mtime(index::now_seconds());
                }
                idx.dir_alive[1 + g.pick(idx.dir_alive.size() - 1)] = g.chance(50);
                // Half of the writes only change entries in place: the entry count stays.
                for (int k = 0; k < (g.chance(50) ? 20 : 0); ++k)
                    idx.push_entry(uint32_t(g.pick(idx.dir_alive.size())), g.name(), g.chance(10), g.pick(5000),
                                   g.mtime(index::now_seconds()));
                versions[s] = next_version++;
            }
            SearchRequest r;
            r.query = text;
            r.ignore_accents = accents == 1 || (accents == 2 && g.chance(50));
            stripped += r.ignore_accents;
            r.sort = Sort(g.pick(5));
            const uint64_t limits[] = {1, 7, 400, 5000};
            r.limit = limits[g.pick(4)];
            if (g.chance(20)) r.kinds = {uint8_t(g.pick(10))};
            if (g.chance(20)) r.from = 946684800 + int64_t(g.pick(400000000));
            std::vector<SourceView> sources;
            std::vector<const RootIndex*> indexes;
            const Parsed parsed = parse_query(text, r.ignore_accents);
            for (size_t s = 0; s < roots.size(); ++s) {
                SourceView sv{roots[s].view()};
                sv.version = versions[s];
                sv.hidden = s == 1 && g.chance(10);
                if (!masks[s].empty() && masks[s].size() == roots[s].dir_lower.size()) sv.mask = &masks[s];
                if (usable_set(nw, sv, parsed, r.ignore_accents)) ++narrowed;
                sources.push_back(sv);
                indexes.push_back(&roots[s]);
            }
            auto fast = run_search(sources, r, false, nullptr, &nw);
            auto slow = reference(sources, indexes, r, forms);
            ASSERT_EQ(without_time(fast), without_time(slow))
                << "typed '" << text << "' of '" << q << "' sort " << sort_name(r.sort) << " limit " << r.limit
                << " accents " << (r.ignore_accents ? "ignored" : "kept");
            ++steps;
        }
    }
    // Most keystrokes extend the previous query: the sets must have been used, not bypassed.
    EXPECT_GT(narrowed, steps / 2);
    EXPECT_GT(stripped, steps / 4);
}

}  // namespace
}  // namespace zelvo::search
