#include "index/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "index/kinds.h"
#include "util/text.h"
#include "util/utf8.h"

namespace zelvo::index {
namespace {

// One child of a folder after the filter: its name (lossy UTF-8) lives in Batch::names.
struct Child {
    uint32_t name_off;
    uint32_t name_len;
    bool is_dir;
    bool descend;
    uint64_t size;
    int64_t mtime;
};

// The filtered children of one folder, delivered to the consumer in one piece.
struct Batch {
    std::string parent;  // the folder's path, lossy UTF-8
    std::string names;
    std::vector<Child> kids;
};

// A read folder kept open while its sub-folders wait to be read: they are opened relative to it,
// one name each, so a chain of N folders costs N lookups instead of N²/2 (10,000 levels took 17 s
// through whole paths). `open` counts the descriptors a walk keeps, to stay far below the limit.
struct DirFd {
    int fd;
    std::atomic<int>* open;
    ~DirFd() {
        ::close(fd);
        open->fetch_sub(1);
    }
};
constexpr int kMaxKeptFds = 64;

// A folder still to read: its path as raw bytes (for opening) and as lossy UTF-8 (for rules),
// and, when kept, its parent's descriptor with its own raw name in it.
struct Job {
    std::string raw;
    std::string text;
    std::shared_ptr<DirFd> parent;
    std::string name;
};

struct linux_dirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

// Opens a folder even when its path is longer than PATH_MAX, by opening it piecewise.
int open_dir(const std::string& path, bool follow) {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW);
    if (path.size() < PATH_MAX - 1) return ::open(path.c_str(), flags);
    int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t pos = 1;
    while (fd >= 0 && pos < path.size()) {
        size_t end = std::min(path.size(), pos + PATH_MAX - 256);
        if (end < path.size()) {
            size_t slash = path.rfind('/', end);
            if (slash == std::string::npos || slash <= pos) {
                ::close(fd);
                return -1;
            }
            end = slash;
        }
        std::string part = path.substr(pos, end - pos);
        int next = ::openat(fd, part.c_str(), flags);
        ::close(fd);
        fd = next;
        pos = end + 1;
    }
    return fd;
}

bool has_ext_package(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    return is_package_ext(util::ascii_lower(name.substr(dot + 1)));
}

std::string child_path(const std::string& parent, std::string_view name) {
    std::string p = parent;
    if (p.empty() || p.back() != '/') p.push_back('/');
    p.append(name);
    return p;
}

// Reads one folder, runs the filter on its children and collects the folders to descend into.
void read_folder(const Job& job, bool is_start, const ScanRules& rules, std::atomic<int>& kept, Batch& out,
                 std::vector<Job>& subdirs, ScanWatch& watch) {
    out.parent = job.text;
    auto note = [&](int err) {
        int none = 0;
        if (is_lost_errno(err)) watch.lost.compare_exchange_strong(none, err);
    };
    int fd = -1;
    if (job.parent) {
        fd = ::openat(job.parent->fd, job.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
        if (fd < 0 && (errno == EMFILE || errno == ENFILE)) fd = open_dir(job.raw, false);
    } else {
        fd = open_dir(job.raw, is_start);
    }
    if (fd < 0) {
        note(errno);
        return;
    }
    alignas(linux_dirent64) char buf[32768];
    for (;;) {
        long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n < 0) note(errno);
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            auto* d = reinterpret_cast<linux_dirent64*>(buf + off);
            off += d->d_reclen;
            std::string_view raw(d->d_name);
            if (raw == "." || raw == "..") continue;
            std::string lossy;
            std::string_view name = raw;
            if (!util::is_valid_utf8(raw)) {
                lossy = util::to_utf8_lossy(raw);
                name = lossy;
            }
            if (!keep_name(name, rules)) continue;
            Child c{uint32_t(out.names.size()), uint32_t(name.size()), false, false, 0, 0};
            struct stat st;
            bool mount = !rules.mounts.empty() && rules.mounts.count(child_path(job.text, name));
            if (mount) {
                c.is_dir = true;  // a network mount point: known by its name alone
            } else if (fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                c.is_dir = S_ISDIR(st.st_mode);
                c.size = c.is_dir ? 0 : uint64_t(st.st_size);
                c.mtime = st.st_mtim.tv_sec > 0 ? int64_t(st.st_mtim.tv_sec) : 0;
            } else {
                note(errno);
                c.is_dir = d->d_type == DT_DIR;
            }
            if (c.is_dir && !mount && !has_ext_package(name)) {
                std::string text = child_path(job.text, name);
                if (!rules.skip_paths.count(text)) {
                    c.descend = true;
                    subdirs.push_back(Job{child_path(job.raw, raw), std::move(text), nullptr, std::string(raw)});
                }
            }
            out.names.append(name);
            out.kids.push_back(c);
        }
    }
    if (!subdirs.empty() && kept.fetch_add(1) < kMaxKeptFds) {
        std::shared_ptr<DirFd> dir(new DirFd{fd, &kept});
        for (auto& j : subdirs) j.parent = dir;
    } else {
        if (!subdirs.empty()) kept.fetch_sub(1);
        ::close(fd);
    }
}

