// Threads with an owner: one-off jobs (a folder scan, a file-manager query, a thumbnailer run)
// started on threads of their own and stopped and joined by whoever outlives them, instead of
// detached threads that nobody waits for at shutdown.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "util/trace.h"

namespace zelvo::util {

// Tells a thread that its owner may have gone before it woke up (a job let go by
// stop_and_join_for): it holds the lock shared while it touches the owner, and the owner, once
// gone, sets `gone` under the lock held exclusively.
struct Lifeline {
    std::shared_mutex mu;
    bool gone = false;  // under mu
};

struct OwnedThreads {
    OwnedThreads() = default;
    OwnedThreads(const OwnedThreads&) = delete;
    OwnedThreads& operator=(const OwnedThreads&) = delete;
    ~OwnedThreads() { stop_and_join(); }

    // Runs job(stop token) on a new thread; the token is set by stop_and_join. Finished threads
    // are joined here first, so the list stays as short as the jobs still running. After
    // stop_and_join, new jobs are refused until reopen(). False when refused or when no thread
    // could be started.
    bool spawn(std::function<void(std::stop_token)> job) {
        std::lock_guard lk(mu_);
        if (closed_) return false;
        std::erase_if(threads_, [](Entry& e) {
            if (!e.done->load(std::memory_order_acquire)) return false;
            e.thread.join();
            return true;
        });
        auto done = std::make_shared<std::atomic<bool>>(false);
        try {
            threads_.push_back({std::jthread([job = std::move(job), done](std::stop_token st) {
                                    job(std::move(st));
                                    done->store(true, std::memory_order_release);
                                }),
                                done});
        } catch (const std::system_error& e) {
            trace("thread not started: %s", e.what());  // callers that need the job say so themselves
            return false;
        }
        return true;
    }

    // Refuses new jobs, sets every running job's stop token and waits for them all.
    void stop_and_join() { stop_and_join_for(std::chrono::milliseconds::max()); }

    // The same, but waits at most `grace` in all: a job still running then is let go. Only for
    // jobs that may be stuck in the kernel on a file system that does not answer (a silent
    // network share blocks a stat for minutes, and a SIGKILL with it): nothing could end them,
    // and quitting must not wait for the network. Such jobs own everything they use.
    void stop_and_join_for(std::chrono::milliseconds grace) {
        std::vector<Entry> ts;
        {
            std::lock_guard lk(mu_);
            closed_ = true;
            ts.swap(threads_);
        }
        for (auto& e : ts) e.thread.request_stop();
        auto until = grace == std::chrono::milliseconds::max()
                         ? std::chrono::steady_clock::time_point::max()
                         : std::chrono::steady_clock::now() + grace;
        for (auto& e : ts) {
            if (until == std::chrono::steady_clock::time_point::max()) {
                e.thread.join();
                continue;
            }
            while (!e.done->load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (e.done->load(std::memory_order_acquire)) e.thread.join();
            else e.thread.detach();
        }
    }

    // Takes jobs again after stop_and_join.
    void reopen() {
        std::lock_guard lk(mu_);
        closed_ = false;
    }

private:
    struct Entry {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mu_;
    bool closed_ = false;
    std::vector<Entry> threads_;
};

}  // namespace zelvo::util
