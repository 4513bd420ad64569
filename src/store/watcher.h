// The change notifier (recursive inotify: one watch per folder, new folders watched as they
// appear; writes to files are reported too, so a file growing while open stays current) and the
// batching rules of the "watch" thread.
#pragma once
#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "index/scan.h"
#include "store/channel.h"

namespace zelvo::store {

// One read of the notifier: changed absolute paths, or word that events were lost.
struct WatchEvent {
    std::vector<std::string> paths;
    bool overflow = false;  // the kernel queue overflowed: every watched root may be stale
};

struct Notifier {
    // Nothing when inotify cannot be set up. max_watches caps the watches this notifier adds
    // (the kernel's per-user limit applies as well); reaching either leaves roots incomplete.
    static std::unique_ptr<Notifier> create(std::shared_ptr<Channel<WatchEvent>> out,
                                            size_t max_watches = SIZE_MAX);
    ~Notifier();  // stops the reader thread and closes the descriptor
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // Watches root and every folder below it, leaving out hidden folders, skip names, skip paths
    // and package folders (their contents are not indexed). Safe to call again: folders already
    // watched keep their watch; a root that is now fully watched is no longer incomplete.
    void add(const std::string& root, const index::ScanRules& rules);
    std::vector<std::string> roots() const;
    // Roots with folders that could not be watched (watch limit).
    std::vector<std::string> incomplete() const;
    // Roots whose own watch ended (the folder was deleted or moved away, or its file system
    // unmounted) and that add has not watched again since.
    std::vector<std::string> lost() const;
    size_t watch_count() const;

    // Test hook: while true the reader thread leaves events in the kernel queue.
    std::atomic<bool> paused{false};

private:
    Notifier() = default;
    void reader();
    void handle(const char* buf, size_t len, WatchEvent& ev);
    // Adds watches for dir and below; the caller holds mu_. False once the limit is reached.
    bool walk_locked(const std::string& dir, const std::string& root);
    std::string root_of_locked(const std::string& path) const;
    void unwatch_tree_locked(const std::string& dir);
    void mark_incomplete_locked(const std::string& root);

    int fd_ = -1;
    int stop_fd_ = -1;
    size_t max_watches_ = SIZE_MAX;
    std::shared_ptr<Channel<WatchEvent>> out_;
    std::thread thread_;

    mutable std::mutex mu_;
    std::unordered_map<int, std::string> wd_path_;  // guarded by mu_
    std::map<std::string, int> path_wd_;             // guarded by mu_; ordered for subtree removal
    std::vector<std::string> roots_;                 // guarded by mu_
    std::set<std::string> incomplete_;               // guarded by mu_
    std::set<std::string> lost_;                     // guarded by mu_
    std::set<std::string> warned_;                   // guarded by mu_: roots already logged
    index::ScanRules rules_;                         // guarded by mu_: rules of the last add
};

// Adds one event's paths to a batch: paths containing "/." and paths under a skip path are left
// out (except inside a root that itself lies in a skipped folder); otherwise the path and its
// parent folder go in. Paths are taken as lossy UTF-8.
void add_event_paths(std::unordered_set<std::string>& batch, const std::vector<std::string>& paths,
                     const std::vector<std::string>& roots, const std::vector<std::string>& skip_paths);

}  // namespace zelvo::store
