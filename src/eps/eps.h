// The PostScript path: Ghostscript rendering, and the previews stored inside EPS files (XMP JPEG,
// the TIFF of a DOS EPS, the Photoshop thumbnail resource).
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <string>
#include <string_view>
#include <vector>

namespace zelvo::eps {

// Decodes an image held in memory (the TIFF preview of a DOS EPS) and scales it to maximum edge s,
// encoded; the image services of the thumbnail module fill it in.
using Scale = std::function<std::optional<std::string>(std::string_view bytes, uint32_t s)>;

// The binary header of a DOS EPS file (all fields little-endian).
struct DosHeader {
    uint32_t ps_start, ps_len, tiff_start, tiff_len;
};
// Present when d is longer than 29 bytes and starts with C5 D0 D3 C6.
std::optional<DosHeader> dos_header(std::string_view d);
// The PostScript section of d (the whole of d without a DOS header or when its start lies past
// the end).
std::string_view ps_section(std::string_view d);

// Larger side of the bounding box in points: "%%HiResBoundingBox:" first, then "%%BoundingBox:".
std::optional<double> bbox(std::string_view section);
// Ghostscript's resolution argument for size s: "-r" + s*72/extent clamped to 4…1200, two
// decimals; the extent is 600 without a usable box.
std::string resolution_arg(uint32_t s, std::optional<double> extent);

// The JPEG of a Photoshop thumbnail resource (id 1036 or 1033) in the %%BeginPhotoshop hex block.
std::optional<std::string> photoshop_thumb(std::string_view d);
// XMP JPEG, then the DOS TIFF preview scaled to s, then the Photoshop thumbnail.
std::optional<std::string> embedded(std::string_view d, uint32_t s, const Scale& scale);

// Where Ghostscript is looked for, in order; the first that exists is used.
const std::vector<std::string>& gs_locations();

// The PostScript path for one file: image bytes (JPEG or PNG) or nothing. gs_paths overrides the
// Ghostscript locations (tests point it at stand-ins).
std::optional<std::string> thumbnail(const std::string& path, uint32_t s, const Scale& scale,
                                     const std::vector<std::string>& gs_paths = gs_locations());

}  // namespace zelvo::eps
