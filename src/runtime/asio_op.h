// Awaiting an Asio asynchronous operation from a task, with cancellation when the task goes away.
//
// `co_await async_op<Signature>(start)` calls `start(handler)` to begin an operation on the current
// loop's objects and parks until the handler runs. If the waiting frame is destroyed first, the
// operation is cancelled through its cancellation slot (the reactor then no longer touches the
// operation's buffers, since cancellation runs on the same loop thread) and its late completion
// finds a disarmed cell. The completion state lives in a small shared block that the handler owns,
// never in the frame.
#pragma once

#include "runtime/wake.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <utility>

namespace velkor::runtime {

struct IoResult {
  boost::system::error_code error;
  std::size_t bytes = 0;
};

namespace detail {
struct IoState {
  std::shared_ptr<WakeCell> cell;
  boost::asio::cancellation_signal cancel;
  IoResult result;
  bool done = false;
};
}  // namespace detail

// `Start` is called as start(handler); the handler takes (error_code) or (error_code, size_t).
template <class Start>
class IoAwaiter {
 public:
  explicit IoAwaiter(Start start) : start_(std::move(start)) {}
  IoAwaiter(IoAwaiter&& o) noexcept : start_(std::move(o.start_)) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    state_ = std::make_shared<detail::IoState>();
    state_->cell = WakeCell::make(h);
    auto handler = [st = state_](const boost::system::error_code& ec, std::size_t n = 0) {
      st->result = {ec, n};
      st->done = true;
      st->cell->resume();
    };
    start_(boost::asio::bind_cancellation_slot(state_->cancel.slot(), std::move(handler)));
  }
  IoResult await_resume() { return state_->result; }
  ~IoAwaiter() {
    if (!state_) return;
    state_->cell->disarm();
    if (!state_->done) state_->cancel.emit(boost::asio::cancellation_type::terminal);
  }

 private:
  Start start_;
  std::shared_ptr<detail::IoState> state_;
};

template <class Start>
IoAwaiter<Start> async_io(Start start) {
  return IoAwaiter<Start>(std::move(start));
}

}  // namespace velkor::runtime
