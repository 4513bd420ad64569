// Lock rules the compiler checks: Clang's thread-safety analysis (-Wthread-safety) over mutexes
// that declare themselves capabilities. Under GCC the macros are empty and the wrappers are plain
// std::mutex / std::shared_mutex.
//   util::Mutex mu;  int n GUARDED_BY(mu);  void f() REQUIRES(mu);  util::Lock lk(mu);
#pragma once
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define ZELVO_TSA(x) __attribute__((x))
#else
#define ZELVO_TSA(x)
#endif

#define CAPABILITY(x) ZELVO_TSA(capability(x))
#define SCOPED_CAPABILITY ZELVO_TSA(scoped_lockable)
#define GUARDED_BY(x) ZELVO_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) ZELVO_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ZELVO_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ZELVO_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) ZELVO_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ZELVO_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) ZELVO_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ZELVO_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) ZELVO_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ZELVO_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) ZELVO_TSA(release_generic_capability(__VA_ARGS__))
#define EXCLUDES(...) ZELVO_TSA(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) ZELVO_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ZELVO_TSA(no_thread_safety_analysis)

namespace zelvo::util {

// std::mutex as a capability. Also BasicLockable, so std::condition_variable_any waits on it.
class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    bool try_lock() ZELVO_TSA(try_acquire_capability(true)) { return m_.try_lock(); }

private:
    std::mutex m_;
};

// std::shared_mutex as a capability.
class CAPABILITY("mutex") SharedMutex {
public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    void lock_shared() ACQUIRE_SHARED() { m_.lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { m_.unlock_shared(); }

private:
    std::shared_mutex m_;
};

// Holds a Mutex (or a SharedMutex exclusively) for its scope; unlock()/lock() in between for a
// wait. std::lock_guard and std::unique_lock carry no annotations, so the analysis cannot see them.
template <typename M>
class SCOPED_CAPABILITY BasicLock {
public:
    explicit BasicLock(M& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~BasicLock() RELEASE() {
        if (held_) m_.unlock();
    }
    void unlock() RELEASE() {
        m_.unlock();
        held_ = false;
    }
    void lock() ACQUIRE() {
        m_.lock();
        held_ = true;
    }
    BasicLock(const BasicLock&) = delete;
    BasicLock& operator=(const BasicLock&) = delete;

private:
    M& m_;
    bool held_ = true;
};
using Lock = BasicLock<Mutex>;
using WriteLock = BasicLock<SharedMutex>;

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY ReadLock {
public:
    explicit ReadLock(SharedMutex& m) ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
    ~ReadLock() RELEASE() { m_.unlock_shared(); }
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;

private:
    SharedMutex& m_;
};

}  // namespace zelvo::util
