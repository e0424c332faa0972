/*
 * Answers requests by testing the payload's type case by case, against maps of connections,
 * sessions and VMs that the answers themselves fill. Control enters at handle, which lets answer
 * put events into the list first and appends the answer last. A client has to authenticate, open a
 * session under that connection and create a VM under that session, in this order, because each
 * step checks the id the one before handed out. Refusals are ordinary payloads made by rejected.
 */
#include "devkit/sidecar/core.h"

#include "codec/json.h"
#include "devkit/sidecar/memory_fs.h"
#include "devkit/sidecar/vm_agents.h"
#include "vm-config/vm_config.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace velkor::devkit {

using namespace velkor::sidecar;

SidecarSettings SidecarSettings::from_env() {
  SidecarSettings s;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read once at the start, and nothing sets it
  if (const char* token = std::getenv("VELKOR_DEV_SIDECAR_TOKEN")) s.auth_token = token;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read once at the start, and nothing sets it
  if (const char* max = std::getenv("VELKOR_DEV_SIDECAR_MAX_FRAME_BYTES")) {
    std::uint32_t v = 0;
    const std::string_view text(max);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text has to be a number that fits: "4096" is taken, while "4096k", "0",
    // "4294967296" and an empty text leave the default.
    if (ec == std::errc() && end == text.data() + text.size() && v > 0) s.max_frame_bytes = v;  // else the default
  }
  s.agents_dir = default_agents_dir();
  return s;
}

ResponsePayload rejected(std::string code, std::string message) {
  return ResponsePayload{RejectedResponse{std::move(code), std::move(message)}};
}

ProtocolFrame answer_frame(const RequestFrame& request, ResponsePayload payload) {
  // The scope is the request's own, also for authentication: the new connection id is found in the
  // payload, not in the frame's ownership.
  return ProtocolFrame{ResponseFrame{protocol_schema(), request.request_id, request.ownership, std::move(payload)}};
}

std::vector<ProtocolFrame> SidecarCore::handle(const RequestFrame& request) {
  std::vector<ProtocolFrame> out;
  ResponsePayload payload = answer(request, out);
  out.push_back(answer_frame(request, std::move(payload)));
  return out;
}

namespace {

const std::string& connection_of(const OwnershipScope& scope) {
  // The lambda's return type has to be spelled out as a reference. Without it the lambda would
  // return a copy, and the reference handed to the caller would dangle.
  return std::visit([](const auto& s) -> const std::string& { return s.connection_id; }, scope.value);
}

// No mount id means the tree is kept in memory.
struct Root {
  std::optional<std::string> bridge_mount_id;
  bool read_only = false;
};

// What the configuration document says of the VM's root.
Result<Root> root_of(std::string_view config) {
  auto document = json::parse(config);
  if (!document || !document->is_object()) return Root{};
  // A root whose mode is read-only refuses changes, whatever serves it.
  const boost::json::value* filesystem = document->get_object().if_contains("rootFilesystem");
  // A missing or differently typed value on the way to `mode` yields null and so leaves the root
  // writable, without an error.
  const boost::json::value* mode = filesystem && filesystem->is_object() ? filesystem->get_object().if_contains("mode") : nullptr;
  const bool read_only_mode = mode && mode->is_string() && mode->get_string() == "read-only";
  const boost::json::value* native = document->get_object().if_contains("nativeRoot");
  // The mode still counts here, so a root can be read-only without any `nativeRoot`.
  if (native == nullptr || native->is_null()) return Root{std::nullopt, read_only_mode};
  auto root = json::from_json<vm_config::NativeRootFilesystemConfig>(*native);
  if (!root) return fail("nativeRoot: " + root.error().text());
  // Either setting is enough and neither lifts the other: `readOnly` false with the mode
  // "read-only" still refuses changes.
  const bool read_only = root->read_only || read_only_mode;
  if (root->plugin.id != "js_bridge") return Root{std::nullopt, read_only};
  const boost::json::object* plugin_config = root->plugin.config ? root->plugin.config->if_object() : nullptr;
  const boost::json::value* mount_id = plugin_config ? plugin_config->if_contains("mountId") : nullptr;
  if (mount_id == nullptr || !mount_id->is_string())
    return fail("nativeRoot: the js_bridge plugin needs a string config.mountId");
  return Root{std::string(mount_id->get_string()), read_only};
}

// The configured mounts, each a tree of its own in memory.
Result<MountTable> mounts_of(const std::vector<MountDescriptor>& descriptors) {
  MountTable out;
  for (const MountDescriptor& d : descriptors) {
    if (!d.guest_path.starts_with('/')) return fail(fmt::format("mount path \"{}\" is not absolute", d.guest_path));
    // The checks below look at the normalized path, so two spellings that normalize to the same
    // path count as given twice.
    std::string path = TRY(normalize_path(d.guest_path));
    if (path == "/") return fail("a mount cannot take the place of the root");
    for (const Mount& m : out)
      if (m.guest_path == path) return fail(fmt::format("mount path {} given twice", path));
    out.push_back({std::move(path), d.read_only, std::make_shared<MemoryFs>()});
  }
  return out;
}

}  // namespace

