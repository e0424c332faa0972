// Cancellation tokens: asking work on other loops to stop, once, from any thread.
//
// A `CancellationToken` is a shared flag. Copies share it; `cancel()` sets it for all of them and
// wakes every task parked in `co_await token.cancelled()`. Cancelling is idempotent and never
// blocks. The token only asks: the work decides where to stop (typically by racing `cancelled()`
// against its next input with `first_of`, select.h).
//
// Any method may be called from any thread; awaiting happens on a loop.
#pragma once

#include "runtime/wake.h"
#include "support/thread_annotations.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace velkor::runtime {

class CancellationToken {
  struct State {
    Mutex mutex;
    std::atomic<bool> cancelled{false};
    WaitList waiters GUARDED_BY(mutex);
  };

 public:
  CancellationToken() : state_(std::make_shared<State>()) {}

  void cancel() const {
    std::vector<std::shared_ptr<WakeCell>> wake;
    {
      MutexLock lock(state_->mutex);
      if (state_->cancelled.exchange(true)) return;
      while (auto cell = state_->waiters.pop_front()) wake.push_back(std::move(cell));
    }
    for (auto& cell : wake) WakeCell::wake(std::move(cell));
  }

  bool is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

  class Awaiter {
   public:
    explicit Awaiter(std::shared_ptr<State> s) : state_(std::move(s)) {}
    // Movable until it parks (so it can be handed to first_of), never after.
    Awaiter(Awaiter&& o) noexcept : state_(std::move(o.state_)) { assert(!o.node_.cell); }
    bool await_ready() const { return state_->cancelled.load(std::memory_order_acquire); }
    bool await_suspend(std::coroutine_handle<> h) {
      auto cell = WakeCell::make(h);
      MutexLock lock(state_->mutex);
      if (state_->cancelled.load()) return false;
      node_.cell = std::move(cell);
      state_->waiters.push_back(&node_);
      return true;
    }
    void await_resume() const {}
    // Once parked: the cell the cancellation resumes, for an awaiter that also waits for another
    // thing and resumes through the same cell, whichever comes first (timer.h).
    const std::shared_ptr<WakeCell>& cell() const { return node_.cell; }
    ~Awaiter() {
      if (node_.cell) unpark(state_->mutex, node_.cell, [&]() REQUIRES(state_->mutex) { state_->waiters.remove(&node_); });
    }

   private:
    std::shared_ptr<State> state_;
    WaitNode node_;
  };
  // Completes once the token is cancelled (at once if it already is).
  Awaiter cancelled() const { return Awaiter(state_); }

  friend bool operator==(const CancellationToken& a, const CancellationToken& b) { return a.state_ == b.state_; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velkor::runtime
