/*
 * Checks the small helpers for hashing, UTF-8, strict JSON, atomic file writes and text. Most
 * tests compare with fixed answers from a table. The long UTF-8 test instead compares the fast
 * check with well_formed, a plain second implementation kept here. Several JSON tests go through
 * refusal, which turns a result into its message so that acceptance and the reason of a refusal
 * can be checked alike.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "testutil/temp_dir.h"
#include "util/atomic_file.h"
#include "util/files.h"
#include "util/json_strict.h"
#include "util/siphash.h"
#include "util/text.h"
#include "util/utf8.h"

using namespace zelvo;

// Known answers of SipHash-1-3 (key 00..0f, message 00..n-1): the values of the reference
// implementation, so a wrong round count, constant or tail rule fails here.
TEST(SipHash, KnownAnswers) {
    uint64_t k0 = 0, k1 = 0;
    // Builds the two key halves in little-endian order. Counting down leaves byte 0 lowest, so k0
    // is 0x0706050403020100 and k1 is 0x0f0e0d0c0b0a0908.
    for (int i = 7; i >= 0; --i) {
        k0 = (k0 << 8) | uint64_t(i);
        k1 = (k1 << 8) | uint64_t(i + 8);
    }
    // SipHash works on blocks of eight bytes. Lengths 0, 1 and 7 have only a tail, 8 and 16 end
    // exactly on a block, and 15 and 63 leave the longest tail of seven bytes.
    const struct {
        size_t len;
        uint64_t want;
    } cases[] = {{0, 0xabac0158050fc4dcULL},  {1, 0xc9f49bf37d57ca93ULL},  {7, 0xd3927d989bb11140ULL},
                 {8, 0x369095118d299a8eULL},  {15, 0xd320d86d2a519956ULL}, {16, 0xcc4fdd1a7d908b66ULL},
                 {63, 0x9d199062b7bbb3a8ULL}};
    for (const auto& c : cases) {
        std::string msg;
        for (size_t i = 0; i < c.len; ++i) msg.push_back(char(i));
        EXPECT_EQ(util::siphash13(msg, k0, k1), c.want) << c.len;
    }
}

TEST(SipHash, PiecewiseEqualsWhole) {
    std::string data = "/Users/anna/Pictures/holiday-2019/IMG_0001.JPG";
    // Steps of 5 reach every offset within an eight-byte block: 0, 5, 2, 7, 4, 1, 6, 3, and so on.
    // The bytes carried over between two writes are thus tested at each fill level, and cut 0 adds
    // an empty first write.
    for (size_t cut = 0; cut <= data.size(); cut += 5) {
        util::SipHasher13 h;
        h.write(std::string_view(data).substr(0, cut));
        h.write(std::string_view(data).substr(cut));
        EXPECT_EQ(h.finish(), util::siphash13(data)) << cut;
    }
    EXPECT_NE(util::siphash13("a"), util::siphash13("b"));
    // The length is part of the hash, so a lone zero byte must not look like the padding of an
    // empty message.
    EXPECT_NE(util::siphash13(""), util::siphash13(std::string(1, '\0')));
}

TEST(Utf8, LossyDecoding) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"Caf\xC3\xA9", "Caf\xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xC3", "\xEF\xBF\xBD"},                   // truncated two-byte sequence
        {"\xE2\x82", "\xEF\xBF\xBD"},               // truncated three-byte sequence: one replacement
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three maximal subparts
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},   // overlong
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::to_utf8_lossy(c.in), c.out) << c.in;
        // A text is valid exactly when lossy decoding leaves it unchanged, so one table serves
        // both functions.
        EXPECT_EQ(util::is_valid_utf8(c.in), c.in == c.out) << c.in;
    }
}

// Well-formed UTF-8 by the table of well-formed byte sequences, one code point at a time.
bool well_formed(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        // Past the end this gives 0, which lies in no range for a following byte. A sequence cut
        // off by the end therefore fails like any other bad one.
        auto b = [&](size_t k) { return i + k < s.size() ? uint8_t(s[i + k]) : 0; };
        uint8_t c = b(0);
        auto in = [](uint8_t x, int lo, int hi) { return x >= lo && x <= hi; };
        // Zero means no rule matched, as for a stray 80..BF, for C0 and C1, and for F5 and above.
        // The narrower second-byte ranges keep out overlong forms after E0 and F0, surrogates
        // after ED, and values above U+10FFFF after F4.
        size_t n = 0;
        if (c <= 0x7F) n = 1;
        else if (in(c, 0xC2, 0xDF)) n = in(b(1), 0x80, 0xBF) ? 2 : 0;
        else if (c == 0xE0) n = in(b(1), 0xA0, 0xBF) && in(b(2), 0x80, 0xBF) ? 3 : 0;
        else if (in(c, 0xE1, 0xEC) || in(c, 0xEE, 0xEF)) n = in(b(1), 0x80, 0xBF) && in(b(2), 0x80, 0xBF) ? 3 : 0;
        else if (c == 0xED) n = in(b(1), 0x80, 0x9F) && in(b(2), 0x80, 0xBF) ? 3 : 0;
        else if (c == 0xF0) n = in(b(1), 0x90, 0xBF) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF) ? 4 : 0;
        else if (in(c, 0xF1, 0xF3)) n = in(b(1), 0x80, 0xBF) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF) ? 4 : 0;
        else if (c == 0xF4) n = in(b(1), 0x80, 0x8F) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF) ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        i += n;
    }
    return true;
}

// Long buffers take the 32-bytes-at-a-time check: it must agree with the table on text that is
// valid, and on the same text with a few bytes replaced, dropped or added anywhere relative to
// its block boundaries.
TEST(Utf8, LongBuffersAgreeWithTheTable) {
    // Mostly characters at the edges of the ranges in well_formed, where a wrong comparison would
    // show.
    const char* points[] = {"a", "/", "\x7F", "\xC2\x80", "\xC3\xA9", "\xDF\xBF", "\xE0\xA0\x80", "\xE2\x82\xAC",
                            "\xED\x9F\xBF", "\xEE\x80\x80", "\xEF\xBF\xBF", "\xF0\x90\x80\x80",
                            "\xF3\xBF\xBF\xBF", "\xF4\x8F\xBF\xBF"};
    // Limits of the lead and following byte ranges, and bytes that can't occur at all, so that a
    // single edit often lands just inside or just outside a rule.
    const uint8_t odd[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                           0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
    // The fixed seed gives the same texts in each run, so a failure can be repeated.
    std::mt19937_64 rng(7);
    int valid = 0, invalid = 0;
    for (int round = 0; round < 40000; ++round) {
        std::string s;
        size_t want = 64 + rng() % 200;
        while (s.size() < want) s += points[rng() % std::size(points)];
        // Zero, one or two edits. With zero the text stays valid, and with more it may still be
        // valid, for example when an ASCII byte replaces another, so well_formed has to decide.
        for (int m = int(rng() % 3); m > 0; --m) {
            size_t at = rng() % s.size();
            char c = char(odd[rng() % std::size(odd)]);
            switch (rng() % 3) {
            case 0: s[at] = c; break;
            case 1: s.erase(at, 1); break;
            default: s.insert(s.begin() + ptrdiff_t(at), c);
            }
        }
        bool expect = well_formed(s);
        ASSERT_EQ(util::is_valid_utf8(s), expect) << ::testing::PrintToString(s);
        // The conditional yields one of the two variables itself, so the increment goes to the
        // matching counter.
        ++(expect ? valid : invalid);
    }
    // Guards the test itself: if the generator made nearly all texts valid or nearly all invalid,
    // agreement would prove little.
    EXPECT_GT(valid, 5000);
    EXPECT_GT(invalid, 5000);
}

// The reason of a refusal ("" when the text was accepted).
static std::string refusal(std::string_view text) {
    auto r = util::parse_json_strict(text);
    return r ? "" : r.error().message;
}

TEST(JsonStrict, RejectsDuplicateKeysAtAnyDepth) {
    // The same key is allowed at different levels, because only keys of one object are compared
    // with each other.
    EXPECT_TRUE(util::parse_json_strict(R"({"a":1,"b":{"a":2}})"));
    EXPECT_NE(refusal(R"({"a":1,"a":2})").find("duplicate field `a`"), std::string::npos);
    EXPECT_FALSE(util::parse_json_strict(R"([{"x":{"y":1,"y":1}}])"));
    // Text that breaks off must have a message too, since refusal uses the empty string for
    // acceptance.
    EXPECT_NE(refusal("{"), "");
}

// Nesting and size are bounded before a tree of that shape is built.
TEST(JsonStrict, BoundsDepthAndValueCount) {
    auto nested = [](int n, char open, char close) { return std::string(size_t(n), open) + std::string(size_t(n), close); };
    EXPECT_EQ(refusal(nested(util::kMaxJsonDepth, '[', ']')), "");
    EXPECT_NE(refusal(nested(util::kMaxJsonDepth + 1, '[', ']')).find("nested deeper than 64"), std::string::npos);
    std::string objects;
    // The <= makes one object more than the limit. The closing braces match that count, so depth
    // is the only reason to refuse the text.
    for (int i = 0; i <= util::kMaxJsonDepth; ++i) objects += "{\"a\":";
    EXPECT_FALSE(util::parse_json_strict(objects + "1" + std::string(size_t(util::kMaxJsonDepth) + 1, '}')));
    EXPECT_FALSE(util::parse_json_strict(std::string(16 << 20, '[')));  // refused at once
    std::string many = "[0";
    // The array counts as one item and the first 0 as another, so the loop adds kMaxJsonItems - 2
    // values to land exactly on the limit. With a limit of 5 that is [0,0,0,0]. One more value
    // below goes over it.
    for (size_t i = 1; i + 1 < util::kMaxJsonItems; ++i) many += ",0";
    EXPECT_EQ(refusal(many + "]"), "");  // the array and its values
    EXPECT_NE(refusal(many + ",0]").find("values and keys"), std::string::npos);
}

TEST(AtomicFile, ReplacesWholeFileAndLeavesNoTemporaries) {
    test::TempDir d;
    std::string p = d / "f.json";
    ASSERT_TRUE(util::write_file_atomic(p, "first"));
    ASSERT_TRUE(util::write_file_atomic(p, "second"));
    std::string got;
    ASSERT_TRUE(util::read_file(p, &got));
    EXPECT_EQ(got, "second");
    int files = 0;
    DIR* dir = opendir(d.path.c_str());
    while (dirent* e = readdir(dir)) files += e->d_name[0] != '.';
    closedir(dir);
    EXPECT_EQ(files, 1);
    // A missing parent folder is reported as failure and not created.
    EXPECT_FALSE(util::write_file_atomic(d / "missing/f", "x"));
}

TEST(Text, TrimTrailingSlashes) {
    // A path of slashes alone shrinks to one, since an empty result would no longer name the root.
    // Doubled slashes inside a path stay.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""}, {"/", "/"}, {"//", "/"}, {"///", "/"}, {"/a", "/a"}, {"/a/", "/a"}, {"/a//", "/a"},
        {"/a/b/", "/a/b"}, {"a/", "a"}, {"a", "a"}, {"/a//b", "/a//b"},
    };
    for (auto [in, want] : cases) EXPECT_EQ(util::trim_trailing_slashes(in), want) << '"' << in << '"';
}

// Only A-Z change: UTF-8 bytes stay as they are whatever the locale ("Ä" is C3 84).
TEST(Text, AsciiLower) {
    // The characters @ [ ` { sit directly before and after A-Z and a-z, so a range that is off by
    // one would change them.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""}, {"JPG", "jpg"}, {"MixedCase.Tar.GZ", "mixedcase.tar.gz"}, {"@[`{", "@[`{"},
        {"\xC3\x84pfel.PNG", "\xC3\x84pfel.png"}, {"<Primary><ALT>Space", "<primary><alt>space"},
    };
    for (auto [in, want] : cases) EXPECT_EQ(util::ascii_lower(in), want) << in;
    EXPECT_EQ(util::ascii_lower('Z'), 'z');
    // As a signed char this byte is negative, and a locale-based function could treat it as a
    // letter. It must come back unchanged.
    EXPECT_EQ(util::ascii_lower('\xC4'), '\xC4');
}
