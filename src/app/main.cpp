// The program's entry, zelvo_main, which the `zelvo` executable (front.cpp) calls: the
// command-line subcommands, else the app (window, or the browser face).
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/args.h"
#include "app/big_alloc.h"
#include "app/cli.h"
#include "app/run.h"
#include "app/version.h"

namespace {

constexpr const char* kUsage =
    "Usage:\n"
    "  zelvo [FOLDER...]            open the window (the browser face where there is no display)\n"
    "  zelvo --serve [--port N]     serve the page on 127.0.0.1 for a browser\n"
    "  zelvo --toggle               show or hide the running window (starts it when none runs)\n"
    "  zelvo --search-file-manager  search in the folders open in the file manager\n"
    "  zelvo --hidden               start without showing the window (as at login)\n"
    "  zelvo index [DIR...]         add DIRs as places and index them (default: every enabled place)\n"
    "  zelvo search [OPTIONS] QUERY...\n"
    "                               search the saved indexes; exit 0 with hits, 1 without\n"
    "  zelvo status                 print the places and their state as JSON\n"
    "  zelvo scan DIR [--threads N] [--list]\n"
    "                               scan DIR once and print counts (--list: one JSON line per entry)\n"
    "  zelvo share --listen ADDR:PORT PLACE...\n"
    "                               publish places to paired desktops over HTTPS\n"
    "  zelvo remote add LINE        add a file server's places (zelvo remote --help)\n"
    "  zelvo --help | --version\n"
    "\n"
    "'zelvo COMMAND --help' describes the options of a command. Exit status: 0 success,\n"
    "1 nothing found or something could not be done, 2 a bad command or option.\n";

struct Subcommand {
    const char* name;
    int (*run)(const zelvo::app::Args&);
};
constexpr Subcommand kSubcommands[] = {
    {"search", zelvo::app::cli_search},
    {"index", zelvo::app::cli_index},
    {"status", zelvo::app::cli_status},
    {"scan", zelvo::app::cli_scan},
    {"share", zelvo::app::cli_share},
    {"remote", zelvo::app::cli_remote},
};

// The options of the window and the browser face (no subcommand). A new face flag goes here and
// into the dispatch in main.
const std::vector<zelvo::app::OptSpec> kFaceOptions = {
    {"version", 'V', false},
    {"serve", 0, false},
    {"port", 0, true},
    {"toggle", 0, false},
    {"search-file-manager", 0, false},
    {"hidden", 0, false},
};

}  // namespace

namespace zelvo::app {

int usage_error(const std::string& message) {
    std::fprintf(stderr, "zelvo: %s\nTry 'zelvo --help'.\n", message.c_str());
    return 2;
}

}  // namespace zelvo::app

extern "C" __attribute__((visibility("default"))) int zelvo_main(int argc, char** argv) {
    using namespace zelvo::app;
    tune_allocator();
    std::string cmd = argc > 1 ? argv[1] : "";
    Args rest;
    for (int i = 2; i < argc; ++i) rest.emplace_back(argv[i]);
    if (cmd == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    for (const auto& sub : kSubcommands) {
        if (cmd != sub.name) continue;
        // The command's store is stopped and freed when it returns.
        return sub.run(rest);
    }

    Args all;
    for (int i = 1; i < argc; ++i) all.emplace_back(argv[i]);
    int status = 0;
    auto p = parse_args("", kFaceOptions, kUsage, all, &status);
    if (!p) return status;
    if (p->has("version")) {
        std::printf("zelvo %s\n", ZELVO_VERSION);
        return 0;
    }
    int port = 0;
    if (auto v = p->last("port")) {
        int64_t n = 0;
        if (!parse_whole(*v, 1, 65535, &n)) return usage_error("--port wants a number from 1 to 65535");
        if (!p->has("serve")) return usage_error("--port goes with --serve");
        port = int(n);
    }
    int face_flags = int(p->has("toggle")) + int(p->has("search-file-manager")) + int(p->has("hidden"));
    if (face_flags > 0) {
        if (face_flags > 1 || p->has("serve")) return usage_error("--toggle, --search-file-manager, --hidden and --serve go alone");
        if (!p->words.empty()) return usage_error("'" + p->words[0] + "': these options take no folders");
        return run_remote(p->has("toggle")   ? Start::shown
                          : p->has("hidden") ? Start::hidden
                                             : Start::file_manager_search);
    }
    if (p->has("serve")) {
        if (!p->words.empty()) return usage_error("--serve takes no folders ('" + p->words[0] + "')");
        return run_serve(port);
    }
    // The other words name folders (or files standing for their folders) to open in the window.
    // A word naming nothing is a mistyped command more often than a folder: it starts nothing.
    for (const auto& w : p->words) {
        struct stat st;
        if (::stat(w.c_str(), &st) == 0) continue;
        if (&w == &p->words.front() && w.find('/') == std::string::npos)
            return usage_error("unknown command '" + w + "'");
        return usage_error(w + ": no such file or folder");
    }
    // Each face returns after its shutdown: the face stops, the workers stop and are joined, the
    // store saves (run.cpp).
    return run_app(p->words);
}
