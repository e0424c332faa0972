// Shared fixtures for the runtime's tests: a small runtime per test, and running a task to its end
// from the test's thread.
#pragma once

#include "testing/eventually.h"
#include "runtime/block_on.h"
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace velkor::runtime::testing {

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = Runtime::create({.loops = 3, .name = "test"});
    ASSERT_TRUE(rt) << rt.error().text();
    rt_ = std::move(*rt);
  }
  void TearDown() override {
    if (rt_) rt_->shutdown();
  }
  const LoopRef& loop(std::size_t i = 1) { return rt_->loop(i); }

  template <class T>
  T run(Task<T> task, std::size_t on = 1) {
    auto joined = block_on(loop(on), std::move(task));
    EXPECT_TRUE(joined.completed()) << joined.failure();
    if constexpr (!std::is_void_v<T>) return std::move(joined.value());
  }

  std::unique_ptr<Runtime> rt_;
};

// Counts live guards: each one increments on construction and decrements on destruction, so a test
// can see that an aborted frame ran its destructors.
struct Live {
  explicit Live(std::atomic<int>& c) : count(&c) { count->fetch_add(1); }
  Live(const Live&) = delete;
  ~Live() { count->fetch_sub(1); }
  std::atomic<int>* count;
};

using velkor::testing::eventually;

}  // namespace velkor::runtime::testing
