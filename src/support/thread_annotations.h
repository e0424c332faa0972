// The lock that guards a member, named in the code where clang checks it.
//
// Clang's thread-safety analysis (-Wthread-safety, an error in the debug build) follows which
// capabilities, here mutexes, a function holds: a member declared `GUARDED_BY(m)` may be read or
// written only while `m` is held, a function declared `REQUIRES(m)` may be called only with `m` held,
// one declared `EXCLUDES(m)` only without it. The standard library's mutexes and locks carry no such
// declarations, so code that wants the check locks a `Mutex` through a `MutexLock`; the two cost
// what std::mutex and std::unique_lock cost.
//
// The rule: every member that a mutex guards says so with GUARDED_BY, and whatever holds that mutex
// holds a `Mutex`. A lambda that runs under its caller's lock (the callbacks of runtime::park) says
// so with REQUIRES. The analysis works on names: a mutex reached through two different expressions
// (a reference taken to the state, and the state's pointer) is two mutexes to it, so a function
// names a guarded state one way throughout.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <type_traits>

#if defined(__clang__)
#define VELKOR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELKOR_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VELKOR_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VELKOR_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VELKOR_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VELKOR_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VELKOR_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VELKOR_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VELKOR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VELKOR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VELKOR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VELKOR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VELKOR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VELKOR_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) VELKOR_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VELKOR_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace velkor {

class CondVar;

// A std::mutex the analysis knows. Constant-initialised and, like std::mutex here, trivially
// destructible, so it may be a `constinit` global.
class CAPABILITY("mutex") Mutex {
 public:
  constexpr Mutex() noexcept = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// Holds a Mutex for its scope. It may let go early and take the mutex again (`unlock`, `lock`); the
// destructor releases it only when held.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mutex_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    mutex_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }

 private:
  friend class CondVar;
  Mutex& mutex_;
  bool held_ = true;
};

// A condition variable over a Mutex held by a MutexLock. The waits take no predicate: the caller
// loops on its condition, where the analysis sees the lock held.
class CondVar {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  // Releases the lock while it waits and holds it again when it returns, perhaps spuriously.
  void wait(MutexLock& lock) {
    std::unique_lock<std::mutex> native(lock.mutex_.mutex_, std::adopt_lock);
    cv_.wait(native);
    native.release();
  }
  template <class Clock, class Duration>
  std::cv_status wait_until(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock<std::mutex> native(lock.mutex_.mutex_, std::adopt_lock);
    const std::cv_status status = cv_.wait_until(native, deadline);
    native.release();
    return status;
  }
  template <class Rep, class Period>
  std::cv_status wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& limit) {
    return wait_until(lock, std::chrono::steady_clock::now() + limit);
  }

 private:
  std::condition_variable cv_;
};

static_assert(std::is_trivially_destructible_v<Mutex> == std::is_trivially_destructible_v<std::mutex>);

}  // namespace velkor
