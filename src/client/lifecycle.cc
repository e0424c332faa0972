// The VM's life: the bring-up with its undo guard, and the shut-down. The one place that knows every
// family of operations on the VM: what a family starts with the VM is started here, and what it
// runs is stopped here before the VM goes.
#include "client/velkor.h"

#include "client/acp_host/acp_host.h"
#include "client/acp_host/terminals.h"
#include "client/cron/cron.h"
#include "client/cron/schedule_driver.h"
#include "client/host_tools/catalogue.h"
#include "client/host_tools/invoke.h"
#include "client/js_bridge.h"
#include "client/registry.h"
#include "client/sessions/acp_event_pump.h"
#include "client/sessions/sessions.h"
#include "client/sidecar_call.h"
#include "client/vm_document.h"
#include "client/vm_state.h"
#include "runtime/spawn.h"
#include "runtime/timer.h"

namespace velkor::client {
namespace {

using runtime::Task;
using namespace sidecar;

ClientError sidecar_error(std::string text) { return client_error::Sidecar{std::move(text)}; }

// Until the VM's ready event: a lifecycle event in state Ready under a VM scope naming `vm_id`
// (its connection and session are not compared); everything else is skipped, lost events too.
Task<ClientResult<void>> wait_for_vm_ready(sidecar_client::WireEvents events, std::string vm_id) {
  for (;;) {
    sidecar_client::WireEventItem item = co_await events.recv();
    if (std::holds_alternative<sidecar_client::EventsClosed>(item))
      co_return std::unexpected(sidecar_error("sidecar transport closed before the VM became ready"));
    const auto* event = std::get_if<sidecar_client::SharedWireEvent>(&item);
    if (event == nullptr) continue;
    const auto* scope = std::get_if<VmOwnership>(&(*event)->ownership.value);
    const auto* lifecycle = std::get_if<VmLifecycleEvent>(&(*event)->payload.value);
    if (scope && lifecycle && lifecycle->state == VmLifecycleState::Ready && scope->vm_id == vm_id) co_return ClientResult<void>{};
  }
}

// The VM a failed bring-up created: disposed of without anyone waiting for the answer.
Task<void> dispose_abandoned_vm(std::shared_ptr<sidecar_client::SidecarTransport> transport, OwnershipScope scope) {
  co_await transport->request_wire(std::move(scope), RequestPayload{DisposeVmRequest{DisposeReason::Reason0}});
}

// What a failed bring-up undoes: the JS-bridge entry it made, and the VM it created.
struct Undo {
  std::shared_ptr<sidecar_client::SidecarTransport> transport;
  std::optional<std::string> session_key;
  std::shared_ptr<const config::JsBridgeHandler> handler;
  std::optional<OwnershipScope> vm_scope;
  std::shared_ptr<VelkorSidecar> leased;
  bool armed = true;

