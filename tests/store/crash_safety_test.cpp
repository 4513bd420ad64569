// Saves killed with SIGKILL at random moments: afterwards every cache file and config.json must
// load as the old or the new complete content, and the temporary files such kills leave behind
// must never be read as data and must not pile up.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "store/cache.h"
#include "store/config.h"
#include "store/save_loop.h"
#include "store/store_fixture.h"
#include "util/xdg.h"

extern char** environ;

using namespace zelvo;
namespace fs = std::filesystem;

namespace {

bool is_temp(const std::string& name) { return name.find(".tmp-") != std::string::npos; }

// Temporary files in dir; fails the test on any other file that is not in known.
std::vector<std::string> temps_in(const std::string& dir, const std::set<std::string>& known) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (is_temp(name)) out.push_back(e.path().string());
        else EXPECT_TRUE(known.count(name)) << "unexpected file " << e.path();
    }
    return out;
}

// Starts the helper and returns its pid once it has begun saving (0 on failure).
pid_t start_helper(int first_variant) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return 0;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    const char* argv[] = {SAVE_LOOP_PATH, first_variant ? "1" : "0", nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, SAVE_LOOP_PATH, &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    char c = 0;
    ssize_t n = rc == 0 ? ::read(fds[0], &c, 1) : -1;
    ::close(fds[0]);
    if (rc != 0) return 0;
    if (n != 1) {
        waitpid(pid, nullptr, 0);
        return 0;
    }
    return pid;
}

void backdate(const std::string& path, std::chrono::seconds by) {
    struct timespec ts[2];
    clock_gettime(CLOCK_REALTIME, &ts[0]);
    ts[0].tv_sec -= by.count();
    ts[1] = ts[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

}  // namespace

TEST(CrashSafety, KilledSavesLeaveOldOrNewFilesAndStaleTempsAreCleared) {
    test::StoreEnv env;
    namespace sl = test::save_loop;
    auto roots = sl::roots();
    std::vector<std::string> want[2];
    store::Config cfg[2] = {sl::make_config(0), sl::make_config(1)};
    for (int v = 0; v < 2; ++v)
        for (const auto& r : roots) want[v].push_back(store::encode_index(sl::make_index(r, v)));
    // Start from complete old files, as a running system would have them.
    for (size_t r = 0; r < roots.size(); ++r) ASSERT_TRUE(store::write_cache_file(roots[r], want[0][r]));
    store::save(cfg[0]);

    const std::string index_dir = store::index_dir();
    const std::string config_dir = util::config_dir();
    std::set<std::string> cache_names;
    for (const auto& r : roots) cache_names.insert(store::cache_file_name(r));

    unsigned seed = std::random_device{}();
    if (const char* s = std::getenv("ZELVO_CRASH_SEED")) seed = unsigned(std::strtoul(s, nullptr, 10));
    std::printf("crash test seed %u (set ZELVO_CRASH_SEED to repeat)\n", seed);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> delay_us(0, 50000);

    constexpr int kKills = 150;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    int kills = 0, seen[2] = {0, 0}, with_leftover = 0;
    size_t leftovers = 0;
    for (; kills < kKills && std::chrono::steady_clock::now() < deadline; ++kills) {
        // Runs begin with either variant, so that both turn up as the old and as the new one.
        pid_t pid = start_helper(kills % 2);
        ASSERT_NE(pid, 0) << "helper did not start";
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "helper ended on its own (a save failed), status " << status;

        for (size_t r = 0; r < roots.size(); ++r) {
            auto idx = store::load_cache_file(roots[r]);
            ASSERT_TRUE(idx) << "cache of " << roots[r] << " did not load after kill " << kills;
            std::string got = store::encode_index(*idx);
            ASSERT_TRUE(got == want[0][r] || got == want[1][r]) << "cache of " << roots[r] << " is neither version";
            ++seen[got == want[1][r]];
        }
        // The start-up reader: a file it found invalid would be moved to config.json.bak.
        store::Config c = store::load_or_create();
        ASSERT_TRUE(c == cfg[0] || c == cfg[1]) << "config.json is neither version after kill " << kills;
        ASSERT_FALSE(fs::exists(store::config_path() + ".bak"));

        size_t n = temps_in(index_dir, cache_names).size() + temps_in(config_dir, {"config.json"}).size();
        with_leftover += n > leftovers;
        leftovers = n;
    }
    std::printf("%d kills; caches found as variant 0 %d, variant 1 %d times; %d kills left a new temporary file, %zu in all\n",
                kills, seen[0], seen[1], with_leftover, leftovers);
    EXPECT_GE(kills, 50);
    EXPECT_GT(seen[0], 0);
    EXPECT_GT(seen[1], 0);

    // A start clears leftovers older than 10 minutes and keeps young ones (a save that may still
    // be running in another process). One old and one young leftover are planted, so this holds
    // whatever the kills left.
    test::write_file(index_dir + "/" + store::cache_file_name(roots[0]) + ".tmp-AbC123", "half");
    test::write_file(config_dir + "/config.json.tmp-young1", "{");
    std::vector<std::string> old = temps_in(index_dir, cache_names);
    for (auto& t : temps_in(config_dir, {"config.json"}))
        if (!t.ends_with("young1")) old.push_back(t);
    for (const auto& t : old) backdate(t, std::chrono::minutes(11));
    auto st = env.make_store();
    st->start();
    EXPECT_TRUE(test::eventually([&] {
        for (const auto& t : old)
            if (fs::exists(t)) return false;
        return true;
    }, std::chrono::seconds(10)));
    EXPECT_TRUE(fs::exists(config_dir + "/config.json.tmp-young1"));
    st->stop();
    // The data files are untouched by the sweep.
    for (const auto& r : roots) EXPECT_TRUE(store::load_cache_file(r));
}
