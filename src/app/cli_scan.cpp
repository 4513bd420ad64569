// `zelvo scan DIR [--threads N] [--list]`: one full scan with the configured skip rules.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "app/cli.h"
#include "index/scan.h"
#include "store/config.h"
#include "util/json_strict.h"

namespace zelvo::app {

int cli_scan(const Args& args) {
    std::string dir;
    int threads = index::scan_threads(false);
    bool list = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--list") list = true;
        else if (a == "--threads") {
            if (i + 1 >= args.size()) return usage_error("--threads needs a number");
            try {
                threads = std::stoi(args[++i]);
            } catch (...) {
                return usage_error("--threads needs a number");
            }
            if (threads < 1 || threads > 256) return usage_error("--threads must be between 1 and 256");
        } else if (!a.empty() && a[0] == '-') return usage_error("unknown option '" + a + "'");
        else if (dir.empty()) dir = a;
        else return usage_error("scan takes one folder");
    }
    if (dir.empty()) return usage_error("scan needs a folder");
    char* real = realpath(dir.c_str(), nullptr);
    if (!real) {
        std::perror(("zelvo: " + dir).c_str());
        return 1;
    }
    dir = real;
    free(real);

    index::ScanRules rules = store::load_or_create().rules();
    bool tty = isatty(STDERR_FILENO);
    auto t0 = std::chrono::steady_clock::now();
    auto progress = [&](uint64_t n) {
        if (tty) std::fprintf(stderr, "\r%llu Einträge …", (unsigned long long)n);
    };
    index::RootIndex idx = index::full_scan(dir, rules, threads, progress);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (tty) std::fputs("\r\033[K", stderr);

    if (list) {
        for (const auto& e : idx.entries) {
            if (!idx.is_live(e)) continue;
            nlohmann::ordered_json j;
            j["path"] = idx.abs_path(e);
            j["name"] = idx.name_of(e);
            j["kind"] = e.kind;
            j["size"] = e.size;
            j["mtime"] = e.mtime;
            j["isDir"] = e.kind == 1;  // package folders count as documents
            std::puts(util::dump_json(j).c_str());
        }
    }
    std::printf("%zu entries, %zu folders, %.3f s\n", idx.entries.size(), idx.dir_path.size(), secs);
    return 0;
}

}  // namespace zelvo::app
