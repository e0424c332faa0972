// Waking a suspended coroutine from any thread, safely even if it is destroyed first.
//
// A coroutine parked on a channel, a lock or a token is woken by whoever makes progress possible, often
// on another thread, while its own loop may be aborting it at the same moment. The waker must never
// touch a frame that is gone. So each suspension gets a small shared `WakeCell`: the waker posts
// "resume this cell" to the cell's loop; the awaiter, when destroyed, clears the cell's handle on that
// same loop. Both the resumption and the clearing run on the owning loop, so they cannot race, and a
// posted wake-up for a destroyed frame finds an empty cell and does nothing.
//
// `WaitNode` is the intrusive list entry a primitive keeps for each parked awaiter; it lives inside the
// awaiter and is linked and unlinked only under the primitive's own mutex.
#pragma once

#include "runtime/loop.h"
#include "runtime/task.h"
#include "support/thread_annotations.h"

#include <cassert>
#include <coroutine>
#include <memory>
#include <mutex>
#include <utility>

namespace velkor::runtime {

class WakeCell {
 public:
  // Made on the loop thread that is about to suspend `handle`.
  static std::shared_ptr<WakeCell> make(std::coroutine_handle<> handle) {
    Loop* loop = Loop::current();
    assert(loop != nullptr && "coroutines of the runtime suspend only on a loop");
    auto cell = std::make_shared<WakeCell>();
    cell->loop_ = loop->shared_from_this();
    cell->handle_ = handle;
    return cell;
  }

  // Any thread: resumes the coroutine on its loop, unless it is gone by then.
  static void wake(std::shared_ptr<WakeCell> cell) {
    Loop* loop = cell->loop_.get();
    loop->post([cell = std::move(cell)] { cell->resume(); });
  }

  // Loop thread: resume now, if still wanted. A resumption from the loop's queue: it refills the
  // budget of ready awaits (task.h).
  void resume() {
    if (auto h = std::exchange(handle_, {})) {
      detail::refill_ready_budget();
      h.resume();
    }
  }

  // Loop thread: the awaiter is going away; a pending wake-up must not resume it.
  void disarm() { handle_ = {}; }

 private:
  LoopRef loop_;
  std::coroutine_handle<> handle_;
};

// The start of a parked awaiter: under the primitive's `mutex`, when `done()` says the wait is over
// already the awaiter goes on without parking (false); otherwise `link(cell)` puts a fresh cell where
// the primitive's waker finds it, and the awaiter keeps it in `kept` for its `unpark` (true).
//
// The callbacks run under `mutex` and say so (`REQUIRES` on the lambda, in the primitive's own name
// for its mutex), where the analysis checks their bodies; it cannot tie that name to `mutex` here.
template <class Done, class Link>
bool park(std::coroutine_handle<> h, Mutex& mutex, std::shared_ptr<WakeCell>& kept, Done done,
          Link link) NO_THREAD_SAFETY_ANALYSIS {
  auto cell = WakeCell::make(h);
  MutexLock lock(mutex);
  if (done()) return false;
  link(cell);
  kept = std::move(cell);
  return true;
}

// The end of a parked awaiter: under the primitive's `mutex`, `unlink` takes it off the primitive
// (whatever form that takes there), then the cell is disarmed so that a wake-up already on its way
// does nothing. Only for an awaiter that parked (has a cell): a moved-from awaiter has no primitive.
// `unlink` runs under `mutex`, as park's callbacks do.
template <class Unlink>
void unpark(Mutex& mutex, const std::shared_ptr<WakeCell>& cell, Unlink unlink) NO_THREAD_SAFETY_ANALYSIS {
  {
    MutexLock lock(mutex);
    unlink();
  }
  cell->disarm();
}

// An entry in a primitive's list of parked awaiters. Guarded by that primitive's mutex.
struct WaitNode {
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  bool linked = false;
  std::shared_ptr<WakeCell> cell;
};

// FIFO list of parked awaiters. Not thread-safe by itself: its owner's mutex guards it.
class WaitList {
 public:
  bool empty() const { return head_ == nullptr; }
  WaitNode* front() const { return head_; }

  void push_back(WaitNode* node) {
    assert(!node->linked);
    node->prev = tail_;
    node->next = nullptr;
    if (tail_) tail_->next = node;
    else head_ = node;
    tail_ = node;
    node->linked = true;
  }

  void remove(WaitNode* node) {
    if (!node->linked) return;
    if (node->prev) node->prev->next = node->next;
    else head_ = node->next;
    if (node->next) node->next->prev = node->prev;
    else tail_ = node->prev;
    node->prev = node->next = nullptr;
    node->linked = false;
  }

  // Unlinks the first node and returns its cell for waking (outside the lock).
  std::shared_ptr<WakeCell> pop_front() {
    WaitNode* node = head_;
    if (!node) return nullptr;
    remove(node);
    return node->cell;
  }

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

}  // namespace velkor::runtime
