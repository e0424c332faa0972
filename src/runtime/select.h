// Waiting for the first of two operations, or for all of a set.
//
// `co_await first_of(a, b)` runs two awaitables side by side on the current loop and yields a
// `std::variant` whose index says which finished first (a `void` result reads as `std::monostate`).
// The other one is destroyed where it is parked, so its awaiters unregister: a receive that lost the
// race has taken nothing. The two are started in an order chosen at random each time, so when both
// can finish at once neither wins by rule.
//
// `co_await all_of(tasks)` runs a set of tasks side by side and yields their results in the order
// given, once all have ended.
//
// Awaitables are taken by value; ones that refer to an object (a broadcast receiver) need that object
// to outlive the wait, which holds when it lives in the awaiting frame. An exception from either side
// is rethrown to the awaiter.
#pragma once

#include "runtime/task.h"

#include <coroutine>
#include <cstdint>
#include <exception>
#include <optional>
#include <random>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace velkor::runtime {

namespace detail {

template <class A>
decltype(auto) get_awaiter(A&& a) {
  if constexpr (requires { std::forward<A>(a).operator co_await(); }) return std::forward<A>(a).operator co_await();
  else return std::forward<A>(a);
}
template <class A>
using awaited_t = decltype(get_awaiter(std::declval<A>()).await_resume());
template <class T>
using value_or_monostate_t = std::conditional_t<std::is_void_v<T>, std::monostate, std::remove_cvref_t<T>>;

// Fair coin for the start order, per thread.
inline bool coin_flip() {
  thread_local std::uint64_t s = [] {
    std::random_device rd;
    return (std::uint64_t{rd()} << 32) ^ rd() ^ 0x9E3779B97F4A7C15ull;
  }();
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return (s >> 31) & 1;
}

// Bookkeeping shared by the arms of one wait and the awaiting frame.
struct Gather {
  std::coroutine_handle<> parent;
  bool parent_parked = false;
  int winner = -1;
  std::size_t remaining = 0;
  bool wait_for_all = false;
  std::exception_ptr error;

  // An arm ended; returns where control goes next.
  std::coroutine_handle<> arm_done(int index) {
    if (winner < 0) winner = index;
    if (remaining > 0) --remaining;
    bool release = wait_for_all ? remaining == 0 : true;
    if (release && parent_parked) {
      parent_parked = false;
      return parent;
    }
    return std::noop_coroutine();
  }
  bool satisfied() const { return wait_for_all ? remaining == 0 : winner >= 0; }
};

struct Arm {
  struct promise_type {
    Gather* gather = nullptr;
    int index = 0;
    Arm get_return_object() noexcept { return Arm{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct Final {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
        return h.promise().gather->arm_done(h.promise().index);
      }
      void await_resume() noexcept {}
    };
    Final final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept {
      if (!gather->error) gather->error = std::current_exception();
    }
  };
  explicit Arm(std::coroutine_handle<promise_type> h) : handle(h) {}
  Arm(Arm&& o) noexcept : handle(std::exchange(o.handle, {})) {}
  Arm& operator=(Arm&&) = delete;
  ~Arm() {
    if (handle) handle.destroy();
  }
  void bind(Gather* g, int i) {
    handle.promise().gather = g;
    handle.promise().index = i;
  }
  std::coroutine_handle<promise_type> handle;
};

template <class A, class Slot>
Arm run_arm(A awaitable, Slot* out) {
  if constexpr (std::is_void_v<awaited_t<A>>) {
    co_await std::move(awaitable);
    out->emplace();
  } else {
    out->emplace(co_await std::move(awaitable));
  }
}

// Starts arms in the given order until the wait is satisfied, then parks the awaiting frame.
struct GatherAwaiter {
  Gather* gather;
  std::vector<Arm*> order;
  bool await_ready() noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> parent) {
    gather->parent = parent;
    for (Arm* arm : order) {
      arm->handle.resume();
      if (gather->satisfied()) return false;
    }
    gather->parent_parked = true;
    return true;
  }
  void await_resume() noexcept {}
};

}  // namespace detail

template <class A, class B>
using FirstOf = std::variant<detail::value_or_monostate_t<detail::awaited_t<A>>,
                             detail::value_or_monostate_t<detail::awaited_t<B>>>;

template <class A, class B>
Task<FirstOf<A, B>> first_of(A a, B b) {
  std::optional<detail::value_or_monostate_t<detail::awaited_t<A>>> ra;
  std::optional<detail::value_or_monostate_t<detail::awaited_t<B>>> rb;
  detail::Gather gather;
  detail::Arm arm_a = detail::run_arm(std::move(a), &ra);
  detail::Arm arm_b = detail::run_arm(std::move(b), &rb);
  arm_a.bind(&gather, 0);
  arm_b.bind(&gather, 1);
  std::vector<detail::Arm*> order = detail::coin_flip() ? std::vector{&arm_a, &arm_b} : std::vector{&arm_b, &arm_a};
  co_await detail::GatherAwaiter{&gather, std::move(order)};
  if (gather.error) std::rethrow_exception(gather.error);
  if (gather.winner == 0) co_return FirstOf<A, B>(std::in_place_index<0>, std::move(*ra));
  co_return FirstOf<A, B>(std::in_place_index<1>, std::move(*rb));
}

template <class T>
auto all_of(std::vector<Task<T>> tasks)
    -> Task<std::conditional_t<std::is_void_v<T>, void, std::vector<T>>> {
  using Slot = std::optional<detail::value_or_monostate_t<T>>;
  std::vector<Slot> results(tasks.size());
  detail::Gather gather;
  gather.wait_for_all = true;
  gather.remaining = tasks.size();
  std::vector<detail::Arm> arms;
  arms.reserve(tasks.size());
  std::vector<detail::Arm*> order;
  order.reserve(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    arms.push_back(detail::run_arm(std::move(tasks[i]), &results[i]));
    arms.back().bind(&gather, static_cast<int>(i));
  }
  for (auto& arm : arms) order.push_back(&arm);
  if (!arms.empty()) co_await detail::GatherAwaiter{&gather, std::move(order)};
  if (gather.error) std::rethrow_exception(gather.error);
  if constexpr (!std::is_void_v<T>) {
    std::vector<T> out;
    out.reserve(results.size());
    for (auto& r : results) out.push_back(std::move(*r));
    co_return out;
  }
}

}  // namespace velkor::runtime
