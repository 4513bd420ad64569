// A change batch from a file server: any bytes are applied or refused without harm, and an index
// that took a batch still writes a cache file that reads back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "store/cache.h"
#include "store/mirror.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto batch = nlohmann::json::parse(text, nullptr, false);
    if (batch.is_discarded()) return 0;
    zelvo::index::RootIndex idx = zelvo::index::RootIndex::make("//nas/srv");
    uint32_t d = idx.add_dir("Docs");
    idx.push_entry(0, "Docs", true, 0, 1);
    idx.push_entry(d, "a.pdf", false, 3, 2);
    if (zelvo::store::apply_batch(idx, batch) && !zelvo::store::decode_index(zelvo::store::encode_index(idx)))
        std::abort();
    return 0;
}
