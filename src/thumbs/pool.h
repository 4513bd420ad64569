// The two fixed-size worker pools of the thumbnail service, created on first use.
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "thumbs/thumbs.h"

namespace zelvo::thumbs {

struct ThreadPool {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;  // served in arrival order
    std::vector<std::thread> threads;         // live for the rest of the process
};

// SMALL: 6 threads "thumb-klein-0" … "thumb-klein-5"; BIG: 2 threads "thumb-gross-0", "-1".
// A pool whose threads could not be started has none; callers check threads.empty().
ThreadPool& pool(Pool which);
void submit(ThreadPool& p, std::function<void()> job);

}  // namespace zelvo::thumbs
