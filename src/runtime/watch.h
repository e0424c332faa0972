// A watched value: the latest value that was set, which readers read at any time and waiters wait on.
//
// `watch::channel<T>(initial)` makes one sending and one receiving end; both are copyable, from any
// thread. `set` stores a new value and wakes every waiter; every later read sees it, whether or not
// anyone was waiting when it was set. `changed()` waits until a value newer than the last one this
// receiver has seen is there (true), or until every sending end is gone (false). A receiver starts
// out having seen the value that was current when it was made.
//
// All operations may be called from any thread; awaiting happens on a loop.
#pragma once

#include "runtime/wake.h"
#include "support/thread_annotations.h"

#include <cassert>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace velkor::runtime::watch {

namespace detail {
template <class T>
struct State {
  explicit State(T v) : value(std::move(v)) {}
  Mutex mutex;
  T value GUARDED_BY(mutex);
  std::uint64_t version GUARDED_BY(mutex) = 0;
  std::size_t senders GUARDED_BY(mutex) = 0;
  WaitList waiters GUARDED_BY(mutex);

  // Under the lock: every parked waiter, to be woken once the lock is let go.
  std::vector<std::shared_ptr<WakeCell>> take_waiters() REQUIRES(mutex) {
    std::vector<std::shared_ptr<WakeCell>> wake;
    while (auto cell = waiters.pop_front()) wake.push_back(std::move(cell));
    return wake;
  }
};
}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial);

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : state_(o.state_) { retain(); }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { drop(); }

  void set(T value) {
    std::vector<std::shared_ptr<WakeCell>> wake;
    {
      MutexLock lock(state_->mutex);
      std::swap(state_->value, value);  // the old value is destroyed outside the lock
      ++state_->version;
      wake = state_->take_waiters();
    }
    for (auto& c : wake) WakeCell::wake(std::move(c));
  }
  T get() const {
    MutexLock lock(state_->mutex);
    return state_->value;
  }
  Receiver<T> subscribe() const;

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(T);
  explicit Sender(std::shared_ptr<detail::State<T>> s) : state_(std::move(s)) { retain(); }
  void retain() {
    if (!state_) return;
    MutexLock lock(state_->mutex);
    ++state_->senders;
  }
  void drop() {
    if (!state_) return;
    std::vector<std::shared_ptr<WakeCell>> wake;
    {
      MutexLock lock(state_->mutex);
      if (--state_->senders == 0) wake = state_->take_waiters();
    }
    for (auto& c : wake) WakeCell::wake(std::move(c));
    state_.reset();
  }
  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;

  // The current value.
  T get() const {
    MutexLock lock(state_->mutex);
    return state_->value;
  }

  class Awaiter {
   public:
    explicit Awaiter(Receiver* r) : r_(r) {}
    Awaiter(Awaiter&& o) noexcept : r_(o.r_) { assert(!o.node_.cell); }
    bool await_ready() {
      MutexLock lock(r_->state_->mutex);
      return done();
    }
    bool await_suspend(std::coroutine_handle<> h) {
      auto cell = WakeCell::make(h);
      MutexLock lock(r_->state_->mutex);
      if (done()) return false;
      node_.cell = std::move(cell);
      r_->state_->waiters.push_back(&node_);
      return true;
    }
    bool await_resume() {
      MutexLock lock(r_->state_->mutex);
      if (r_->state_->version != r_->seen_) {
        r_->seen_ = r_->state_->version;
        return true;
      }
      return false;
    }
    ~Awaiter() {
      if (!node_.cell) return;
      {
        MutexLock lock(r_->state_->mutex);
        r_->state_->waiters.remove(&node_);
      }
      node_.cell->disarm();
    }

   private:
    bool done() const REQUIRES(r_->state_->mutex) { return r_->state_->version != r_->seen_ || r_->state_->senders == 0; }
    Receiver* r_;  // awaited in place: the receiver outlives the awaiter
    WaitNode node_;
  };
  // True once a newer value is there (it counts as seen then); false when every sender is gone first.
  Awaiter changed() {
    assert(state_ && "waiting on an empty watch Receiver");
    return Awaiter(this);
  }

 private:
  friend class Sender<T>;
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(T);
  explicit Receiver(std::shared_ptr<detail::State<T>> s) : state_(std::move(s)) {
    MutexLock lock(state_->mutex);
    seen_ = state_->version;
  }
  std::shared_ptr<detail::State<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
Receiver<T> Sender<T>::subscribe() const {
  return Receiver<T>(state_);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto state = std::make_shared<detail::State<T>>(std::move(initial));
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace velkor::runtime::watch
