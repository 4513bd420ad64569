/*
 * Opens a file without blocking, confirms on the descriptor that it is regular, then reads it
 * whole or up to a limit. Both readers get their descriptor from open_regular and close it on each
 * way out. When a read fails midway, *out is left partly filled, so its content counts only after
 * true.
 */
#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zelvo::util {

// c_str() ends at the first NUL, so stat would look at a shorter path than the one given; such a
// path is refused first.
bool is_dir(const std::string& path) {
    struct stat st {};
    return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int open_regular(const std::string& path, struct stat* st) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    // Asks the descriptor, not the path again: a rename between the two calls cannot slip in
    // another file.
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool read_file(const std::string& path, std::string* out, struct stat* st_out) {
    struct stat st;
    int fd = open_regular(path, &st);
    if (fd < 0) return false;
    if (st_out) *st_out = st;
    out->clear();
    // Only a reservation: the loop reads until end of file, so a file that grew meanwhile is still
    // read whole.
    out->reserve(size_t(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out->append(buf, size_t(n));
    }
    ::close(fd);
    return true;
}

bool read_prefix(const std::string& path, size_t max, std::string* out, int64_t* size) {
    struct stat st;
    int fd = open_regular(path, &st);
    if (fd < 0) return false;
    if (size) *size = st.st_size;
    // The smaller of limit and size: max 4096 on a 100-byte file asks for 100 bytes.
    out->resize(std::min<size_t>(max, size_t(std::max<off_t>(st.st_size, 0))));
    size_t got = 0;
    while (got < out->size()) {
        ssize_t n = ::read(fd, out->data() + got, out->size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        got += size_t(n);
    }
    // Cuts the zero fill that remains when the file shrank after its size was taken.
    out->resize(got);
    ::close(fd);
    return true;
}

}  // namespace zelvo::util
