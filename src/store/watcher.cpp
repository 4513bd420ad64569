#include "store/watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "index/kinds.h"
#include "util/text.h"
#include "util/utf8.h"

namespace zelvo::store {

namespace {

// IN_MODIFY: a file written while it stays open (a log, a recording). The batching loop turns
// any number of them into one refresh of the folder per quiet period.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB |
                           IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

bool is_package_name(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    return index::is_package_ext(util::ascii_lower(name.substr(dot + 1)));
}

bool covers(std::string_view k, std::string_view p) {
    return p == k || (p.size() > k.size() && p.compare(0, k.size(), k) == 0 && p[k.size()] == '/');
}

}  // namespace

std::unique_ptr<Notifier> Notifier::create(std::shared_ptr<Channel<WatchEvent>> out, size_t max_watches) {
    std::unique_ptr<Notifier> n(new Notifier());
    n->fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (n->fd_ < 0) return nullptr;
    n->stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (n->stop_fd_ < 0) return nullptr;
    n->max_watches_ = max_watches;
    n->out_ = std::move(out);
    Notifier* self = n.get();
    n->thread_ = std::thread([self] { self->reader(); });
    return n;
}

Notifier::~Notifier() {
    if (thread_.joinable()) {
        uint64_t one = 1;
        ssize_t r = ::write(stop_fd_, &one, sizeof one);
        (void)r;
        thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
}

std::vector<std::string> Notifier::roots() const {
    std::lock_guard<std::mutex> lk(mu_);
    return roots_;
}

std::vector<std::string> Notifier::incomplete() const {
    std::lock_guard<std::mutex> lk(mu_);
    return {incomplete_.begin(), incomplete_.end()};
}

std::vector<std::string> Notifier::lost() const {
    std::lock_guard<std::mutex> lk(mu_);
    return {lost_.begin(), lost_.end()};
}

size_t Notifier::watch_count() const {
    std::lock_guard<std::mutex> lk(mu_);
    return wd_path_.size();
}

void Notifier::add(const std::string& root, const index::ScanRules& rules) {
    std::lock_guard<std::mutex> lk(mu_);
    rules_ = rules;
    bool known = false;
    for (const auto& r : roots_) known |= r == root;
    if (!known) roots_.push_back(root);
    if (walk_locked(root, root)) incomplete_.erase(root);
    if (path_wd_.count(root)) lost_.erase(root);
}

void Notifier::mark_incomplete_locked(const std::string& root) {
    incomplete_.insert(root);
    if (warned_.insert(root).second)
        std::fprintf(stderr,
                     "[zelvo] %s: nicht alle Ordner können überwacht werden (inotify-Grenze erreicht); "
                     "wird alle 10 Minuten neu eingelesen\n",
                     root.c_str());
}

bool Notifier::walk_locked(const std::string& start, const std::string& root) {
    bool complete = true;
    std::vector<std::string> stack{start};
    while (!stack.empty()) {
        std::string dir = std::move(stack.back());
        stack.pop_back();
        int wd = -1;
        if (wd_path_.size() < max_watches_ || path_wd_.count(dir)) wd = inotify_add_watch(fd_, dir.c_str(), kMask);
        else errno = ENOSPC;
        if (wd < 0) {
            if (errno == ENOSPC || errno == ENOMEM) {
                mark_incomplete_locked(root);
                return false;
            }
            if (errno == ENAMETOOLONG) {
                // inotify takes no path of PATH_MAX bytes or more: changes down there would go
                // unseen, so the root counts as incomplete and is rescanned periodically.
                mark_incomplete_locked(root);
                complete = false;
            }
            continue;  // gone or unreadable: nothing to watch
        }
        auto old = wd_path_.find(wd);
        if (old != wd_path_.end() && old->second != dir) path_wd_.erase(old->second);
        wd_path_[wd] = dir;
        path_wd_[dir] = wd;

        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        DIR* d = fdopendir(fd);
        if (!d) {
            ::close(fd);
            continue;
        }
        while (struct dirent* de = readdir(d)) {
            std::string_view name(de->d_name);
            if (name.empty() || name[0] == '.') continue;  // hidden: its changes are ignored anyway
            bool is_dir = de->d_type == DT_DIR;
            if (de->d_type == DT_UNKNOWN) {
                struct stat st;
                is_dir = fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
            }
            if (!is_dir) continue;
            std::string lossy = util::to_utf8_lossy(name);
            if (rules_.skip_names.count(lossy) || is_package_name(lossy)) continue;
            std::string child = dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
            if (rules_.skips(util::to_utf8_lossy(child))) continue;
            stack.push_back(std::move(child));
        }
        closedir(d);
    }
    return complete;
}

std::string Notifier::root_of_locked(const std::string& path) const {
    std::string best;
    for (const auto& r : roots_)
        if ((r == "/" || covers(r, path)) && r.size() >= best.size()) best = r;
    return best;
}

void Notifier::unwatch_tree_locked(const std::string& dir) {
    auto it = path_wd_.lower_bound(dir);
    while (it != path_wd_.end() && covers(dir, it->first)) {
        inotify_rm_watch(fd_, it->second);
        wd_path_.erase(it->second);
        it = path_wd_.erase(it);
    }
}

void Notifier::handle(const char* buf, size_t len, WatchEvent& ev) {
    std::lock_guard<std::mutex> lk(mu_);
    size_t off = 0;
    while (off + sizeof(struct inotify_event) <= len) {
        const auto* ie = reinterpret_cast<const struct inotify_event*>(buf + off);
        off += sizeof(struct inotify_event) + ie->len;
        if (ie->mask & IN_Q_OVERFLOW) {
            ev.overflow = true;
            continue;
        }
        auto it = wd_path_.find(ie->wd);
        if (it == wd_path_.end()) continue;
        std::string dir = it->second;
        if (ie->mask & IN_IGNORED) {
            // The watch is gone with its folder (or file system). A root is watched again once it
            // is back (the store's volume loop); say that its folder changed.
            auto pw = path_wd_.find(dir);
            if (pw != path_wd_.end() && pw->second == ie->wd) path_wd_.erase(pw);
            wd_path_.erase(it);
            if (std::find(roots_.begin(), roots_.end(), dir) != roots_.end() && !path_wd_.count(dir)) {
                lost_.insert(dir);
                ev.paths.push_back(dir);
            }
            continue;
        }
        std::string name = ie->len ? std::string(ie->name) : std::string();
        if ((ie->mask & IN_MOVE_SELF) && std::find(roots_.begin(), roots_.end(), dir) != roots_.end()) {
            // The root folder itself moved away: its watches follow it, so they go, and a folder
            // made under the root's name is watched once it exists.
            unwatch_tree_locked(dir);
            lost_.insert(dir);
            ev.paths.push_back(dir);
            continue;
        }
        std::string full = name.empty() || dir == "/" ? dir : dir + "/";
        full += name;
        // A file written many times in a row: once per read is enough.
        if ((ie->mask & IN_MODIFY) && !ev.paths.empty() && ev.paths.back() == full) continue;
        if (ie->mask & IN_ISDIR) {
            // A folder moved away keeps its watches under the old path; drop them, and watch the
            // folder afresh wherever it arrives (its IN_MOVED_TO, or IN_CREATE for a new one).
            if (ie->mask & IN_MOVED_FROM) unwatch_tree_locked(full);
            if ((ie->mask & (IN_CREATE | IN_MOVED_TO)) && !name.empty() && name[0] != '.') {
                std::string lossy = util::to_utf8_lossy(name);
                if (!rules_.skip_names.count(lossy) && !is_package_name(lossy) &&
                    !rules_.skips(util::to_utf8_lossy(full))) {
                    std::string root = root_of_locked(full);
                    if (!root.empty()) walk_locked(full, root);
                }
            }
        }
        ev.paths.push_back(std::move(full));
    }
}

void Notifier::reader() {
    std::vector<char> buf(256 * 1024);
    for (;;) {
        struct pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        int timeout = paused ? 20 : -1;
        int r = poll(fds, 2, timeout);
        if (r < 0 && errno != EINTR) return;
        if (fds[1].revents) return;
        if (paused || r <= 0) continue;
        WatchEvent ev;
        // Drain what is queued, but hand on at least every 16 reads so a steady stream of
        // changes keeps flowing to the batching loop.
        for (int reads = 0; reads < 16; ++reads) {
            ssize_t n = ::read(fd_, buf.data(), buf.size());
            if (n <= 0) break;
            handle(buf.data(), size_t(n), ev);
        }
        if (ev.overflow) {
            // Folder creations may be among the lost events: make sure every folder is watched.
            std::lock_guard<std::mutex> lk(mu_);
            for (const auto& root : roots_)
                if (walk_locked(root, root)) incomplete_.erase(root);
        }
        if (ev.overflow || !ev.paths.empty()) {
            out_->send(std::move(ev));
            // A short breath lets the kernel fold a file's repeated writes into one queued event
            // (a file written thousands of times a second costs a few reads, not thousands); the
            // batching loop waits far longer for quiet anyway.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

void add_event_paths(std::unordered_set<std::string>& batch, const std::vector<std::string>& paths,
                     const std::vector<std::string>& roots, const std::vector<std::string>& skip_paths) {
    for (const auto& raw : paths) {
        std::string p = util::to_utf8_lossy(raw);
        if (p.find("/.") != std::string::npos) continue;
        bool skipped = false;
        for (const auto& k : skip_paths)
            if (covers(k, p)) {
                skipped = true;
                break;
            }
        if (skipped) {
            // Roots that lie inside a skipped folder keep their changes.
            bool kept = false;
            for (const auto& r : roots) {
                if (!covers(r, p)) continue;
                for (const auto& k : skip_paths)
                    if (r.compare(0, k.size(), k) == 0) kept = true;
                if (kept) break;
            }
            if (!kept) continue;
        }
        auto slash = p.rfind('/');
        if (slash != std::string::npos && p != "/") batch.insert(slash == 0 ? std::string("/") : p.substr(0, slash));
        batch.insert(std::move(p));
    }
}

}  // namespace zelvo::store
