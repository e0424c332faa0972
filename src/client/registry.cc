/*
 * Builds the ownership scopes that address a connection, a session or a VM, and reduces a scope or
 * a pair of ids to the same session key, so that either leads to the same entry.
 */
#include "client/registry.h"

#include "codec/json.h"

namespace velkor::client {

sidecar::OwnershipScope wire_connection_ownership(std::string connection_id) {
  return {sidecar::Connection{std::move(connection_id)}};
}

sidecar::OwnershipScope wire_session_ownership(std::string connection_id, std::string session_id) {
  return {sidecar::Session{std::move(connection_id), std::move(session_id)}};
}

sidecar::OwnershipScope wire_vm_ownership(std::string connection_id, std::string session_id, std::string vm_id) {
  return {sidecar::VmOwnership{std::move(connection_id), std::move(session_id), std::move(vm_id)}};
}

std::string sidecar_session_key(std::string_view connection_id, std::string_view session_id) {
  std::string key;
  key.reserve(connection_id.size() + 1 + session_id.size());
  // The NUL keeps the pair "a", "bc" apart from "ab", "c", which would otherwise both give "abc".
  key.append(connection_id).push_back('\0');
  key.append(session_id);
  return key;
}

std::optional<std::string> wire_ownership_session_key(const sidecar::OwnershipScope& scope) {
  if (const auto* s = std::get_if<sidecar::Session>(&scope.value)) return sidecar_session_key(s->connection_id, s->session_id);
  // A VM scope yields the key of the session it belongs to.
  if (const auto* v = std::get_if<sidecar::VmOwnership>(&scope.value))
    return sidecar_session_key(v->connection_id, v->session_id);
  return std::nullopt;
}

// The static is made once even when the first calls race; after that, callers share it by
// reference.
Registry<std::weak_ptr<VelkorInner>>& vm_permission_routers() {
  // Never destroyed: callbacks may run on loop threads while the process exits.
  static auto* registry = new Registry<std::weak_ptr<VelkorInner>>();
  return *registry;
}

ClientResult<std::string> json_utf8(const boost::json::value& value, std::string_view) { return json::write(value); }

}  // namespace velkor::client
