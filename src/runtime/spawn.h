// Running a task on a loop, and the handles that own, abort and join it.
//
// `spawn(loop, task)` hands a `Task<T>` to a loop, from any thread, and returns a `JoinHandle<T>`.
// The loop owns the running task; the handle can abort it and wait for its outcome:
// - `abort()` (any thread, any number of times) destroys the task's frame at its next suspension,
//   on its loop, so its guards run there. A task that already ended is not affected.
// - `co_await handle.join()` (from a task on any loop) waits until the task has ended and its frame is
//   gone, and yields a `Joined<T>`: the value, or aborted, or failed (an exception escaped it). Any
//   number of tasks may join one handle; every one is woken and learns how the task ended, and the
//   value goes to the first join that yields it (a later one reads completed, without a value).
// - Dropping a `JoinHandle` detaches: the task goes on, owned by its loop. `AbortOnDrop` is the
//   owning form, for tasks that must not outlive their owner (pumps, deferred replies).
// - `AbortHandle` is a copyable, non-owning way to abort.
//
// A task spawned on a closed loop (a runtime already shut down) is destroyed at once, on the caller's
// thread, and reads as aborted.
#pragma once

#include "runtime/loop.h"
#include "runtime/task.h"
#include "runtime/wake.h"
#include "support/thread_annotations.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velkor::runtime {

enum class Ending { Completed, Aborted, Failed };

// How a spawned task ended.
template <class T>
class Joined {
 public:
  static Joined of_value(T v) { return Joined(Ending::Completed, std::move(v), {}); }
  static Joined of_taken_value() { return Joined(Ending::Completed, std::nullopt, {}); }
  static Joined of_abort() { return Joined(Ending::Aborted, std::nullopt, {}); }
  static Joined of_failure(std::string why) { return Joined(Ending::Failed, std::nullopt, std::move(why)); }

  Ending ending() const { return ending_; }
  bool completed() const { return ending_ == Ending::Completed; }
  bool aborted() const { return ending_ == Ending::Aborted; }
  bool failed() const { return ending_ == Ending::Failed; }
  // False for a completed task whose value an earlier join took.
  bool has_value() const { return value_.has_value(); }
  T& value() {
    assert(value_.has_value());
    return *value_;
  }
  const std::string& failure() const { return failure_; }

 private:
  Joined(Ending e, std::optional<T> v, std::string f) : ending_(e), value_(std::move(v)), failure_(std::move(f)) {}
  Ending ending_;
  std::optional<T> value_;
  std::string failure_;
};

template <>
class Joined<void> {
 public:
  static Joined of_value() { return Joined(Ending::Completed, {}); }
  static Joined of_abort() { return Joined(Ending::Aborted, {}); }
  static Joined of_failure(std::string why) { return Joined(Ending::Failed, std::move(why)); }
  Ending ending() const { return ending_; }
  bool completed() const { return ending_ == Ending::Completed; }
  bool aborted() const { return ending_ == Ending::Aborted; }
  bool failed() const { return ending_ == Ending::Failed; }
  const std::string& failure() const { return failure_; }

 private:
  Joined(Ending e, std::string f) : ending_(e), failure_(std::move(f)) {}
  Ending ending_;
  std::string failure_;
};

namespace detail {

// The shared state of one spawned task. `frame` is touched only on the owning loop (or by the thread
// that closes it); the outcome and the joiners are guarded by `mutex_`.
class TaskRecord : public OwnedTask, public std::enable_shared_from_this<TaskRecord> {
 public:
  explicit TaskRecord(LoopRef loop) : loop_(std::move(loop)) {}
  virtual ~TaskRecord() = default;

  // Loop thread: run the frame for the first time, unless an abort came first.
  void start() {
    if (frame_ && !aborting_.load()) {
      refill_ready_budget();
      frame_.resume();
    }
  }
  // Loop thread (or the closing thread): destroy the frame if it has not ended, then publish.
  void abandon() override {
    if (!frame_) return;
    std::exchange(frame_, {}).destroy();
    publish(Ending::Aborted, {});
  }
  // Called by the driver's final suspension, on the loop thread.
  void finish_from_frame(std::coroutine_handle<> frame, Ending ending, std::string failure) {
    frame_ = {};
    frame.destroy();  // destroys the task and its arguments before anyone sees the outcome
    publish(ending, std::move(failure));
  }

