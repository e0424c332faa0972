// `VelkorInner`: the state of one VM, shared by its handles (client/velkor.h) and by every task
// that works on the VM, and living as long as the last of them.
//
// It holds what every family of operations needs (the transport and the ids that address the VM,
// the configuration it came up with, its sidecar and the JS-bridge handler it registered), the
// registries of its processes and shells (client/process_registry.h, client/shell_registry.h), and
// the states of the families that keep more (client/family_states.h). The bring-up fills it in
// before anyone else sees it (client/lifecycle.cc); after that only members that guard themselves
// change, so it is used from any loop and from host threads.
#pragma once

#include "support/thread_annotations.h"
#include "client/client_config.h"
#include "client/family_states.h"
#include "client/process_registry.h"
#include "client/shell_registry.h"
#include "client/sidecar_call.h"
#include "client/sidecar.h"
#include "runtime/loop.h"
#include "runtime/task.h"
#include "sidecar-client/transport.h"
#include "sidecar-protocol/protocol.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velkor::client {

struct ProjectedAgent {
  std::string id;
  std::string acp_entrypoint;
  std::string adapter_entrypoint;
  friend bool operator==(const ProjectedAgent&, const ProjectedAgent&) = default;
};

struct VelkorInner {
  std::shared_ptr<sidecar_client::SidecarTransport> transport;
  std::string connection_id;
  std::string session_id;
  std::string vm_id;
  std::map<std::string, std::string> projected_commands;  // name to guest path
  std::vector<ProjectedAgent> projected_agents;
  std::shared_ptr<const config::VelkorConfig> config;
  std::shared_ptr<VelkorSidecar> sidecar;
  std::shared_ptr<const config::JsBridgeHandler> js_bridge;  // the registered entry, removed at shut-down

  std::atomic<std::uint64_t> next_exec_id{1};
  std::atomic<std::uint64_t> next_pid{kFirstLocalPid};
  std::atomic<std::uint64_t> next_shell_id{0};
  std::atomic<std::uint64_t> next_acp_terminal_id{0};

  ProcessRegistry processes;
  ObservedTimes observed_times;
  ShellRegistry shells;
  TrackedTasks tracked_tasks;
  FamilyStates families;

  Mutex lease_mutex;
  bool sidecar_vm_lease GUARDED_BY(lease_mutex) = false;  // counted in its sidecar; taken out by the shut-down that counts it out
  std::atomic<bool> shut_down{false};
};

// The scope of every request about the VM: its connection, session and VM ids.
sidecar::OwnershipScope vm_scope(const VelkorInner& vm);

// Where the VM's own tasks run: on the caller's loop, or on the transport's when the caller is on
// none (a host thread).
runtime::LoopRef task_loop(const VelkorInner& vm);

// One request under the VM's scope; the request holds the VM's state until it is answered.
template <class Answer>
runtime::Task<ClientResult<Answer>> ask_vm(std::shared_ptr<VelkorInner> vm, sidecar::RequestPayload payload,
                                           Unexpected unexpected) {
  co_return sorted_answer<Answer>(co_await vm->transport->request_wire(vm_scope(*vm), std::move(payload)), unexpected);
}

}  // namespace velkor::client
