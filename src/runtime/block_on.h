// Running a task from a thread that is not a loop, and blocking until it ends.
//
// For the host's own threads (and tests): `block_on(loop, task)` spawns `task` on `loop` and waits on
// the calling thread until it has ended, yielding how it ended. A task destroyed by the loop's
// shutdown reads as aborted. Never call it from a loop thread: that loop would wait on itself.
#pragma once

#include "runtime/spawn.h"

#include <future>
#include <memory>

namespace velkor::runtime {

namespace detail {
// Fulfils the promise exactly once; as a coroutine argument it is destroyed with the frame even when
// the body never ran (a loop closed before the task started).
template <class T>
class EndSignal {
 public:
  explicit EndSignal(std::shared_ptr<std::promise<Joined<T>>> p) : promise_(std::move(p)) {}
  EndSignal(EndSignal&& o) noexcept : promise_(std::move(o.promise_)) {}
  ~EndSignal() {
    if (promise_) promise_->set_value(Joined<T>::of_abort());
  }
  void set(Joined<T> j) { std::exchange(promise_, nullptr)->set_value(std::move(j)); }

 private:
  std::shared_ptr<std::promise<Joined<T>>> promise_;
};

// The task's frame, with its arguments, is destroyed before its end is told, so that the waiting
// thread finds everything the task held released.
template <class T>
Task<void> signal_end(Task<T> task, EndSignal<T> signal) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      task = Task<T>();
      signal.set(Joined<T>::of_value());
    } else {
      Joined<T> ended = Joined<T>::of_value(co_await std::move(task));
      task = Task<T>();
      signal.set(std::move(ended));
    }
  } catch (const std::exception& e) {
    task = Task<T>();
    signal.set(Joined<T>::of_failure(e.what()));
  }
}
}  // namespace detail

template <class T>
Joined<T> block_on(const LoopRef& loop, Task<T> task) {
  auto done = std::make_shared<std::promise<Joined<T>>>();
  auto result = done->get_future();
  spawn(loop, detail::signal_end(std::move(task), detail::EndSignal<T>(done))).detach();
  return result.get();
}

}  // namespace velkor::runtime
