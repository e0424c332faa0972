// Multi-producer, single-consumer channels, bounded or unbounded, across loops and threads.
//
// `channel<T>(capacity)` and `unbounded_channel<T>()` give a copyable `Sender<T>` and a move-only
// `Receiver<T>`. Items arrive in the order they were sent. A capacity is a limit, not a reservation:
// the queue allocates as it fills.
// - Unbounded `send` (any thread) never blocks. A bounded sender either `try_send`s (any thread) or
//   `co_await send(...)`s (on a loop), parking while the channel is full. Parked senders are served in
//   order: room that appears is held for the first of them, whose item enters the queue when that
//   sender resumes. So a send that never resumes (it lost a `first_of`, or its task was aborted) has
//   delivered nothing, and the room held for it goes to the next parked sender.
// - `co_await recv()` yields the next item, or `std::nullopt` once every sender is gone (or the
//   receiver closed the channel) and the queue is empty.
// - A send to a channel whose receiver is gone or closed hands the item back.
// Destroying the receiver drops the queued items and hands parked senders their items back; a parked
// sender or receiver destroyed mid-wait unregisters itself.
#pragma once

#include "runtime/wake.h"
#include "support/thread_annotations.h"

#include <cassert>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace velkor::runtime {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct BlockedSend : WaitNode {
  std::optional<T> item;  // moved into the queue by its sender, on resuming with room held for it
  bool granted = false;   // room is held for this sender (counted in `held`)
};

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  Mutex mutex;
  std::deque<T> queue GUARDED_BY(mutex);
  const std::size_t capacity;
  std::size_t senders GUARDED_BY(mutex) = 0;
  std::size_t held GUARDED_BY(mutex) = 0;  // room held for woken senders that have not resumed yet
  bool closed GUARDED_BY(mutex) = false;   // receiver gone or closed: no more sends
  std::shared_ptr<WakeCell> receiver GUARDED_BY(mutex);
  WaitList blocked GUARDED_BY(mutex);

  // Under the lock. Room for one more item, counting what is held, with nobody parked ahead.
  bool has_room() const REQUIRES(mutex) { return queue.size() + held < capacity && blocked.empty(); }
  // Under the lock. A receive can go on: an item, or none can come any more.
  bool receivable() const REQUIRES(mutex) { return !queue.empty() || closed || (senders == 0 && held == 0); }

  // Under the lock: hold room for parked senders, in order, while there is some, and wake them.
  void admit_blocked(std::vector<std::shared_ptr<WakeCell>>& wake) REQUIRES(mutex) {
    while (!blocked.empty() && queue.size() + held < capacity) {
      auto* node = static_cast<BlockedSend<T>*>(blocked.front());
      blocked.remove(node);
      node->granted = true;
      ++held;
      wake.push_back(node->cell);
    }
  }
  // Under the lock: the room held for `node` is given up (its sender is going away unresumed); it
  // goes to the next parked sender, or, when none can come, the receiver learns the end.
  void release_held(BlockedSend<T>& node, std::vector<std::shared_ptr<WakeCell>>& wake) REQUIRES(mutex) {
    node.granted = false;
    --held;
    admit_blocked(wake);
    if (receiver && receivable()) wake.push_back(std::move(receiver));
  }
  // Under the lock: refuse every parked sender (their items stay with them).
  void refuse_blocked(std::vector<std::shared_ptr<WakeCell>>& wake) REQUIRES(mutex) {
    while (!blocked.empty()) {
      WaitNode* node = blocked.front();
      blocked.remove(node);
      wake.push_back(node->cell);
    }
  }
};

inline void wake_all(std::vector<std::shared_ptr<WakeCell>>& cells) {
  for (auto& c : cells) WakeCell::wake(std::move(c));
}

}  // namespace detail

enum class TrySendStatus { Sent, Full, Closed };

template <class T>
struct TrySend {
  TrySendStatus status;
  std::optional<T> item;  // the item back, unless sent
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel();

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

  bool valid() const { return state_ != nullptr; }

  // Never blocks; a full bounded channel reports Full.
  TrySend<T> try_send(T item) {
    if (!state_) return {TrySendStatus::Closed, std::move(item)};
    std::shared_ptr<WakeCell> receiver;
    {
      MutexLock lock(state_->mutex);
      if (state_->closed) return {TrySendStatus::Closed, std::move(item)};
      if (!state_->has_room()) return {TrySendStatus::Full, std::move(item)};
      state_->queue.push_back(std::move(item));
      receiver = std::move(state_->receiver);
    }
    if (receiver) WakeCell::wake(std::move(receiver));
    return {TrySendStatus::Sent, std::nullopt};
  }

  // For unbounded channels: sends, or hands the item back when the receiver is gone.
  std::optional<T> send_now(T item) {
    assert(!state_ || state_->capacity == std::numeric_limits<std::size_t>::max());
    auto r = try_send(std::move(item));
    return std::move(r.item);
  }

