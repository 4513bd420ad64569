// The one shared object of the core: the configuration, one slot per root (its index and live
// state), the scan queue and threads, the change watcher, and the shell handle used for events.
//
// Lock order (never take an earlier lock while holding a later one):
//   config.json.lock (edit_config's file lock, shared with other zelvo processes)  →  everything
//   app_mu  →  config_mu, slots_mu, a slot's state_mu, a slot's index_mu
//   slots_mu  →  a slot's index_mu, a slot's state_mu
// Nothing else is taken while config_mu or a slot's state_mu is held. Locks are held only to copy
// or swap data, never across a platform call or a wait. An index write lock is never held while
// waiting for app_mu or config_mu. The store's own locks and what they guard are annotated
// (util/thread_annotations.h), so a clang build with -Wthread-safety checks these rules; a
// slot's locks are plain std ones (searches hold many of them at once).
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "index/root_index.h"
#include "index/scan.h"
#include "store/channel.h"
#include "store/config.h"
#include "store/volumes.h"
#include "util/hang.h"
#include "util/shell.h"
#include "util/thread_annotations.h"
#include "util/threads.h"

namespace zelvo::store {

struct Notifier;    // store/watcher.h
struct WatchEvent;  // store/watcher.h

// Live status of one slot; guarded by Slot::state_mu.
struct SlotState {
    uint64_t progress = 0;  // entries added by the running full scan; after it, the final count
    uint64_t count = 0;     // entries of the index (live ones after a cache load)
    bool network = false;   // on a network or cloud file system
    bool online = false;    // the root folder is reachable
    bool scanning = false;  // a full scan of this slot is running
    bool dirty = false;     // changed since the last cache save
    bool responding = true;  // its file system answered the last probe (network places)
    // The last full scan was cut short (the share went away or failed): the index is the one
    // before it, and the scan is tried again once the place is back, from retry_at on.
    bool incomplete = false;
    std::chrono::steady_clock::time_point retry_at{};
    bool sweeping = false;  // a freshness sweep (store/sweep.h) is running
    std::chrono::steady_clock::time_point last_sweep{};  // when the last one ended (or the last scan)
    int64_t read_at = 0;  // when the index was last read from the file system (scan or sweep start)
    // Why a remote place is offline, in the user's words ("Zugriff entzogen"; German, which the
    // page translates); empty otherwise.
    std::string problem;
};

// One root (or one folder scope): its index behind a reader-writer lock and its state behind a
// mutex. Shared by the store and every thread working on it.
struct Slot {
    explicit Slot(std::string root_path);  // index = RootIndex::make(path), state all zero
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    const std::string path;  // byte for byte as given at creation

    mutable std::shared_mutex index_mu;
    index::RootIndex index;  // guarded by index_mu: searches read-lock it for their whole pass
    // Unique in the process to one state of `index`: every writer takes the lock through
    // write_index(), which draws a new number. A face's search keys the matches it keeps for
    // narrowing by it. Read under index_mu.
    uint64_t index_version;
    std::unique_lock<std::shared_mutex> write_index();
    // The same, unless the index is no longer at `version` (read earlier under the read lock):
    // then a lock that holds nothing (false), and the version stays.
    std::unique_lock<std::shared_mutex> write_index_unless_changed(uint64_t version);

    mutable std::mutex state_mu;
    SlotState state;  // guarded by state_mu
    // Changed paths that arrived while a full scan ran (guarded by state_mu): the scan may have
    // listed their folders before the change, so they are applied once its index is in place.
    std::unordered_set<std::string> held_changes;
    // The running full scan's watch (guarded by state_mu): the volume poll stops a scan whose
    // place went away.
    std::shared_ptr<index::ScanWatch> scan_watch;

