// Broadcast channels: every receiver sees every item sent after it subscribed, and a slow receiver
// loses the oldest items instead of holding the senders back.
//
// The channel keeps at most the last `capacity` items, and only while some receiver has yet to read
// them: an item that every receiver has taken (or that was sent when there was none) is let go at
// once. Each receiver reads at its own position; when the items at its position have been pushed
// out, its next `recv` reports `Lagged{n}` (n items lost) and moves it to the oldest item still kept.
// Sending (any thread) never blocks; it copies nothing per receiver: receivers copy the item when
// they take it. `recv` yields `Closed` once every sender is gone and the receiver has read everything.
//
// `Sender` and `Receiver` are both copyable from any thread (`subscribe()` makes a receiver that starts
// at the next item; copying a receiver starts the copy at the same position). A receiver is used by
// one task at a time.
#pragma once

#include "runtime/wake.h"
#include "support/thread_annotations.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace velkor::runtime::broadcast {

struct Lagged {
  std::uint64_t lost;
  friend bool operator==(Lagged, Lagged) = default;
};
struct Closed {
  friend bool operator==(Closed, Closed) = default;
};

// What `recv` yields: the item, how many were lost, or the end.
template <class T>
using Received = std::variant<T, Lagged, Closed>;

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

struct Cursor {
  std::uint64_t next = 0;
  std::shared_ptr<WakeCell> waiter;
};

template <class T>
struct State {
  explicit State(std::size_t cap) : capacity(cap) {}
  struct Slot {
    T value;
    std::size_t unread;  // receivers that have not taken it yet
  };
  Mutex mutex;
  const std::size_t capacity;
  std::deque<Slot> items GUARDED_BY(mutex);       // at most the last `capacity` items
  std::uint64_t first_seq GUARDED_BY(mutex) = 0;  // sequence number of items.front()
  std::size_t senders GUARDED_BY(mutex) = 0;
  // The cursors, and each cursor's fields, which its receiver reaches through an iterator.
  std::list<Cursor> cursors GUARDED_BY(mutex);
  std::uint64_t end_seq() const REQUIRES(mutex) { return first_seq + items.size(); }

