#include "thumbs/text_preview.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/utf8.h"

namespace zelvo::thumbs {

std::optional<std::string> read_text(const std::string& path) {
    constexpr size_t kMax = 24576;     // what the preview column shows
    constexpr size_t kProbe = 4096;    // a zero byte in here marks a binary file
    // Non-blocking open and a type check first: a FIFO or device must not block the caller.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string buf(kMax, '\0');
    size_t got = 0;
    while (got < kMax) {
        ssize_t n = ::read(fd, buf.data() + got, kMax - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        got += size_t(n);
    }
    ::close(fd);
    buf.resize(got);
    if (std::memchr(buf.data(), 0, std::min(got, kProbe))) return std::nullopt;
    return util::to_utf8_lossy(buf);
}

}  // namespace zelvo::thumbs
