// Reading files without surprises: whole files, bounded prefixes that never block on a FIFO or
// device, and whether a path is a folder.
#pragma once
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace zelvo::util {

// Reads a whole regular file; false when it cannot be opened or read. st, when given, receives
// the file's status as read through the same descriptor.
bool read_file(const std::string& path, std::string* out, struct stat* st = nullptr);
// Opens path read-only (close-on-exec, never blocking on a FIFO) when it is a regular file and
// fills *st; -1 for anything else.
int open_regular(const std::string& path, struct stat* st);

// Whether path names a folder (following links).
bool is_dir(const std::string& path);

// Reads at most max bytes from the start of a regular file (opened non-blocking, type checked
// first, so a FIFO or device never blocks the caller); *size gets the file's size when not null.
bool read_prefix(const std::string& path, size_t max, std::string* out, int64_t* size = nullptr);

}  // namespace zelvo::util
