// A copy kept by change batches equals the publisher's index, byte for byte in the cache file's
// format, through the changes the watcher makes (files added, changed, removed, folders switched
// off and made again); a new index is never passed off as a batch; a batch that does not fit is
// refused.
#include "store/mirror.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/cache.h"
#include "store/changes.h"

namespace zelvo::store {
namespace {

index::RootIndex sample() {
    index::RootIndex idx = index::RootIndex::make("/srv/data");
    idx.scanned_at = 1700000000;
    uint32_t docs = idx.add_dir("Docs");
    idx.push_entry(0, "Docs", true, 0, 10);
    idx.push_entry(docs, "Rechnung 2019.pdf", false, 1234, 20);
    idx.push_entry(docs, "Café.txt", false, 5, 30);
    idx.push_entry(0, "Foto.app", true, 0, 40);  // a package folder: kind other
    return idx;
}

// The copy as a desktop holds it: decoded from the cache file's bytes.
index::RootIndex copy_of(const index::RootIndex& idx) {
    auto c = decode_index(encode_index(idx));
    EXPECT_TRUE(c);
    c->rebuild_map();
    return std::move(*c);
}

TEST(Mirror, BatchesKeepTheCopyEqual) {
    index::RootIndex server = sample();
    Published was = snapshot(server);
    index::RootIndex desk = copy_of(server);

    // Each step is what a change batch does to the server's index; after each, the copy follows.
    std::vector<std::function<void(index::RootIndex&)>> steps = {
        [](index::RootIndex& i) { i.push_entry(0, "neu.jpg", false, 99, 50); },
        [](index::RootIndex& i) {
            i.entries[2].size = 77;  // Café.txt written
            i.entries[2].mtime = 60;
            i.entries[1].dead = true;  // the invoice deleted
        },
        [](index::RootIndex& i) {
            uint32_t d = i.add_dir("Docs/2024");
            i.push_entry(i.find_dir("Docs").value(), "2024", true, 0, 70);
            i.push_entry(d, "Logo.svg", false, 10, 71);
        },
        [](index::RootIndex& i) { kill_dir_tree(i, "Docs"); },
        [](index::RootIndex& i) {
            // "Docs" made again: a new folder id on the server; the copy must not revive the old one.
            uint32_t d = i.add_dir("Docs");
            i.push_entry(d, "wieder.txt", false, 1, 80);
        },
        [](index::RootIndex&) {},  // nothing changed: an empty batch
    };
    for (size_t k = 0; k < steps.size(); ++k) {
        steps[k](server);
        auto batch = diff(server, was);
        ASSERT_TRUE(batch) << "step " << k;
        EXPECT_EQ(empty_batch(*batch), k + 1 == steps.size()) << "step " << k;
        // Through its text, as it travels.
        ASSERT_TRUE(apply_batch(desk, nlohmann::json::parse(batch->dump()))) << "step " << k;
        EXPECT_EQ(encode_index(desk), encode_index(server)) << "step " << k;
    }
    EXPECT_EQ(desk.dir_path.size(), server.dir_path.size());
}

TEST(Mirror, ANewIndexIsNoBatch) {
    index::RootIndex server = sample();
    // A rescan that sees a rename of equal length: same offsets, other name.
    struct Case {
        const char* what;
        std::function<void(index::RootIndex&)> change;
    } cases[] = {
        {"rescan time", [](index::RootIndex& i) { i.scanned_at += 1; }},
        {"rename, equal length", [](index::RootIndex& i) {
             index::RootIndex n = index::RootIndex::make("/srv/data");
             n.scanned_at = i.scanned_at;
             uint32_t docs = n.add_dir("Docs");
             n.push_entry(0, "Docs", true, 0, 10);
             n.push_entry(docs, "Rechnung 2020.pdf", false, 1234, 20);
             n.push_entry(docs, "Café.txt", false, 5, 30);
             n.push_entry(0, "Foto.app", true, 0, 40);
             i = std::move(n);
         }},
        {"fewer entries", [](index::RootIndex& i) { i.entries.pop_back(); }},
        {"other root", [](index::RootIndex& i) { i.root = "/srv/other"; }},
    };
    for (const auto& c : cases) {
        index::RootIndex idx = sample();
        Published was = snapshot(idx);
        c.change(idx);
        EXPECT_FALSE(diff(idx, was)) << c.what;
    }
}

TEST(Mirror, ABatchThatDoesNotFitIsRefused) {
    index::RootIndex server = sample();
    Published was = snapshot(server);
    server.push_entry(0, "a.txt", false, 1, 1);
    auto batch = nlohmann::json::parse(diff(server, was)->dump());
    struct Case {
        const char* what;
        std::function<void(nlohmann::json&)> spoil;
    } cases[] = {
        {"applied twice", [](nlohmann::json&) {}},  // the copy already has the entry: counts differ
        {"entry out of range", [](nlohmann::json& b) { b["set"] = {{999, true, 0, 0}}; }},
        {"folder out of range", [](nlohmann::json& b) { b["add"][0][0] = 99; }},
        {"kind out of range", [](nlohmann::json& b) { b["add"][0][2] = 200; }},
        {"folder id skipped", [](nlohmann::json& b) { b["dirs"] = {{7, "x", true}}; }},
        {"not a batch", [](nlohmann::json& b) { b = nlohmann::json::array(); }},
        {"wrong types", [](nlohmann::json& b) { b["add"][0][1] = 5; }},
    };
    index::RootIndex once = copy_of(sample());
    ASSERT_TRUE(apply_batch(once, batch));
    for (const auto& c : cases) {
        index::RootIndex desk = std::string(c.what) == "applied twice" ? copy_of(once) : copy_of(sample());
        nlohmann::json b = batch;
        c.spoil(b);
        EXPECT_FALSE(apply_batch(desk, b)) << c.what;
    }
}

}  // namespace
}  // namespace zelvo::store
