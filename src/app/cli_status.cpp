// `zelvo status`: the places with their state, as the "status" event reports them, after the
// cache files have been loaded as at start-up. Reads only: a missing or broken config.json
// means the default places, said on standard error.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/cli.h"
#include "store/store.h"
#include "util/json_strict.h"

namespace zelvo::app {

int cli_status(const Args& args) {
    constexpr const char* kUsage =
        "Usage: zelvo status\n"
        "Print the places and their state (entries, scanning, online, network) as JSON.\n";
    int status = 0;
    auto p = parse_args("status", {}, kUsage, args, &status);
    if (!p) return status;
    if (!p->words.empty()) return usage_error("status takes no arguments ('" + p->words[0] + "')");
    std::string note;
    auto store = store::Store::create_with(store::load_readonly(&note));
    if (!note.empty()) std::fprintf(stderr, "zelvo: %s\n", note.c_str());
    store->load_caches();
    std::puts(util::dump_json(store::to_json(store->status()), 2).c_str());
    return 0;
}

}  // namespace zelvo::app
