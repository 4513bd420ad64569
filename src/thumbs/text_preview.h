// Text preview for the preview column: the start of a text file, or null.
#pragma once
#include <optional>
#include <string>

namespace zelvo::thumbs {

// The first 24 KiB of a regular file as lossy UTF-8. nullopt when the path is not a regular file
// (FIFOs, sockets and devices are never read), cannot be read, or has a zero byte in its first
// 4 KiB.
std::optional<std::string> read_text(const std::string& path);

}  // namespace zelvo::thumbs
