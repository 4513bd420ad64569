/*
 * Runs each call on a thread of its own and counts, per key, the calls whose caller gave up
 * waiting. run() and the thread meet in a shared Call record, whose lock settles whether the call
 * finished in time or was abandoned. An abandoned call raises its key's count; its thread lowers
 * it again once fn returns, and at zero the key accepts calls again.
 */
#include "util/hang.h"

#include <system_error>

#include "util/trace.h"

namespace zelvo::util {

HangGuard::~HangGuard() {
    std::lock_guard lk(mu_);
    for (auto& e : threads_) {
        bool done;
        {
            std::lock_guard cl(e.call->mu);
            done = e.call->done;
        }
        // A thread still in the kernel owns nothing of the guard's but the shared records.
        if (done) e.thread.join();
        else e.thread.detach();
    }
}

void HangGuard::reap() {
    std::erase_if(threads_, [](Entry& e) {
        std::lock_guard cl(e.call->mu);
        if (!e.call->done) return false;
        e.thread.join();  // done is set as the thread's last step: the join is immediate
        return true;
    });
}

bool HangGuard::stuck(const std::string& key) const {
    std::lock_guard lk(stuck_->mu);
    auto it = stuck_->count.find(key);
    return it != stuck_->count.end() && it->second > 0;
}

bool HangGuard::run(const std::string& key, std::function<void()> fn, std::chrono::milliseconds deadline) {
    if (stuck(key)) return false;
    auto call = std::make_shared<Call>();
    {
        // Held for the bookkeeping and the thread start, not for the wait, so calls with other
        // keys can wait side by side.
        std::lock_guard lk(mu_);
        reap();
        try {
            threads_.push_back({std::thread([call, fn = std::move(fn), stuck = stuck_, key] {
                                    // Runs before call->mu is taken; otherwise the caller could
                                    // not wake at its deadline while fn blocks.
                                    fn();
                                    std::lock_guard cl(call->mu);
                                    call->done = true;
                                    call->cv.notify_all();
                                    if (call->abandoned) {
                                        std::lock_guard sl(stuck->mu);
                                        if (--stuck->count[key] <= 0) stuck->count.erase(key);
                                    }
                                }),
                                call});
        } catch (const std::system_error& e) {
            trace("thread not started: %s", e.what());
            return false;
        }
    }
    std::unique_lock cl(call->mu);
    if (call->cv.wait_for(cl, deadline, [&] { return call->done; })) return true;
    // wait_for has taken call->mu back, and it stays held past the increment: the thread sees
    // abandoned only after the count includes it.
    call->abandoned = true;
    std::lock_guard sl(stuck_->mu);
    // A count, not a flag: two calls with one key that both started before either timed out make
    // it 2, and both must end to free the key.
    ++stuck_->count[key];
    return false;
}

}  // namespace zelvo::util