  void request_abort() {
    if (aborting_.exchange(true)) return;
    loop_->post([self = shared_from_this()] {
      self->loop_->forget(self.get());
      self->abandon();
    });
  }

  bool ended() const {
    MutexLock lock(mutex_);
    return ended_;
  }

  Loop& loop() const { return *loop_; }
  LoopRef loop_ref() const { return loop_; }
  std::coroutine_handle<> frame_ = {};

 protected:
  virtual void discard_value() {}
  void publish(Ending ending, std::string failure) {
    std::vector<std::shared_ptr<WakeCell>> joiners;
    {
      MutexLock lock(mutex_);
      if (ended_) return;
      ended_ = true;
      ending_ = ending;
      failure_ = std::move(failure);
      if (ending != Ending::Completed) discard_value();
      while (auto cell = joiners_.pop_front()) joiners.push_back(std::move(cell));
    }
    loop_->forget(this);
    for (auto& cell : joiners) WakeCell::wake(std::move(cell));
  }

  friend class JoinAwaiterBase;
  LoopRef loop_;
  mutable Mutex mutex_;
  bool ended_ GUARDED_BY(mutex_) = false;
  Ending ending_ GUARDED_BY(mutex_) = Ending::Aborted;
  std::string failure_ GUARDED_BY(mutex_);
  WaitList joiners_ GUARDED_BY(mutex_);
  std::atomic<bool> aborting_{false};
};

template <class T>
class TypedRecord final : public TaskRecord {
 public:
  using TaskRecord::TaskRecord;
  std::optional<T> value;  // set by the frame before it ends; read once ended
  Joined<T> take() {
    MutexLock lock(mutex_);
    switch (ending_) {
      case Ending::Completed: {
        if (!value) return Joined<T>::of_taken_value();
        Joined<T> joined = Joined<T>::of_value(std::move(*value));
        value.reset();
        return joined;
      }
      case Ending::Failed: return Joined<T>::of_failure(failure_);
      default: return Joined<T>::of_abort();
    }
  }

 private:
  void discard_value() override { value.reset(); }
};

template <>
class TypedRecord<void> final : public TaskRecord {
 public:
  using TaskRecord::TaskRecord;
  Joined<void> take() {
    MutexLock lock(mutex_);
    switch (ending_) {
      case Ending::Completed: return Joined<void>::of_value();
      case Ending::Failed: return Joined<void>::of_failure(failure_);
      default: return Joined<void>::of_abort();
    }
  }
};

class JoinAwaiterBase {
 public:
  explicit JoinAwaiterBase(std::shared_ptr<TaskRecord> r) : record(std::move(r)) {}
  // Movable until it parks, never after.
  JoinAwaiterBase(JoinAwaiterBase&& o) noexcept : record(std::move(o.record)) { assert(!o.node_.cell); }
  bool await_ready() const { return record->ended(); }
  bool await_suspend(std::coroutine_handle<> h) {
    return park(
        h, record->mutex_, node_.cell, [&]() REQUIRES(record->mutex_) { return record->ended_; },
        [&](const std::shared_ptr<WakeCell>&) REQUIRES(record->mutex_) { record->joiners_.push_back(&node_); });
  }
  ~JoinAwaiterBase() {
    if (node_.cell) unpark(record->mutex_, node_.cell, [&]() REQUIRES(record->mutex_) { record->joiners_.remove(&node_); });
  }

 protected:
  std::shared_ptr<TaskRecord> record;

