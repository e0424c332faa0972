// One-shot channels: one value from one sender to one receiver, across threads.
//
// The host completes each asynchronous call exactly once, from any of its threads, sometimes before
// the call that started it has returned, sometimes after the waiting task was aborted or the whole
// runtime is gone. A one-shot channel takes that value in every one of those cases:
// - `OneShotSender::send` (any thread) never blocks and never touches the receiving task's frame;
//   when the receiver is gone it hands the value back so the caller can release it.
// - `co_await receiver.recv()` (on a loop) yields the value, or `std::nullopt` when the sender was
//   destroyed without sending.
// Both ends are move-only and share one small heap state, which lives until the last end is gone.
#pragma once

#include "runtime/wake.h"
#include "support/thread_annotations.h"

#include <cassert>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velkor::runtime {

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;

namespace detail {
template <class T>
struct OneShotState {
  Mutex mutex;
  std::optional<T> value GUARDED_BY(mutex);
  bool sender_gone GUARDED_BY(mutex) = false;
  bool receiver_gone GUARDED_BY(mutex) = false;
  std::shared_ptr<WakeCell> waiter GUARDED_BY(mutex);
};
}  // namespace detail

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot();

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneShotSender() { close(); }

  // Delivers `value`. Returns it back when the receiver is gone (or the value was sent before).
  std::optional<T> send(T value) {
    if (!state_) return value;
    auto state = std::move(state_);
    std::shared_ptr<WakeCell> waiter;
    {
      MutexLock lock(state->mutex);
      state->sender_gone = true;
      if (state->receiver_gone) return value;
      state->value.emplace(std::move(value));
      waiter = std::move(state->waiter);
    }
    if (waiter) WakeCell::wake(std::move(waiter));
    return std::nullopt;
  }

  // True while a receiver may still take a value.
  bool receiver_alive() const {
    if (!state_) return false;
    MutexLock lock(state_->mutex);
    return !state_->receiver_gone;
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot<T>();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  void close() {
    if (!state_) return;
    auto state = std::move(state_);
    std::shared_ptr<WakeCell> waiter;
    {
      MutexLock lock(state->mutex);
      state->sender_gone = true;
      waiter = std::move(state->waiter);
    }
    if (waiter) WakeCell::wake(std::move(waiter));
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { close(); }

  class Awaiter {
   public:
    explicit Awaiter(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
    Awaiter(Awaiter&& o) noexcept : state_(std::move(o.state_)) { assert(!o.cell_); }
    bool await_ready() {
      MutexLock lock(state_->mutex);
      return state_->sender_gone;
    }
    bool await_suspend(std::coroutine_handle<> h) {
      return park(
          h, state_->mutex, cell_, [&]() REQUIRES(state_->mutex) { return state_->sender_gone; },
          [&](const std::shared_ptr<WakeCell>& cell) REQUIRES(state_->mutex) { state_->waiter = cell; });
    }
    std::optional<T> await_resume() {
      MutexLock lock(state_->mutex);
      return std::exchange(state_->value, std::nullopt);
    }
    ~Awaiter() {
      if (cell_) unpark(state_->mutex, cell_, [&]() REQUIRES(state_->mutex) {
        if (state_->waiter == cell_) state_->waiter.reset();
      });
    }

   private:
    std::shared_ptr<detail::OneShotState<T>> state_;
    std::shared_ptr<WakeCell> cell_;
  };

  // The value, or nullopt when the sender went away without sending. Await once.
  Awaiter recv() {
    assert(state_ && "receiving on an empty OneShotReceiver");
    return Awaiter(state_);
  }

  // Whether the sender is done: a value it sent waits to be taken, or none will come.
  bool closed() const {
    if (!state_) return true;
    MutexLock lock(state_->mutex);
    return state_->sender_gone;
  }

  // The value if it has arrived, without waiting.
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    MutexLock lock(state_->mutex);
    return std::exchange(state_->value, std::nullopt);
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot<T>();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  void close() {
    if (!state_) return;
    std::optional<T> dropped;  // released outside the lock
    {
      MutexLock lock(state_->mutex);
      state_->receiver_gone = true;
      dropped = std::exchange(state_->value, std::nullopt);
    }
    state_.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace velkor::runtime