  class SendAwaiter {
   public:
    SendAwaiter(std::shared_ptr<detail::ChannelState<T>> s, T item) : state_(std::move(s)) {
      node_.item.emplace(std::move(item));
    }
    SendAwaiter(SendAwaiter&& o) noexcept : state_(std::move(o.state_)) {
      assert(!o.node_.cell);
      node_.item = std::move(o.node_.item);
    }
    bool await_ready() { return !state_; }
    bool await_suspend(std::coroutine_handle<> h) {
      auto cell = WakeCell::make(h);
      std::shared_ptr<WakeCell> receiver;
      {
        MutexLock lock(state_->mutex);
        if (state_->closed) return false;
        if (state_->has_room()) {
          state_->queue.push_back(std::move(*node_.item));
          node_.item.reset();
          receiver = std::move(state_->receiver);
        } else {
          node_.cell = std::move(cell);
          state_->blocked.push_back(&node_);
          return true;
        }
      }
      if (receiver) WakeCell::wake(std::move(receiver));
      return false;
    }
    // nullopt when sent; the item back when the channel closed first.
    std::optional<T> await_resume() {
      if (!state_ || !node_.item) return std::exchange(node_.item, std::nullopt);
      std::shared_ptr<WakeCell> receiver;
      {
        MutexLock lock(state_->mutex);
        if (!node_.granted) return std::exchange(node_.item, std::nullopt);  // refused
        node_.granted = false;
        --state_->held;
        if (state_->closed) return std::exchange(node_.item, std::nullopt);
        state_->queue.push_back(std::move(*node_.item));
        node_.item.reset();
        receiver = std::move(state_->receiver);
      }
      if (receiver) WakeCell::wake(std::move(receiver));
      return std::nullopt;
    }
    ~SendAwaiter() {
      if (!node_.cell) return;
      std::vector<std::shared_ptr<WakeCell>> wake;
      unpark(state_->mutex, node_.cell, [&]() REQUIRES(state_->mutex) {
        state_->blocked.remove(&node_);
        if (node_.granted) state_->release_held(node_, wake);
      });
      detail::wake_all(wake);
    }

   private:
    std::shared_ptr<detail::ChannelState<T>> state_;
    detail::BlockedSend<T> node_;
  };
  // Waits for room. Yields nullopt when sent, or the item back when the receiver is gone.
  SendAwaiter send(T item) { return SendAwaiter(state_, std::move(item)); }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  friend std::pair<Sender<T>, Receiver<T>> unbounded_channel<T>();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { retain(); }
  void retain() {
    if (!state_) return;
    MutexLock lock(state_->mutex);
    ++state_->senders;
  }
  void drop() {
    if (!state_) return;
    std::shared_ptr<WakeCell> receiver;
    {
      MutexLock lock(state_->mutex);
      if (--state_->senders == 0 && state_->receivable()) receiver = std::move(state_->receiver);
    }
    if (receiver) WakeCell::wake(std::move(receiver));
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  class RecvAwaiter {
   public:
    explicit RecvAwaiter(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
    RecvAwaiter(RecvAwaiter&& o) noexcept : state_(std::move(o.state_)) { assert(!o.cell_); }
    bool await_ready() {
      MutexLock lock(state_->mutex);
      return state_->receivable();
    }
    bool await_suspend(std::coroutine_handle<> h) {
      return park(
          h, state_->mutex, cell_, [&]() REQUIRES(state_->mutex) { return state_->receivable(); },
          [&](const std::shared_ptr<WakeCell>& cell) REQUIRES(state_->mutex) { state_->receiver = cell; });
    }
    std::optional<T> await_resume() { return take(*state_); }
    ~RecvAwaiter() {
      if (cell_) unpark(state_->mutex, cell_, [&]() REQUIRES(state_->mutex) {
        if (state_->receiver == cell_) state_->receiver.reset();
      });
    }

   private:
    std::shared_ptr<detail::ChannelState<T>> state_;
    std::shared_ptr<WakeCell> cell_;
  };
  // The next item, or nullopt when no more can come.
  RecvAwaiter recv() {
    assert(state_ && "receiving on an empty Receiver");
    return RecvAwaiter(state_);
  }
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    return take(*state_);
  }

  // Refuses further sends; items already queued can still be received.
  void close() {
    if (!state_) return;
    std::vector<std::shared_ptr<WakeCell>> wake;
    {
      MutexLock lock(state_->mutex);
      state_->closed = true;
      state_->refuse_blocked(wake);
    }
    detail::wake_all(wake);
  }

  std::size_t queued() const {
    MutexLock lock(state_->mutex);
    return state_->queue.size();
  }
  // Nothing is queued and nothing more can come.
  bool finished() const {
    if (!state_) return true;
    MutexLock lock(state_->mutex);
    return state_->queue.empty() && (state_->senders == 0 || state_->closed);
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  friend std::pair<Sender<T>, Receiver<T>> unbounded_channel<T>();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  static std::optional<T> take(detail::ChannelState<T>& s) {
    std::vector<std::shared_ptr<WakeCell>> wake;
    std::optional<T> item;
    {
      MutexLock lock(s.mutex);
      if (s.queue.empty()) return std::nullopt;
      item.emplace(std::move(s.queue.front()));
      s.queue.pop_front();
      s.admit_blocked(wake);
    }
    detail::wake_all(wake);
    return item;
  }

  void drop() {
    if (!state_) return;
    std::vector<std::shared_ptr<WakeCell>> wake;
    std::deque<T> dropped;  // destroyed outside the lock
    {
      MutexLock lock(state_->mutex);
      state_->closed = true;
      state_->refuse_blocked(wake);
      dropped.swap(state_->queue);
    }
    detail::wake_all(wake);
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  assert(capacity > 0);
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>(std::numeric_limits<std::size_t>::max());
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace velkor::runtime
