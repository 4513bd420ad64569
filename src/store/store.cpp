#include "store/store.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "store/cache.h"
#include "store/changes.h"
#include "store/sweep.h"
#include "store/volumes.h"
#include "store/watcher.h"
#include "util/atomic_file.h"
#include "util/files.h"
#include "util/lang.h"
#include "util/text.h"
#include "util/trace.h"
#include "util/xdg.h"

namespace zelvo::store {

namespace {

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// Full scans are background work: at a lower priority they leave the processor to the window (a
// web process starting beside the rescan of a big home) and to whatever the user runs. The
// scan's walker threads inherit it. Change handling keeps the normal priority.
constexpr int kScanNice = 10;
void scan_thread(const char* name) {
    name_thread(name);
    setpriority(PRIO_PROCESS, id_t(gettid()), kScanNice);
}

// glibc keeps freed pages inside its arenas (the scan thread's and the walker threads' own), so
// without this a process that rescanned a big root stays at its peak size.
void return_free_memory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

// "2.7s", "412.5ms", "3.0µs": one decimal in the largest unit the value reaches.
std::string format_elapsed(std::chrono::steady_clock::duration d) {
    double ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
    char buf[32];
    if (ns >= 1e9) std::snprintf(buf, sizeof buf, "%.1fs", ns / 1e9);
    else if (ns >= 1e6) std::snprintf(buf, sizeof buf, "%.1fms", ns / 1e6);
    else if (ns >= 1e3) std::snprintf(buf, sizeof buf, "%.1fµs", ns / 1e3);
    else std::snprintf(buf, sizeof buf, "%.1fns", ns);
    return buf;
}

}  // namespace

// ---- Slot, RootStatus ----

namespace {
uint64_t next_index_version() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

Slot::Slot(std::string root_path)
    : path(std::move(root_path)), index(index::RootIndex::make(path)), index_version(next_index_version()) {}

std::unique_lock<std::shared_mutex> Slot::write_index() {
    std::unique_lock<std::shared_mutex> wl(index_mu);
    index_version = next_index_version();
    return wl;
}

std::unique_lock<std::shared_mutex> Slot::write_index_unless_changed(uint64_t version) {
    std::unique_lock<std::shared_mutex> wl(index_mu);
    if (index_version != version) return {};
    index_version = next_index_version();
    return wl;
}

SlotState Slot::get_state() const {
    std::lock_guard<std::mutex> lk(state_mu);
    return state;
}

nlohmann::ordered_json to_json(const RootStatus& r) {
    nlohmann::ordered_json j;
    j["path"] = r.path;
    j["label"] = r.label;
    j["enabled"] = r.enabled;
    j["auto"] = r.auto_;
    j["network"] = r.network;
    j["online"] = r.online;
    j["scanning"] = r.scanning;
    j["progress"] = r.progress;
    j["count"] = r.count;
    j["scannedAt"] = r.scanned_at;
    j["responding"] = r.responding;
    j["incomplete"] = r.incomplete;
    j["problem"] = r.problem;
    return j;
}

nlohmann::ordered_json to_json(const std::vector<RootStatus>& rows) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& r : rows) a.push_back(to_json(r));
    return a;
}

// ---- life ----

Store::Store(Shell shell) : pending_shell_(std::move(shell)) {}

std::shared_ptr<Store> Store::create(Shell shell) {
    std::shared_ptr<Store> s(new Store(std::move(shell)));
    s->self_ = s;
    {
        util::Lock lk(s->config_mu);  // nobody else holds the store yet; taken for the checker
        s->config = load_or_create();
        s->disk_config_ = s->config;
    }
    s->volume_parents = default_volume_parents();
    return s;
}

std::shared_ptr<Store> Store::create_with(Config config) {
    std::shared_ptr<Store> s(new Store(Shell{}));
    s->self_ = s;
    {
        util::Lock lk(s->config_mu);
        s->config = std::move(config);
        s->disk_config_ = s->config;
    }
    s->volume_parents = default_volume_parents();
    return s;
}

