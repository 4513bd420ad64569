// Whole-file replacement that never leaves a half-written file behind.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace zelvo::util {

// Writes data to a uniquely named temporary file beside path, flushes it to disk, and renames
// it over path. Concurrent callers for one path never mix their bytes: the last rename wins.
// Returns false (leaving path untouched) when any step fails.
bool write_file_atomic(const std::string& path, std::string_view data);

// Reads a whole file; false when it cannot be opened or read.
bool read_file(const std::string& path, std::string* out);

// Reads at most max bytes from the start of a regular file (opened non-blocking, type checked
// first, so a FIFO or device never blocks the caller); *size gets the file's size when not null.
bool read_prefix(const std::string& path, size_t max, std::string* out, int64_t* size = nullptr);

}  // namespace zelvo::util
