// Waiting in a test for something another thread makes true.
#pragma once

#include <chrono>
#include <thread>

namespace velkor::testing {

// Polls `condition` until it holds, for at most `limit` (a bound far above what the wait needs, so
// that a loaded machine does not fail the test); false when it never held.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (int polls = 0;; ++polls) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // At first only give the other threads their turn; a wait that goes on polls every millisecond.
    if (polls < 1000) std::this_thread::yield();
    else std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace velkor::testing
