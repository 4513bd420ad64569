// The Photoshop resource walker of EPS files on arbitrary bytes: no crash, and any answer starts
// with a JPEG marker. Inputs without the block markers get them added so the walker is reached.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "eps/eps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::string doc(in);
    if (in.find("%%BeginPhotoshop") == std::string_view::npos) doc = "%%BeginPhotoshop: 1\n" + doc + "\n%%EndPhotoshop\n";
    for (const std::string& d : {std::string(in), doc}) {
        auto r = zelvo::eps::photoshop_thumb(d);
        if (r && (r->size() < 2 || uint8_t((*r)[0]) != 0xFF || uint8_t((*r)[1]) != 0xD8)) std::abort();
    }
    return 0;
}
