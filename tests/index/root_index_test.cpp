/*
 * Checks the in-memory index of one root folder, and the name folding used for its lower-case
 * paths, without touching the disk. An index begins with make, which sets up folder 0 for the
 * root; add_dir then hands out folder numbers, and push_entry files a name under one of them.
 * Folder state sits in vectors that share this number as their subscript, so the tests read and
 * flip it directly.
 */
#include <gtest/gtest.h>

#include "index/fold.h"
#include "index/kinds.h"
#include "index/root_index.h"

using namespace zelvo::index;

TEST(RootIndex, MakeTrimsRootAndRegistersFolderZero) {
    for (auto [in, want] : {std::pair{"/Users/anna/", "/Users/anna"}, {"/Users/anna//", "/Users/anna"},
                            {"/", "/"}, {"///", "/"}}) {
        RootIndex idx = RootIndex::make(in);
        // Trailing slashes go, however many there are, but a path of slashes alone keeps one:
        // "///" gives "/", not an empty root.
        EXPECT_EQ(idx.root, want);
        ASSERT_EQ(idx.dir_path.size(), 1u);
        EXPECT_EQ(idx.dir_path[0], "");
        EXPECT_TRUE(idx.dir_alive[0]);
    }
}

TEST(RootIndex, RelOfAndJoin) {
    EXPECT_EQ(RootIndex::rel_of("/", "/Users/x/"), "Users/x/");
    EXPECT_EQ(RootIndex::rel_of("/a/b", "/a/b"), "");
    EXPECT_EQ(RootIndex::rel_of("/a/b", "/a/b/"), "");
    EXPECT_EQ(RootIndex::rel_of("/a/b", "/a/b/c//"), "c");
    // "/a/bc" starts with the same bytes as "/a/b" but is a sibling. nullopt means outside the
    // root, while "" means the root itself.
    EXPECT_EQ(RootIndex::rel_of("/a/b", "/a/bc"), std::nullopt);
    EXPECT_EQ(RootIndex::rel_of("/a/b", "/a"), std::nullopt);
    EXPECT_EQ(join("/", "x"), "/x");
    EXPECT_EQ(join("/a", ""), "/a");
    EXPECT_EQ(join("/a", "b/c"), "/a/b/c");
}

TEST(Fold, AsciiCaseAndUnicodeForms) {
    EXPECT_EQ(fold("ReadMe-2019_[X].TXT"), "readme-2019_[x].txt");
    EXPECT_EQ(fold("Cafe\xCC\x81"), fold("Caf\xC3\xA9"));  // decomposed and composed é
    EXPECT_EQ(fold("CAF\xC3\x89"), "caf\xC3\xA9");
    EXPECT_EQ(fold("STRASSE"), "strasse");
    EXPECT_EQ(fold("Stra\xC3\x9F" "e"), "stra\xC3\x9F" "e");  // ß stays
    EXPECT_EQ(fold("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");   // final sigma at the end of a word
    EXPECT_EQ(fold("\xC3\x9C" "bersicht"), "\xC3\xBC" "bersicht");
    // Capital and small upsilon with dialytika and acute fold alike (lower-casing undid NFC).
    EXPECT_EQ(fold("\xCE\xAB\xCC\x81"), fold("\xCE\xB0"));
    // U+03AB lower-cases to U+03CB, which composes with the acute U+0301 to the single U+03B0.
    // Composing only before lower-casing would leave two code points.
    EXPECT_EQ(fold("\xCE\xAB\xCC\x81"), "\xCE\xB0");
}

TEST(RootIndex, AddDirRevivesKnownPathsOnly) {
    RootIndex idx = RootIndex::make("/r");
    uint32_t a = idx.add_dir("a");
    idx.dir_alive[a] = false;
    EXPECT_EQ(idx.add_dir("a"), a);
    EXPECT_TRUE(idx.dir_alive[a]);
    idx.dir_alive[a] = false;
    idx.forget_dir("a");  // as a removed folder tree leaves it
    uint32_t b = idx.add_dir("a");
    // Once the path is forgotten, add_dir cannot find the old number and gives a new one; the old
    // slot stays dead.
    EXPECT_NE(b, a);
    EXPECT_FALSE(idx.dir_alive[a]);
    EXPECT_EQ(idx.dir_lower[idx.add_dir("Fotos/\xC3\x84pfel")], "fotos/\xC3\xA4pfel");
}

TEST(RootIndex, PushEntryKinds) {
    struct Case {
        const char* name;
        bool dir;
        // The expected kind depends on the folder flag as well as the extension: "Talk.key" is a
        // document as a file but kOther as a folder.
        uint8_t kind;
    } cases[] = {
        {"REPORT.PDF", false, kPdf}, {"archive.tar.gz", false, kArchive}, {"Makefile", false, kOther},
        {"Projects.app", true, kOther}, {"Notes.old", true, kFolder}, {"Talk.key", true, kOther},
        {"Talk.key", false, kDocument}, {"Fotos", true, kFolder}, {".app", true, kOther},
        {"logo.AI", false, kDesign}, {"x.", false, kOther}, {"song.FLAC", false, kAudio},
        {"font.woff2", false, kFont}, {"clip.mov", false, kVideo}, {"IMG.HEIC", false, kImage},
    };
    RootIndex idx = RootIndex::make("/r");
    for (const auto& c : cases) {
        idx.push_entry(0, c.name, c.dir, 1, 2);
        EXPECT_EQ(idx.entries.back().kind, c.kind) << c.name;
        EXPECT_EQ(idx.name_of(idx.entries.back()), c.name);
    }
    EXPECT_EQ(idx.abs_path(idx.entries[0]), "/r/REPORT.PDF");
}

TEST(RootIndex, LongNamesAreCutVisibly) {
    RootIndex idx = RootIndex::make("/");
    std::string ascii(70000, 'a');
    idx.push_entry(0, ascii, false, 0, 0);
    EXPECT_EQ(idx.entries[0].name_len, 65535);
    EXPECT_EQ(idx.name_of(idx.entries[0]).size(), 65535u);
    // A cut in the middle of a two-byte character gives the empty name.
    std::string wide = std::string(65534, 'b') + "\xC3\xA9" + "tail";
    // The 65534 letters put the first byte of é at the last place that fits and its second byte
    // past the cut.
    idx.push_entry(0, wide, false, 0, 0);
    EXPECT_EQ(idx.name_of(idx.entries[1]), "");
    EXPECT_EQ(idx.abs_path(idx.entries[1]), "/");
}
