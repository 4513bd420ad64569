// Whole-file replacement that never leaves a half-written file behind.
#pragma once
#include <string>
#include <string_view>

namespace zelvo::util {

// Writes data to a uniquely named temporary file beside path, flushes it to disk, and renames
// it over path. Concurrent callers for one path never mix their bytes: the last rename wins.
// Returns false (leaving path untouched) when any step fails.
bool write_file_atomic(const std::string& path, std::string_view data);

// Reads a whole file; false when it cannot be opened or read.
bool read_file(const std::string& path, std::string* out);

}  // namespace zelvo::util
