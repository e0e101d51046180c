// The lock each link holds for the whole of an exchange, an open, a close or a time-out change: statically
// initialised, so links in static storage need no set-up call, and never allocating.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace quelt {

class LinkLock {
public:
#if defined(_WIN32)
    void lock()
    {
        AcquireSRWLockExclusive(&lock_);
    }
    void unlock()
    {
        ReleaseSRWLockExclusive(&lock_);
    }
#else
    void lock()
    {
        pthread_mutex_lock(&lock_);
    }
    void unlock()
    {
        pthread_mutex_unlock(&lock_);
    }
    // In a fork() child only the forking thread lives on: a lock another thread of the parent held would stay
    // taken for ever. The child's copy is made free again.
    void resetInChild()
    {
        lock_ = PTHREAD_MUTEX_INITIALIZER;
    }
#endif

private:
#if defined(_WIN32)
    SRWLOCK lock_ = SRWLOCK_INIT;
#else
    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
#endif
};

// The calling thread as the system names it, for records kept per thread without per-thread storage.
#if defined(_WIN32)
using ThreadKey = DWORD;
inline ThreadKey CurrentThread()
{
    return GetCurrentThreadId();
}
inline bool SameThread(ThreadKey a, ThreadKey b)
{
    return a == b;
}
#else
using ThreadKey = pthread_t;
inline ThreadKey CurrentThread()
{
    return pthread_self();
}
inline bool SameThread(ThreadKey a, ThreadKey b)
{
    return pthread_equal(a, b) != 0;
}
#endif

class LockGuard {
public:
    explicit LockGuard(LinkLock &lock) : lock_(lock) { lock_.lock(); }
    ~LockGuard() { lock_.unlock(); }
    LockGuard(const LockGuard &) = delete;
    LockGuard &operator=(const LockGuard &) = delete;

private:
    LinkLock &lock_;
};

}  // namespace quelt
