// A store in a temporary home: HOME and the XDG folders point into a TempDir, config.json is
// written first, and a recorder Shell keeps every event for the test to wait on.
#pragma once
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/store.h"
#include "testutil/temp_dir.h"

namespace zelvo::test {

struct Recorder {
    struct Event {
        std::string name;
        nlohmann::ordered_json payload;
    };
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Event> events;

    Shell shell() {
        Shell s;
        s.emit = [this](const std::string& name, const nlohmann::ordered_json& payload) {
            {
                std::lock_guard<std::mutex> lk(mu);
                events.push_back({name, payload});
            }
            cv.notify_all();
        };
        return s;
    }
    // Waits until pred holds over the recorded events (checked on every new event and every 50 ms).
    bool wait(const std::function<bool(const std::vector<Event>&)>& pred,
              std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lk(mu);
        auto end = std::chrono::steady_clock::now() + timeout;
        while (!pred(events)) {
            if (std::chrono::steady_clock::now() >= end) return false;
            cv.wait_for(lk, std::chrono::milliseconds(50));
        }
        return true;
    }
    size_t count(const std::string& name) {
        std::lock_guard<std::mutex> lk(mu);
        size_t n = 0;
        for (const auto& e : events) n += e.name == name;
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> lk(mu);
        events.clear();
    }
};

// Polls cond every 20 ms until it holds or the timeout passes.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

struct StoreEnv {
    TempDir tmp;
    ScopedEnv home{"HOME", tmp / "home"};
    ScopedEnv cfg{"XDG_CONFIG_HOME", tmp / "home/.config"};
    ScopedEnv cache{"XDG_CACHE_HOME", tmp / "home/.cache"};
    Recorder rec;

    // Writes config.json with these roots (all enabled unless listed in disabled).
    void write_config(const std::vector<std::string>& roots, const std::vector<std::string>& disabled = {},
                      const std::vector<std::string>& skip_paths = {}) {
        nlohmann::ordered_json j;
        j["roots"] = nlohmann::ordered_json::array();
        for (const auto& r : roots) {
            bool on = true;
            for (const auto& d : disabled) on &= d != r;
            j["roots"].push_back({{"path", r}, {"enabled", on}, {"auto", false}});
        }
        j["skipNames"] = {"node_modules"};
        j["skipPaths"] = skip_paths;
        j["hotkey"] = "Alt+Space";
        j["finderHotkey"] = "Alt+Shift+Space";
        j["networkRescanHours"] = 6;
        write_file(tmp / "home/.config/zelvo/config.json", j.dump(2));
    }
    // A store with fast timers and no real volume folders.
    std::shared_ptr<store::Store> make_store() {
        auto s = store::Store::create(rec.shell());
        s->volume_parents = {{tmp / "Volumes", false}};
        s->discover_network_places = false;  // the machine's own shares stay out of the test
        s->timing.volume_period = std::chrono::milliseconds(200);
        return s;
    }
};

// Live entry names (relative paths) of a slot's index.
inline std::vector<std::string> live_paths(const store::Slot& s) {
    std::shared_lock<std::shared_mutex> rl(s.index_mu);
    std::vector<std::string> out;
    for (const auto& e : s.index.entries)
        if (s.index.is_live(e)) {
            std::string rel(s.index.dir_path[e.dir]);
            out.push_back(rel.empty() ? std::string(s.index.name_of(e)) : rel + "/" + std::string(s.index.name_of(e)));
        }
    std::sort(out.begin(), out.end());
    return out;
}

inline bool has_live(const store::Slot& s, const std::string& rel) {
    auto v = live_paths(s);
    return std::binary_search(v.begin(), v.end(), rel);
}

}  // namespace zelvo::test
