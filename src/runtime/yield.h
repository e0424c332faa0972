// Letting the rest of the loop run: `co_await yield_now()` parks the task behind everything already
// queued on its loop (tasks just spawned there start first) and resumes it afterwards.
#pragma once

#include "runtime/wake.h"

#include <memory>

namespace velkor::runtime {

class YieldAwaiter {
 public:
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    cell_ = WakeCell::make(h);
    WakeCell::wake(cell_);
  }
  void await_resume() const noexcept {}
  ~YieldAwaiter() {
    if (cell_) cell_->disarm();
  }

 private:
  std::shared_ptr<WakeCell> cell_;
};

inline YieldAwaiter yield_now() { return {}; }

}  // namespace velkor::runtime
