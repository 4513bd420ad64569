// `zelvo scan DIR [--threads N] [--list]`: one full scan with the configured skip rules, nothing
// saved. The counts go to standard output, or with --list (one JSON line per entry there) to
// standard error.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/cli.h"
#include "index/scan.h"
#include "store/config.h"
#include "util/json_strict.h"

namespace zelvo::app {

// Runs the command in stages, each of which can end it early: options, folder, scan, output.
// parse_args fills status when it returns nothing, so that value becomes the exit code as it is. A
// folder that cannot be used ends with 2, a finished scan with 0 whatever it counted.
int cli_scan(const Args& args) {
    constexpr const char* kUsage =
        "Usage: zelvo scan DIR [--threads N] [--list]\n"
        "Scan DIR once with the configured skip rules, save nothing, print the counts.\n"
        "\n"
        "  -t, --threads N   walker threads, 1 to 256 (default: by the processor count)\n"
        "      --list        one JSON line per entry on standard output (the counts go to\n"
        "                    standard error)\n"
        "  -h, --help        show this help\n";
    int status = 0;
    auto p = parse_args("scan", {{"threads", 't', true}, {"list", 0, false}}, kUsage, args, &status);
    if (!p) return status;
    int threads = index::scan_threads(false);
    // When --threads is repeated the last one wins. The range check comes before the cast, so the
    // narrowing to int cannot lose anything: 256 passes, while 0 and 257 end in a usage error.
    if (auto v = p->last("threads")) {
        int64_t n = 0;
        if (!parse_whole(*v, 1, 256, &n)) return usage_error("scan: --threads wants a number from 1 to 256, not '" + *v + "'");
        threads = int(n);
    }
    bool list = p->has("list");
    if (p->words.empty()) return usage_error("scan needs a folder");
    if (p->words.size() > 1) return usage_error("scan takes one folder");
    std::string dir = p->words[0];
    char* real = realpath(dir.c_str(), nullptr);
    struct stat st;
    // The order matters: stat needs the resolved path, and st is filled only once stat has
    // succeeded. A null real means realpath failed and errno says why; otherwise the path exists
    // but the text is "not a folder". free accepts the null, so both cases share one exit.
    if (!real || ::stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "zelvo: %s: %s\n", dir.c_str(), real ? "not a folder" : std::strerror(errno));
        free(real);
        return 2;
    }
    dir = real;
    free(real);

    std::string note;
    index::ScanRules rules = store::load_readonly(&note).rules();
    if (!note.empty()) std::fprintf(stderr, "zelvo: %s\n", note.c_str());
    bool tty = isatty(STDERR_FILENO);
    auto t0 = std::chrono::steady_clock::now();
    // The carriage return makes each count overwrite the one before, which suits a terminal but
    // would fill a log file, hence the tty test.
    auto progress = [&](uint64_t n) {
        if (tty) std::fprintf(stderr, "\r%llu Einträge …", (unsigned long long)n);
    };
    index::RootIndex idx = index::full_scan(dir, rules, threads, progress);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Returns to column one and erases the progress text, so that the summary or the next prompt
    // does not start behind its remains.
    if (tty) std::fputs("\r\033[K", stderr);

    if (list) {
        for (const auto& e : idx.entries) {
            if (!idx.is_live(e)) continue;
            nlohmann::ordered_json j;
            j["path"] = idx.abs_path(e);
            j["name"] = idx.name_of(e);
            // Copies: the packed record's fields may sit at any address.
            j["kind"] = int(e.kind);
            j["size"] = uint64_t(e.size);
            j["mtime"] = int64_t(e.mtime);
            j["isDir"] = e.kind == 1;  // package folders count as documents
            std::puts(util::dump_json(j).c_str());
        }
    }
    std::fprintf(list ? stderr : stdout, "%zu entries, %zu folders, %.3f s\n", idx.entries.size(), idx.dir_path.size(), secs);
    return 0;
}

}  // namespace zelvo::app