    SlotState get_state() const;  // a copy taken under state_mu
};

// One row of the "status" event and command.
struct RootStatus {
    std::string path;
    std::string label;
    bool enabled = false;
    bool auto_ = false;
    bool network = false;
    bool online = false;
    bool scanning = false;
    uint64_t progress = 0;
    uint64_t count = 0;
    int64_t scanned_at = 0;  // 0 when unknown or when the index was busy being written
    bool responding = true;
    bool incomplete = false;
    std::string problem;  // SlotState::problem
    bool operator==(const RootStatus&) const = default;
};

// Keys in this order: path, label, enabled, auto, network, online, scanning, progress, count,
// scannedAt, responding, incomplete, problem.
nlohmann::ordered_json to_json(const RootStatus& r);
nlohmann::ordered_json to_json(const std::vector<RootStatus>& rows);  // a JSON array

// Where a place was last seen mounted: its own mount point, or the network mount holding it, and
// whether that was a network file system. Kept in the index folder's places.json, so that a place
// whose share is gone is known as such after a restart, not taken for the empty folder left behind.
struct PlaceMount {
    std::string point;
    bool network = false;
    bool operator==(const PlaceMount&) const = default;
};

// How long a call on a network place may take before the caller gives up on it (it runs on,
// apart, and its place counts as not answering meanwhile): a file's facts or opening it; a
// thumbnail, which reads the whole file over the network.
inline constexpr std::chrono::milliseconds kNetworkCallDeadline{5000};
inline constexpr std::chrono::milliseconds kNetworkThumbDeadline{20000};

// places.json: read (empty when missing or unreadable) and written whole.
std::map<std::string, PlaceMount> load_place_mounts();
bool save_place_mounts(const std::map<std::string, PlaceMount>& places);
// Whether the mount a place was last seen on is in the table (of a network type when it was one).
bool mount_present(const PlaceMount& rec, const std::vector<Mount>& table);
// Whether a place is online as far as the mount table and places.json tell: a place last seen on
// a mount is online only while that mount is there; a network place is not looked at beyond
// that (the command line must answer while a share is silent); any other is online when its
// folder exists.
bool online_by_mounts(const std::string& path, const std::vector<Mount>& table,
                      const std::map<std::string, PlaceMount>& places);

// A folder under which mounted volumes appear as sub-folders.
struct VolumeParent {
    std::string path;          // "/Volumes", "/media/$USER", "/run/media/$USER"
    bool mounts_only = false;  // list only entries that are mount points (leftover folders stay out)
};

// Intervals of the background threads; the defaults are the product's, tests shorten them.
struct Timing {
    std::chrono::milliseconds quiet{700};           // a change batch closes after this much quiet
    std::chrono::milliseconds batch_cap{3000};      // ... or this long after its first event
    std::chrono::milliseconds volume_period{4000};  // volume poll
    std::chrono::milliseconds save_period{120000};  // dirty caches written
    std::chrono::milliseconds watch_retry{600000};  // roots not fully watched: re-watch + rescan
    std::chrono::milliseconds emit_throttle{200};   // progress "status" events at most this often
    std::chrono::milliseconds probe{2000};           // a network place silent this long is "not responding"
    std::chrono::milliseconds retry{30000};          // a cut-short scan is tried again after this
};

// The slots of folder scopes (searches limited to folders outside every root; store/scopes.h
// fills it): never saved, watched, rescanned or listed in status. Most recently used last.
class ScopeSlotList {
public:
    // The slot of path, made most recently used; nullptr when there is none.
    std::shared_ptr<Slot> find(const std::string& path) EXCLUDES(mu_);
    // That slot, or make() appended when there is none (look-up and creation in one step, so
    // two requests for the same new scope share one slot). Past `cap` the least recently used
    // slots that nobody else holds are dropped. created tells which happened.
    std::shared_ptr<Slot> find_or_add(const std::string& path, size_t cap,
                                      const std::function<std::shared_ptr<Slot>()>& make, bool* created)
        EXCLUDES(mu_);
    std::vector<std::shared_ptr<Slot>> copy() const EXCLUDES(mu_);
    // Whether one of the slots is still being indexed.
    bool any_scanning() const EXCLUDES(mu_);

private:
    mutable util::Mutex mu_;
    std::vector<std::shared_ptr<Slot>> slots_ GUARDED_BY(mu_);
};

// Folders handed to the app (opened files, file-manager action) waiting for the page.
class PendingScope {
public:
    void set(std::vector<std::string> dirs) EXCLUDES(mu_);
    // The folders, leaving none (the page takes them once).
    std::vector<std::string> take() EXCLUDES(mu_);

private:
    util::Mutex mu_;
    std::vector<std::string> dirs_ GUARDED_BY(mu_);
};

struct Store {
    // Reads config.json (load_or_create). The shell is kept until start() puts it into `app`.
    static std::shared_ptr<Store> create(Shell shell = {});
    // A store over the given configuration; config.json is neither read nor written until a
    // command changes the configuration (the command line's read-only commands use this).
    static std::shared_ptr<Store> create_with(Config config);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Starts the background threads: "scan-lokal" (the local scan queue), the volume and save
    // loop (first pass: slots for all roots, cache loads, start-up scans), the inotify notifier
    // with every enabled root watched, "watch" (batches changes into apply_changes), and
    // "config" (takes in config.json when another process changed it: reload_config).
    // A shell given here replaces the one given to create().
    void start(std::optional<Shell> shell = std::nullopt);
    // Ends the background threads and waits for them: first the jobs started with spawn (a scope
    // scan waiting for its turn gives up; running ones finish), then the store's own loops (running
    // scans finish first). After stop the store still answers calls; enqueue then drops local
    // requests and spawn refuses jobs. Safe to call twice. The destructor calls it.
    void stop();

