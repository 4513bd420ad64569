// `zelvo status`: the places with their state, as the "status" event reports them, after the
// cache files have been loaded as at start-up.
#include <cstdio>

#include "app/cli.h"
#include "store/store.h"
#include "util/json_strict.h"

namespace zelvo::app {

int cli_status(const Args& args) {
    if (!args.empty()) return usage_error("status takes no arguments");
    auto store = store::Store::create();
    store->load_caches();
    std::puts(util::dump_json(store::to_json(store->status()), 2).c_str());
    return 0;
}

}  // namespace zelvo::app
