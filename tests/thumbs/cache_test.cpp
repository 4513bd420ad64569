#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "testutil/temp_dir.h"
#include "thumbs/images.h"
#include "thumbs/thumbs.h"

namespace zelvo::thumbs {
namespace {

namespace fs = std::filesystem;

// A cache in a temporary folder, and no thumbnailers but the system's.
struct CacheFixture : ::testing::Test {
    test::TempDir tmp;
    test::ScopedEnv cache{"XDG_CACHE_HOME", tmp / "cache"};
    std::string entry(const std::string& path, uint32_t size) { return cache_dir() + "/" + cache_name(path, size); }
    size_t cache_files() {
        size_t n = 0;
        std::error_code ec;
        for (auto it = fs::directory_iterator(cache_dir(), ec); it != fs::directory_iterator(); ++it) ++n;
        return n;
    }
};

TEST_F(CacheFixture, NameIsSixteenHexDigitsPerPathAndSize) {
    EXPECT_EQ(cache_dir(), tmp / "cache/zelvo/thumbs");
    {
        test::ScopedEnv no_xdg("XDG_CACHE_HOME", "");
        test::ScopedEnv home("HOME", tmp / "home");
        EXPECT_EQ(cache_dir(), tmp / "home/.cache/zelvo/thumbs");
        unsetenv("HOME");
        EXPECT_EQ(cache_dir(), "/tmp/.cache/zelvo/thumbs");
    }
    // A known answer: SipHash-1-3 of the path, 0xFF, the size and the format version (4).
    std::string a = cache_name("/x/a.jpg", 360);
    EXPECT_EQ(a, "54d2fbfd568bdf04");
    EXPECT_NE(a, cache_name("/x/a.jpg", 1100));
    EXPECT_NE(a, cache_name("/x/b.jpg", 360));
    EXPECT_EQ(a, cache_name("/x/a.jpg", 360));
}

TEST_F(CacheFixture, HitStaleAndDeleted) {
    std::string src = tmp / "photo.jpg";
    test::save(test::gradient(640, 480), src);
    test::set_mtime(src, 1'600'000'000);

    auto first = thumbnail(src, 360);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->content_type, "image/jpeg");
    EXPECT_EQ(test::read_all(entry(src, 360)), first->bytes);

    // A second size is a second file.
    ASSERT_TRUE(thumbnail(src, 1100));
    EXPECT_EQ(cache_files(), 2u);

    // An untouched source is answered from the cache: plant marker bytes to see that no
    // generation happened.
    test::write_file(entry(src, 360), "\x89PNG-from-cache");
    auto hit = thumbnail(src, 360);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->bytes, "\x89PNG-from-cache");
    EXPECT_EQ(hit->content_type, "image/png");

    // Modified after the entry was written: regenerated and written over the entry.
    test::set_mtime(src, time(nullptr) + 3600);
    auto fresh = thumbnail(src, 360);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->content_type, "image/jpeg");
    EXPECT_EQ(test::read_all(entry(src, 360)), fresh->bytes);

    // Gone: the cached thumbnail is still served; without one, 404 and nothing written.
    ASSERT_EQ(::unlink(src.c_str()), 0);
    auto kept = thumbnail(src, 360);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->bytes, fresh->bytes);
    EXPECT_FALSE(thumbnail(src, 96));
    EXPECT_FALSE(fs::exists(entry(src, 96)));
}

TEST_F(CacheFixture, NegativeEntryUntilModified) {
    // Named like a PNG but not one: the decoder fails, no thumbnailer takes the bytes.
    std::string src = tmp / "broken.png";
    test::write_file(src, std::string(100, 'x'));
    test::set_mtime(src, 1'600'000'000);
    EXPECT_FALSE(thumbnail(src, 360));
    ASSERT_TRUE(fs::exists(entry(src, 360)));
    EXPECT_EQ(fs::file_size(entry(src, 360)), 0u);

    // Now a real PNG, but with the old time: still the negative answer from the cache.
    test::save(test::gradient(100, 80, true), src);
    test::set_mtime(src, 1'600'000'000);
    EXPECT_FALSE(thumbnail(src, 360));

    // Modified after the empty entry: generated.
    test::set_mtime(src, time(nullptr) + 3600);
    auto img = thumbnail(src, 360);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->content_type, "image/png");
    test::Decoded d = test::decode(img->bytes);
    EXPECT_EQ(d.width, 100);  // never enlarged
    EXPECT_EQ(d.bands, 4);
}

TEST_F(CacheFixture, FoldersFifosAndPackages) {
    std::string plain = tmp / "plain";
    test::make_dir(plain);
    EXPECT_FALSE(thumbnail(plain, 360));
    std::string dotted = tmp / "v1.5";
    test::make_dir(dotted);
    EXPECT_FALSE(thumbnail(dotted, 360));

    // A FIFO with no writer would block an open() for reading forever.
    std::string fifo = tmp / "pipe.jpg";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(thumbnail(fifo, 360));
    EXPECT_EQ(cache_files(), 0u);

    // A package folder goes to the generator; nothing can be made of it, so a negative entry.
    std::string pkg = tmp / "Tool.app";
    test::make_dir(pkg);
    EXPECT_FALSE(thumbnail(pkg, 360));
    EXPECT_TRUE(fs::exists(entry(pkg, 360)));
}

TEST_F(CacheFixture, RacingWritersNeverExposeHalfAFile) {
    std::string src = tmp / "big.jpg";
    test::save(test::gradient(1600, 1200), src);
    std::string path = entry(src, 1100);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, seen{0};
    std::thread reader([&] {
        while (!stop) {
            std::string b = test::read_all(path);
            if (b.empty()) continue;
            ++seen;
            if (b.size() < 4 || b.substr(0, 2) != "\xFF\xD8" || b.substr(b.size() - 2) != "\xFF\xD9") ++torn;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w)
        writers.emplace_back([&] {
            for (int i = 0; i < 6; ++i) {
                test::set_mtime(src, time(nullptr) + 3600);  // always newer than the entry
                EXPECT_TRUE(thumbnail(src, 1100));
            }
        });
    for (auto& t : writers) t.join();
    stop = true;
    reader.join();
    EXPECT_GT(seen.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    // No temporary files are left beside the entry.
    EXPECT_EQ(cache_files(), 1u);
}

}  // namespace
}  // namespace zelvo::thumbs
