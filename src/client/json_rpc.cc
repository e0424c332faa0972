/*
 * Reads JSON-RPC messages through their record declarations, writes notifications as JSON objects
 * and builds the answer for a closed session.
 */
#include "client/json_rpc.h"

#include "codec/json.h"

#include <boost/json/object.hpp>

#include <fmt/format.h>

namespace velkor::client {

Result<JsonRpcResponse> read_json_rpc_response(std::string_view json_text) {
  return json::read<JsonRpcResponse>(json_text);
}

Result<JsonRpcNotification> read_json_rpc_notification(std::string_view json_text) {
  return json::read<JsonRpcNotification>(json_text);
}

boost::json::value notification_to_json(const JsonRpcNotification& notification) {
  return json::to_value(notification);
}

// Built by hand so that large params are moved rather than copied; its members must stay in step
// with the record declaration the other overload uses.
boost::json::value notification_to_json(JsonRpcNotification&& notification) {
  boost::json::object out;
  out.emplace("jsonrpc", notification.jsonrpc);
  out.emplace("method", notification.method);
  if (notification.params) out.emplace("params", std::move(*notification.params));
  return out;
}

JsonRpcResponse session_closed_response(std::string_view session_id) {
  return {
      .jsonrpc = "2.0",
      .id = JsonRpcId{std::monostate{}},
      .result = std::nullopt,
      .error = JsonRpcError{.code = kSessionClosedCode, .message = fmt::format("Session closed: {}", session_id)},
  };
}

}  // namespace velkor::client
