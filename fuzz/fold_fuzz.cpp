// fold on arbitrary bytes (names arrive lossy-decoded; queries too): no crash, and folding is
// idempotent on valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "index/fold.h"
#include "util/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text = zelvo::util::to_utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
    std::string once = zelvo::index::fold(text);
    if (!zelvo::util::is_valid_utf8(once)) std::abort();
    if (zelvo::index::fold(once) != once) std::abort();
    return 0;
}
