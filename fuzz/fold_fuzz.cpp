// fold on arbitrary bytes (names arrive lossy-decoded; queries too): no crash, and folding is
// idempotent on valid UTF-8. The second fold (strip_accents) of its result likewise: valid
// UTF-8, never longer, and stripping again changes nothing.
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
    std::string plain = zelvo::index::strip_accents(once);
    if (!zelvo::util::is_valid_utf8(plain) || plain.size() > once.size()) std::abort();
    if (zelvo::index::strip_accents(plain) != plain) std::abort();
    return 0;
}