// The walk: a stack of folders to read shared by the workers, and a queue of finished
// batches for the consumer. pending counts folders queued or being read.
struct Walk {
    std::atomic<int> kept_fds{0};  // DirFds alive; declared first, so it outlives the jobs
    std::mutex mu;
    std::condition_variable work_cv, out_cv;
    std::vector<Job> stack;
    std::deque<Batch> done;
    size_t pending = 0;
    const ScanRules* rules = nullptr;
    ScanWatch* watch = nullptr;
    std::string start_raw;

    void worker() {
        std::vector<Job> subdirs;
        for (;;) {
            Job job;
            {
                std::unique_lock lk(mu);
                work_cv.wait(lk, [&] { return !stack.empty() || pending == 0; });
                if (stack.empty()) return;
                job = std::move(stack.back());
                stack.pop_back();
            }
            Batch b;
            subdirs.clear();
            if (!watch->cut_short()) read_folder(job, job.raw == start_raw, *rules, kept_fds, b, subdirs, *watch);
            // Cut short: what is left unread is dropped, and the workers run out.
            if (watch->cut_short()) subdirs.clear();
            std::lock_guard lk(mu);
            if (!b.kids.empty()) done.push_back(std::move(b));
            pending += subdirs.size();
            --pending;
            // Push deepest-last so workers go depth first: the stack stays short.
            for (auto& s : subdirs) stack.push_back(std::move(s));
            if (!subdirs.empty()) work_cv.notify_all();
            if (pending == 0) work_cv.notify_all();
            out_cv.notify_one();
        }
    }
};

}  // namespace

bool is_lost_errno(int err) {
    switch (err) {
        case EIO: case ENOTCONN: case ETIMEDOUT: case EHOSTDOWN: case EHOSTUNREACH: case ESTALE:
        case ECONNABORTED: case ECONNRESET: case ECONNREFUSED: case ENETDOWN: case ENETUNREACH:
        case ENETRESET: case ENODEV: case ENXIO: case ENOLINK: case EREMOTEIO: case ESHUTDOWN:
            return true;
        default:
            return false;
    }
}

bool keep_name(std::string_view name, const ScanRules& rules) {
    if (name.empty() || name.front() == '.') return false;
    if (name.front() == '~') {
        if (name.size() >= 2 && name[1] == '$') return false;
        if (name.size() >= 5 && name.substr(name.size() - 5) == ".idlk") return false;
    }
    return !rules.skip_names.count(std::string(name));
}

int scan_threads(bool network) {
    if (network) return 24;
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n <= 0) return 4;
    return int(std::min<long>(n, 8));
}

void scan_subtree(RootIndex& idx, std::string_view start, const ScanRules& rules, int threads,
                  const Progress& progress, ScanWatch* watch) {
    auto rel = RootIndex::rel_of(idx.root, start);
    if (!rel) return;
    idx.add_dir(*rel);

    ScanWatch own;
    Walk walk;
    walk.rules = &rules;
    walk.watch = watch ? watch : &own;
    walk.start_raw = std::string(start);
    walk.stack.push_back(Job{std::string(start), util::to_utf8_lossy(start), nullptr, {}});
    walk.pending = 1;
    std::vector<std::thread> workers;
    int n_workers = std::max(threads, 1);
    workers.reserve(size_t(n_workers));
    for (int i = 0; i < n_workers; ++i) workers.emplace_back([&walk] { walk.worker(); });

    uint64_t n = 0;
    std::string remembered;
    uint32_t remembered_id = 0;
    bool have_remembered = false;
    for (;;) {
        Batch b;
        {
            std::unique_lock lk(walk.mu);
            walk.out_cv.wait(lk, [&] { return !walk.done.empty() || walk.pending == 0; });
            if (walk.done.empty()) break;
            b = std::move(walk.done.front());
            walk.done.pop_front();
        }
        uint32_t pid;
        if (have_remembered && b.parent == remembered) {
            pid = remembered_id;
        } else {
            pid = idx.add_dir(RootIndex::rel_of(idx.root, b.parent).value_or(std::string()));
            remembered = b.parent;
            remembered_id = pid;
            have_remembered = true;
        }
        for (const Child& c : b.kids) {
            std::string_view name(b.names.data() + c.name_off, c.name_len);
            idx.push_entry(pid, name, c.is_dir, c.size, c.mtime);
            if (c.is_dir && c.descend) {
                std::string_view prel = idx.dir_path[pid];
                if (prel.empty()) idx.add_dir(name);
                else idx.add_dir(std::string(prel).append("/").append(name));
            }
            ++n;
            if (progress && n % 2000 == 0) progress(n);
        }
    }
    for (auto& t : workers) t.join();
    if (progress) progress(n);
}

RootIndex full_scan(std::string_view root, const ScanRules& rules, int threads, const Progress& progress,
                    ScanWatch* watch) {
    RootIndex idx = RootIndex::make(root);
    std::string start = idx.root;
    scan_subtree(idx, start, rules, threads, progress, watch);
    idx.scanned_at = now_seconds();
    // The buffers grew by doubling; a finished index keeps only what it holds.
    idx.names.shrink_to_fit();
    idx.lower.shrink_to_fit();
    idx.entries.shrink_to_fit();
    idx.dir_path.shrink_to_fit();
    idx.dir_lower.shrink_to_fit();
    idx.accents.shrink_to_fit();
    idx.runs.runs.shrink_to_fit();
    return idx;
}

}  // namespace zelvo::index