Store::~Store() {
    stop();
    std::unique_lock lk(life_->mu);  // a network job let go by stop() finishes what it is doing
    life_->gone = true;
}

void Store::start(std::optional<Shell> shell) {
    stopping_ = false;
    jobs_.reopen();
    net_jobs_.reopen();
    {
        std::lock_guard<std::mutex> lk(stop_mu_);
        watches_ready_ = false;
    }
    {
        util::Lock lk(app_mu);
        app = shell ? std::move(*shell) : pending_shell_;
    }
    auto q = std::make_shared<Channel<std::string>>();
    {
        util::Lock lk(scan_queue_mu);
        if (scan_queue) scan_queue->close();
        scan_queue = q;
    }
    auto wch = std::make_shared<Channel<WatchEvent>>();
    if (config_stop_fd_ < 0) config_stop_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    {
        util::Lock lk(threads_mu_);
        threads_.emplace_back([this, q] { scan_loop(q); });
        threads_.emplace_back([this] { volume_loop(); });
        threads_.emplace_back([this] { config_loop(); });
    }
    {
        auto n = Notifier::create(wch, max_watches);
        util::Lock lk(watcher_mu);
        watcher = std::move(n);
        watch_events = wch;
        if (!watcher)
            std::fprintf(stderr, "[zelvo] Änderungsüberwachung nicht verfügbar; Orte werden alle 10 Minuten neu eingelesen\n");
    }
    // Watching a large home takes seconds (one watch per folder): that happens on the watch
    // thread, so that start returns at once and the caches load meanwhile. The queued scans wait
    // for it (scan_loop), so that no change can fall between a scan and the watch of its folder.
    util::Lock lk(threads_mu_);
    threads_.emplace_back([this, wch] {
        for (const auto& r : config_copy().roots)
            if (r.enabled && !stopping_) watch(r.path);
        {
            std::lock_guard<std::mutex> lk(stop_mu_);
            watches_ready_ = true;
        }
        stop_cv_.notify_all();
        watch_loop(wch);
    });
}

void Store::stop() {
    stopping_ = true;
    {
        std::lock_guard<std::mutex> lk(stop_mu_);
    }
    stop_cv_.notify_all();
    if (config_stop_fd_ >= 0) {
        uint64_t one = 1;
        (void)!::write(config_stop_fd_, &one, sizeof one);
    }
    jobs_.stop_and_join();
    // Network scans and sweeps end at their next folder; only one stuck in the kernel on a
    // silent share outlasts the grace and is let go (it ends with the process).
    for (const auto& s : slots_copy()) {
        std::lock_guard<std::mutex> lk(s->state_mu);
        if (s->scan_watch) s->scan_watch->stop = true;
    }
    net_jobs_.stop_and_join_for(std::chrono::seconds(2));
    {
        util::Lock lk(scan_queue_mu);
        if (scan_queue) scan_queue->close();
        scan_queue.reset();
    }
    std::unique_ptr<Notifier> n;
    {
        util::Lock lk(watcher_mu);
        n = std::move(watcher);
        if (watch_events) watch_events->close();
    }
    n.reset();
    for (;;) {
        std::vector<std::thread> ts;
        {
            util::Lock lk(threads_mu_);
            ts.swap(threads_);
        }
        if (ts.empty()) break;
        for (auto& t : ts)
            if (t.joinable()) t.join();
    }
    if (config_stop_fd_ >= 0) ::close(config_stop_fd_);
    config_stop_fd_ = -1;
}

bool Store::spawn(std::function<void(std::stop_token)> job) { return jobs_.spawn(std::move(job)); }

// ---- copies ----

Config Store::config_copy() const {
    util::Lock lk(config_mu);
    return config;
}

std::vector<std::shared_ptr<Slot>> Store::slots_copy() const {
    util::ReadLock lk(slots_mu);
    return slots;
}

index::ScanRules Store::rules() const {
    index::ScanRules r;
    {
        util::Lock lk(config_mu);
        r = config.rules();
    }
    add_mount_rules(r);
    return r;
}

