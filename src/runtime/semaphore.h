// An asynchronous semaphore and lock, usable from tasks on any loop.
//
// `Semaphore` hands out permits in FIFO order: `co_await sem.acquire(n)` parks until n permits can be
// given to it, and yields a `Permit` that gives them back when destroyed. Permits are handed over
// directly to the first parked task when released, so a later arrival cannot overtake it; a task
// destroyed after being granted but before resuming gives its permits back at once.
//
// `AsyncMutex<T>` guards a value with a one-permit semaphore: `co_await m.lock()` yields a guard
// through which the value is reached. Holding a guard across suspension points is what it is for;
// the guard must not outlive the mutex.
//
// All operations may be called from any thread; awaiting happens on a loop.
#pragma once

#include "runtime/wake.h"
#include "support/thread_annotations.h"

#include <cassert>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace velkor::runtime {

class Semaphore {
  struct Parked : WaitNode {
    std::size_t wanted = 0;
    bool granted = false;
  };
  struct State {
    explicit State(std::size_t permits) : available(permits) {}

    Mutex mutex;
    std::size_t available GUARDED_BY(mutex) = 0;
    WaitList parked GUARDED_BY(mutex);

    // Under the lock: grant parked tasks in order while permits last.
    void grant(std::vector<std::shared_ptr<WakeCell>>& wake) REQUIRES(mutex) {
      while (!parked.empty()) {
        auto* p = static_cast<Parked*>(parked.front());
        if (p->wanted > available) break;
        available -= p->wanted;
        parked.remove(p);
        p->granted = true;
        wake.push_back(p->cell);
      }
    }
    void release(std::size_t n) EXCLUDES(mutex) {
      std::vector<std::shared_ptr<WakeCell>> wake;
      {
        MutexLock lock(mutex);
        available += n;
        grant(wake);
      }
      for (auto& c : wake) WakeCell::wake(std::move(c));
    }
  };

 public:
  explicit Semaphore(std::size_t permits) : state_(std::make_shared<State>(permits)) {}

  class Permit {
   public:
    Permit() = default;
    Permit(std::shared_ptr<State> s, std::size_t n) : state_(std::move(s)), n_(n) {}
    Permit(Permit&& o) noexcept : state_(std::move(o.state_)), n_(std::exchange(o.n_, 0)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        reset();
        state_ = std::move(o.state_);
        n_ = std::exchange(o.n_, 0);
      }
      return *this;
    }
    ~Permit() { reset(); }
    explicit operator bool() const { return state_ != nullptr; }
    void reset() {
      if (state_) std::exchange(state_, nullptr)->release(std::exchange(n_, 0));
    }

   private:
    std::shared_ptr<State> state_;
    std::size_t n_ = 0;
  };

  class Awaiter {
   public:
    Awaiter(std::shared_ptr<State> s, std::size_t n) : state_(std::move(s)) { node_.wanted = n; }
    Awaiter(Awaiter&& o) noexcept : state_(std::move(o.state_)) {
      assert(!o.node_.cell);
      node_.wanted = o.node_.wanted;
    }
    bool await_ready() {
      MutexLock lock(state_->mutex);
      if (!state_->parked.empty() || state_->available < node_.wanted) return false;
      state_->available -= node_.wanted;
      node_.granted = true;
      return true;
    }
    bool await_suspend(std::coroutine_handle<> h) {
      auto cell = WakeCell::make(h);
      MutexLock lock(state_->mutex);
      if (state_->parked.empty() && state_->available >= node_.wanted) {
        state_->available -= node_.wanted;
        node_.granted = true;
        return false;
      }
      node_.cell = std::move(cell);
      state_->parked.push_back(&node_);
      return true;
    }
    Permit await_resume() {
      MutexLock lock(state_->mutex);
      assert(node_.granted);
      node_.granted = false;
      return Permit(state_, node_.wanted);
    }
    ~Awaiter() {
      if (!node_.cell) {
        // Granted without parking, then destroyed before resuming (a task parked for fairness, task.h,
        // and aborted there): nobody else knows this node, so no lock is needed to read it.
        if (node_.granted) state_->release(node_.wanted);
        return;
      }
      bool give_back = false;
      {
        MutexLock lock(state_->mutex);
        state_->parked.remove(&node_);
        give_back = std::exchange(node_.granted, false);
      }
      node_.cell->disarm();
      if (give_back) state_->release(node_.wanted);
    }

   private:
    std::shared_ptr<State> state_;
    Parked node_;
  };

  // Parks until `n` permits are granted. The semaphore must have been able to hold n permits.
  Awaiter acquire(std::size_t n = 1) { return Awaiter(state_, n); }

  // Takes `n` permits if they are free and nobody is parked.
  std::optional<Permit> try_acquire(std::size_t n = 1) {
    MutexLock lock(state_->mutex);
    if (!state_->parked.empty() || state_->available < n) return std::nullopt;
    state_->available -= n;
    return Permit(state_, n);
  }

  void add_permits(std::size_t n) { state_->release(n); }

  std::size_t available() const {
    MutexLock lock(state_->mutex);
    return state_->available;
  }

 private:
  std::shared_ptr<State> state_;
};

template <class T>
class AsyncMutex {
 public:
  template <class... A>
  explicit AsyncMutex(A&&... args) : value_(std::forward<A>(args)...) {}

  class Guard {
   public:
    Guard(T* v, Semaphore::Permit p) : value_(v), permit_(std::move(p)) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    T* value_;
    Semaphore::Permit permit_;
  };

  struct Awaiter {
    Semaphore::Awaiter inner;
    T* value;
    bool await_ready() { return inner.await_ready(); }
    bool await_suspend(std::coroutine_handle<> h) { return inner.await_suspend(h); }
    Guard await_resume() { return Guard(value, inner.await_resume()); }
  };
  Awaiter lock() { return Awaiter{sem_.acquire(1), &value_}; }
  std::optional<Guard> try_lock() {
    auto p = sem_.try_acquire(1);
    if (!p) return std::nullopt;
    return Guard(&value_, std::move(*p));
  }

 private:
  Semaphore sem_{1};
  T value_;
};

}  // namespace velkor::runtime
