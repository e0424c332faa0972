// Timers, deadlines and time-outs on the current loop.
//
// `co_await sleep_for(d)` / `sleep_until(t)` park the task on a steady-clock timer of its own loop.
// Destroying the waiting task cancels the timer. `sleep_until(t, token)` ends at t or once the token
// is cancelled, whichever comes first, with one wake-up cell for both: what `first_of` of the two
// would do, without its frames (for the many timers of a scheduler). `co_await timeout(d, op)` runs `op` against a timer
// and yields its result, or `std::nullopt` when the time ran out first (then `op` is destroyed where
// it waits). `deadline(t, op)` is the same against a point in time.
#pragma once

#include "runtime/cancel.h"
#include "runtime/select.h"
#include "runtime/wake.h"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <optional>

namespace velkor::runtime {

using Clock = std::chrono::steady_clock;

class SleepAwaiter {
 public:
  explicit SleepAwaiter(Clock::time_point until) : until_(until) {}
  SleepAwaiter(SleepAwaiter&& o) noexcept : until_(o.until_) {}
  bool await_ready() const { return Clock::now() >= until_; }
  void await_suspend(std::coroutine_handle<> h) {
    cell_ = WakeCell::make(h);
    timer_.emplace(Loop::current()->context(), until_);
    timer_->async_wait([cell = cell_](const boost::system::error_code&) { cell->resume(); });
  }
  void await_resume() const {}
  ~SleepAwaiter() {
    if (cell_) cell_->disarm();
  }

 private:
  Clock::time_point until_;
  std::shared_ptr<WakeCell> cell_;
  std::optional<boost::asio::steady_timer> timer_;  // destroyed (and cancelled) with the awaiter
};

inline SleepAwaiter sleep_until(Clock::time_point t) { return SleepAwaiter(t); }

class CancellableSleepAwaiter {
 public:
  CancellableSleepAwaiter(Clock::time_point until, const CancellationToken& token)
      : until_(until), cancelled_(token.cancelled()) {}
  CancellableSleepAwaiter(CancellableSleepAwaiter&& o) noexcept : until_(o.until_), cancelled_(std::move(o.cancelled_)) {}
  bool await_ready() const { return cancelled_.await_ready() || Clock::now() >= until_; }
  bool await_suspend(std::coroutine_handle<> h) {
    if (!cancelled_.await_suspend(h)) return false;  // cancelled meanwhile
    timer_.emplace(Loop::current()->context(), until_);
    // Whichever of the two resumes the cell first resumes the task; the other finds it empty.
    timer_->async_wait([cell = cancelled_.cell()](const boost::system::error_code&) { cell->resume(); });
    return true;
  }
  void await_resume() const {}
  // The timer goes before the token's awaiter, which unlinks the cell and disarms it.
  ~CancellableSleepAwaiter() { timer_.reset(); }

 private:
  Clock::time_point until_;
  CancellationToken::Awaiter cancelled_;
  std::optional<boost::asio::steady_timer> timer_;
};

inline CancellableSleepAwaiter sleep_until(Clock::time_point t, const CancellationToken& token) {
  return CancellableSleepAwaiter(t, token);
}
inline SleepAwaiter sleep_for(Clock::duration d) { return SleepAwaiter(Clock::now() + d); }

template <class A>
Task<std::optional<detail::value_or_monostate_t<detail::awaited_t<A>>>> deadline(Clock::time_point t, A op) {
  auto r = co_await first_of(std::move(op), sleep_until(t));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

template <class A>
Task<std::optional<detail::value_or_monostate_t<detail::awaited_t<A>>>> timeout(Clock::duration d, A op) {
  return deadline(Clock::now() + d, std::move(op));
}

}  // namespace velkor::runtime