std::optional<Shell> Store::shell() const {
    util::Lock lk(app_mu);
    return app;
}

void Store::set_shell(Shell shell) {
    util::Lock lk(app_mu);
    app = std::move(shell);
}

// ---- for tests ----

void Store::set_scan_queue(std::shared_ptr<Channel<std::string>> q) {
    util::Lock lk(scan_queue_mu);
    scan_queue = std::move(q);
}

size_t Store::watch_count() const {
    util::Lock lk(watcher_mu);
    return watcher ? watcher->watch_count() : 0;
}

void Store::pause_watcher(bool paused) {
    util::Lock lk(watcher_mu);
    if (watcher) watcher->paused = paused;
}

// ---- slots ----

std::shared_ptr<Slot> Store::slot(const std::string& path) const {
    util::ReadLock lk(slots_mu);
    for (const auto& s : slots)
        if (s->path == path) return s;
    return nullptr;
}

std::shared_ptr<Slot> Store::ensure_slot(const std::string& path) {
    if (auto s = slot(path)) return s;
    util::WriteLock lk(slots_mu);
    for (const auto& s : slots)  // another thread may have added it meanwhile
        if (s->path == path) return s;
    auto s = std::make_shared<Slot>(path);
    slots.push_back(s);
    return s;
}

// ---- scans ----

void Store::enqueue(const std::string& path) {
    if (is_remote_place(path)) return;
    if (auto s = slot(path); s && s->get_state().network) {
        {
            // Before start (and after stop) scan requests are dropped, network ones included.
            util::Lock lk(scan_queue_mu);
            if (!scan_queue) return;
        }
        net_jobs_.spawn([this, path, life = life_](std::stop_token) {
            scan_thread("scan-netz");
            scan_place(path, {}, life.get());
        });
        return;
    }
    util::Lock lk(scan_queue_mu);
    if (scan_queue) scan_queue->send(path);
}

void Store::scan_loop(std::shared_ptr<Channel<std::string>> q) {
    scan_thread("scan-lokal");
    while (auto p = q->recv()) {
        {
            std::unique_lock<std::mutex> lk(stop_mu_);
            stop_cv_.wait(lk, [&] { return watches_ready_ || stopping_.load(); });
        }
        if (stopping_) break;
        run_scan(*p);  // NOLINT(bugprone-unchecked-optional-access): the loop condition checked it
    }
}

void Store::run_scan(const std::string& path, const index::Progress& on_progress) { scan_place(path, on_progress, nullptr); }

