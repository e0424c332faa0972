// One single-threaded event loop and the tasks it owns.
//
// The plug-in runs every mutable object on exactly one loop, so that object needs no lock: an actor,
// its worker and its pumps share one loop, a sidecar transport lives on another. A `Loop` is an Asio
// `io_context` run by one thread of its own, plus the registry of the tasks spawned on it.
//
// Ownership and threads:
// - `Loop` objects are shared (`LoopRef`); anything that may post to a loop later (a wake-up, a
//   completion from a host thread) keeps a `LoopRef`, so posting is always safe.
// - `post` may be called from any thread, at any time. Once the loop is closed, posted work is dropped
//   (destroyed without running) on the caller's thread.
// - Everything else (running tasks, resuming coroutines, timers and sockets made on `context()`)
//   happens on the loop's own thread, or on the thread that closes the loop after its thread ended.
// - `Runtime` (runtime.h) starts, stops and closes its loops; closing destroys every task the loop still
//   owns, parked ones included, so their destructors and guards run.
#pragma once

#include "support/thread_annotations.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <coroutine>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

namespace velkor::runtime {

namespace asio = boost::asio;

class Loop;
using LoopRef = std::shared_ptr<Loop>;

// What a loop needs of a task it owns: a way to let it go when the loop closes. Spawning (spawn.h)
// registers each task it hands to a loop with `Loop::adopt`, and takes it back with `Loop::forget`
// once it has ended.
class OwnedTask {
 public:
  virtual ~OwnedTask() = default;
  // Destroys the task's frame where it is parked, unless it has ended, and publishes it as aborted.
  // On the loop's thread, or on the thread that closes the loop.
  virtual void abandon() = 0;
};

namespace detail {
// Starts a loop's thread running `body`; throws std::system_error when no thread can be had (a host's
// thread limit). Tests replace it to see that failure; nothing else does.
extern std::thread (*start_loop_thread)(std::function<void()> body);
}

class Loop : public std::enable_shared_from_this<Loop> {
 public:
  // Use `Runtime` to make loops; a loop made alone (tests) is started with `start()`.
  static LoopRef create(std::string name);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  const std::string& name() const { return name_; }

  // Hands `fn` to the loop's thread. Any thread. Dropped once the loop is closed.
  //
  // Takes no lock of the loop's own: a poster that held one while Asio wakes the loop's thread would
  // have that thread, woken, wait for it at its first spawn or post. The poster is counted in instead,
  // and `close` waits for those counted in before it takes the io_context away.
  template <class F>
  void post(F&& fn) {
    posters_.fetch_add(1);
    struct Out {
      std::atomic<int>& posters;
      ~Out() { posters.fetch_sub(1); }
    } out{posters_};
    if (posts_refused_.load()) return;  // dropped: fn goes with the caller's temporaries
    asio::post(*context_, std::forward<F>(fn));
  }

  // The loop this thread runs, or null on any other thread.
  static Loop* current();
  bool is_current() const { return current() == this; }

  // The io_context for timers and sockets. Use only on the loop's thread.
  asio::io_context& context() { return *context_; }

  // Starts the loop's thread. Once. Throws std::system_error when the thread cannot be started; the
  // calling thread's signal mask is as it was either way.
  void start();
  // Asks the thread to return after the handler it is running; does not wait. Any thread.
  void stop();
  // Waits for the thread to end. Not from the loop's own thread.
  void join();
  // From the loop's own thread, after stop(): the thread closes the loop itself once the handler it
  // is running returns, then ends. Nobody waits for it.
  void close_when_stopped();
  // After the thread has ended: refuse further work, destroy every task the loop still owns and every
  // handler still queued. Tasks spawned meanwhile (by destructors) are destroyed at once.
  void close();
  bool closed() const;

  // Number of tasks the loop owns right now. Any thread.
  std::size_t task_count() const;

  // Registers a task the loop owns from now on; false when the loop is closed (the caller then lets
  // the task go itself). Any thread.
  bool adopt(std::shared_ptr<OwnedTask> task);
  // Lets go of a task (it has ended, or is being abandoned). Any thread; unknown tasks are ignored.
  void forget(OwnedTask* task);

 private:
  explicit Loop(std::string name);
  void run_thread();

  std::string name_;
  mutable Mutex mutex_;
  bool closed_ GUARDED_BY(mutex_) = false;
  // Made with the loop and taken away by `close` under the lock, after the thread has ended and no
  // poster is counted in; until then it is read without the lock.
  std::unique_ptr<asio::io_context> context_;
  // Set by `close` before it waits for `posters_` to come to zero; a poster counts itself in before it
  // looks, so either the poster sees it or `close` sees the poster (both sequentially consistent).
  std::atomic<bool> posts_refused_{false};
  std::atomic<int> posters_{0};
  std::unordered_map<OwnedTask*, std::shared_ptr<OwnedTask>> tasks_ GUARDED_BY(mutex_);
  std::thread thread_;
  LoopRef self_close_;  // set by close_when_stopped: the thread's own reference until it has closed
};

}  // namespace velkor::runtime
