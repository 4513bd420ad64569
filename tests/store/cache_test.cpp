#include "store/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "store/config.h"
#include "store/store.h"
#include "store_fixture.h"
#include "util/files.h"
#include "util/siphash.h"

namespace zelvo::store {
namespace {

using test::StoreEnv;

index::RootIndex worked_example() {
    auto idx = index::RootIndex::make("/r");
    idx.push_entry(0, "A.txt", false, 5, 600);
    idx.scanned_at = 900;
    return idx;
}

std::string hex(std::string_view b) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

TEST(Cache, WorkedExampleIsByteExact) {
    auto idx = worked_example();
    ASSERT_EQ(idx.entries[0].kind, 5);  // a document
    std::string bytes = encode_index(idx);
    std::string want =
        "0200000000000000" "2f72"
        "0500000000000000" "412e747874"
        "0500000000000000" "612e747874"
        "0100000000000000"
        "0000000000000000" "05000500" "00000000" "0500" "0500000000000000" "5802000000000000"
        "0100000000000000" "0000000000000000"
        "0100000000000000" "0000000000000000"
        "0100000000000000" "01"
        "8403000000000000";
    EXPECT_EQ(bytes.size(), 127u);
    EXPECT_EQ(encoded_size(idx), 127u);
    EXPECT_EQ(hex(bytes), want);

    auto back = decode_index(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->root, "/r");
    EXPECT_EQ(back->name_of(back->entries[0]), "A.txt");
    EXPECT_EQ(back->lower, "a.txt");
    ASSERT_EQ(back->entries.size(), 1u);
    EXPECT_EQ(uint64_t{back->entries[0].size}, 5u);  // copies: the packed fields are unaligned
    EXPECT_EQ(int64_t{back->entries[0].mtime}, 600);
    EXPECT_EQ(back->dir_path.size(), 1u);
    EXPECT_EQ(back->scanned_at, 900);
    EXPECT_EQ(encode_index(*back), bytes);
}

TEST(Cache, EmptyIndexAndSizeFormula) {
    auto idx = index::RootIndex::make("/Volumes/Data/");
    idx.scanned_at = 1;
    std::string b = encode_index(idx);
    // root, two empty buffers, no entries, one empty path in each list, one true flag, time.
    EXPECT_EQ(b.size(), 24 + 13 + 8 + 2 * (8 + 8) + 8 + 1 + 8);
    EXPECT_EQ(b[b.size() - 9], 1);

    // A bigger index: the formula holds and the round trip is exact.
    auto big = index::RootIndex::make("/x");
    uint32_t d = big.add_dir("Sub/Ördner");
    for (int i = 0; i < 50; ++i) big.push_entry(i % 2 ? d : 0, "Datei " + std::to_string(i) + ".JPG", false, i, i * 10);
    big.entries[3].dead = true;
    big.dir_alive[1] = false;
    std::string bb = encode_index(big);
    EXPECT_EQ(bb.size(), encoded_size(big));
    auto back = decode_index(bb);
    ASSERT_TRUE(back);
    EXPECT_EQ(encode_index(*back), bb);
    EXPECT_TRUE(back->entries[3].dead);
    EXPECT_FALSE(back->dir_alive[1]);

    // The folder stretches are made again as the entries are copied in (in blocks: 10,000
    // entries span several); an index whose folders change entry by entry has none, loaded or not.
    for (int every : {7, 1}) {
        auto grouped = index::RootIndex::make("/g");
        const uint32_t a = grouped.add_dir("a"), b = grouped.add_dir("b");
        for (int i = 0; i < 10000; ++i) grouped.push_entry((i / every) % 2 ? a : b, "n" + std::to_string(i), false, 0, 0);
        auto g = decode_index(encode_index(grouped));
        ASSERT_TRUE(g);
        EXPECT_EQ(g->runs.count, every == 1 ? 0u : 10000u);
        EXPECT_EQ(g->runs.count, grouped.runs.count);
        ASSERT_EQ(g->runs.runs.size(), grouped.runs.runs.size());
        for (size_t r = 0; r < g->runs.runs.size(); ++r) {
            EXPECT_EQ(g->runs.runs[r].first, grouped.runs.runs[r].first);
            EXPECT_EQ(g->runs.runs[r].dir, grouped.runs.runs[r].dir);
            EXPECT_EQ(g->runs.runs[r].low, grouped.runs.runs[r].low);
        }
    }
}

// In memory a name is kept as its difference from the folded name; the file holds the names
// themselves. Every kind of difference comes back exactly, from the index, from the file read in
// place and after a load, and a loaded index saves to the same bytes.
TEST(Cache, NamesComeBackExactlyFromTheirCodes) {
    const std::string long_caps = std::string(100, 'x') + "Y.txt";          // code too long to share
    const std::string far_caps = std::string(2500, 'x') + "Y";             // capital past the mask's reach
    const std::string cut_caps(70000, 'A');                                // cut at 65535
    const std::string cut_wide = std::string(65534, 'b') + "\xC3\x89" + "t";  // cut inside É: empty
    // Around the one-word masks of names up to 64 bytes: a mask of 7 and of 8 bytes, a block of
    // exactly 16, and the first name past a word.
    const std::string caps7 = std::string(55, 'x') + "Z.txt", caps8 = std::string(63, 'q') + "Q";
    const std::string past_word = "A" + std::string(64, 'b');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain.txt", "plain.txt"}, {"Alpha.txt", "Alpha.txt"}, {"Bravo.txt", "Bravo.txt"},
        {"ALL CAPS.PDF", "ALL CAPS.PDF"}, {"mIxEd_2019-Final.Docx", "mIxEd_2019-Final.Docx"},
        {"Straße.txt", "Straße.txt"}, {"ÉCOLE.txt", "ÉCOLE.txt"}, {"İstanbul.jpg", "İstanbul.jpg"},
        {"ﬁle.txt", "ﬁle.txt"}, {"café", "café"}, {"", ""}, {long_caps, long_caps}, {far_caps, far_caps},
        {cut_caps, std::string(65535, 'A')}, {cut_wide, ""}, {caps7, caps7}, {caps8, caps8},
        {past_word, past_word}, {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP"}, {"aBcDeFgHiJkLmNoPq", "aBcDeFgHiJkLmNoPq"},
    };
    auto idx = index::RootIndex::make("/r");
    for (const auto& [name, shown] : cases) idx.push_entry(0, name, false, 1, 2);
    // Enough entries after them for a file of several pieces.
    std::vector<std::string> more;
    for (int i = 0; i < 70000; ++i) more.push_back((i % 3 ? "File " : "ÄRGER-") + std::to_string(i) + (i % 2 ? ".PDF" : ".txt"));
    for (const auto& name : more) idx.push_entry(0, name, false, 1, 2);
    const std::string bytes = encode_index(idx);
    EXPECT_EQ(bytes.size(), encoded_size(idx));
    auto back = decode_index(bytes);
    ASSERT_TRUE(back);
    auto view = read_cache_view(bytes);
    ASSERT_TRUE(view);
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string& want = cases[i].second;
        EXPECT_EQ(idx.name_of(idx.entries[i]), want) << i;
        EXPECT_EQ(back->name_of(back->entries[i]), want) << i;
        EXPECT_EQ(view->view.name_of(view->view.entries[i]), want) << i;
    }
    for (size_t i = 0; i < more.size(); ++i) {
        const size_t k = cases.size() + i;
        ASSERT_EQ(back->name_of(back->entries[k]), more[i]) << k;
        ASSERT_EQ(view->view.name_of(view->view.entries[k]), more[i]) << k;
    }
    EXPECT_EQ(encode_index(*back), bytes);
    // A save writes the same bytes straight from the index, in pieces (more than one buffer).
    {
        StoreEnv env;
        ASSERT_TRUE(save_cache_file("/r", *back));
        EXPECT_EQ(test::read_all(cache_path("/r")), bytes);
    }
    // Names that differ from their folded names in the same capitals share one code.
    const size_t held = back->names.size();
    back->push_entry(0, "Charlie.txt", false, 1, 2);
    back->push_entry(0, "delta.txt", false, 1, 2);
    EXPECT_EQ(back->names.size(), held);
    EXPECT_EQ(back->name_of(back->entries.back()), "delta.txt");
}

TEST(Cache, FileNameIsSipHashOfPathAndFF) {
    // Cache files written by earlier versions must keep their names: a known answer, not a
    // recomputation with the same function.
    EXPECT_EQ(cache_file_name("/Volumes/Data"), "b807e90c710b516b.bin");
    // The name follows the path text as stored.
    EXPECT_NE(cache_file_name("/Volumes/Data"), cache_file_name("/Volumes/Data/"));
}

// Whether the bytes are accepted; reading them in place accepts exactly what decoding accepts,
// and so does the one-shot read together with shown_text_valid.
bool accepted(const std::string& bytes) {
    bool decoded = decode_index(bytes).has_value();
    EXPECT_EQ(read_cache_view(bytes) != nullptr, decoded);
    auto searched = read_cache_view(bytes, TextCheck::searched);
    EXPECT_EQ(searched && shown_text_valid(*searched), decoded);
    return decoded;
}

TEST(Cache, DamagedBytesAreRejected) {
    std::string good = encode_index(worked_example());
    // Truncated anywhere.
    for (size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(accepted(good.substr(0, n))) << "cut at " << n;
    // Extra bytes after scanned_at are ignored.
    EXPECT_TRUE(accepted(good + "trailing junk"));

    struct Case {
        const char* what;
        size_t off;
        std::string bytes;
    };
    auto le64 = [](uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); };
    const Case cases[] = {
        {"2 in dead", 61, std::string(1, '\x02')},
        {"2 in dir_alive", 118, std::string(1, '\x02')},
        {"names length beyond the file", 10, le64(1ull << 62)},
        {"root length of 2^64-1", 0, le64(~0ull)},
        {"entry count beyond the file", 36, le64(1ull << 40)},
        {"folder count beyond the file", 78, le64(1ull << 60)},
        {"entry in a folder that does not exist", 56, std::string("\x07\x00\x00\x00", 4)},
        {"invalid UTF-8 in a name", 18, std::string("\xC3", 1)},
        {"folder lists of different lengths", 110, le64(0)},
    };
    for (const auto& c : cases) {
        std::string b = good;
        b.replace(c.off, c.bytes.size(), c.bytes);
        EXPECT_FALSE(accepted(b)) << c.what;
    }
}

// The one-shot read leaves only the names and folder paths as written unchecked; a byte that is
// no UTF-8 anywhere the search walks still refuses the file.
TEST(Cache, OneShotReadLeavesOnlyShownTextUnchecked) {
    auto idx = index::RootIndex::make("/root");
    idx.push_entry(idx.add_dir("Sub"), "Alpha.txt", false, 1, 1);
    const std::string good = encode_index(idx);
    ASSERT_TRUE(accepted(good));
    const struct {
        const char* text;  // its first place in the file gets a 0xFF
        bool searched_reads_it;
    } cases[] = {{"Alpha", true}, {"Sub", true}, {"alpha", false}, {"sub", false}, {"root", false}};
    for (const auto& c : cases) {
        std::string b = good;
        const size_t at = b.find(c.text);
        ASSERT_NE(at, std::string::npos) << c.text;
        b[at + 1] = '\xFF';
        EXPECT_FALSE(accepted(b)) << c.text;
        auto v = read_cache_view(b, TextCheck::searched);
        EXPECT_EQ(v != nullptr, c.searched_reads_it) << c.text;
        if (v) {
            EXPECT_EQ(v->view.count, 1u);
        }
    }
}

TEST(Cache, FoldedNamesOutOfEntryOrderOrOverlappingAreRejected) {
    index::RootIndex idx = index::RootIndex::make("/r");
    idx.push_entry(0, "Alpha.txt", false, 1, 1);
    idx.push_entry(0, "Beta.txt", false, 2, 2);
    ASSERT_TRUE(accepted(encode_index(idx)));
    index::RootIndex swapped = idx;
    std::swap(swapped.entries[0], swapped.entries[1]);
    EXPECT_FALSE(accepted(encode_index(swapped)));
    // The second name starting inside the first: a hit there would be found for one entry only.
    idx.entries[1].low_off = idx.entries[0].low_off + 2;
    EXPECT_FALSE(accepted(encode_index(idx)));
}

TEST(Cache, SaveAndLoadThroughTheStore) {
    StoreEnv env;
    std::string root = env.tmp / "data";
    test::write_file(root + "/a.txt", "hello");
    test::write_file(root + "/sub/b.pdf", "x");
    env.write_config({root});
    {
        auto s = env.make_store();
        s->ensure_slot(root);
        s->run_scan(root);  // also saves
        EXPECT_TRUE(std::filesystem::exists(cache_path(root)));
        EXPECT_EQ(cache_path(root).rfind(env.tmp / "home/.cache/zelvo/index/", 0), 0u);
    }
    auto s = env.make_store();
    auto slot = s->ensure_slot(root);
    ASSERT_TRUE(s->load_slot(*slot));
    EXPECT_EQ(test::live_paths(*slot), (std::vector<std::string>{"a.txt", "sub", "sub/b.pdf"}));
    EXPECT_EQ(slot->get_state().count, 3u);
    EXPECT_FALSE(slot->get_state().dirty);
    EXPECT_GT(slot->index.scanned_at, 0);
    EXPECT_TRUE(slot->index.find_dir("sub"));  // folder lookup rebuilt

    // Read in place, the file shows the same index.
    auto mapped = map_cache_file(root);
    ASSERT_TRUE(mapped);
    const index::IndexView v = mapped->view, w = slot->index.view();
    EXPECT_EQ(v.root, w.root);
    EXPECT_EQ(v.lower, w.lower);
    ASSERT_EQ(v.count, w.count);
    // Records are equal but for where the name is: the file holds names, memory their codes.
    for (size_t i = 0; i < v.count; ++i) {
        index::Entry a = v.entries[i], b = w.entries[i];
        EXPECT_EQ(v.name_of(a), w.name_of(b)) << i;
        a.name_off = b.name_off = 0;
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << i;
    }
    EXPECT_EQ(v.dir_path->text, w.dir_path->text);
    EXPECT_EQ(v.dir_lower->ends, w.dir_lower->ends);
    EXPECT_EQ(*v.dir_alive, *w.dir_alive);
    EXPECT_EQ(mapped->scanned_at, slot->index.scanned_at);

    // A cache written for another root (a copied file) is ignored.
    std::filesystem::copy_file(cache_path(root), cache_path(root + "2"));
    auto other = s->ensure_slot(root + "2");
    EXPECT_FALSE(s->load_slot(*other));
    EXPECT_FALSE(map_cache_file(root + "2"));
    EXPECT_EQ(other->index.entries.size(), 0u);
    // A trailing slash in the slot path still matches the stored root.
    std::filesystem::copy_file(cache_path(root), cache_path(root + "/"));
    EXPECT_TRUE(s->load_slot(*s->ensure_slot(root + "/")));
    EXPECT_TRUE(map_cache_file(root + "/"));

    // A damaged file keeps the empty index.
    std::string bytes = test::read_all(cache_path(root));
    test::write_file(cache_path(root), bytes.substr(0, bytes.size() / 2));
    auto fresh = std::make_shared<Slot>(root);
    EXPECT_FALSE(s->load_slot(*fresh));
    EXPECT_FALSE(map_cache_file(root));
    EXPECT_EQ(fresh->index.entries.size(), 0u);
}

// Two saves of one root at the same time (the quit handler and the save loop) never mix their
// bytes: every file a reader finds decodes, and no temporary files are left behind.
TEST(Cache, ConcurrentSavesNeverInterleave) {
    StoreEnv env;
    std::string root = env.tmp / "r";
    auto a = std::make_shared<Slot>(root);
    auto b = std::make_shared<Slot>(root);
    for (int i = 0; i < 60000; ++i) a->index.push_entry(0, "file-a-" + std::to_string(i), false, i, i);
    for (int i = 0; i < 20000; ++i) b->index.push_entry(0, "b" + std::to_string(i), false, i, i);
    env.write_config({});
    auto s = env.make_store();
    std::atomic<bool> done{false};
    std::atomic<int> bad{0}, good{0};
    std::thread reader([&] {
        std::string path = cache_path(root);
        while (!done) {
            std::string bytes;
            if (!util::read_file(path, &bytes)) continue;  // not written yet
            auto idx = decode_index(bytes);
            if (idx && (idx->entries.size() == 60000 || idx->entries.size() == 20000)) ++good;
            else ++bad;
        }
    });
    std::thread wa([&] {
        for (int i = 0; i < 60; ++i) s->save_slot(*a);
    });
    std::thread wb([&] {
        for (int i = 0; i < 60; ++i) s->save_slot(*b);
    });
    wa.join();
    wb.join();
    done = true;
    reader.join();
    EXPECT_EQ(bad, 0);
    EXPECT_GT(good, 0);
    size_t files = 0;
    for (auto& e : std::filesystem::directory_iterator(index_dir())) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace zelvo::store
