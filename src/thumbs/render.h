// The image services behind thumbnails: libvips (thumbnails at a maximum edge, auto-rotated),
// LibRaw (camera RAW files: the embedded preview, or the sensor data developed), and the
// freedesktop thumbnailers that stand in for the document thumbnailer. Every result is encoded:
// opaque → JPEG quality 82, alpha → PNG.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "thumbs/generate.h"

namespace zelvo::thumbs::render {

// Makes sure libvips is initialised (idempotent, thread-safe).
void init();
// Ends libvips and joins its worker threads; only once nothing calls it any more (thumbs::stop).
// A worker left running at exit holds the library's thread-local data, which LeakSanitizer's
// exit check then reads as garbage and crashes on.
void shutdown();

// A thumbnail of the image file at maximum edge s, auto-rotated; camera RAW files give their
// embedded preview. Nothing when the file cannot be decoded.
std::optional<std::string> from_path(const std::string& path, uint32_t s);
// The same for an image held in memory (the TIFF preview of a DOS EPS, a thumbnailer's output).
std::optional<std::string> from_source(std::string_view bytes, uint32_t s);

// The document thumbnailer: PDF and SVG through libvips, everything else through the
// freedesktop thumbnailer registered for the file's MIME type, run in a fresh temporary folder
// and killed (with its process group) when the limit passes. gave_up on a time-out.
// A stop request ends the thumbnailer as the limit does.
Outcome thumbnail(const std::string& path, uint32_t s, std::chrono::milliseconds limit, std::stop_token stop = {});

// The Exec line of the thumbnailer registered for this MIME type (from $XDG_DATA_HOME and
// $XDG_DATA_DIRS "thumbnailers" folders), or nothing.
std::optional<std::string> thumbnailer_for(const std::string& mime);
// The file's MIME type as GIO sees it (name and content).
std::string mime_type(const std::string& path);

}  // namespace zelvo::thumbs::render
