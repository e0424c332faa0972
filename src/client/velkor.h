// `Velkor`: the client handle of one VM.
//
// `Velkor::create` brings a VM up in a sidecar (authenticating a new connection when the sidecar has
// none, opening a session, creating the VM from its configuration document, waiting at most 10 s
// for it to be ready, configuring it) and hands out a handle to the VM's state; copies of a handle
// share that state, which lives as long as the last of them. `shutdown` ends the VM: it asks the
// sidecar to dispose of it, withdraws it from the registries and counts it out of its sidecar,
// whose process goes with its last VM.
//
// A bring-up that fails leaves nothing behind: the JS-bridge handler it registered is removed again
// (that very entry), and a VM the sidecar created is disposed of by a task the loop owns, without
// waiting for the answer. The connection and the session stay, for the next bring-up.
//
// The state grows with the families of operations that use it (processes, shells, sessions, cron).
#pragma once

#include "client/config.h"
#include "client/error.h"
#include "client/sidecar.h"
#include "runtime/loop.h"
#include "runtime/task.h"
#include "sidecar-client/transport.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velkor::client {

inline constexpr std::chrono::milliseconds kVmReadyTimeout{10'000};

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

  std::atomic<std::uint64_t> next_session_request_id{1};
  std::atomic<std::uint64_t> next_exec_id{1};
  std::atomic<std::uint64_t> next_pid{1'000'000};
  std::atomic<std::uint64_t> next_shell_id{0};
  std::atomic<std::uint64_t> next_acp_terminal_id{0};

  std::mutex lease_mutex;
  bool sidecar_vm_lease = false;  // counted in its sidecar; taken out by the shut-down that counts it out
  std::atomic<bool> shut_down{false};
};

class Velkor {
 public:
  Velkor() = default;  // no VM
  explicit Velkor(std::shared_ptr<VelkorInner> inner) : inner_(std::move(inner)) {}

  // Brings a VM up. The sidecar's transport runs on `transport_loop` when this bring-up starts it.
  static runtime::Task<ClientResult<Velkor>> create(config::VelkorConfig config, runtime::LoopRef transport_loop);

  // Ends the VM; a second call does nothing. Always succeeds.
  runtime::Task<void> shutdown() const;

  explicit operator bool() const { return inner_ != nullptr; }
  const VelkorInner& inner() const { return *inner_; }
  const std::shared_ptr<VelkorInner>& shared() const { return inner_; }

 private:
  std::shared_ptr<VelkorInner> inner_;
};

// The package descriptors of the configure request: one per configured package, its path unchanged.
std::vector<sidecar::PackageDescriptor> build_package_descriptors(const config::VelkorConfig& config);

}  // namespace velkor::client