    // Runs a one-off job (a scope scan, a file-manager query) on a thread the store owns, so that
    // stop() waits for it; the job watches the token to end early. False when refused (after stop)
    // or when no thread could be started. The job must not call stop() nor hold the last
    // reference to the store.
    bool spawn(std::function<void(std::stop_token)> job);

    // ---- objects of their own (each with its own lock) ----
    ScopeSlotList scope_slots;  // store/scopes.h
    PendingScope pending_scope;
    // File-system calls on network places (probes, file facts, thumbnails' sources) run here, so
    // that a silent share holds none of the store's or the faces' threads. Keyed by place.
    util::HangGuard io;

    // ---- settings, set before start() ----
    // Where volumes are looked for; defaults: "/Volumes", "/media/$USER", "/run/media/$USER".
    std::vector<VolumeParent> volume_parents;
    // Network mounts and gvfs shares become automatic places (tests of other things turn it off).
    bool discover_network_places = true;
    Timing timing;
    // Cap on inotify watches (the kernel's per-user limit applies too); tests lower it.
    size_t max_watches = SIZE_MAX;
    // Takes in config.json when another process changes it; `zelvo share`, whose places come
    // from its command line, does not.
    bool follow_config = true;

    // ---- copies for readers ----
    Config config_copy() const EXCLUDES(config_mu);
    std::vector<std::shared_ptr<Slot>> slots_copy() const EXCLUDES(slots_mu);
    index::ScanRules rules() const EXCLUDES(config_mu);  // Config::rules under config_mu
    // The face's handle given to start() (or set_shell); nothing before.
    std::optional<Shell> shell() const EXCLUDES(app_mu);
    // Sets the handle without starting the threads (tests drive the store by hand).
    void set_shell(Shell shell) EXCLUDES(app_mu);

    // ---- slots ----
    // The first slot whose path equals path byte for byte.
    std::shared_ptr<Slot> slot(const std::string& path) const;
    // That slot, or a new empty one appended to `slots`.
    std::shared_ptr<Slot> ensure_slot(const std::string& path);

    // ---- scans ----
    // Schedules a full scan: network roots on a thread of their own ("scan-netz"), local ones on
    // the "scan-lokal" queue (dropped before start). Requests are not merged.
    void enqueue(const std::string& path);
    // A full scan now, on the calling thread: refused for unconfigured, disabled, missing or
    // already scanning roots. Swaps the new index in, logs "[zelvo] ROOT: N Einträge in T",
    // saves the cache. on_progress (optional) sees the entry count as it grows.
    void run_scan(const std::string& path, const index::Progress& on_progress = {});
    // A freshness sweep of a network place (store/sweep.h) on a thread of its own, unless one runs.
    void start_sweep(const std::string& path);

    // ---- events ----
    // The "status" event with status(); unless force, at most once per timing.emit_throttle.
    void emit(bool force);
    // Any event through `app` (under app_mu); nothing before start. Errors are swallowed.
    void emit_event(const std::string& event, const nlohmann::ordered_json& payload);
    // The "index-changed" event with the root (or scope) path as a JSON string.
    void emit_index_changed(const std::string& path);

    // ---- commands ----
    std::vector<RootStatus> status() const;
    // Normalises (trailing "/" removed, "" → "/"), adds an enabled root unless present, watches,
    // schedules a scan, sends "status". Returns the normalised path.
    std::string add_root(const std::string& path);
    void remove_root(const std::string& path);
    void set_enabled(const std::string& path, bool enabled);
    // Scans every enabled root, or only the enabled root equal to path.
    void rescan(const std::optional<std::string>& path = std::nullopt);

