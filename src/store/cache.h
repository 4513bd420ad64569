// Index cache files: one per root in index_dir(), a plain little-endian serialisation of the
// RootIndex fields (no header, no checksum), named after a SipHash-1-3 of the root path.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "index/root_index.h"

namespace zelvo::store {

// 16 lowercase hex digits of SipHash-1-3 (zero keys) over the path bytes and 0xFF, then ".bin".
std::string cache_file_name(std::string_view root_path);
// index_dir() + "/" + cache_file_name(root_path); creates the folder.
std::string cache_path(std::string_view root_path);

// Exact size of encode_index's output.
uint64_t encoded_size(const index::RootIndex& idx);
// root, names, lower, entries (34 bytes each), dir_path, dir_lower, dir_alive, scanned_at.
std::string encode_index(const index::RootIndex& idx);
// The inverse; nothing when the bytes run out, a length prefix exceeds the bytes left, a string
// is not UTF-8, a flag is not 0 or 1, the three folder lists differ in length or an entry names a
// folder that does not exist. Trailing bytes are ignored. dir_map is left empty.
std::optional<index::RootIndex> decode_index(std::string_view bytes);

// Reads and decodes the cache file of root_path; accepted only when its root equals root_path
// without trailing slashes (or both are "/"). dir_map is rebuilt.
std::optional<index::RootIndex> load_cache_file(const std::string& root_path);
// Writes bytes to the cache file of root_path through a unique temporary file; false on failure.
bool write_cache_file(const std::string& root_path, std::string_view bytes);

}  // namespace zelvo::store
