// Whole-file replacement that never leaves a half-written file behind.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelvo::util {

// Writes data to a uniquely named temporary file beside path, flushes it to disk, and renames
// it over path. Concurrent callers for one path never mix their bytes: the last rename wins.
// An existing file keeps its permission bits (new files get 0644). With follow_link, a path that
// is a symbolic link is written through to its target (the temporary file beside the target),
// so the link stays. Returns false with errno set (leaving path untouched) when any step fails.
bool write_file_atomic(const std::string& path, std::string_view data, bool follow_link = false);

// The same replacement for a file written in pieces: open() makes the temporary file, write()
// and write_at() fill it through fd, commit() flushes it and renames it over the path. Dropped
// without a commit (or after a failed one), the temporary file is removed. Each step returns false
// with errno set when it fails.
struct AtomicFile {
    int fd = -1;
    std::string path, tmp;

    AtomicFile() = default;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile();
    bool open(const std::string& path, bool follow_link = false);
    bool write(std::string_view data);
    bool write_at(uint64_t at, std::string_view data);
    bool commit();
};

// Removes the temporary files write_file_atomic left in dir ("NAME.tmp-XXXXXX", regular files)
// when last written at least min_age ago. A process killed between creating and renaming one
// leaves it behind, and nothing else ever would remove it; younger ones may belong to a save
// still running in another process. Returns how many were removed.
size_t remove_stale_temps(const std::string& dir, std::chrono::seconds min_age);

}  // namespace zelvo::util
