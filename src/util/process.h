// The bounded child-process runner every external converter and thumbnailer goes through, and
// names for the temporary files they write.
#pragma once
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::util {

enum class RunResult : uint8_t { ok, failed, timed_out };

struct RunOptions {
    std::chrono::milliseconds limit{15000};
    std::string cwd;  // empty: inherit
    std::stop_token stop;  // once set, the group is killed as at the limit (shutdown)
};
// Starts argv[0] (an absolute path or a name looked up in PATH) with argv, never through a shell,
// with stdin/stdout/stderr on /dev/null, in a process group of its own. Polls every 20 ms; past
// the limit the whole group is killed (SIGKILL) and reaped. ok means exit status 0.
RunResult run(const std::vector<std::string>& argv, const RunOptions& opt = {});

// "$TMPDIR/zelvo-<pid>-<n>.<ext>" with a process-wide atomic counter n; the file is not created.
std::string tmp_file(std::string_view ext);

}  // namespace zelvo::util
