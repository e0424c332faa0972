// What every method that agents call on the host shares: where the request came from, how a method
// fails (a JSON-RPC error), the readers of its parameters, and the lookup of the VM it is about.
//
// An agent in the VM speaks JSON-RPC 2.0 to its client; the sidecar hands each of its requests for
// the host to us (client/acp_host/acp_host.h). A method yields a result value or an
// `AcpDispatchError`, which becomes the error object of the response. Parameter errors are -32602
// and name the method by its canonical name, whichever alias the agent called; every failure of the
// VM lookup or of the VM's operations is -32603.
//
// The VM is found through `vm_permission_routers()` (client/registry.h) by the serial of the
// transport the request came through and the VM id of its scope; a connection or session scope
// names no VM. The handle found keeps the VM's state alive while the method runs; a VM that has shut
// down has left the registry, so later requests find nothing.
//
// All functions here are pure but for the lookup, which takes the registry's lock for one step.
#pragma once

#include "client/error.h"
#include "client/velkor.h"
#include "sidecar-protocol/protocol.h"
#include "support/result.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::client {

inline constexpr std::int64_t kJsonRpcParseError = -32700;
inline constexpr std::int64_t kJsonRpcInvalidRequest = -32600;
inline constexpr std::int64_t kJsonRpcMethodNotFound = -32601;
inline constexpr std::int64_t kJsonRpcInvalidParams = -32602;
inline constexpr std::int64_t kJsonRpcInternalError = -32603;

// Where one host request came from.
struct AcpCaller {
  std::uint64_t serial = 0;       // the transport it came through (`SidecarTransport::serial`)
  sidecar::OwnershipScope scope;  // the request frame's scope
  // The agent session the sidecar says the request came from; empty when it names none.
  std::string session_id;
};

// The failure of one host method, as the error object of its response.
struct AcpDispatchError {
  std::int64_t code = kJsonRpcInternalError;
  std::string message;
  std::optional<boost::json::value> data;

  static AcpDispatchError invalid_params(std::string message) {
    return {kJsonRpcInvalidParams, std::move(message), {}};
  }
  // A refusal of the sidecar (`Kernel`) gives its message with data {"code": its code}; every other
  // kind its text, no data. Always -32603.
  static AcpDispatchError from(const ClientError& error);
  // The client error in the chain, wherever it sits, by the rule above; else the outermost message
  // alone, no data, -32603.
  static AcpDispatchError from(const Error& error);
};

template <class T>
using AcpResult = std::expected<T, AcpDispatchError>;

// The error response with `id`: {"error":{"code":...,"data":...,"message":...},"id":...,"jsonrpc":"2.0"},
// "data" only when given. Compact, keys in ascending order.
std::string acp_error_response(const boost::json::value& id, std::int64_t code, std::string_view message,
                               const std::optional<boost::json::value>& data);
// What goes out when not even an error response can be sent: 95 bytes, id null, -32603
// "failed to encode error response".
inline constexpr std::string_view kAcpErrorResponseFallback =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"failed to encode error response"}})";

// The text under `key`; missing or of another type: "{method} requires a string {key}".
AcpResult<std::string> require_acp_string(const boost::json::object& params, std::string_view key,
                                          std::string_view method);
// None when missing or null, a number as a double (integers converted); anything else:
// "{method} requires {key} to be a number when provided".
AcpResult<std::optional<double>> optional_acp_number(const boost::json::object& params, std::string_view key,
                                                     std::string_view method);
// None when missing or null, a text as it is; anything else:
// "{method} requires {key} to be a string when provided".
AcpResult<std::optional<std::string>> optional_acp_string(const boost::json::object& params, std::string_view key,
                                                          std::string_view method);

// The VM the scope names on the caller's transport, or -32603 "VM is no longer available".
AcpResult<Velkor> resolve_acp_agent(std::uint64_t serial, const sidecar::OwnershipScope& scope);
// The VM id a scope carries: a VM scope's own, "" for any other.
std::string_view scope_vm_id(const sidecar::OwnershipScope& scope);

}  // namespace velkor::client