void Store::scan_place(const std::string& path, const index::Progress& on_progress, util::Lifeline* life) {
    if (is_remote_place(path)) return;  // its index is its server's
    // A job let go by stop() may wake after the store is gone: it looks before each touch.
    std::shared_lock<std::shared_mutex> alive;
    auto hold = [&] {
        if (!life) return true;
        alive = std::shared_lock(life->mu);
        return !life->gone;
    };
    auto let_go = [&] {
        if (alive.owns_lock()) alive.unlock();
    };
    if (!hold()) return;
    auto s = slot(path);
    if (!s) return;
    bool enabled = false;
    index::ScanRules rules;
    {
        util::Lock lk(config_mu);
        for (const auto& r : config.roots) enabled |= r.path == path && r.enabled;
        rules = config.rules();
    }
    add_mount_rules(rules);
    if (!enabled) return;
    std::vector<Mount> table = read_mounts();
    // A share's mount point stays behind when the share goes: an empty folder there is not the place.
    if (!mounted_now(path, table)) return;
    bool network;
    {
        std::lock_guard<std::mutex> lk(s->state_mu);
        if (s->state.scanning) return;
        network = s->state.network || is_network_in(table, path);
    }
    // Local places are looked at here; a network place's presence is the volume poll's to probe.
    if (!network && !util::is_dir(path)) return;
    auto watch = std::make_shared<index::ScanWatch>();
    watch->stop_when_lost = network || own_mount(path);
    {
        std::lock_guard<std::mutex> lk(s->state_mu);
        if (s->state.scanning) return;
        s->state.scanning = true;
        s->state.progress = 0;
        s->scan_watch = watch;
    }
    emit(true);
    let_go();
    int threads = index::scan_threads(network);
    auto t0 = std::chrono::steady_clock::now();
    int64_t started_at = index::now_seconds();
    index::RootIndex idx = index::full_scan(path, rules, threads, [&](uint64_t n) {
        if (life) {
            std::shared_lock<std::shared_mutex> a(life->mu);
            if (life->gone) return;
            note_progress(*s, n, on_progress);
        } else {
            note_progress(*s, n, on_progress);
        }
    }, watch.get());
    if (!hold()) return;
    // Gone while it ran (the poll saw it unmounted or silent), or an error said the file system
    // went away: what the walk found is not the whole tree, so the index it had stays.
    int lost = watch->stop_when_lost ? watch->lost.load() : 0;
    bool cut = watch->stop.load() || lost != 0 || !mounted_now(path, read_mounts());
    if (cut) {
        uint64_t kept;
        std::unordered_set<std::string> held;
        {
            std::lock_guard<std::mutex> lk(s->state_mu);
            s->state.scanning = false;
            s->state.incomplete = true;
            s->state.retry_at = std::chrono::steady_clock::now() + timing.retry;
            s->state.progress = s->state.count;
            kept = s->state.count;
            s->scan_watch.reset();
            held.swap(s->held_changes);
        }
        if (!held.empty()) apply_changes(*this, held);
        std::fprintf(stderr, "[zelvo] %s: Einlesen abgebrochen (%s), der bisherige Index mit %llu Einträgen bleibt\n",
                     path.c_str(), lost ? std::strerror(lost) : "Ort nicht mehr erreichbar", (unsigned long long)kept);
        emit(true);
        return;
    }
    idx.rebuild_map();
    uint64_t n = idx.entries.size();
    {
        auto wl = s->write_index();
        s->index = std::move(idx);
    }
    std::unordered_set<std::string> held;
    {
        std::lock_guard<std::mutex> lk(s->state_mu);
        s->state.scanning = false;
        s->state.incomplete = false;
        s->state.progress = n;
        s->state.count = n;
        s->state.last_sweep = std::chrono::steady_clock::now();
        s->state.read_at = started_at;
        s->scan_watch.reset();
        held.swap(s->held_changes);
    }
    if (!held.empty()) apply_changes(*this, held);
    std::fprintf(stderr, "[zelvo] %s: %llu Einträge in %s\n", path.c_str(), (unsigned long long)n,
                 format_elapsed(std::chrono::steady_clock::now() - t0).c_str());
    save_slot(*s);
    return_free_memory();  // the previous index and the encoded cache are gone by now
    emit(true);
}

void Store::start_sweep(const std::string& path) {
    if (is_remote_place(path)) return;
    auto s = slot(path);
    if (!s) return;
    auto watch = std::make_shared<index::ScanWatch>();
    int64_t since;
    {
        std::lock_guard<std::mutex> lk(s->state_mu);
        if (s->state.sweeping || s->state.scanning) return;
        s->state.sweeping = true;
        s->scan_watch = watch;
        since = s->state.read_at;
    }
    if (since == 0) {
        // Loaded from its cache file: read no later than the scan that wrote it.
        std::shared_lock<std::shared_mutex> rl(s->index_mu);
        since = s->index.scanned_at;
    }
    index::ScanRules r = rules();
    bool started = net_jobs_.spawn([this, s, r, watch, since, life = life_](std::stop_token) {
        scan_thread("sweep");
        auto t0 = std::chrono::steady_clock::now();
        int64_t started_at = index::now_seconds();
        SweepResult res = sweep(*s, r, *watch, since);
        std::shared_lock alive(life->mu);
        if (life->gone) return;
        {
            std::lock_guard<std::mutex> lk(s->state_mu);
            s->state.sweeping = false;
            s->state.last_sweep = std::chrono::steady_clock::now();
            if (!res.cut) s->state.read_at = started_at;
            if (s->scan_watch == watch) s->scan_watch.reset();
        }
        std::fprintf(stderr, "[zelvo] %s: %zu Ordner geprüft, %zu neu gelesen in %s%s\n", s->path.c_str(), res.folders,
                     res.changed, format_elapsed(std::chrono::steady_clock::now() - t0).c_str(),
                     res.cut ? " (abgebrochen)" : "");
        if (res.applied) emit_index_changed(s->path);
        if (res.applied) {
            // Many dead entries: a rescan compacts (as after change batches).
            size_t dead = 0, all = 0;
            {
                std::shared_lock<std::shared_mutex> rl(s->index_mu);
                for (const auto& e : s->index.entries) dead += e.dead ? 1 : 0;
                all = s->index.entries.size();
            }
            if (all && float(dead) / float(all) > kMaxDeadShare) enqueue(s->path);
        }
    });
    if (!started) {
        std::lock_guard<std::mutex> lk(s->state_mu);
        s->state.sweeping = false;
        s->scan_watch.reset();
    }
}

