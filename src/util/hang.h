// Calls that may never come back. A stat or an open on a network share that dropped off the
// network without a word waits in the kernel for minutes, and a SIGKILL waits with it. Such a call
// runs on a thread of its own; the caller waits at most a deadline and then goes on without it.
// The thread ends when the kernel lets it go, and what it made is dropped.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zelvo::util {

class HangGuard {
public:
    HangGuard() = default;
    HangGuard(const HangGuard&) = delete;
    HangGuard& operator=(const HangGuard&) = delete;
    // Joins the calls that ended; calls still stuck in the kernel are let go (nothing can end
    // them, and the process must be able to quit while a share is silent).
    ~HangGuard();

    // Runs fn on a thread of its own and waits at most `deadline`: its result, or nothing when it
    // did not finish in time. fn must own what it uses (it may outlive the caller). While an
    // earlier call with the same key (a place) is still stuck after its deadline, the call is
    // refused at once without running: one stuck thread per place, not one per attempt.
    template <class T>
    std::optional<T> call(const std::string& key, std::function<T()> fn, std::chrono::milliseconds deadline) {
        auto out = std::make_shared<std::optional<T>>();
        bool done = run(key, [fn = std::move(fn), out] { *out = fn(); }, deadline);
        if (!done) return std::nullopt;
        return std::move(*out);
    }
    // The same for a call without a result: whether it finished in time.
    bool run(const std::string& key, std::function<void()> fn, std::chrono::milliseconds deadline);

    // Whether a call with this key is stuck past its deadline.
    bool stuck(const std::string& key) const;

private:
    struct Call {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;       // under mu
        bool abandoned = false;  // the caller stopped waiting; counted in stuck_ (under mu)
    };
    struct Entry {
        std::thread thread;
        std::shared_ptr<Call> call;
    };
    void reap();  // joins the threads that ended; under mu_

    // Abandoned calls still running, by key. Shared with the threads, which may outlive the guard.
    struct Stuck {
        std::mutex mu;
        std::map<std::string, int> count;
    };
    std::shared_ptr<Stuck> stuck_ = std::make_shared<Stuck>();
    std::mutex mu_;
    std::vector<Entry> threads_;  // under mu_
};

}  // namespace zelvo::util
