// A test of the VM client against scripted guest programs (testing/scripted_programs.h) on the
// scriptable sidecar in this process: the VM handle, the programs, and running code on the VM's loop.
#pragma once

#include "client/vm_state.h"
#include "client/velkor.h"
#include "runtime/task.h"
#include "testing/scripted_programs.h"
#include "testing/scripted_vm.h"

#include <gtest/gtest.h>

#include <memory>

namespace velkor::testing {

class ProgramsVmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_unique<ScriptedVm>("programs", 7);
    programs_ = std::make_unique<ScriptedPrograms>(env_->sidecar());
    vm_ = env_->vm();
  }
  void TearDown() override {
    vm_ = client::Velkor();
    programs_.reset();
    env_.reset();
  }

  template <class T>
  T run(runtime::Task<T> task) {
    return env_->run(std::move(task));
  }
  // Runs `f` on the VM's loop (spawns and shells start tasks there) and returns what it returns.
  template <class F>
  auto on_loop(F f) {
    using R = decltype(f());
    return run([&]() -> runtime::Task<R> { co_return f(); }());
  }

  std::unique_ptr<ScriptedVm> env_;
  std::unique_ptr<ScriptedPrograms> programs_;
  client::Velkor vm_;
};

}  // namespace velkor::testing
