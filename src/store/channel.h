// An unbounded multi-producer channel with one or more receivers; closing it wakes every receiver.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace zelvo::store {

template <class T>
class Channel {
public:
    // False when the channel is closed (the value is dropped).
    bool send(T v) {
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (closed_) return false;
            q_.push_back(std::move(v));
        }
        cv_.notify_one();
        return true;
    }
    // Waits for the next value; nothing once the channel is closed and empty.
    std::optional<T> recv() {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] { return !q_.empty() || closed_; });
        return pop_locked();
    }
    // Waits at most d; nothing on timeout or when closed and empty.
    template <class Rep, class Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> d) {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait_for(lk, d, [&] { return !q_.empty() || closed_; });
        return pop_locked();
    }
    void close() {
        {
            std::lock_guard<std::mutex> lk(mu_);
            closed_ = true;
        }
        cv_.notify_all();
    }
    bool closed() const {
        std::lock_guard<std::mutex> lk(mu_);
        return closed_;
    }

private:
    std::optional<T> pop_locked() {
        if (q_.empty()) return std::nullopt;
        T v = std::move(q_.front());
        q_.pop_front();
        return v;
    }
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<T> q_;
    bool closed_ = false;
};

}  // namespace zelvo::store
