// A mutex the compiler can check: with clang's -Wthread-safety every member
// marked GUARDED_BY(m) may only be touched while m is held, and a function
// marked REQUIRES(m) only be called so; ACQUIRED_BEFORE/ACQUIRED_AFTER state
// the order in which two mutexes may be held together (checked with
// -Wthread-safety-beta). With other compilers the marks are empty and Mutex
// is a plain std::mutex.
#pragma once

#include <mutex>

#if defined(__clang__)
#define LYR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define LYR_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) LYR_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY LYR_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) LYR_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) LYR_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) LYR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) LYR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) LYR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) LYR_THREAD_ANNOTATION(lock_returned(x))
#define ACQUIRED_BEFORE(...) LYR_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) LYR_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define EXCLUDES(...) LYR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS LYR_THREAD_ANNOTATION(no_thread_safety_analysis)

// std::mutex with the annotations. It is BasicLockable, so a
// std::condition_variable_any can wait on it: the wait gives the mutex up
// and takes it again before it returns, so to the analysis it stays held.
class CAPABILITY("mutex") Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

  private:
    std::mutex mutex_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    Mutex& mutex_;
};
