// A VM client over the scriptable sidecar in this process: a runtime of two loops, the sidecar on one
// end of a socket pair, its transport on loop 0, a VM handle with fixed ids; tasks run on loop 1.
#pragma once

#include "client/vm_state.h"
#include "client/velkor.h"
#include "runtime/block_on.h"
#include "runtime/runtime.h"
#include "testing/scripted_sidecar.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <memory>
#include <string>

namespace velkor::testing {

class ScriptedVm {
 public:
  // The VM's connection, session and VM ids are "connection-N", "session-N" and "vm-N".
  ScriptedVm(const std::string& name, int n) {
    rt_ = std::move(*runtime::Runtime::create({.loops = 2, .name = name}));
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      ADD_FAILURE() << "no socket pair";
      return;
    }
    sidecar_ = std::make_unique<ScriptedSidecar>(fds[1]);
    auto transport =
        runtime::block_on(rt_->loop(0), sidecar_client::SidecarTransport::over_socket(rt_->loop(0), fds[0])).value();
    auto inner = std::make_shared<client::VelkorInner>();
    inner->transport = std::move(transport);
    inner->connection_id = "connection-" + std::to_string(n);
    inner->session_id = "session-" + std::to_string(n);
    inner->vm_id = "vm-" + std::to_string(n);
    vm_ = client::Velkor(std::move(inner));
  }
  ~ScriptedVm() {
    vm_ = client::Velkor();
    rt_->shutdown();
    sidecar_.reset();
  }
  ScriptedVm(const ScriptedVm&) = delete;
  ScriptedVm& operator=(const ScriptedVm&) = delete;

  ScriptedSidecar& sidecar() { return *sidecar_; }
  client::Velkor& vm() { return vm_; }
  runtime::Runtime& runtime() { return *rt_; }
  // Runs `task` on loop 1 to its end.
  template <class T>
  T run(runtime::Task<T> task) {
    return std::move(runtime::block_on(rt_->loop(1), std::move(task)).value());
  }

 private:
  std::unique_ptr<runtime::Runtime> rt_;
  std::unique_ptr<ScriptedSidecar> sidecar_;
  client::Velkor vm_;
};

}  // namespace velkor::testing
