// Thumbnail generation: picks the way for one file (InDesign XMP preview, the PostScript path,
// the image decoder, the document thumbnailer under a time limit) and reports one of three outcomes.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::thumbs {

struct Outcome {
    enum Kind : uint8_t { image, none, gave_up };
    Kind kind = none;
    std::string bytes;  // JPEG or PNG when kind == image
};

// The generator, for an existing file or package folder at size s (32 … 2400).
Outcome generate(const std::string& path, uint32_t s);

// True when the text after the last "." of the lower-cased path is one of the 25 raster
// extensions.
bool is_raster(std::string_view lower_path);

// How long the document thumbnailer may take: 30 s. Test-only: the environment variable
// ZELVO_TEST_QUICKLOOK_TIMEOUT_MS (milliseconds) shortens it so tests need not wait.
std::chrono::milliseconds quicklook_limit();
// Runs the document thumbnailer on a thread of the service ("quicklook") and waits at most the
// limit: image, none, or gave_up (time-out, the thread could not start, or the service stopped).
Outcome quicklook(const std::string& path, uint32_t s);

}  // namespace zelvo::thumbs
