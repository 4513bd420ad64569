// Threads with an owner: one-off jobs (a folder scan, a file-manager query, a thumbnailer run)
// started on threads of their own and stopped and joined by whoever outlives them, instead of
// detached threads that nobody waits for at shutdown.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "util/trace.h"

namespace zelvo::util {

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
    void stop_and_join() {
        std::vector<Entry> ts;
        {
            std::lock_guard lk(mu_);
            closed_ = true;
            ts.swap(threads_);
        }
        for (auto& e : ts) e.thread.request_stop();
        for (auto& e : ts) e.thread.join();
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