    // ---- configuration file ----
    // Applies edit to the configuration and saves it when edit returns true. Another process's
    // change saved meanwhile is taken in first (reload_config), under a lock file shared by every
    // zelvo process, so neither side's change is lost. Returns false when the save failed.
    bool edit_config(const std::function<bool(Config&)>& edit);
    // Takes in config.json when it differs from what this store last read or wrote: the file's
    // configuration replaces the one in memory; places new to it get slots, watches and scans,
    // places gone from it lose their slots. Returns whether anything was taken in. edit_config
    // and the "config" thread call it holding the file lock.
    bool reload_config();
    // Saves that failed (config.json or a cache file) since the store was made; each failure is
    // also said on standard error with the file and the reason.
    std::atomic<int> save_failures{0};
    // Volume polls finished since start (each has decided every volume's state): a test that
    // checks something stays as it is waits for polls instead of for time.
    std::atomic<uint64_t> volume_polls{0};

    // ---- cache files ----
    // Writes the index to its cache file; clears dirty either way. False when it failed.
    bool save_slot(Slot& slot);
    void save_dirty();           // save_slot for every dirty slot
    // Removes temporary files of cache and config saves (util::remove_stale_temps) older than
    // 10 minutes: the volume loop calls it at its start and after every periodic save.
    void clear_stale_temps();
    // Loads the slot's cache file into it when it decodes and belongs to the slot's root; sets
    // count to the live entries. Returns whether a cache was taken.
    bool load_slot(Slot& slot);

    // ---- network places ----
    // The place (configured root) holding path, when it is a network place: its path. By text
    // and the slots' state alone; nothing on the file system is asked.
    std::optional<std::string> network_place_of(const std::string& path) const;
    // Whether a call on path may go ahead: false while path lies in a network place that is
    // offline or does not answer (the caller answers at once instead of waiting on it).
    bool reachable(const std::string& path) const;
    // The mount table as the last volume poll read it (read afresh before the first poll).
    std::vector<Mount> mounts() const EXCLUDES(mounts_mu_);
    // Whether the mount a place was last seen on (places.json) is mounted now; true for places
    // never seen on a mount of their own or a network.
    bool mounted_now(const std::string& path, const std::vector<Mount>& mounts) const EXCLUDES(mounts_mu_);

    // ---- volumes ----
    // One pass of the volume poll: new volumes become automatic roots, online/network flags are
    // refreshed, roots that came online are scanned. initial: also creates slots, loads every
    // cache and schedules the start-up scans.
    void sync_volumes(bool initial);
    // For the command line (status, search): slots for all configured roots with their online
    // and network flags and their caches loaded; no volume changes, no scans.
    void load_caches();

    // ---- watching ----
    // Adds path to the notifier, recursively, unless it is a volume or a network root.
    void watch(const std::string& path);
    // Folders the notifier watches (0 before start).
    size_t watch_count() const EXCLUDES(watcher_mu);
    // Roots whose folders are not all watched (watch limit): rescanned every timing.watch_retry.
    std::vector<std::string> unwatched_roots() const;
    // Roots to watch again and rescan: those whose own watch ended (folder deleted, moved away or
    // its file system unmounted) and that exist again, and those with a file system mounted or
    // unmounted at or below them since `mounts` (sorted mount points, updated here) was taken.
    // The volume loop calls it after each poll.
    void rewatch_roots(std::vector<std::string>& mounts);

    // ---- for tests ----
    // Local scan requests go to q instead of the "scan-lokal" thread (until start or stop).
    void set_scan_queue(std::shared_ptr<Channel<std::string>> q) EXCLUDES(scan_queue_mu);
    // Holds (true) or resumes the notifier's reading, so that the kernel's event queue fills up.
    void pause_watcher(bool paused) EXCLUDES(watcher_mu);