  // Under the lock: lets go of the items at the front that every receiver has read, into `done`
  // (destroyed by the caller once the lock is let go).
  void drop_read(std::vector<T>& done) REQUIRES(mutex) {
    while (!items.empty() && items.front().unread == 0) {
      done.push_back(std::move(items.front().value));
      items.pop_front();
      ++first_seq;
    }
  }
  // Under the lock: a receiver at `from` no longer needs what lies after it.
  void forget_from(std::uint64_t from, std::vector<T>& done) REQUIRES(mutex) {
    for (std::uint64_t seq = std::max(from, first_seq); seq < end_seq(); ++seq)
      --items[static_cast<std::size_t>(seq - first_seq)].unread;
    drop_read(done);
  }
};

}  // namespace detail

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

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

  // Sends to every current receiver; returns how many there are.
  std::size_t send(T item) {
    std::vector<std::shared_ptr<WakeCell>> wake;
    std::optional<T> evicted;  // destroyed outside the lock
    std::size_t receivers;
    {
      MutexLock lock(state_->mutex);
      receivers = state_->cursors.size();
      if (receivers == 0) return 0;
      state_->items.push_back({std::move(item), receivers});
      if (state_->items.size() > state_->capacity) {
        evicted.emplace(std::move(state_->items.front().value));
        state_->items.pop_front();
        ++state_->first_seq;
      }
      for (auto& c : state_->cursors)
        if (c.waiter) wake.push_back(std::move(c.waiter));
    }
    for (auto& c : wake) WakeCell::wake(std::move(c));
    return receivers;
  }

  Receiver<T> subscribe() const;
  // How many items have been kept for receivers so far: the position a receiver reaches once it has
  // read (or lost) everything sent until now. Items sent while there was no receiver do not count.
  std::uint64_t sent() const {
    MutexLock lock(state_->mutex);
    return state_->end_seq();
  }
  std::size_t receiver_count() const {
    MutexLock lock(state_->mutex);
    return state_->cursors.size();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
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
      if (--state_->senders == 0)
        for (auto& c : state_->cursors)
          if (c.waiter) wake.push_back(std::move(c.waiter));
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
  Receiver(const Receiver& o) : state_(o.state_) {
    if (!state_) return;
    MutexLock lock(state_->mutex);
    const std::uint64_t at = o.cursor_->next;
    cursor_ = state_->cursors.insert(state_->cursors.end(), detail::Cursor{at, nullptr});
    for (std::uint64_t seq = std::max(at, state_->first_seq); seq < state_->end_seq(); ++seq)
      ++state_->items[static_cast<std::size_t>(seq - state_->first_seq)].unread;
  }
  Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)), cursor_(o.cursor_) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(state_, o.state_);
    std::swap(cursor_, o.cursor_);
    return *this;
  }  // `o` takes the old one away and forgets it
  ~Receiver() {
    if (!state_) return;
    std::vector<T> done;  // destroyed outside the lock
    MutexLock lock(state_->mutex);
    state_->forget_from(cursor_->next, done);
    state_->cursors.erase(cursor_);
  }

  class Awaiter {
   public:
    explicit Awaiter(Receiver* r) : r_(r) {}
    Awaiter(Awaiter&& o) noexcept : r_(o.r_) { assert(!o.cell_); }
    bool await_ready() {
      auto& s = *r_->state_;
      MutexLock lock(s.mutex);
      return r_->cursor_->next < s.end_seq() || s.senders == 0;
    }
    bool await_suspend(std::coroutine_handle<> h) {
      auto& s = *r_->state_;
      return park(
          h, s.mutex, cell_, [&]() REQUIRES(s.mutex) { return r_->cursor_->next < s.end_seq() || s.senders == 0; },
          [&](const std::shared_ptr<WakeCell>& cell) REQUIRES(s.mutex) { r_->cursor_->waiter = cell; });
    }
    Received<T> await_resume() { return r_->take(); }
    ~Awaiter() {
      if (cell_) unpark(r_->state_->mutex, cell_, [&]() REQUIRES(r_->state_->mutex) {
        if (r_->cursor_->waiter == cell_) r_->cursor_->waiter.reset();
      });
    }

   private:
    Receiver* r_;  // the receiver outlives the awaiter: it is awaited in place
    std::shared_ptr<WakeCell> cell_;
  };
  // The next item, the number lost, or Closed. The receiver must outlive the wait.
  Awaiter recv() {
    assert(state_ && "receiving on an empty broadcast Receiver");
    return Awaiter(this);
  }
  // How many items this receiver has read or lost: compared with `Sender::sent`, whether it has
  // caught up.
  std::uint64_t position() const {
    MutexLock lock(state_->mutex);
    return cursor_->next;
  }
  // Like recv, but nullopt instead of waiting when nothing is there yet.
  std::optional<Received<T>> try_recv() {
    {
      MutexLock lock(state_->mutex);
      if (cursor_->next >= state_->end_seq() && state_->senders > 0) return std::nullopt;
    }
    return take();
  }

 private:
  friend class Sender<T>;
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  explicit Receiver(std::shared_ptr<detail::State<T>> s) : state_(std::move(s)) {
    MutexLock lock(state_->mutex);
    cursor_ = state_->cursors.insert(state_->cursors.end(), detail::Cursor{state_->end_seq(), nullptr});
  }

  Received<T> take() {
    auto& s = *state_;
    std::vector<T> done;  // destroyed outside the lock (declared before it)
    MutexLock lock(s.mutex);
    auto& next = cursor_->next;
    if (next < s.first_seq) {
      std::uint64_t lost = s.first_seq - next;
      next = s.first_seq;
      return Lagged{lost};
    }
    if (next < s.end_seq()) {
      auto& slot = s.items[static_cast<std::size_t>(next++ - s.first_seq)];
      if (--slot.unread > 0) return slot.value;
      T value = std::move(slot.value);  // the last reader takes it
      s.drop_read(done);
      return value;
    }
    return Closed{};
  }

  std::shared_ptr<detail::State<T>> state_;
  typename std::list<detail::Cursor>::iterator cursor_;
};

template <class T>
Receiver<T> Sender<T>::subscribe() const {
  return Receiver<T>(state_);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  assert(capacity > 0);
  auto state = std::make_shared<detail::State<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace velkor::runtime::broadcast
