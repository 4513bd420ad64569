#include "thumbs/cached.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "util/siphash.h"
#include "util/xdg.h"

namespace zelvo::thumbs {
namespace {

// Bumping this orphans every cached thumbnail.
constexpr uint32_t kCacheVersion = 4;

void put_le32(util::SipHasher13& h, uint32_t v) {
    unsigned char b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    h.write(b, 4);
}

}  // namespace

std::string cache_dir() {
    // Without a usable home folder the thumbnails go below /tmp, not below the root folder.
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (!(xdg && xdg[0] == '/') && util::home() == "/") return "/tmp/.cache/zelvo/thumbs";
    return util::cache_dir() + "/thumbs";
}

std::string cache_name(std::string_view path, uint32_t size) {
    util::SipHasher13 h(0, 0);
    h.write(path);
    h.write_u8(0xFF);
    put_le32(h, size);
    put_le32(h, kCacheVersion);
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h.finish()));
    return buf;
}

std::optional<std::string> cached_file(const std::string& path, int64_t mtime) {
    const std::string dir = cache_dir() + "/";
    // The list's, the grid's and the preview column's first sizes on a plain screen (page/tiles.js).
    for (uint32_t size : {96u, 180u, 360u, 640u}) {
        std::string file = dir + cache_name(path, size);
        struct stat st {};
        if (::stat(file.c_str(), &st) == 0 && st.st_size > 0 && st.st_mtim.tv_sec >= mtime) return file;
    }
    return std::nullopt;
}

}  // namespace zelvo::thumbs
