// A few threads that run queued jobs in the order they came (one thread: one at a time).
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zelvo::util {

struct Lane {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    std::vector<std::thread> threads;
    bool stopping = false;

    void start(int n) {
        for (int i = 0; i < n; ++i)
            threads.emplace_back([this] {
                while (true) {
                    std::function<void()> job;
                    {
                        std::unique_lock lk(mu);
                        cv.wait(lk, [&] { return stopping || !jobs.empty(); });
                        if (stopping) return;
                        job = std::move(jobs.front());
                        jobs.pop_front();
                    }
                    job();
                }
            });
    }
    void post(std::function<void()> job) {
        {
            std::lock_guard lk(mu);
            jobs.push_back(std::move(job));
        }
        cv.notify_one();
    }
    // Jobs not yet started are dropped (their answers are given by the face's stop).
    void stop() {
        {
            std::lock_guard lk(mu);
            stopping = true;
            jobs.clear();
        }
        cv.notify_all();
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }
};

}  // namespace zelvo::util
