// The coroutine type of the plug-in: `Task<T>`.
//
// A `Task<T>` is a lazy coroutine that produces a T. It starts when it is awaited and then runs on the
// awaiting coroutine's loop, inline, handing control back by symmetric transfer when it ends. The
// `Task` object owns its frame: destroying a Task that has not finished destroys the frame at the
// point where it is suspended, which runs the destructors of everything alive there (awaiters
// unregister from what they wait on, guards release what they hold). That is how an abort travels
// down a chain of awaited tasks: the root is destroyed, and each frame destroys the one it awaits.
//
// Running a Task concurrently is `spawn` (spawn.h), which hands it to a loop and gives back a handle
// that can abort it.
//
// Coroutines take their arguments by value: a reference parameter would dangle once the caller's
// full-expression ends, and a Task may run long after that.
//
// An exception escaping the body is rethrown to the awaiter; at the root of a spawned task it marks
// the task failed. Failures the callers should handle are `Result` values, never exceptions.
//
// A task shares its loop fairly. An await that can go on at once (a host that answers inside its call,
// a channel that is never empty) does not return to the loop, so a task whose awaits are all ready would
// keep its loop for ever. Every await in a Task that goes on without suspending (its awaiter is ready,
// or its `await_suspend` declines to suspend) spends one unit of a per-thread budget, which the loop
// refills whenever it resumes a coroutine from its queue. Once the budget is spent, the task parks
// behind everything queued on its loop, as `yield_now` does, and then goes on: the await yields what it
// would have yielded, a little later. An abort can therefore land at such an await, like at any other.
#pragma once

#include <cassert>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace velkor::runtime {

template <class T = void>
class Task;

class WakeCell;

namespace detail {

// How many awaits may go on without suspending between two resumptions from the loop's queue.
inline constexpr int kReadyAwaitBudget = 128;
inline thread_local int ready_awaits_left = kReadyAwaitBudget;

// Loop thread, just before the loop resumes a coroutine it had queued.
inline void refill_ready_budget() noexcept { ready_awaits_left = kReadyAwaitBudget; }
// False when the budget is spent: the caller must let the loop run before going on.
inline bool spend_ready_await() noexcept { return --ready_awaits_left > 0; }

// Queues the resumption of `h` behind everything queued on the current loop and returns the cell that
// carries it (disarm it to cancel). Null on a thread that runs no loop: nothing is queued then.
std::shared_ptr<WakeCell> requeue(std::coroutine_handle<> h);
void disarm(WakeCell& cell) noexcept;

// Wraps every awaitable that a Task coroutine awaits, to spend the budget. `Inner` is a reference to
// an awaiter that lives in the co_await expression, or the awaiter that its `operator co_await` made.
template <class Inner>
class FairAwaiter {
 public:
  template <class A>
  // NOLINTNEXTLINE(bugprone-forwarding-reference-overload): never copied or moved; it takes any awaitable
  explicit FairAwaiter(A&& a) : inner_(awaiter_of(std::forward<A>(a))) {}
  FairAwaiter(const FairAwaiter&) = delete;
  FairAwaiter& operator=(const FairAwaiter&) = delete;
  ~FairAwaiter() {
    if (cell_) disarm(*cell_);
  }

  bool await_ready() {
    if (!inner_.await_ready()) return false;
    if (spend_ready_await()) return true;
    park_ = true;  // ready, but the loop runs first
    return false;
  }

  template <class P>
  auto await_suspend(std::coroutine_handle<P> h) {
    using R = decltype(inner_.await_suspend(h));
    if constexpr (std::is_void_v<R>) {
      if (park_) return park(h);
      inner_.await_suspend(h);
      return true;
    } else if constexpr (std::is_same_v<R, bool>) {
      if (park_) return park(h);
      if (inner_.await_suspend(h)) return true;
      if (spend_ready_await()) return false;
      return park(h);
    } else {
      // Control passes to another coroutine (an awaited Task starting): not an await that went on.
      if (park_) return park(h) ? std::coroutine_handle<>(std::noop_coroutine()) : std::coroutine_handle<>(h);
      return std::coroutine_handle<>(inner_.await_suspend(h));
    }
  }

  decltype(auto) await_resume() { return inner_.await_resume(); }

 private:
  template <class A>
  static decltype(auto) awaiter_of(A&& a) {
    if constexpr (requires { a.await_ready(); }) return std::forward<A>(a);
    else return std::forward<A>(a).operator co_await();
  }
  // True when parked; false (budget refilled) where there is no loop to let run.
  bool park(std::coroutine_handle<> h) {
    cell_ = requeue(h);
    if (cell_) return true;
    refill_ready_budget();
    return false;
  }

  Inner inner_;
  bool park_ = false;
  std::shared_ptr<WakeCell> cell_;
};

template <class A>
struct FairInner {
  using type = decltype(std::declval<A>().operator co_await());
};
template <class A>
  requires requires(A&& a) { a.await_ready(); }
struct FairInner<A> {
  using type = A&&;
};
template <class A>
using fair_inner_t = typename FairInner<A>::type;

struct TaskPromiseBase {
  std::coroutine_handle<> continuation = std::noop_coroutine();
  std::exception_ptr error;

  std::suspend_always initial_suspend() noexcept { return {}; }

  template <class A>
  FairAwaiter<fair_inner_t<A>> await_transform(A&& a) {
    return FairAwaiter<fair_inner_t<A>>(std::forward<A>(a));
  }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      return h.promise().continuation;
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct TaskPromise : TaskPromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <class U = T>
    requires std::is_convertible_v<U&&, T>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() {
    if (error) std::rethrow_exception(error);
    assert(value.has_value());
    return std::move(*value);
  }
};

template <>
struct TaskPromise<void> : TaskPromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::TaskPromise<T>;
  using value_type = T;
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  explicit Task(Handle h) noexcept : handle_(h) {}
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  bool valid() const { return static_cast<bool>(handle_); }
  bool done() const { return handle_ && handle_.done(); }

  struct Awaiter {
    Handle handle;
    bool await_ready() const noexcept { return !handle || handle.done(); }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
      handle.promise().continuation = awaiting;
      return handle;
    }
    T await_resume() { return handle.promise().take(); }
  };
  // Runs the task to its end and yields its value. Awaiting an rvalue only: a Task runs once.
  Awaiter operator co_await() && noexcept {
    assert(handle_ && "awaiting an empty Task");
    return Awaiter{handle_};
  }

 private:
  void reset() {
    if (handle_) std::exchange(handle_, {}).destroy();
  }
  Handle handle_;
};

namespace detail {
template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}
}  // namespace detail

// The value type of an awaitable expression, with `void` kept as is.
template <class A>
using await_result_t = decltype(std::declval<A>().operator co_await().await_resume());

}  // namespace velkor::runtime
