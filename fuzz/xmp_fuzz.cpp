// XMP preview extraction on arbitrary file bytes: no crash, and any answer is JPEG-framed.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "eps/xmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    for (auto r : {zelvo::eps::extract_xmp_jpeg(in), zelvo::eps::decode_jpeg(in)}) {
        if (!r) continue;
        if (r->size() < 2 || uint8_t((*r)[0]) != 0xFF || uint8_t((*r)[1]) != 0xD8) std::abort();
        if (uint8_t(r->back()) != 0xD9) std::abort();
    }
    return 0;
}
