/*
 * Turns failures into JSON-RPC error objects, reads typed parameters out of a request's object and
 * finds the VM a request is about. The readers and the lookup return an `AcpResult`, so a method
 * can pass their error on unchanged. `acp_error_response` then writes such an error as the
 * response text.
 */
#include "client/acp_host/host_method.h"

#include "client/registry.h"
#include "codec/json.h"

#include <boost/json/object.hpp>

#include <fmt/format.h>

namespace velkor::client {

namespace json = boost::json;

// Ties the text to its documented size; editing the fallback breaks the build until this number is
// changed too.
static_assert(kAcpErrorResponseFallback.size() == 95);

AcpDispatchError AcpDispatchError::from(const ClientError& error) {
  if (const auto* kernel = std::get_if<client_error::Kernel>(&error.kind()))
    return {kJsonRpcInternalError, kernel->message, json::value(json::object{{"code", kernel->code}})};
  return {kJsonRpcInternalError, error.text(), std::nullopt};
}

AcpDispatchError AcpDispatchError::from(const Error& error) {
  if (const ClientError* client = ClientError::from(error)) return from(*client);
  // `front()` on an empty chain would be undefined, so an error without messages gets an empty
  // text.
  return {kJsonRpcInternalError, error.chain().empty() ? std::string() : error.chain().front(), std::nullopt};
}

std::string acp_error_response(const json::value& id, std::int64_t code, std::string_view message,
                               const std::optional<json::value>& data) {
  json::object error{{"code", code}, {"message", message}};
  if (data) error.emplace("data", *data);
  // Qualified in full because plain `json` means boost::json in this namespace.
  return velkor::json::write(json::object{{"error", std::move(error)}, {"id", id}, {"jsonrpc", "2.0"}});
}

AcpResult<std::string> require_acp_string(const json::object& params, std::string_view key, std::string_view method) {
  const json::value* value = params.if_contains(key);
  // A null counts as another type here, unlike in the optional readers; an empty string is
  // accepted.
  if (value == nullptr || !value->is_string())
    return std::unexpected(AcpDispatchError::invalid_params(fmt::format("{} requires a string {}", method, key)));
  return std::string(value->get_string());
}

AcpResult<std::optional<double>> optional_acp_number(const json::object& params, std::string_view key,
                                                     std::string_view method) {
  const json::value* value = params.if_contains(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_double()) return value->get_double();
  // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
  if (value->is_int64()) return static_cast<double>(value->get_int64());
  if (value->is_uint64()) return static_cast<double>(value->get_uint64());
  return std::unexpected(
      AcpDispatchError::invalid_params(fmt::format("{} requires {} to be a number when provided", method, key)));
}

AcpResult<std::optional<std::string>> optional_acp_string(const json::object& params, std::string_view key,
                                                          std::string_view method) {
  const json::value* value = params.if_contains(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_string()) return std::string(value->get_string());
  return std::unexpected(
      AcpDispatchError::invalid_params(fmt::format("{} requires {} to be a string when provided", method, key)));
}

// The view points into `scope` and must not outlive it.
std::string_view scope_vm_id(const sidecar::OwnershipScope& scope) {
  const auto* vm = std::get_if<sidecar::VmOwnership>(&scope.value);
  return vm != nullptr ? std::string_view(vm->vm_id) : std::string_view();
}

AcpResult<Velkor> resolve_acp_agent(std::uint64_t serial, const sidecar::OwnershipScope& scope) {
  // A connection or session scope looks for the empty id, which no VM has.
  if (auto entry = vm_permission_routers().find(serial, scope_vm_id(scope)))
    if (auto vm = entry->lock()) return Velkor(std::move(vm));
  return std::unexpected(AcpDispatchError{kJsonRpcInternalError, "VM is no longer available", std::nullopt});
}

}  // namespace velkor::client
