// The PostScript path: Ghostscript rendering, and the previews stored inside EPS files (XMP JPEG,
// the TIFF of a DOS EPS, the Photoshop thumbnail resource). Also the bounded child-process runner
// that every external converter and thumbnailer goes through.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::eps {

enum class RunResult : uint8_t { ok, failed, timed_out };

struct RunOptions {
    std::chrono::milliseconds limit{15000};
    std::string cwd;  // empty: inherit
    std::stop_token stop;  // once set, the group is killed as at the limit (shutdown)
};
// Starts argv[0] (an absolute path or a name looked up in PATH) with argv, never through a shell,
// with stdin/stdout/stderr on /dev/null, in a process group of its own. Polls every 20 ms; past
// the limit the whole group is killed (SIGKILL) and reaped. ok means exit status 0.
RunResult run(const std::vector<std::string>& argv, const RunOptions& opt = {});

// "$TMPDIR/zelvo-<pid>-<n>.<ext>" with a process-wide atomic counter n; the file is not created.
std::string tmp_file(std::string_view ext);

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
std::optional<std::string> embedded(std::string_view d, uint32_t s);

// Where Ghostscript is looked for, in order; the first that exists is used.
const std::vector<std::string>& gs_locations();

// The PostScript path for one file: image bytes (JPEG or PNG) or nothing. gs_paths overrides the
// Ghostscript locations (tests point it at stand-ins).
std::optional<std::string> thumbnail(const std::string& path, uint32_t s,
                                     const std::vector<std::string>& gs_paths = gs_locations());

}  // namespace zelvo::eps