  Undo() = default;
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;
  ~Undo() {
    if (!armed) return;
    if (session_key && handler)
      session_js_bridge_callbacks().remove_if(transport->serial(), *session_key,
                                              [&](const auto& entry) { return entry == handler; });
    try {
      if (vm_scope) runtime::spawn(transport->loop(), dispose_abandoned_vm(transport, std::move(*vm_scope))).detach();
    } catch (...) {  // out of memory: the VM stays with its sidecar
    }
    if (leased) leased->give_back_lease();
  }
};

Task<ClientResult<Velkor>> bring_up(std::shared_ptr<const config::VelkorConfig> config, runtime::LoopRef transport_loop) {
  // The sidecar, and a lease on it. A pooled sidecar that a shut-down is disposing of meanwhile has
  // left the pool by the next lookup, which makes a new one.
  std::shared_ptr<VelkorSidecar> sidecar;
  if (const auto* given = config->sidecar ? std::get_if<config::ExplicitSidecar>(&*config->sidecar) : nullptr) {
    sidecar = given->sidecar;
    if (!sidecar || !sidecar->take_lease()) co_return std::unexpected(sidecar_error("sidecar is disposed"));
  } else {
    std::optional<std::string> pool;
    if (const auto* shared = config->sidecar ? std::get_if<config::SharedSidecarPool>(&*config->sidecar) : nullptr)
      pool = shared->pool;
    for (;;) {
      auto found = get_shared_sidecar(pool, config->sidecar_binary_path);
      if (!found) co_return std::unexpected(std::move(found).error());
      sidecar = std::move(*found);
      if (sidecar->take_lease()) break;
    }
  }
  Undo undo;
  undo.leased = sidecar;

  auto connection = co_await sidecar->ensure_connection(transport_loop, config::sidecar_auth_token(config->sidecar));
  if (!connection) co_return std::unexpected(std::move(connection).error());
  const auto transport = connection->transport;
  undo.transport = transport;
  const std::string connection_id = connection->connection_id;

  auto session = co_await ask<SessionOpenedResponse>(
      transport, wire_connection_ownership(connection_id),
      RequestPayload{OpenSessionRequest{sidecar->describe().placement, {}}}, Unexpected{"unexpected open_session response", false});
  if (!session) co_return std::unexpected(std::move(session).error());
  const std::string session_id = session->session_id;

  sidecar_client::WireEvents events = transport->subscribe_wire_events();
  const PermissionsPolicy policy = config::permissions_policy(config->permissions);
  auto document = serialize_create_vm_config_for_sidecar(*config);
  if (!document) co_return std::unexpected(std::move(document).error());

  if (config->js_bridge) {
    undo.session_key = sidecar_session_key(connection_id, session_id);
    undo.handler = config->js_bridge;
    session_js_bridge_callbacks().insert(transport->serial(), *undo.session_key, config->js_bridge, transport->loop());
    transport->register_wire_callback("js_bridge_call", js_bridge_call_callback(transport->serial()));
  }

  auto created = co_await ask<VmCreatedResponse>(
      transport, wire_session_ownership(connection_id, session_id),
      RequestPayload{CreateVmRequest{GuestRuntimeKind::Runtime0, vm_config::write(*document)}}, Unexpected{"unexpected create_vm response", false});
  if (!created) co_return std::unexpected(std::move(created).error());
  const std::string vm_id = created->vm_id;
  const OwnershipScope scope = wire_vm_ownership(connection_id, session_id, vm_id);
  undo.vm_scope = scope;

  auto ready = co_await runtime::timeout(kVmReadyTimeout, wait_for_vm_ready(std::move(events), vm_id));
  if (!ready) co_return std::unexpected(sidecar_error("timed out waiting for the VM to become ready"));
  if (!*ready) co_return std::unexpected(std::move(*ready).error());

  std::vector<PackageDescriptor> packages = build_package_descriptors(*config);
  auto mounts = serialize_mounts(*config);
  if (!mounts) co_return std::unexpected(std::move(mounts).error());
  ConfigureVmRequest configure;
  configure.mounts = std::move(*mounts);
  configure.permissions = policy;
  if (config->additional_instructions) configure.instructions.push_back(*config->additional_instructions);
  configure.loopback_exempt_ports = config->loopback_exempt_ports;
  configure.packages = std::move(packages);
  configure.packages_mount_at = config->packages_mount_at.value_or("");
  auto configured = co_await ask<VmConfiguredResponse>(transport, scope, RequestPayload{std::move(configure)},
                                                       Unexpected{"unexpected configure_vm response", false});
  if (!configured) co_return std::unexpected(std::move(configured).error());

  // The toolkits, announced one by one; the VM's registry is entered once nothing can fail.
  std::shared_ptr<const VmHostToolRegistry> tools;
  if (!config->toolkits.empty()) {
    tools = make_host_tool_registry(config->toolkits, config->permissions);
    auto announced = co_await announce_host_tools(transport, scope, tools);
    if (!announced) co_return std::unexpected(std::move(announced).error());
  }

  auto inner = std::make_shared<VelkorInner>();
  inner->transport = transport;
  inner->connection_id = connection_id;
  inner->session_id = session_id;
  inner->vm_id = vm_id;
  for (const ProjectedCommand& command : configured->projected_commands)
    inner->projected_commands.insert_or_assign(command.name, command.guest_path);
  for (const VelkorProjectedAgent& agent : configured->agents)
    inner->projected_agents.push_back({agent.id, agent.acp_entrypoint, agent.adapter_entrypoint});
  inner->config = config;
  inner->sidecar = sidecar;
  inner->js_bridge = undo.handler;
  {
    MutexLock lock(inner->lease_mutex);  // nobody else sees the state yet; the analysis asks for it all the same
    inner->sidecar_vm_lease = true;
  }
  std::shared_ptr<config::ScheduleDriver> driver = config->schedule_driver;
  if (!driver) driver = std::make_shared<TimerScheduleDriver>(task_loop(*inner));
  inner->families.emplace<CronManager>(std::move(driver));
  inner->families.emplace<SessionsState>(build_host_tool_reference(config->toolkits));
  inner->families.emplace<AcpTerminalsState>();
  if (tools) inner->families.emplace<HostToolsState>(HostToolsState{std::move(tools)});
  undo.armed = false;
  register_host_tools(*inner);
  register_acp_host(inner);
  spawn_acp_event_pump(inner);
  co_return Velkor(std::move(inner));
}

}  // namespace

Task<ClientResult<Velkor>> Velkor::create(config::VelkorConfig config, runtime::LoopRef transport_loop) {
  return bring_up(std::make_shared<const config::VelkorConfig>(std::move(config)), std::move(transport_loop));
}

namespace {

// What the families run on the VM stops first, its cron jobs before anything else: none fires once
// the shut-down has begun (runs under way are neither waited for nor stopped).
void stop_families(VelkorInner& vm) {
  if (CronManager* cron = cron_of(vm)) cron->dispose();
  abort_acp_event_pump(vm);
  drain_process_output_tasks(vm.processes);
  close_acp_terminals_at_shutdown(vm);  // their shells go with the others: a wait still pending ends
  close_shells_at_shutdown(vm.shells, vm.tracked_tasks);
}

// The lease this shut-down gives back, taken out once.
bool take_lease(VelkorInner& vm) {
  MutexLock lock(vm.lease_mutex);
  return std::exchange(vm.sidecar_vm_lease, false);
}

// The VM leaves the registries: no host tool invocation, JS-bridge call or agent's request reaches
// it any more. Its handler, and the host context it may hold, go now, not with the last task that
// still holds the VM's state (a process's task lives until its exit).
void withdraw(VelkorInner& vm) {
  withdraw_host_tools(vm);
  withdraw_acp_host(vm);
  if (vm.js_bridge)
    session_js_bridge_callbacks().remove_if(vm.transport->serial(), sidecar_session_key(vm.connection_id, vm.session_id),
                                            [&](const auto& entry) { return entry == vm.js_bridge; });
  vm.js_bridge.reset();
  if (vm.config && vm.config->js_bridge) {
    auto without = std::make_shared<config::VelkorConfig>(*vm.config);
    without->js_bridge.reset();
    vm.config = std::move(without);
  }
}

// The rest of a shut-down, done at once: the sidecar is told to dispose of the VM by a task of the
// transport's loop that nobody waits for, and the lease is given back, the sidecar killed when it
// was the last. For a shut-down that cannot wait (its task, or the worker holding the VM, goes with
// a loop that stops).
void finish_now(const std::shared_ptr<VelkorInner>& vm, bool leased) {
  try {
    runtime::spawn(vm->transport->loop(), dispose_abandoned_vm(vm->transport, vm_scope(*vm))).detach();
  } catch (...) {  // out of memory: the VM stays with its sidecar until the sidecar goes
  }
  withdraw(*vm);
  if (leased && vm->sidecar->leave()) {
    vm->sidecar->kill_connection_now();
    vm->sidecar->dispose();
  }
}

}  // namespace

Task<void> Velkor::shutdown() const {
  const std::shared_ptr<VelkorInner> inner = inner_;
  if (!inner || inner->shut_down.exchange(true)) co_return;
  stop_families(*inner);
  // Destroyed before the sidecar has answered (the loop stops under it): the VM still leaves
  // everything it was counted in.
  struct Unanswered {
    std::shared_ptr<VelkorInner> vm;
    bool leased;
    bool armed = true;
    ~Unanswered() {
      if (armed) finish_now(vm, leased);
    }
  } unanswered{inner, take_lease(*inner)};
  co_await inner->transport->request_wire(vm_scope(*inner), RequestPayload{DisposeVmRequest{DisposeReason::Reason0}});
  unanswered.armed = false;
  withdraw(*inner);
  if (unanswered.leased && inner->sidecar->leave()) {
    co_await inner->sidecar->kill_connection();
    inner->sidecar->dispose();
  }
}

void Velkor::shutdown_now() const {
  if (!inner_ || inner_->shut_down.exchange(true)) return;
  stop_families(*inner_);
  finish_now(inner_, take_lease(*inner_));
}

}  // namespace velkor::client
