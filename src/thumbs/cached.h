// Where thumbnails are kept on disk, readable without the generator and its image libraries (the
// desktop search shows a cached thumbnail but never makes one).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::thumbs {

// Cache folder ($XDG_CACHE_HOME/zelvo/thumbs, default ~/.cache/zelvo/thumbs; /tmp/.cache/zelvo/thumbs
// without a home folder) and the file name for one path and size.
std::string cache_dir();
std::string cache_name(std::string_view path, uint32_t size);

// The cache file of a thumbnail already made for path at one of the page's list and grid sizes
// (smallest first) and not older than mtime (the file's, in seconds, as the index has it: the file
// itself is not asked, it may lie on a share that does not answer); nothing when there is none (or
// only the cache's "no thumbnail" mark). Reads one inode of the cache per size tried.
std::optional<std::string> cached_file(const std::string& path, int64_t mtime);

}  // namespace zelvo::thumbs
