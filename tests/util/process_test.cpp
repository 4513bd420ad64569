/*
 * Checks that run reports how a program ended and stops it at a time limit, and that tmp_file
 * gives unique names. Since run returns only a RunResult, the scripts write what the test needs to
 * know into files in a temporary folder.
 */
#include "util/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "testutil/temp_dir.h"

namespace zelvo::util {
namespace {

using namespace std::chrono_literals;

TEST(Run, KillsTheWholeGroupAtTheLimit) {
    test::TempDir tmp;
    test::make_dir(tmp / "t");
    EXPECT_EQ(run({"/bin/true"}), RunResult::ok);
    EXPECT_EQ(run({"false"}), RunResult::failed);  // looked up in PATH
    EXPECT_EQ(run({tmp / "no-such-program"}), RunResult::failed);
    // With no program name at all the result is an ordinary failure.
    EXPECT_EQ(run({}), RunResult::failed);

    // Standard output goes nowhere; the working folder is the one asked for.
    std::string script = tmp / "pwd.sh";
    // The / binds tighter than the +, so tmp / "where" is built first and then joined to the
    // script text.
    test::write_file(script, "#!/bin/sh\npwd > " + tmp / "where" + "\necho noise\n");
    chmod(script.c_str(), 0755);
    EXPECT_EQ(run({script}, {15s, tmp / "t"}), RunResult::ok);
    EXPECT_EQ(test::read_all(tmp / "where"), tmp / "t" + "\n");

    std::string hang = tmp / "hang.sh";
    // The script leaves a sleep in the background and waits for it. Killing only the shell would
    // let the sleep run on, so its process id is written out for the check below.
    test::write_file(hang, "#!/bin/sh\nsleep 60 &\necho $! > " + tmp / "child" + "\nwait\n");
    chmod(hang.c_str(), 0755);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(run({hang}, {200ms, ""}), RunResult::timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    pid_t child = std::stoi(test::read_all(tmp / "child"));
    bool gone = false;
    // Signal 0 only asks whether the process exists, and a killed one exists until it is reaped.
    // The loop allows 100 × 20 ms, about two seconds.
    for (int i = 0; i < 100 && !gone; ++i) {
        // Killed, and reaped by init once its parent is gone.
        gone = kill(child, 0) != 0;
        if (!gone) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone);
}

TEST(TmpFile, UniqueNamesInTmpdir) {
    test::TempDir tmp;
    // TMPDIR ends in a slash here, yet the names below must contain just one before "zelvo-".
    test::ScopedEnv env("TMPDIR", tmp.path + "/");
    std::set<std::string> names;
    std::vector<std::thread> ts;
    std::mutex m;
    // Four threads take 100 names each. The set drops duplicates, so a size of 400 proves that no
    // name was given twice.
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                std::string n = tmp_file("pdf");
                std::lock_guard lk(m);
                names.insert(n);
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(names.size(), 400u);
    std::string one = *names.begin();
    EXPECT_EQ(one.rfind(tmp.path + "/zelvo-" + std::to_string(getpid()) + "-", 0), 0u) << one;
    EXPECT_EQ(one.substr(one.size() - 4), ".pdf");
}

}  // namespace
}  // namespace zelvo::util
