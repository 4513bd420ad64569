// The thumbnail service's threads: two fixed-size worker pools created on first use, and the
// one-off threads of its jobs (document thumbnailer runs, the cache's stale-temp sweep). All of
// them are stopped and joined by thumbs::stop().
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "thumbs/thumbs.h"
#include "util/threads.h"

namespace zelvo::thumbs {

struct ThreadPool {
    std::mutex m;
    std::condition_variable_any cv;
    std::deque<std::function<void()>> queue;  // served in arrival order
    std::vector<std::jthread> threads;        // joined by stop()
};

// SMALL: 6 threads "thumb-klein-0" … "thumb-klein-5"; BIG: 2 threads "thumb-gross-0", "-1".
// nullptr after stop(), or when none of the pool's threads could be started.
ThreadPool* pool(Pool which);
void submit(ThreadPool& p, std::function<void()> job);
// The service's one-off threads; they refuse new jobs after stop().
util::OwnedThreads& jobs();

}  // namespace zelvo::thumbs
