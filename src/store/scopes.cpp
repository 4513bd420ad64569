#include "store/scopes.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <stop_token>

#include <nlohmann/json.hpp>

#include "index/fold.h"
#include "index/scan.h"
#include "store/volumes.h"
#include "util/text.h"

namespace zelvo::store {

namespace {

// At most two scope scans run at once (across every store); later ones wait their turn in arrival
// order, or give up when their store stops.
struct ScanGate {
    std::mutex mu;
    std::condition_variable_any cv;
    int running = 0;
    uint64_t next_ticket = 0;
    uint64_t serving = 0;  // lowest ticket not yet admitted
    std::set<uint64_t> abandoned;  // tickets whose holders stopped waiting

    // False when stop was requested before the turn came; the ticket is then passed on.
    bool enter(std::stop_token stop) {
        std::unique_lock lk(mu);
        uint64_t me = next_ticket++;
        // Tickets given up are skipped: the holder of `serving` may be gone.
        cv.wait(lk, stop, [&] {
            while (abandoned.erase(serving)) ++serving;
            return serving == me && running < 2;
        });
        if (serving != me || running >= 2) {
            abandoned.insert(me);
            while (abandoned.erase(serving)) ++serving;
            cv.notify_all();
            return false;
        }
        ++serving;
        ++running;
        cv.notify_all();
        return true;
    }
    void leave() {
        {
            std::lock_guard lk(mu);
            --running;
        }
        cv.notify_all();
    }
};

ScanGate& gate() {
    static ScanGate g;  // the scans are joined by their stores before the program ends
    return g;
}

std::string trim_fold(const std::string& s) { return index::fold(util::trim_trailing_slashes(s)); }

// Runs on a thread the store owns (Store::spawn), keeping its slot alive and a copy of the shell
// handle taken when the slot was made. Stopped before its turn, it leaves the slot empty and no
// longer scanning.
void scan_scope(std::shared_ptr<Slot> slot, const index::ScanRules& rules, std::optional<Shell> shell,
                std::stop_token stop) {
    if (!gate().enter(stop)) {
        std::lock_guard lk(slot->state_mu);
        slot->state.scanning = false;
        return;
    }
    const bool network = is_network_in(read_mounts(), slot->path);
    index::RootIndex idx = index::full_scan(slot->path, rules, network ? 24 : 8, [&](uint64_t n) {
        std::lock_guard lk(slot->state_mu);
        slot->state.progress = n;
    });
    idx.rebuild_map();
    const uint64_t count = idx.entries.size();
    {
        auto lk = slot->write_index();
        slot->index = std::move(idx);
    }
    {
        std::lock_guard lk(slot->state_mu);
        slot->state.scanning = false;
        slot->state.progress = count;
        slot->state.count = count;
    }
    gate().leave();
    if (shell) shell->do_emit("index-changed", nlohmann::json(slot->path));
}

}  // namespace

// ---- ScopeSlotList, PendingScope ----

std::shared_ptr<Slot> ScopeSlotList::find(const std::string& path) {
    util::Lock lk(mu_);
    auto it = std::find_if(slots_.begin(), slots_.end(), [&](const auto& s) { return s->path == path; });
    if (it == slots_.end()) return nullptr;
    std::rotate(it, it + 1, slots_.end());
    return slots_.back();
}

std::shared_ptr<Slot> ScopeSlotList::find_or_add(const std::string& path, size_t cap,
                                                 const std::function<std::shared_ptr<Slot>()>& make, bool* created) {
    util::Lock lk(mu_);
    *created = false;
    auto it = std::find_if(slots_.begin(), slots_.end(), [&](const auto& s) { return s->path == path; });
    if (it != slots_.end()) {
        std::rotate(it, it + 1, slots_.end());
        return slots_.back();
    }
    std::shared_ptr<Slot> slot = make();
    slots_.push_back(slot);
    *created = true;
    // A slot someone else holds (a search, its scan) stays. Under the lock, so nobody can take a
    // new hold of one meanwhile.
    for (auto i = slots_.begin(); slots_.size() > cap && i != slots_.end();)
        i = i->use_count() == 1 ? slots_.erase(i) : i + 1;
    return slot;
}

std::vector<std::shared_ptr<Slot>> ScopeSlotList::copy() const {
    util::Lock lk(mu_);
    return slots_;
}

bool ScopeSlotList::any_scanning() const {
    util::Lock lk(mu_);
    for (const auto& s : slots_)
        if (s->get_state().scanning) return true;
    return false;
}

void PendingScope::set(std::vector<std::string> dirs) {
    util::Lock lk(mu_);
    dirs_ = std::move(dirs);
}

std::vector<std::string> PendingScope::take() {
    util::Lock lk(mu_);
    std::vector<std::string> out;
    out.swap(dirs_);
    return out;
}

// ---- scopes ----

std::string normalise_scope(std::string_view path) {
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string_view::npos) return {};
    std::string out;
    size_t pos = 0;
    while (pos < path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        std::string_view seg = path.substr(pos, end - pos);
        if (!seg.empty() && seg != ".") {
            out += '/';
            out += seg;
        }
        pos = end + 1;
    }
    return out.empty() ? "/" : out;
}

bool scope_covered(const Config& cfg, const std::vector<std::shared_ptr<Slot>>& slots,
                   const std::string& scope) {
    const std::string s = trim_fold(scope);
    for (const auto& slot : slots) {
        bool enabled = false;
        for (const auto& rc : cfg.roots)
            if (rc.enabled && rc.path == slot->path) enabled = true;
        if (!enabled) continue;
        std::shared_lock lk(slot->index_mu);
        const index::RootIndex& idx = slot->index;
        const std::string r = index::fold(idx.root);
        std::string rel;
        if (s == r) rel.clear();
        else if (r == "/" && !s.empty() && s[0] == '/') rel = s.substr(1);  // "/" covers like any root
        else if (r == "/" && s.empty()) rel.clear();
        else if (s.size() > r.size() && s.compare(0, r.size(), r) == 0 && s[r.size()] == '/') rel = s.substr(r.size() + 1);
        else continue;
        for (size_t j = 0; j < idx.dir_lower.size(); ++j)
            if (j < idx.dir_alive.size() && idx.dir_alive[j] && idx.dir_lower[j] == rel) return true;
    }
    return false;
}

ScopeSlots ensure_scopes(Store& store, const std::vector<std::string>& raw) {
    ScopeSlots out;
    const Config cfg = store.config_copy();
    const auto slots = store.slots_copy();
    for (const auto& spelled : raw) {
        const std::string scope = normalise_scope(spelled);
        if (scope.empty()) continue;  // never looked up relative to our working folder
        if (scope_covered(cfg, slots, scope)) continue;
        std::shared_ptr<Slot> slot = store.scope_slots.find(scope);
        if (!slot) {
            struct stat st {};
            if (::stat(scope.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
            bool created = false;
            slot = store.scope_slots.find_or_add(scope, kMaxScopeSlots, [&] {
                auto s = std::make_shared<Slot>(scope);
                std::lock_guard sl(s->state_mu);
                s->state.online = true;
                s->state.scanning = true;
                return s;
            }, &created);
            if (created &&
                !store.spawn([slot, rules = cfg.rules(), shell = store.shell()](std::stop_token st) {
                    scan_scope(slot, rules, shell, st);
                })) {
                std::lock_guard sl(slot->state_mu);
                slot->state.scanning = false;
            }
        }
        {
            std::lock_guard sl(slot->state_mu);
            if (slot->state.scanning) out.scanning = true;
        }
        out.slots.push_back(slot);
    }
    return out;
}

}  // namespace zelvo::store