    // Whether path lies under one of volume_parents.
    bool is_volume_path(const std::string& path) const;
    // The volume ("PARENT/NAME") holding a path under one of volume_parents.
    std::optional<std::string> volume_of(const std::string& path) const;
    // The current volume list: sorted "PARENT/NAME" paths of qualifying mounted volumes.
    std::vector<std::string> volume_list() const;

private:
    explicit Store(Shell shell);
    void config_loop();
    void volume_loop();
    // run_scan's work; a network scan let go by stop() passes the store's lifeline.
    void scan_place(const std::string& path, const index::Progress& on_progress, util::Lifeline* life);
    void note_progress(Slot& s, uint64_t n, const index::Progress& on_progress);
    // Adds the network mount points of the last mount table to rules.mounts.
    void add_mount_rules(index::ScanRules& rules) const EXCLUDES(mounts_mu_);
    // Whether places.json says the place is a mount point of its own or on a network mount.
    bool own_mount(const std::string& path) const EXCLUDES(mounts_mu_);
    // Whether places.json says the place was on a network mount (it may be unmounted now).
    bool own_network(const std::string& path) const EXCLUDES(mounts_mu_);
    // Online test of one place: mounted (places.json, mountinfo), answering (a bounded probe for
    // network places) and a folder. With probe (the running store), notes its mount in
    // places.json when it is online; without, asks a network place nothing and writes nothing.
    struct Presence {
        bool online = false;
        bool responding = true;
        bool network = false;
    };
    Presence presence(const std::string& path, const std::vector<Mount>& mounts, bool probe) EXCLUDES(mounts_mu_);
    // New network places: gvfs share folders and network mounts elsewhere that answer and can be read.
    std::vector<std::string> new_network_places(const std::vector<Mount>& mounts, const Config& cfg);
    void watch_loop(std::shared_ptr<Channel<WatchEvent>> ch);
    void scan_loop(std::shared_ptr<Channel<std::string>> q);

    // ---- data, each behind its lock (lock order above) ----
    mutable util::Mutex app_mu ACQUIRED_BEFORE(config_mu, slots_mu);
    std::optional<Shell> app GUARDED_BY(app_mu);  // absent until start

    mutable util::Mutex config_mu;
    Config config GUARDED_BY(config_mu);  // writers call save(config) before unlocking
    // What config.json held when last read or written here.
    Config disk_config_ GUARDED_BY(config_mu);

    mutable util::SharedMutex slots_mu;
    std::vector<std::shared_ptr<Slot>> slots GUARDED_BY(slots_mu);  // one per root path, creation order

    util::Mutex scan_queue_mu;
    std::shared_ptr<Channel<std::string>> scan_queue GUARDED_BY(scan_queue_mu);  // absent until start

    util::Mutex last_emit_mu;
    std::optional<std::chrono::steady_clock::time_point> last_emit GUARDED_BY(last_emit_mu);

    mutable util::Mutex watcher_mu;
    std::unique_ptr<Notifier> watcher GUARDED_BY(watcher_mu);  // absent until start
    std::shared_ptr<Channel<WatchEvent>> watch_events GUARDED_BY(watcher_mu);  // notifier → "watch"

    mutable util::Mutex mounts_mu_;
    std::vector<Mount> mounts_ GUARDED_BY(mounts_mu_);
    mutable std::map<std::string, PlaceMount> place_mounts_ GUARDED_BY(mounts_mu_);  // places.json
    mutable bool place_mounts_read_ GUARDED_BY(mounts_mu_) = false;
    void read_place_mounts_locked() const REQUIRES(mounts_mu_);  // once, on first need

    std::weak_ptr<Store> self_;
    Shell pending_shell_;

    util::Mutex threads_mu_;
    std::vector<std::thread> threads_ GUARDED_BY(threads_mu_);  // joined by stop()
    util::OwnedThreads jobs_;           // spawn's threads; joined by stop() before threads_
    // Scans and sweeps of network places: stop() waits for them only briefly (a silent share
    // holds them in the kernel). Let go, they check life_ before they touch the store again.
    util::OwnedThreads net_jobs_;
    std::shared_ptr<util::Lifeline> life_ = std::make_shared<util::Lifeline>();
    std::atomic<bool> stopping_{false};
    std::mutex stop_mu_;
    std::condition_variable stop_cv_;  // signals stopping_ and watches_ready_
    bool watches_ready_ = false;       // the roots' watches are in (guarded by stop_mu_)
    int config_stop_fd_ = -1;          // eventfd: stop() wakes the config thread through it
};

// A place copied from a file server: "//SERVER/FOLDER ON THE SERVER" (app/remote_places.h). Its
// index comes from the server and is never scanned, watched or probed here; its online state is
// its connection's, set by the client.
bool is_remote_place(std::string_view path);

// Label of a root for the page: home folder, iCloud Drive, cloud provider, whole disk, last name.
// status() passes lang::EN.
std::string label_for(const std::string& path, bool english);
// Whether path is on a network file system or in a cloud-storage folder.
bool is_network(const std::string& path);

}  // namespace zelvo::store
