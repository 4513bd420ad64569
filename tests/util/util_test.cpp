#include <dirent.h>
#include <gtest/gtest.h>

#include <string>

#include "testutil/temp_dir.h"
#include "util/atomic_file.h"
#include "util/json_strict.h"
#include "util/siphash.h"
#include "util/utf8.h"

using namespace zelvo;

TEST(SipHash, PiecewiseEqualsWhole) {
    std::string data = "/Users/anna/Pictures/holiday-2019/IMG_0001.JPG";
    for (size_t cut = 0; cut <= data.size(); cut += 5) {
        util::SipHasher13 h;
        h.write(std::string_view(data).substr(0, cut));
        h.write(std::string_view(data).substr(cut));
        EXPECT_EQ(h.finish(), util::siphash13(data)) << cut;
    }
    EXPECT_NE(util::siphash13("a"), util::siphash13("b"));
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
        EXPECT_EQ(util::is_valid_utf8(c.in), c.in == c.out) << c.in;
    }
}

TEST(JsonStrict, RejectsDuplicateKeysAtAnyDepth) {
    std::string err;
    EXPECT_TRUE(util::parse_json_strict(R"({"a":1,"b":{"a":2}})", &err));
    EXPECT_FALSE(util::parse_json_strict(R"({"a":1,"a":2})", &err));
    EXPECT_NE(err.find("duplicate field `a`"), std::string::npos);
    EXPECT_FALSE(util::parse_json_strict(R"([{"x":{"y":1,"y":1}}])", &err));
    EXPECT_FALSE(util::parse_json_strict("{", &err));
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
    EXPECT_FALSE(util::write_file_atomic(d / "missing/f", "x"));
}