void Store::note_progress(Slot& s, uint64_t n, const index::Progress& on_progress) {
    {
        std::lock_guard<std::mutex> lk(s.state_mu);
        s.state.progress = n;
    }
    if (on_progress) on_progress(n);
    emit(false);
}

// ---- events ----

void Store::emit(bool force) {
    {
        util::Lock lk(last_emit_mu);
        auto now = std::chrono::steady_clock::now();
        if (!force && last_emit && (now < *last_emit || now - *last_emit < timing.emit_throttle)) return;
        last_emit = now;
    }
    util::Lock lk(app_mu);
    if (!app || !app->emit) return;
    try {
        app->emit("status", to_json(status()));
    } catch (...) {
        // The face could not take it (closing, out of memory): the next status event repeats it.
        util::trace_exception("status event dropped");
    }
}

void Store::emit_event(const std::string& event, const nlohmann::ordered_json& payload) {
    util::Lock lk(app_mu);
    if (!app || !app->emit) return;
    try {
        app->emit(event, payload);
    } catch (...) {
        util::trace_exception((event + " event dropped").c_str());
    }
}

void Store::emit_index_changed(const std::string& path) { emit_event("index-changed", nlohmann::json(path)); }

// ---- commands ----

std::vector<RootStatus> Store::status() const {
    Config cfg = config_copy();
    auto ss = slots_copy();
    bool en = lang::EN.load();
    std::vector<RootStatus> out;
    for (const auto& r : cfg.roots) {
        RootStatus row;
        row.path = r.path;
        row.label = label_for(r.path, en);
        row.enabled = r.enabled;
        row.auto_ = r.auto_;
        for (const auto& s : ss) {
            if (s->path != r.path) continue;
            SlotState st = s->get_state();
            row.progress = st.progress;
            row.count = st.count;
            row.network = st.network;
            row.online = st.online;
            row.scanning = st.scanning;
            row.responding = st.responding;
            row.incomplete = st.incomplete;
            row.problem = st.problem;
            // Never wait for a writer: a busy index reports 0.
            std::shared_lock<std::shared_mutex> rl(s->index_mu, std::try_to_lock);
            if (rl.owns_lock()) row.scanned_at = s->index.scanned_at;
            break;
        }
        out.push_back(std::move(row));
    }
    return out;
}

std::string Store::add_root(const std::string& raw) {
    std::string path(util::trim_trailing_slashes(raw));
    if (path.empty()) path = "/";
    edit_config([&](Config& c) {
        bool known = std::any_of(c.roots.begin(), c.roots.end(), [&](const RootCfg& r) { return r.path == path; });
        if (!known) c.roots.push_back(RootCfg{path, true, false});
        return !known;
    });
    auto s = ensure_slot(path);
    std::vector<Mount> table = read_mounts();
    bool net = is_network_in(table, path);
    // A network place's folder is the volume poll's to look at (bounded); a local one is looked at here.
    bool online = net ? mounted_now(path, table) : util::is_dir(path);
    {
        std::lock_guard<std::mutex> lk(s->state_mu);
        s->state.online = online;
        s->state.network = net;
    }
    watch(path);
    enqueue(path);
    emit(true);
    return path;
}

