// Helper for the crash test: saves every cache file and config.json over and over through the
// store's own save functions, alternating between the two variants, until it is killed. It
// writes one byte to standard output when the saving starts. Its folders come from HOME,
// XDG_CONFIG_HOME and XDG_CACHE_HOME.
#include <unistd.h>

#include <string>
#include <vector>

#include "store/cache.h"
#include "store/config.h"
#include "store/save_loop.h"

using namespace zelvo;

// argv[1]: the variant to write first ("0" or "1"; default 1).
int main(int argc, char** argv) {
    const unsigned long first = argc > 1 && argv[1][0] == '0' ? 0 : 1;
    std::vector<std::string> bytes[2];
    for (int v = 0; v < 2; ++v)
        for (const auto& r : test::save_loop::roots()) bytes[v].push_back(store::encode_index(test::save_loop::make_index(r, v)));
    store::Config cfg[2] = {test::save_loop::make_config(0), test::save_loop::make_config(1)};
    auto roots = test::save_loop::roots();
    // Tell the test that saving starts now, so its kill delay is not spent on the set-up above.
    if (::write(1, "r", 1) != 1) return 1;
    for (unsigned long i = first;; ++i) {
        int v = int(i % 2);
        for (size_t r = 0; r < roots.size(); ++r) {
            if (!store::write_cache_file(roots[r], bytes[v][r])) return 1;
            store::save(cfg[v]);
        }
    }
}