// All three ids of the scope have to agree. If vm-1 belongs to session-1, asking for it under
// session-2 gives nullptr, just as an unknown id does. The pointer leads into `vms_` and lasts
// until that VM is erased.
const SidecarCore::Vm* SidecarCore::find_vm(const OwnershipScope& scope) const {
  const auto* vm = std::get_if<VmOwnership>(&scope.value);
  if (vm == nullptr) return nullptr;
  const auto found = vms_.find(vm->vm_id);
  if (found == vms_.end() || found->second.session != vm->session_id) return nullptr;
  const auto session = sessions_.find(vm->session_id);
  if (session == sessions_.end() || session->second != vm->connection_id) return nullptr;
  return &found->second;
}

std::set<std::string> SidecarCore::tool_commands(const OwnershipScope& scope) const {
  const Vm* vm = find_vm(scope);
  return vm != nullptr ? vm->tool_commands : std::set<std::string>{};
}

std::expected<MountTable, RejectedResponse> SidecarCore::guest_mounts(const RequestFrame& request) const {
  if (!connections_.contains(connection_of(request.ownership)))
    return std::unexpected(RejectedResponse{"unauthenticated", "authenticate first"});
  const Vm* vm = find_vm(request.ownership);
  if (vm == nullptr) return std::unexpected(RejectedResponse{"not_found", "no such VM"});
  // A copy, so completing the root below leaves the VM's own entry alone. The root goes in last,
  // which is why back() is the root.
  MountTable out = vm->mounts;
  out.push_back(vm->root);
  if (vm->bridge_root)
    out.back().fs = std::make_shared<BridgeFs>(bridge_, std::get<VmOwnership>(request.ownership.value), *vm->bridge_root);
  return out;
}

