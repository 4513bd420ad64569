// `zelvo index [DIR...]`: add DIRs as places (as the window's "add place" does) and index them,
// or every enabled place, in the foreground; the cache files are written as by the app.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/args.h"
#include "app/cli.h"
#include "store/store.h"

namespace zelvo::app {

int cli_index(const Args& args) {
    constexpr const char* kUsage =
        "Usage: zelvo index [DIR...]\n"
        "Add each DIR as a place and index it; without DIRs, index every enabled place.\n"
        "The index files are written as by the app; a running app takes in the new places.\n"
        "\n"
        "Exit status: 0 done, 1 a folder was not indexed or a file could not be saved,\n"
        "2 a bad option.\n";
    int parse_status = 0;
    auto p = parse_args("index", {}, kUsage, args, &parse_status);
    if (!p) return parse_status;
    const std::vector<std::string>& dirs = p->words;
    auto store = store::Store::create();
    int status = 0;
    std::vector<std::string> roots;
    for (const auto& d : dirs) {
        std::error_code ec;
        std::filesystem::path p = std::filesystem::absolute(d, ec).lexically_normal();
        if (ec || !std::filesystem::is_directory(p, ec)) {
            std::fprintf(stderr, "zelvo: %s: not a folder\n", d.c_str());
            status = 1;
            continue;
        }
        roots.push_back(store->add_root(p.string()));
    }
    if (dirs.empty()) {
        for (const auto& r : store->config_copy().roots)
            if (r.enabled) roots.push_back(r.path);
    }
    // Online and network flags as the volume poll would set them (network roots get more threads).
    store->load_caches();

    bool tty = isatty(STDERR_FILENO);
    for (const auto& root : roots) {
        auto slot = store->slot(root);
        bool enabled = false;
        for (const auto& r : store->config_copy().roots) enabled |= r.path == root && r.enabled;
        if (!enabled) {
            std::fprintf(stderr, "zelvo: %s: place is disabled, not indexed\n", root.c_str());
            continue;
        }
        if (!slot || !slot->get_state().online) {
            std::fprintf(stderr, "zelvo: %s: not reachable, not indexed\n", root.c_str());
            status = 1;
            continue;
        }
        store->run_scan(root, [&](uint64_t n) {
            // Ends with a carriage return: the longer "[zelvo] ROOT: N Einträge in T" line that
            // follows the scan overwrites it.
            if (tty) std::fprintf(stderr, "%s: %llu Einträge …\r", root.c_str(), (unsigned long long)n);
        });
    }
    if (store->save_failures.load() > 0) {
        // Each failure was said with its file and reason as it happened.
        std::fprintf(stderr, "zelvo: not everything could be saved\n");
        status = 1;
    }
    return status;
}

}  // namespace zelvo::app
