// Entry point: the command-line subcommands, else the app (window, or the browser face).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/big_alloc.h"
#include "app/cli.h"
#include "app/run.h"

namespace {

constexpr const char* kVersion = "1.0.3";

constexpr const char* kUsage =
    "Usage:\n"
    "  zelvo [FOLDER...]            open the window (the browser face where there is no display)\n"
    "  zelvo --serve [--port N]     serve the page on 127.0.0.1 for a browser\n"
    "  zelvo scan DIR [--threads N] [--list]\n"
    "                               scan DIR once and print counts (--list: one JSON line per entry)\n"
    "  zelvo index [DIR...]         add DIRs as places and index them (default: every enabled place)\n"
    "  zelvo status                 print the places and their state as JSON\n"
    "  zelvo search [OPTIONS] QUERY...\n"
    "                               search the saved indexes (--json, --sort, --limit, --kind,\n"
    "                               --from, --to, --scope, --hide, -a/--ignore-accents)\n"
    "  zelvo --help | --version\n";

}  // namespace

namespace zelvo::app {

int usage_error(const std::string& message) {
    std::fprintf(stderr, "zelvo: %s\nTry 'zelvo --help'.\n", message.c_str());
    return 2;
}

}  // namespace zelvo::app

int main(int argc, char** argv) {
    using namespace zelvo::app;
    tune_allocator();
    std::string cmd = argc > 1 ? argv[1] : "";
    Args rest;
    for (int i = 2; i < argc; ++i) rest.emplace_back(argv[i]);
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (cmd == "--version" || cmd == "-V") {
        std::printf("zelvo %s\n", kVersion);
        return 0;
    }
    if (cmd == "scan") return cli_scan(rest);
    if (cmd == "index") return cli_index(rest);
    if (cmd == "status") return cli_status(rest);
    if (cmd == "search") {
        // One search and out: the loaded indexes are not worth freeing piece by piece.
        int status = cli_search(rest);
        std::fflush(nullptr);
        std::_Exit(status);
    }
    if (cmd == "--serve") {
        int port = 0;
        for (size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] == "--port" && i + 1 < rest.size()) {
                char* end = nullptr;
                long p = std::strtol(rest[i + 1].c_str(), &end, 10);
                if (!*rest[i + 1].c_str() || *end || p < 1 || p > 65535)
                    return usage_error("--port wants a number from 1 to 65535");
                port = int(p);
                ++i;
            } else {
                return usage_error("unknown option '" + rest[i] + "' for --serve");
            }
        }
        int status = run_serve(port);
        // The store's threads are not waited for: the caches were written on the way out.
        std::fflush(nullptr);
        std::_Exit(status);
    }
    // Anything else that is not an option names folders to open in the window.
    if (!cmd.empty() && cmd[0] == '-') return usage_error("unknown option '" + cmd + "'");
    Args folders;
    for (int i = 1; i < argc; ++i) folders.emplace_back(argv[i]);
    int status = run_app(folders);
    std::fflush(nullptr);
    std::_Exit(status);
}