ResponsePayload SidecarCore::answer(const RequestFrame& request, std::vector<ProtocolFrame>& before) {
  const auto& scope = request.ownership.value;
  // Handled ahead of the connection check, since a client has no known connection before this
  // succeeds. Authenticating again adds a further connection and keeps the earlier ones.
  if (const auto* auth = std::get_if<AuthenticateRequest>(&request.payload.value)) {
    if (auth->client_name != kExpectedClientName)
      return rejected("unauthenticated", fmt::format("unknown client {}", auth->client_name));
    if (auth->protocol_version != protocol_schema_version || auth->bridge_version != kExpectedBridgeVersion)
      return rejected("unsupported", fmt::format("protocol {} with bridge {} is not spoken here", auth->protocol_version,
                                                 auth->bridge_version));
    if (auth->auth_token != settings_.auth_token) return rejected("unauthenticated", "auth token refused");
    // The number is taken after the checks, so a refused attempt uses up no id.
    std::string connection = fmt::format("connection-{}", next_connection_++);
    connections_.insert(connection);
    return ResponsePayload{AuthenticatedResponse{"sidecar-1", std::move(connection), settings_.max_frame_bytes}};
  }
  const std::string& connection = connection_of(request.ownership);
  if (!connections_.contains(connection)) return rejected("unauthenticated", "authenticate first");

  if (std::holds_alternative<OpenSessionRequest>(request.payload.value)) {
    if (!std::holds_alternative<Connection>(scope)) return rejected("invalid_scope", "sessions open under a connection");
    std::string session = fmt::format("session-{}", next_session_++);
    sessions_.emplace(session, connection);
    return ResponsePayload{SessionOpenedResponse{std::move(session), connection}};
  }
  if (const auto* create = std::get_if<CreateVmRequest>(&request.payload.value)) {
    const auto* s = std::get_if<Session>(&scope);
    // A scope that is no session and an unknown session both end up as end(), so one test refuses
    // both, and `s` is not null after it.
    const auto session = s != nullptr ? sessions_.find(s->session_id) : sessions_.end();
    if (session == sessions_.end() || session->second != connection)
      return rejected("invalid_scope", "VMs are created under an open session");
    // Read before the id is drawn, so a refused configuration leaves neither a VM nor a gap in the
    // numbers.
    Result<Root> root = root_of(create->config);
    if (!root) return rejected("invalid_config", root.error().text());
    std::string vm = fmt::format("vm-{}", next_vm_++);
    Vm state{s->session_id, root->bridge_mount_id, Mount{"/", root->read_only, nullptr}, {}};
    // A JS-bridge root stays without `fs` here; guest_mounts supplies it per request.
    if (!state.bridge_root) state.root.fs = std::make_shared<MemoryFs>();
    vms_.emplace(vm, std::move(state));
    // Has to be built before the return below, which moves the id out of `vm`.
    before.push_back(ProtocolFrame{EventFrame{protocol_schema(), OwnershipScope{VmOwnership{connection, s->session_id, vm}},
                                              EventPayload{VmLifecycleEvent{VmLifecycleState::Ready}}}});
    return ResponsePayload{VmCreatedResponse{std::move(vm)}};
  }
  if (const auto* configure = std::get_if<ConfigureVmRequest>(&request.payload.value)) {
    const Vm* vm = find_vm(request.ownership);
    if (vm == nullptr) return rejected("not_found", "no such VM");
    // The new table is complete before it replaces the old one, which is how a refusal leaves the
    // earlier mounts in place. Success makes fresh trees: a path configured again starts out
    // empty.
    Result<MountTable> mounts = mounts_of(configure->mounts);
    if (!mounts) return rejected("invalid_config", mounts.error().text());
    // find_vm gives a const pointer, so the change goes through the map; at() finds the entry
    // because find_vm just did.
    vms_.at(std::get<VmOwnership>(scope).vm_id).mounts = std::move(*mounts);
    return ResponsePayload{VmConfiguredResponse{static_cast<std::uint32_t>(configure->mounts.size()),
                                                static_cast<std::uint32_t>(configure->software.size()), {}, {}}};
  }
  if (std::holds_alternative<DisposeVmRequest>(request.payload.value)) {
    if (find_vm(request.ownership) == nullptr) return rejected("not_found", "no such VM");
    // Refers into the request, not into the map, so it is still valid after the erase.
    const std::string& vm = std::get<VmOwnership>(scope).vm_id;
    vms_.erase(vm);
    return ResponsePayload{VmDisposedResponse{vm}};
  }
  if (const auto* call = std::get_if<GuestFilesystemCallRequest>(&request.payload.value)) {
    // Finds the VM and makes its own checks, as it can also be called without answer. Its
    // rejection becomes the answer unchanged.
    auto mounts = guest_mounts(request);
    if (!mounts) return ResponsePayload{std::move(mounts.error())};
    return serve_guest_fs(*call, *mounts);
  }
  if (const auto* tools = std::get_if<RegisterHostCallbacksRequest>(&request.payload.value)) {
    if (find_vm(request.ownership) == nullptr) return rejected("not_found", "no such VM");
    Vm& vm = vms_.at(std::get<VmOwnership>(scope).vm_id);
    std::uint32_t added = 0;
    // The set drops repeats across both lists and earlier registrations. On an empty set, aliases
    // {a, b} and registry aliases {b, c} add 3.
    for (const auto* names : {&tools->command_aliases, &tools->registry_command_aliases})
      for (const std::string& name : *names) added += vm.tool_commands.insert(name).second ? 1 : 0;
    return ResponsePayload{HostCallbacksRegisteredResponse{fmt::format("{}/{}", std::get<VmOwnership>(scope).vm_id, tools->name), added}};
  }
  if (std::holds_alternative<GetProvidedCommandsRequest>(request.payload.value)) {
    // No guest programs run here, so no package provides a command.
    if (find_vm(request.ownership) == nullptr) return rejected("not_found", "no such VM");
    return ResponsePayload{ProvidedCommandsResponse{}};
  }
  if (std::holds_alternative<ExecuteRequest>(request.payload.value))
    return rejected("ENOSYS", "this sidecar runs no guest programs");
  return rejected("unsupported", fmt::format("request kind {} is not served here", request.payload.value.index()));
}

}  // namespace velkor::devkit