void Store::remove_root(const std::string& path) {
    edit_config([&](Config& c) {
        std::erase_if(c.roots, [&](const RootCfg& r) { return r.path == path; });
        return true;
    });
    {
        util::WriteLock lk(slots_mu);
        std::erase_if(slots, [&](const std::shared_ptr<Slot>& s) { return s->path == path; });
    }
    ::unlink(cache_path(path).c_str());
    {
        util::Lock lk(mounts_mu_);
        read_place_mounts_locked();
        if (place_mounts_.erase(path)) save_place_mounts(place_mounts_);
    }
    emit(true);
}

void Store::set_enabled(const std::string& path, bool enabled) {
    edit_config([&](Config& c) {
        for (auto& r : c.roots)
            if (r.path == path) {
                r.enabled = enabled;
                break;
            }
        return true;
    });
    if (enabled) {
        if (auto s = slot(path)) {
            size_t n;
            {
                std::shared_lock<std::shared_mutex> rl(s->index_mu);
                n = s->index.entries.size();
            }
            if (n == 0) enqueue(path);
        } else {
            enqueue(path);
        }
    }
    emit(true);
}

void Store::rescan(const std::optional<std::string>& path) {
    for (const auto& r : config_copy().roots)
        if (r.enabled && (!path || r.path == *path)) enqueue(r.path);
}

// ---- cache files ----

bool Store::save_slot(Slot& s) {
    bool ok = false;
    {
        // Written straight from the index; the lock is let go before the file is flushed to disk.
        std::shared_lock<std::shared_mutex> rl(s.index_mu);
        try {
            ok = save_cache_file(s.path, s.index, [&] { rl.unlock(); });
        } catch (...) {
            std::fprintf(stderr, "[zelvo] %s: index not saved: out of memory\n", s.path.c_str());
        }
    }
    if (!ok) ++save_failures;
    std::lock_guard<std::mutex> lk(s.state_mu);
    s.state.dirty = false;
    return ok;
}

void Store::save_dirty() {
    for (const auto& s : slots_copy())
        if (s->get_state().dirty) save_slot(*s);
}

bool Store::load_slot(Slot& s) {
    auto idx = load_cache_file(s.path);
    if (!idx) return false;
    uint64_t live = 0;
    for (const auto& e : idx->entries) live += idx->is_live(e) ? 1 : 0;
    {
        auto wl = s.write_index();
        s.index = std::move(*idx);
    }
    std::lock_guard<std::mutex> lk(s.state_mu);
    s.state.count = live;
    return true;
}

// ---- configuration file ----

