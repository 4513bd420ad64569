// The "ignore accents" option: the second fold on its own, and searches with and without it.
#include <gtest/gtest.h>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>

#include "index/fold.h"
#include "search/pass.h"

namespace zelvo::search {
namespace {

TEST(Accents, SecondFold) {
    // Input as typed or found on disk; the second fold applies to the first fold's output.
    const std::pair<const char*, const char*> cases[] = {
        {"M\xC3\xBCller", "muller"},
        {"Stra\xC3\x9F" "e", "strasse"},
        {"\xE1\xBA\x9E", "ss"},                                    // capital sharp s
        {"\xC3\x86" "ble \xC5\x92" "uvre", "aeble oeuvre"},        // Æble Œuvre
        {"Sm\xC3\xB8rrebr\xC3\xB8" "d \xC7\xBF", "smorrebrod o"},  // ø and ǿ (ø with acute)
        {"\xC5\x81\xC3\xB3" "d\xC5\xBA", "lodz"},                  // Łódź
        {"\xC4\x90or\xC4\x91" "e \xC4\xA6" "amrun \xC3\x9E\xC3\xB3r \xC3\xB0", "dorde hamrun thor d"},
        {"\xC4\xB1l\xC4\xB1" "ca \xC4\xB0stanbul", "ilica istanbul"},  // dotless ı; İ folds to i + dot above
        {"\xCE\x86\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1 \xCE\x90", "\xCE\xB1\xCE\xB8\xCE\xB7\xCE\xBD\xCE\xB1 \xCE\xB9"},  // tonos, dialytika
        {"Cafe\xCC\x81 U\xCC\x88" "ber", "cafe uber"},             // decomposed
        {"q\xCC\x83 x\xCC\xA3\xCC\x81", "q x"},                    // marks on letters without composed forms
        {"Vi\xE1\xBB\x87t", "viet"},                               // two marks on one letter
        {"\xE3\x81\x8C\xE3\x81\x8E \xE0\xA4\x95\xE0\xA5\x81 \xED\x95\x9C", "\xE3\x81\x8C\xE3\x81\x8E \xE0\xA4\x95\xE0\xA5\x81 \xED\x95\x9C"},  // kana voicing, Devanagari vowel sign, Hangul stay
        {"plain-ASCII_2019.txt", "plain-ascii_2019.txt"},
    };
    for (const auto& [in, want] : cases) {
        const std::string once = index::strip_accents(index::fold(in));
        EXPECT_EQ(once, want) << in;
        EXPECT_EQ(index::strip_accents(once), once) << in;
    }
}

// One character stripped the slow way: its decomposition without the combining-diacritics
// marks, the plain spellings, composed again, until nothing changes; kept as it is when that
// would be longer.
std::string slow_strip(UChar32 c) {
    UErrorCode err = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(err);
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(err);
    const auto mark = [](UChar32 x) {
        return (x >= 0x0300 && x <= 0x036F) || (x >= 0x1AB0 && x <= 0x1AFF) || (x >= 0x1DC0 && x <= 0x1DFF) ||
               (x >= 0x20D0 && x <= 0x20FF) || (x >= 0xFE20 && x <= 0xFE2F);
    };
    const std::pair<UChar32, const char*> plain[] = {{0xDF, "ss"},  {0x1E9E, "ss"}, {0xE6, "ae"},  {0x153, "oe"},
                                                     {0xF8, "o"},   {0x142, "l"},   {0x111, "d"},  {0xF0, "d"},
                                                     {0x127, "h"},  {0x131, "i"},   {0xFE, "th"},  {0x167, "t"}};
    std::string self;
    icu::UnicodeString(c).toUTF8String(self);
    if (c >= 0xAC00 && c <= 0xD7A3) return self;  // Hangul
    icu::UnicodeString cur(c);
    for (int round = 0; round < 4; ++round) {
        icu::UnicodeString d = nfd->normalize(cur, err), kept;
        for (int32_t i = 0; i < d.length();) {
            const UChar32 x = d.char32At(i);
            i += U16_LENGTH(x);
            if (mark(x)) continue;
            auto p = std::find_if(std::begin(plain), std::end(plain), [&](const auto& e) { return e.first == x; });
            if (p != std::end(plain)) kept.append(icu::UnicodeString(p->second));
            else kept.append(x);
        }
        kept = nfc->normalize(kept, err);
        if (kept == cur) break;
        cur = kept;
    }
    std::string out;
    cur.toUTF8String(out);
    return out.size() > self.size() ? self : out;
}

TEST(Accents, SecondFoldEveryCharacter) {
    // Each character of the Basic Multilingual Plane alone, then runs of them mixed with ASCII
    // and stray bytes: stripping goes one character at a time, so a run strips to the pieces.
    std::vector<std::pair<std::string, std::string>> chars;
    for (UChar32 c = 0x80; c < 0x10000; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        std::string in;
        icu::UnicodeString(c).toUTF8String(in);
        const std::string want = slow_strip(c);
        ASSERT_EQ(index::strip_accents(in), want) << "U+" << std::hex << c;
        chars.emplace_back(in, want);
    }
    const std::pair<std::string, std::string> extra[] = {{"a", "a"}, {"Z9 ", "Z9 "}, {"\xC3", "\xC3"},
                                                         {"\x80", "\x80"}, {"\xE2\x82", "\xE2\x82"}};
    std::mt19937 rng(19);
    for (int k = 0; k < 20000; ++k) {
        std::string in, want;
        for (int n = int(rng() % 12); n > 0; --n) {
            // Mostly two-byte characters (the fast path), then ASCII and stray bytes.
            const uint32_t pick = rng() % 8;
            const auto& [a, b] = pick < 3   ? chars[rng() % 1920]
                                 : pick < 5 ? chars[rng() % chars.size()]
                                            : extra[rng() % std::size(extra)];
            in += a;
            want += b;
        }
        // A stray byte can join with what follows into a character: those runs are not compared.
        if (index::strip_accents(want) != want) continue;
        EXPECT_EQ(index::strip_accents(in), want);
    }
}

TEST(Accents, MadePairsLetEveryStrippedOnlyMatchThrough) {
    // The search passes over a listed name whose made pairs a text's made_accepts refuses, when
    // the folded name lacks the text: random runs of accented, decomposed and replaced letters,
    // Greek, Cyrillic, Vietnamese, bare marks (dropped), CJK, ASCII and stray bytes, and every
    // piece of their stripped form that the run itself lacks.
    const std::pair<UChar32, UChar32> ranges[] = {{0xC0, 0x24F}, {0x300, 0x36F}, {0x386, 0x3CE}, {0x400, 0x45F},
                                                  {0x1EA0, 0x1EF9}, {0x61, 0x7A}, {0x30, 0x39}, {0x20, 0x2F}, {0x5199, 0x5199}};
    std::mt19937 rng(7);
    std::map<std::string, std::array<uint8_t, 256>> accepts;
    int checked = 0;
    for (int k = 0; k < 3000; ++k) {
        std::string in;
        for (int n = 1 + int(rng() % 6); n > 0; --n) {
            if (rng() % 20 == 0) {
                in += char(0x80 + rng() % 0x40);  // a stray continuation byte
                continue;
            }
            const auto& [a, b] = ranges[rng() % std::size(ranges)];
            icu::UnicodeString(UChar32(a + UChar32(rng() % uint32_t(b - a + 1)))).toUTF8String(in);
        }
        const std::string plain = index::strip_accents(in);
        const uint8_t made = index::made_pairs(in);
        for (size_t i = 0; i < plain.size(); ++i)
            for (size_t len = 1; len <= 6 && i + len <= plain.size(); ++len) {
                const std::string piece = plain.substr(i, len);
                if (in.find(piece) != std::string::npos) continue;
                auto it = accepts.find(piece);
                if (it == accepts.end()) it = accepts.emplace(piece, index::made_accepts(piece)).first;
                ASSERT_TRUE(it->second[made]) << "'" << piece << "' in '" << in << "'";
                ++checked;
            }
    }
    EXPECT_GT(checked, 10000);
    // A text of bytes stripping never writes (digits, punctuation) is only let through where a
    // character was dropped.
    const auto digits = index::made_accepts("2019-");
    EXPECT_EQ(std::count(digits.begin(), digits.end(), 1), 1);
    EXPECT_TRUE(digits[0xFF]);
    EXPECT_EQ(index::made_pairs("ab\xCC\x81" "c"), 0xFF);
}

std::vector<std::string> hit_names(const index::RootIndex& idx, const std::string& q, bool accents,
                                   std::vector<int32_t>* scores = nullptr) {
    SearchRequest r;
    r.query = q;
    r.ignore_accents = accents;
    r.sort = Sort::name;
    auto resp = run_search({SourceView{idx.view()}}, r, false, scores);
    std::vector<std::string> out;
    for (const auto& h : resp.hits) out.push_back(h.name);
    std::sort(out.begin(), out.end());
    EXPECT_EQ(resp.total, out.size());
    return out;
}

TEST(Accents, SearchBothWays) {
    index::RootIndex idx = index::RootIndex::make("/r");
    const uint32_t books = idx.add_dir("B\xC3\xBC" "cher");
    const char* names[] = {"M\xC3\xBCller Rechnung 2019.pdf", "Mueller.txt", "muller.txt", "caf\xC3\xA9.txt",
                           "Cafe\xCC\x81 noir.txt", "cafe.txt", "\xC3\x9C" "bersicht.odt", "Stra\xC3\x9F" "e.doc",
                           "STRASSE.doc", "Sm\xC3\xB8rrebr\xC3\xB8" "d.jpg", "\xC5\x81\xC3\xB3" "d\xC5\xBA.png",
                           "\xC4\xB1l\xC4\xB1" "ca.txt", "\xC4\xB0stanbul.txt", "\xCE\x86\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1.jpg",
                           "q\xCC\x83.txt", "\xC3\x9E\xC3\xB3rr.txt", "notes.t\xC3\xABxt"};
    for (const char* n : names) idx.push_entry(0, n, false, 1, 1600000000);
    idx.push_entry(books, "krimi.txt", false, 1, 1600000000);

    using V = std::vector<std::string>;
    const std::string mueller = "M\xC3\xBCller Rechnung 2019.pdf", cafe_nfc = "caf\xC3\xA9.txt",
                      cafe_nfd = "Cafe\xCC\x81 noir.txt", strasse = "Stra\xC3\x9F" "e.doc";
    struct Case {
        std::string query;
        V ignored;  // hits with accents ignored
        V kept;     // hits by default
    };
    const Case cases[] = {
        {"muller", {mueller, "muller.txt"}, {"muller.txt"}},
        {"M\xC3\xBCLLER", {mueller, "muller.txt"}, {mueller}},  // a typed accent is ignored too
        {"cafe", {cafe_nfd, "cafe.txt", cafe_nfc}, {"cafe.txt"}},
        {"caf\xC3\xA9", {cafe_nfd, "cafe.txt", cafe_nfc}, {cafe_nfd, cafe_nfc}},
        {"cafe\xCC\x81", {cafe_nfd, "cafe.txt", cafe_nfc}, {cafe_nfd, cafe_nfc}},  // decomposed query
        {"ubersicht", {"\xC3\x9C" "bersicht.odt"}, {}},
        {"strasse", {"STRASSE.doc", strasse}, {"STRASSE.doc"}},
        {"stra\xC3\x9F" "e", {"STRASSE.doc", strasse}, {strasse}},
        {"smorrebrod", {"Sm\xC3\xB8rrebr\xC3\xB8" "d.jpg"}, {}},
        {"lodz", {"\xC5\x81\xC3\xB3" "d\xC5\xBA.png"}, {}},
        {"ilica", {"\xC4\xB1l\xC4\xB1" "ca.txt"}, {}},
        {"istanbul", {"\xC4\xB0stanbul.txt"}, {}},
        {"\xCE\xB1\xCE\xB8\xCE\xB7\xCE\xBD\xCE\xB1", {"\xCE\x86\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1.jpg"}, {}},
        {"q.txt", {"q\xCC\x83.txt"}, {}},
        {"thorr", {"\xC3\x9E\xC3\xB3rr.txt"}, {}},
        {"*.text", {"notes.t\xC3\xABxt"}, {}},       // the extension filter
        {"bucher krimi", {"krimi.txt"}, {}},          // a path word
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hit_names(idx, c.query, true), c.ignored) << c.query;
        EXPECT_EQ(hit_names(idx, c.query, false), c.kept) << c.query;
    }

    // Scores follow the usual rules over the stripped name: "muller rechnung 2019.pdf" is 24
    // bytes (160 + 15 − 8), after "muller.txt" (160 + 15 + 250 − 3); "strasse.doc" gets the exact-name bonus (160 + 15 + 250 − 3).
    std::vector<int32_t> scores;
    SearchRequest r;
    r.query = "muller";
    r.ignore_accents = true;
    auto resp = run_search({SourceView{idx.view()}}, r, false, &scores);
    ASSERT_EQ(resp.hits.size(), 2u);
    EXPECT_EQ(resp.hits[1].name, mueller);
    EXPECT_EQ(scores[0], 422);
    EXPECT_EQ(scores[1], 167);
    r.query = "strasse";
    scores.clear();
    resp = run_search({SourceView{idx.view()}}, r, false, &scores);
    ASSERT_EQ(resp.hits.size(), 2u);
    EXPECT_EQ(scores[0], 422);
    EXPECT_EQ(scores[1], 422);
}

}  // namespace
}  // namespace zelvo::search
