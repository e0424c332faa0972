#include "devkit/sidecar/core.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace velkor::devkit {

using namespace velkor::sidecar;

SidecarSettings SidecarSettings::from_env() {
  SidecarSettings s;
  if (const char* token = std::getenv("VELKOR_DEV_SIDECAR_TOKEN")) s.auth_token = token;
  if (const char* max = std::getenv("VELKOR_DEV_SIDECAR_MAX_FRAME_BYTES")) {
    std::uint32_t v = 0;
    const std::string_view text(max);
    if (std::from_chars(text.data(), text.data() + text.size(), v).ec == std::errc()) s.max_frame_bytes = v;
  }
  return s;
}

ResponsePayload rejected(std::string code, std::string message) {
  return ResponsePayload{RejectedResponse{std::move(code), std::move(message)}};
}

ProtocolFrame answer_frame(const RequestFrame& request, ResponsePayload payload) {
  return ProtocolFrame{ResponseFrame{protocol_schema(), request.request_id, request.ownership, std::move(payload)}};
}

std::vector<ProtocolFrame> SidecarCore::handle(const RequestFrame& request) {
  std::vector<ProtocolFrame> out;
  ResponsePayload payload = answer(request, out);
  out.push_back(answer_frame(request, std::move(payload)));
  return out;
}

ResponsePayload SidecarCore::answer(const RequestFrame& request, std::vector<ProtocolFrame>& before) {
  const auto& scope = request.ownership.value;
  if (const auto* auth = std::get_if<AuthenticateRequest>(&request.payload.value)) {
    if (auth->client_name != kExpectedClientName)
      return rejected("unauthenticated", fmt::format("unknown client {}", auth->client_name));
    if (auth->protocol_version != protocol_schema_version || auth->bridge_version != kExpectedBridgeVersion)
      return rejected("unsupported", fmt::format("protocol {} with bridge {} is not spoken here", auth->protocol_version,
                                                 auth->bridge_version));
    if (auth->auth_token != settings_.auth_token) return rejected("unauthenticated", "auth token refused");
    std::string connection = fmt::format("connection-{}", next_connection_++);
    connections_.insert(connection);
    return ResponsePayload{AuthenticatedResponse{"sidecar-1", std::move(connection), settings_.max_frame_bytes}};
  }
  const std::string& connection = std::visit([](const auto& s) -> const std::string& { return s.connection_id; }, scope);
  if (!connections_.contains(connection)) return rejected("unauthenticated", "authenticate first");

  if (std::holds_alternative<OpenSessionRequest>(request.payload.value)) {
    if (!std::holds_alternative<Connection>(scope)) return rejected("invalid_scope", "sessions open under a connection");
    std::string session = fmt::format("session-{}", next_session_++);
    sessions_.emplace(session, connection);
    return ResponsePayload{SessionOpenedResponse{std::move(session), connection}};
  }
  if (std::holds_alternative<CreateVmRequest>(request.payload.value)) {
    const auto* s = std::get_if<Session>(&scope);
    if (s == nullptr || sessions_.find(s->session_id) == sessions_.end() || sessions_[s->session_id] != connection)
      return rejected("invalid_scope", "VMs are created under an open session");
    std::string vm = fmt::format("vm-{}", next_vm_++);
    vms_.emplace(vm, s->session_id);
    before.push_back(ProtocolFrame{EventFrame{protocol_schema(), OwnershipScope{VmOwnership{connection, s->session_id, vm}},
                                              EventPayload{VmLifecycleEvent{VmLifecycleState::Ready}}}});
    return ResponsePayload{VmCreatedResponse{std::move(vm)}};
  }
  const auto* vm = std::get_if<VmOwnership>(&scope);
  const bool known_vm = vm != nullptr && vms_.contains(vm->vm_id) && vms_[vm->vm_id] == vm->session_id;
  if (const auto* configure = std::get_if<ConfigureVmRequest>(&request.payload.value)) {
    if (!known_vm) return rejected("not_found", "no such VM");
    return ResponsePayload{VmConfiguredResponse{static_cast<std::uint32_t>(configure->mounts.size()),
                                                static_cast<std::uint32_t>(configure->software.size()), {}, {}}};
  }
  if (std::holds_alternative<DisposeVmRequest>(request.payload.value)) {
    if (!known_vm) return rejected("not_found", "no such VM");
    vms_.erase(vm->vm_id);
    return ResponsePayload{VmDisposedResponse{vm->vm_id}};
  }
  return rejected("unsupported", fmt::format("request kind {} is not served here", request.payload.value.index()));
}

}  // namespace velkor::devkit