namespace {

// An exclusive lock on a file beside config.json, held for one read-change-write of it by any
// zelvo process. Without a writable config folder there is nothing to save either: no lock.
struct ConfigFileLock {
    int fd = -1;
    ConfigFileLock() {
        util::make_dirs(util::config_dir());
        fd = ::open((config_path() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~ConfigFileLock() {
        if (fd >= 0) ::close(fd);
    }
    ConfigFileLock(const ConfigFileLock&) = delete;
    ConfigFileLock& operator=(const ConfigFileLock&) = delete;
};

}  // namespace

bool Store::edit_config(const std::function<bool(Config&)>& edit) {
    ConfigFileLock file_lock;
    reload_config();
    util::Lock lk(config_mu);
    if (!edit(config)) return true;
    if (!save(config)) {
        ++save_failures;
        return false;
    }
    disk_config_ = config;
    return true;
}

bool Store::reload_config() {
    std::string text;
    if (!util::read_file(config_path(), &text)) return false;
    auto fresh = parse_config(text);
    if (!fresh) {  // a half-edited file by hand: keep what we have until it parses
        util::trace("config not reloaded: %s", fresh.error().message.c_str());
        return false;
    }
    Config before;
    {
        util::Lock lk(config_mu);
        if (*fresh == disk_config_) return false;  // our own save, or nothing new
        before = std::move(config);
        config = *fresh;
        disk_config_ = *fresh;
    }
    auto find = [](const Config& c, const std::string& path) -> const RootCfg* {
        for (const auto& r : c.roots)
            if (r.path == path) return &r;
        return nullptr;
    };
    for (const auto& old : before.roots) {
        if (find(*fresh, old.path)) continue;
        util::WriteLock lk(slots_mu);
        std::erase_if(slots, [&](const std::shared_ptr<Slot>& s) { return s->path == old.path; });
    }
    for (const auto& r : fresh->roots) {
        const RootCfg* old = find(before, r.path);
        if (!r.enabled || (old && old->enabled)) continue;
        // New (or newly enabled) here: as add_root would, without saving again.
        auto s = ensure_slot(r.path);
        std::vector<Mount> table = read_mounts();
        bool net = is_network_in(table, r.path);
        bool online = net ? mounted_now(r.path, table) : util::is_dir(r.path);
        {
            std::lock_guard<std::mutex> lk(s->state_mu);
            s->state.online = online;
            s->state.network = net;
        }
        if (!old) load_slot(*s);
        watch(r.path);
        enqueue(r.path);
    }
    emit(true);
    return true;
}

void Store::config_loop() {
    name_thread("config");
    if (!follow_config) return;
    // config.json is replaced by rename (ours and most editors'): watch its folder, and the
    // folder of its target when it is a link.
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return;
    constexpr uint32_t kMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE;
    std::string dir = util::config_dir();
    inotify_add_watch(fd, dir.c_str(), kMask);
    if (char* real = realpath(config_path().c_str(), nullptr)) {
        std::string target(real);
        free(real);
        inotify_add_watch(fd, target.substr(0, target.rfind('/')).c_str(), kMask);
    }
    std::vector<char> buf(16 * 1024);
    // Asleep until the folder changes or stop() writes the stop descriptor: an idle app wakes
    // for nothing.
    while (!stopping_) {
        struct pollfd pfd[2] = {{fd, POLLIN, 0}, {config_stop_fd_, POLLIN, 0}};
        int r = ::poll(pfd, config_stop_fd_ >= 0 ? 2 : 1, config_stop_fd_ >= 0 ? -1 : 100);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0 || pfd[1].revents) continue;
        bool any = false;
        while (::read(fd, buf.data(), buf.size()) > 0) any = true;
        // A writer's burst (temporary file, rename) settles first.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        while (::read(fd, buf.data(), buf.size()) > 0) any = true;
        if (any && !stopping_) {
            // Under the lock: a file read just before one of our own saves must not be taken
            // for another process's change.
            ConfigFileLock file_lock;
            reload_config();
        }
    }
    ::close(fd);
}

// ---- background loops ----

// Temporary files of cache and config saves that a killed process left behind. Only old ones go:
// a younger one may be a save in progress in another process (the command line's `zelvo index`).
void Store::clear_stale_temps() {
    constexpr std::chrono::minutes kStaleTempAge{10};
    util::remove_stale_temps(util::config_dir(), kStaleTempAge);
    util::remove_stale_temps(index_dir(), kStaleTempAge);
}

namespace {
// Mount points of local file systems: a network mount inside a place is a place of its own, not
// part of the place's tree (rules.mounts), so its coming and going changes nothing there.
std::vector<std::string> mount_points() {
    std::vector<std::string> out;
    for (auto& m : read_mounts())
        if (!is_network_mount(m)) out.push_back(std::move(m.point));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}
}  // namespace

void Store::rewatch_roots(std::vector<std::string>& mounts) {
    std::vector<std::string> lost;
    {
        util::Lock lk(watcher_mu);
        if (!watcher) return;
        lost = watcher->lost();
    }
    std::vector<std::string> now = mount_points(), changed;
    std::set_symmetric_difference(mounts.begin(), mounts.end(), now.begin(), now.end(), std::back_inserter(changed));
    mounts = std::move(now);
    auto covers = [](const std::string& dir, const std::string& p) {
        return dir == "/" || p == dir || (p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/');
    };
    Config cfg = config_copy();
    // Mounts in skipped folders (/media, /run, ...) are not part of any root's index.
    std::erase_if(changed, [&](const std::string& m) {
        return std::any_of(cfg.skip_paths.begin(), cfg.skip_paths.end(), [&](const std::string& k) { return covers(k, m); });
    });
    for (const auto& r : cfg.roots) {
        if (!r.enabled) continue;
        bool again = std::find(lost.begin(), lost.end(), r.path) != lost.end() && util::is_dir(r.path);
        for (const auto& m : changed) again |= covers(r.path, m);
        if (!again || is_volume_path(r.path) || is_network_in(this->mounts(), r.path)) continue;
        watch(r.path);
        enqueue(r.path);
    }
}

void Store::volume_loop() {
    clear_stale_temps();
    std::vector<std::string> mounts = mount_points();
    sync_volumes(true);
    ++volume_polls;  // the first pass counts: every place's cache is loaded now
    auto last_save = std::chrono::steady_clock::now();
    auto last_retry = last_save;
    while (!stopping_) {
        {
            std::unique_lock<std::mutex> lk(stop_mu_);
            stop_cv_.wait_for(lk, timing.volume_period, [&] { return stopping_.load(); });
        }
        if (stopping_) break;
        sync_volumes(false);
        ++volume_polls;
        rewatch_roots(mounts);
        auto now = std::chrono::steady_clock::now();
        if (now >= last_save && now - last_save > timing.save_period) {
            save_dirty();
            clear_stale_temps();
            last_save = now;
        }
        if (now - last_retry >= timing.watch_retry) {
            last_retry = now;
            // Roots not fully watched would miss changes: try to watch them again, and rescan.
            for (const auto& r : unwatched_roots()) {
                watch(r);
                enqueue(r);
            }
        }
    }
}

void Store::watch(const std::string& path) {
    if (is_remote_place(path)) return;
    if (is_volume_path(path) || is_network_in(read_mounts(), path) || own_network(path)) return;
    index::ScanRules r = rules();
    util::Lock lk(watcher_mu);
    if (watcher) watcher->add(path, r);
}

std::vector<std::string> Store::unwatched_roots() const {
    {
        util::Lock lk(watcher_mu);
        if (watcher) return watcher->incomplete();
        if (!watch_events) return {};  // not started
    }
    // No notifier at all: every watchable enabled root is unwatched.
    std::vector<std::string> out;
    for (const auto& r : config_copy().roots)
        if (r.enabled && !is_volume_path(r.path) && !is_network_in(mounts(), r.path) && !own_network(r.path))
            out.push_back(r.path);
    return out;
}

void Store::watch_loop(std::shared_ptr<Channel<WatchEvent>> ch) {
    name_thread("watch");
    while (auto ev = ch->recv()) {
        if (stopping_) break;
        Config cfg = config_copy();
        std::vector<std::string> roots;
        roots.reserve(cfg.roots.size());
        for (const auto& r : cfg.roots) roots.push_back(r.path);
        std::unordered_set<std::string> batch;
        bool overflow = ev->overflow;
        add_event_paths(batch, ev->paths, roots, cfg.skip_paths);
        auto t0 = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - t0 < timing.batch_cap) {
            auto next = ch->recv_for(timing.quiet);
            if (!next) break;
            overflow |= next->overflow;
            add_event_paths(batch, next->paths, roots, cfg.skip_paths);
        }
        if (stopping_) break;
        if (!batch.empty()) apply_changes(*this, batch);
        if (overflow) {
            // Events were lost: every watched root may be stale, so rescan them.
            std::vector<std::string> watched;
            {
                util::Lock lk(watcher_mu);
                if (watcher) watched = watcher->roots();
            }
            for (const auto& r : cfg.roots)
                if (r.enabled && std::find(watched.begin(), watched.end(), r.path) != watched.end()) enqueue(r.path);
        }
    }
}

}  // namespace zelvo::store
