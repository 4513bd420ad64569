// config.json reader: any bytes give a configuration or a refusal, and an accepted one survives
// a write and a read unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto c = zelvo::store::parse_config(text);
    if (c) {
        auto again = zelvo::store::parse_config(zelvo::store::to_json_text(*c));
        if (!again || !(*again == *c)) std::abort();
    }
    return 0;
}
