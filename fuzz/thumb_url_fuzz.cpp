// The thumb URL reader on arbitrary bytes: no crash, a valid UTF-8 path, and a size and pool that
// follow the size rule.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "thumbs/thumbs.h"
#include "util/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    zelvo::thumbs::Request r = zelvo::thumbs::parse_request(in);
    if (!zelvo::util::is_valid_utf8(r.path)) std::abort();
    if (r.size < 32 || r.size > 2400) std::abort();
    if (r.pool == zelvo::thumbs::Pool::BIG && r.size <= 600) std::abort();
    if (in.find('?') == std::string_view::npos && (r.size != 320 || r.pool != zelvo::thumbs::Pool::SMALL)) std::abort();
    return 0;
}
