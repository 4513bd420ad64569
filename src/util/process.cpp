/*
 * Runs a program to its end with its standard streams on /dev/null, and makes up names for
 * temporary files. run() spawns the child, then polls it until it exits, the limit passes or a
 * stop is requested; in each of these cases the child is reaped before the result is returned.
 * tmp_file only builds a name and creates nothing.
 */
#include "util/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "util/text.h"

extern char** environ;

namespace zelvo::util {

RunResult run(const std::vector<std::string>& argv, const RunOptions& opt) {
    if (argv.empty()) return RunResult::failed;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // Borrows the strings of argv, which must stay unchanged until the spawn.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    // Descriptors of other threads (cache files, images being decoded) never leak into children.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (!opt.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opt.cwd.c_str());
    // A process group of its own, so a time-out also kills what the program started.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // Group 0 means the child's own pid becomes the group id, which kill(-pid) below relies on.
    posix_spawnattr_setpgroup(&attr, 0);
    // The child would otherwise inherit the signals this thread blocks and those the process
    // ignores.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return RunResult::failed;

    auto start = std::chrono::steady_clock::now();
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        // A non-zero exit code and death by a signal both count as failed.
        if (r == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? RunResult::ok : RunResult::failed;
        if (r < 0 && errno != EINTR) return RunResult::failed;
        // Comes after the waitpid, so a child already seen to have ended keeps its own result. A
        // stop request is reported as timed_out too.
        if (std::chrono::steady_clock::now() - start >= opt.limit || opt.stop.stop_requested()) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            // Waits for the killed child so that no zombie stays; a wait interrupted by a signal
            // is repeated.
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return RunResult::timed_out;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string tmp_file(std::string_view ext) {
    static std::atomic<uint64_t> counter{0};
    // The pid separates processes and the counter separates calls: without TMPDIR, process 812's
    // first "png" name is /tmp/zelvo-812-0.png.
    uint64_t n = counter.fetch_add(1);
    const char* t = std::getenv("TMPDIR");
    std::string dir(trim_trailing_slashes((t && *t) ? t : "/tmp"));
    return dir + "/zelvo-" + std::to_string(getpid()) + "-" + std::to_string(n) + "." + std::string(ext);
}

}  // namespace zelvo::util
