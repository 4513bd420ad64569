// The preview JPEG that InDesign and Illustrator files (and EPS files they wrote) carry in their
// XMP packet as base64 text.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::eps {

// The preview JPEG stored as base64 in "xmpGImg:image" values: the one near a "pageNumber" (or
// "PageInfo") wins, else the largest.
std::optional<std::string> extract_xmp_jpeg(std::string_view b);
// One XMP image value (base64 text) to JPEG bytes, or nothing.
std::optional<std::string> decode_jpeg(std::string_view text);

}  // namespace zelvo::eps
