#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "index/kinds.h"
#include "thumbs/generate.h"
#include "thumbs/pool.h"
#include "thumbs/thumbs.h"
#include "util/atomic_file.h"
#include "util/files.h"
#include "util/text.h"
#include "util/xdg.h"

namespace zelvo::thumbs {
namespace {

// Reads the cache file and its modification time through one descriptor.
bool read_cache(const std::string& path, std::string* out, timespec* mtime, bool* have_mtime) {
    struct stat st;
    *have_mtime = false;
    if (!util::read_file(path, out, &st)) return false;
    *mtime = st.st_mtim;
    *have_mtime = true;
    return true;
}

std::optional<Image> from_cache(std::string bytes) {
    if (bytes.empty()) return std::nullopt;  // negative entry
    std::string ct = sniff_content_type(bytes);
    return Image{std::move(bytes), std::move(ct)};
}

bool not_older(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec >= b.tv_nsec;
}

}  // namespace

std::string sniff_content_type(std::string_view bytes) {
    if (bytes.size() >= 4 && bytes.substr(0, 4) == "\x89PNG") return "image/png";
    return "image/jpeg";
}

std::optional<Image> cached(const std::string& path, uint32_t size) {
    std::string bytes;
    timespec mtime{};
    bool have_mtime = false;
    if (!read_cache(cache_dir() + "/" + cache_name(path, size), &bytes, &mtime, &have_mtime)) return std::nullopt;
    return from_cache(std::move(bytes));
}

std::optional<Image> thumbnail(const std::string& path, uint32_t size) {
    std::string dir = cache_dir();
    util::make_dirs(dir);
    // Thumbnails written by a process that was killed mid-save leave temporary files that nothing
    // else removes; once per process, on a thread of the service (the folder can be large).
    static std::once_flag swept;
    std::call_once(swept, [&dir] {
        jobs().spawn([dir](std::stop_token) { util::remove_stale_temps(dir, std::chrono::minutes(10)); });
    });
    std::string cpath = dir + "/" + cache_name(path, size);

    struct stat src;
    bool src_ok = ::stat(path.c_str(), &src) == 0;

    std::string bytes;
    timespec cmtime{};
    bool have_cmtime = false;
    if (read_cache(cpath, &bytes, &cmtime, &have_cmtime)) {
        // A source that is gone (or on a disconnected volume) keeps its last thumbnail.
        if (!src_ok) return from_cache(std::move(bytes));
        if (have_cmtime && not_older(cmtime, src.st_mtim)) return from_cache(std::move(bytes));
    } else if (!src_ok) {
        return std::nullopt;
    }

    if (S_ISDIR(src.st_mode)) {
        size_t dot = path.rfind('.');
        if (dot == std::string::npos) return std::nullopt;
        if (!index::is_package_ext(util::ascii_lower(std::string_view(path).substr(dot + 1)))) return std::nullopt;
    } else if (!S_ISREG(src.st_mode)) {
        // FIFOs, sockets and devices are never opened: reading one could block a worker.
        return std::nullopt;
    }

    Outcome o = generate(path, size);
    switch (o.kind) {
        case Outcome::image: {
            // Temporary name plus rename: a racing reader sees the old file or the new, never half.
            util::write_file_atomic(cpath, o.bytes);
            std::string ct = sniff_content_type(o.bytes);
            return Image{std::move(o.bytes), std::move(ct)};
        }
        case Outcome::none:
            util::write_file_atomic(cpath, "");
            return std::nullopt;
        case Outcome::gave_up:
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace zelvo::thumbs
