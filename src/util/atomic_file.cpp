#include "util/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace zelvo::util {

namespace {

// The file a chain of symbolic links ends at (it need not exist yet); path itself when it is no
// link. Relative targets count from the link's folder.
std::string link_target(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::string target(size_t(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
        ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n <= 0 || size_t(n) >= target.size()) return path;
        target.resize(size_t(n));
        if (target[0] != '/') {
            auto slash = path.rfind('/');
            if (slash != std::string::npos) target.insert(0, path, 0, slash + 1);
        }
        path = std::move(target);
    }
    return path;
}

}  // namespace

AtomicFile::~AtomicFile() {
    if (fd < 0) return;
    ::close(fd);
    ::unlink(tmp.c_str());
}

bool AtomicFile::open(const std::string& given, bool follow_link) {
    path = follow_link ? link_target(given) : given;
    mode_t mode = 0644;
    if (struct stat st; ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
    tmp = path + ".tmp-XXXXXX";
    fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    fchmod(fd, mode);
    return true;
}

namespace {
// All of data to fd, at the file offset (at < 0) or at byte at.
bool put_all(int fd, std::string_view data, int64_t at) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = at < 0 ? ::write(fd, p, left) : ::pwrite(fd, p, left, off_t(at));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        if (at >= 0) at += n;
        left -= size_t(n);
    }
    return true;
}
}  // namespace

bool AtomicFile::write(std::string_view data) { return put_all(fd, data, -1); }

bool AtomicFile::write_at(uint64_t at, std::string_view data) { return put_all(fd, data, int64_t(at)); }

bool AtomicFile::commit() {
    // fsync before rename: after a power cut the name points at either the old or the new bytes.
    bool ok = fdatasync(fd) == 0;
    int err = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) ok = false, err = errno;
    fd = -1;
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false, err = errno;
    if (!ok) {
        ::unlink(tmp.c_str());
        errno = err;
    }
    return ok;
}

bool write_file_atomic(const std::string& given, std::string_view data, bool follow_link) {
    int err = 0;
    {
        AtomicFile f;
        if (!f.open(given, follow_link)) return false;
        if (f.write(data)) return f.commit();
        err = errno;
    }  // the temporary file is removed
    errno = err;
    return false;
}

namespace {

// write_file_atomic's temporary names: anything, then ".tmp-" and mkostemp's six letters or digits.
bool is_temp_name(std::string_view name) {
    constexpr std::string_view kTag = ".tmp-";
    if (name.size() <= kTag.size() + 6) return false;
    std::string_view tail = name.substr(name.size() - 6);
    if (name.substr(name.size() - 6 - kTag.size(), kTag.size()) != kTag) return false;
    return std::all_of(tail.begin(), tail.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

}  // namespace

size_t remove_stale_temps(const std::string& dir, std::chrono::seconds min_age) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return 0;
    DIR* d = fdopendir(dfd);
    if (!d) {
        ::close(dfd);
        return 0;
    }
    size_t removed = 0;
    time_t now = ::time(nullptr);
    while (struct dirent* de = readdir(d)) {
        if (!is_temp_name(de->d_name)) continue;
        struct stat st;
        if (fstatat(dfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (now - st.st_mtime < min_age.count()) continue;
        if (unlinkat(dfd, de->d_name, 0) == 0) ++removed;
    }
    closedir(d);
    return removed;
}

}  // namespace zelvo::util