 private:
  WaitNode node_;
};

// The root coroutine of a spawned task: awaits the user's Task, stores the value, and on its final
// suspension destroys itself before publishing the outcome.
struct Driver {
  struct promise_type {
    TaskRecord* record = nullptr;
    std::string failure;
    bool failed = false;
    Driver get_return_object() noexcept { return Driver{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct Final {
      bool await_ready() noexcept { return false; }
      void await_suspend(std::coroutine_handle<promise_type> h) noexcept {
        auto& p = h.promise();
        // Keep the record alive across the frame's destruction (the frame holds a reference to it).
        auto keep = p.record->shared_from_this();
        Ending ending = p.failed ? Ending::Failed : Ending::Completed;
        keep->finish_from_frame(h, ending, std::move(p.failure));
      }
      void await_resume() noexcept {}
    };
    Final final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept {
      failed = true;
      try {
        throw;
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "unknown exception";
      }
    }
  };
  std::coroutine_handle<promise_type> handle;
};

template <class T>
Driver drive(std::shared_ptr<TypedRecord<T>> record, Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
  } else {
    record->value.emplace(co_await std::move(task));
  }
}

// Registers and starts a record's frame, or destroys it when the loop is closed.
void launch(const std::shared_ptr<TaskRecord>& record);

}  // namespace detail

class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::TaskRecord> r) : record_(std::move(r)) {}
  // Any thread. No effect on an empty handle or an ended task.
  void abort() const {
    if (record_) record_->request_abort();
  }
  bool ended() const { return !record_ || record_->ended(); }

 private:
  std::shared_ptr<detail::TaskRecord> record_;
};

template <class T>
class [[nodiscard]] JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TypedRecord<T>> r) : record_(std::move(r)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;

  bool valid() const { return record_ != nullptr; }
  void abort() const {
    if (record_) record_->request_abort();
  }
  bool ended() const { return !record_ || record_->ended(); }
  AbortHandle abort_handle() const { return AbortHandle(record_); }
  // Lets the task go on without an owner but its loop.
  void detach() { record_.reset(); }

  struct JoinAwaiter : detail::JoinAwaiterBase {
    using JoinAwaiterBase::JoinAwaiterBase;
    Joined<T> await_resume() { return static_cast<detail::TypedRecord<T>&>(*record).take(); }
  };
  // Waits for the end of the task. The handle stays usable (abort is then a no-op).
  JoinAwaiter join() const {
    assert(record_ && "joining an empty JoinHandle");
    return JoinAwaiter(record_);
  }

 private:
  std::shared_ptr<detail::TypedRecord<T>> record_;
};

// Owns a spawned task: aborts it when destroyed or reassigned.
class AbortOnDrop {
 public:
  AbortOnDrop() = default;
  template <class T>
  AbortOnDrop(JoinHandle<T>&& h) : handle_(h.abort_handle()) {  // NOLINT: implicit by design
    h.detach();
  }
  explicit AbortOnDrop(AbortHandle h) : handle_(std::move(h)) {}
  AbortOnDrop(AbortOnDrop&& o) noexcept : handle_(std::exchange(o.handle_, {})) {}
  AbortOnDrop& operator=(AbortOnDrop&& o) noexcept {
    if (this != &o) {
      handle_.abort();
      handle_ = std::exchange(o.handle_, {});
    }
    return *this;
  }
  ~AbortOnDrop() { handle_.abort(); }
  void abort() { std::exchange(handle_, {}).abort(); }
  bool ended() const { return handle_.ended(); }

 private:
  AbortHandle handle_;
};

// Hands `task` to `loop`. Any thread.
template <class T>
JoinHandle<T> spawn(const LoopRef& loop, Task<T> task) {
  auto record = std::make_shared<detail::TypedRecord<T>>(loop);
  auto driver = detail::drive<T>(record, std::move(task));
  driver.handle.promise().record = record.get();
  record->frame_ = driver.handle;
  detail::launch(record);
  return JoinHandle<T>(std::move(record));
}

// Spawns on the loop of the calling task.
template <class T>
JoinHandle<T> spawn_here(Task<T> task) {
  assert(Loop::current() != nullptr);
  return spawn(Loop::current()->shared_from_this(), std::move(task));
}

}  // namespace velkor::runtime
