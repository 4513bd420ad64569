// The DOS EPS header, the PostScript section and the bounding box on arbitrary bytes: no crash,
// the section lies inside the input, and the resolution stays within its limits.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "eps/eps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::string_view sec = zelvo::eps::ps_section(in);
    if (sec.data() < in.data() || sec.data() + sec.size() > in.data() + in.size()) std::abort();
    auto box = zelvo::eps::bbox(sec);
    if (box && !(*box > 0)) std::abort();
    std::string arg = zelvo::eps::resolution_arg(360, box);
    double res = std::strtod(arg.c_str() + 2, nullptr);
    if (arg.rfind("-r", 0) != 0 || res < 4.0 || res > 1200.0) std::abort();
    return 0;
}
