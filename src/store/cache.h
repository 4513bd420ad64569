// Index cache files: one per root in index_dir(), a plain little-endian serialisation of the
// RootIndex fields (no header, no checksum), named after a SipHash-1-3 of the root path.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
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
// folder that does not exist. Trailing bytes are ignored. dir_map is left empty; the accent
// table is built.
std::optional<index::RootIndex> decode_index(std::string_view bytes);

// What read_cache_view checks of the text. Every length, count, flag and folder id is checked
// either way, and so is the text the search walks (root, folded names, folded folder paths).
// searched leaves the names and folder paths as written to shown_text_valid, since they only
// reach the output; checking their 12 MB on every run, for a few hundred hits shown, was about a
// tenth of a `zelvo search` over a million files.
enum class TextCheck { all, searched };

// A cache file's bytes checked as decode_index checks them (or as TextCheck says) and read in
// place: the names and the entry records stay where they are, only the small folder tables are
// built.
struct CacheView {
    index::IndexView view;  // into the bytes and the tables below
    index::StringTable dir_path, dir_lower;
    std::vector<bool> dir_alive;
    int64_t scanned_at = 0;
    std::shared_ptr<const void> mapping;  // keeps the bytes of a mapped file alive

    CacheView() = default;
    CacheView(const CacheView&) = delete;  // view points into the object itself
    CacheView& operator=(const CacheView&) = delete;
};
// Nothing when decode_index would refuse the bytes (with searched: would refuse them for more
// than the text shown_text_valid checks). The bytes must outlive the result.
std::unique_ptr<CacheView> read_cache_view(std::string_view bytes, TextCheck check = TextCheck::all);
// Whether the names and folder paths as written are UTF-8: what a view read with
// TextCheck::searched has not checked.
bool shown_text_valid(const CacheView& v);
// The cache file of root_path mapped and read in place with TextCheck::searched, accepted as
// load_cache_file accepts it otherwise (dir_map is not built). For one-shot readers such as
// `zelvo search`, which check the text of the hits they show.
std::unique_ptr<CacheView> map_cache_file(const std::string& root_path);

// Reads and decodes the cache file of root_path; accepted only when its root equals root_path
// without trailing slashes (or both are "/"). dir_map is rebuilt.
std::optional<index::RootIndex> load_cache_file(const std::string& root_path);
// Writes idx to the cache file of root_path as encode_index would, in pieces straight from the
// index, through a unique temporary file. read, when given, is called once idx is no longer read
// (before the file is flushed to disk: a caller can let go of the index then). On failure says so
// on standard error (file and reason) and returns false with errno set.
bool save_cache_file(const std::string& root_path, const index::RootIndex& idx, const std::function<void()>& read = {});
// Writes bytes to the cache file of root_path through a unique temporary file; on failure says
// so on standard error (file and reason) and returns false with errno set.
bool write_cache_file(const std::string& root_path, std::string_view bytes);

}  // namespace zelvo::store
