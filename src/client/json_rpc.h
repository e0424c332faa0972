// The JSON-RPC 2.0 values that travel between agents, sessions and the actor's clients.
//
// An agent's answer to a session request (`JsonRpcResponse`, with its `JsonRpcError` and request id)
// and what an agent reports on its own (`JsonRpcNotification`) arrive as JSON text and are carried
// as plain records: nothing checks that "jsonrpc" holds "2.0", that a response carries exactly one
// of result and error, or that an id belongs to a request. A response is a success exactly when its
// error is absent.
//
// Reading follows the typed JSON rules of codec/json.h: one object (or an array of the members in
// field order), keys matched exactly, unknown keys skipped, a repeated key of the record refused
// ("duplicate field `id`"), a missing required member refused ("missing field `jsonrpc`"), null
// the same as an absent optional member. An id is an integer within the signed 64-bit range or a
// text; anything else fails with "data did not match any variant of untagged enum JsonRpcId", and
// null reads as no id, never as the Null variant. Generic values (result, data, params) are taken as
// they are; of a key repeated inside one, the last value counts. Callers put their own context in
// front of a reader's message.
//
// Writing: a notification becomes a JSON object (`notification_to_json`); a response, its error and
// its id become JSON-compatible CBOR through the declarations below (`cbor::encode_json_compat` or
// `cbor::JsonCompatWriter::value`): "jsonrpc", "id" (null when absent or Null), then "result" and
// "error" only when present, the map's length counting only what is written; an error's "data"
// likewise. Object keys of generic values go out in ascending order, as every writer of ours does.
//
// Plain values: copies are deep and independent, and may be handed to other threads.
#pragma once

#include "codec/record.h"
#include "support/result.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velkor::client {

// A request id: an integer, a text, or null.
struct JsonRpcId {
  std::variant<std::int64_t, std::string, std::monostate> value;
  friend bool operator==(const JsonRpcId&, const JsonRpcId&) = default;
};
VELKOR_UNION(JsonRpcId, codec::untagged)

struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<boost::json::value> data;
  friend bool operator==(const JsonRpcError&, const JsonRpcError&) = default;
};
VELKOR_RECORD(JsonRpcError, (code, message, data), codec::omit_absent("data"))

struct JsonRpcResponse {
  std::string jsonrpc;
  std::optional<JsonRpcId> id;
  std::optional<boost::json::value> result;
  std::optional<JsonRpcError> error;
  friend bool operator==(const JsonRpcResponse&, const JsonRpcResponse&) = default;
};
VELKOR_RECORD(JsonRpcResponse, (jsonrpc, id, result, error), codec::omit_absent("result"),
              codec::omit_absent("error"))

struct JsonRpcNotification {
  std::string jsonrpc;
  std::string method;
  std::optional<boost::json::value> params;
  friend bool operator==(const JsonRpcNotification&, const JsonRpcNotification&) = default;
};
VELKOR_RECORD(JsonRpcNotification, (jsonrpc, method, params), codec::omit_absent("params"))

// The record read from one JSON text, or the reader's message.
Result<JsonRpcResponse> read_json_rpc_response(std::string_view json_text);
Result<JsonRpcNotification> read_json_rpc_notification(std::string_view json_text);

// An object with "jsonrpc", "method" and, when present, "params" as it is; the second takes the
// params over instead of copying them.
boost::json::value notification_to_json(const JsonRpcNotification& notification);
boost::json::value notification_to_json(JsonRpcNotification&& notification);

// The code of the answer given to requests that a session's close cuts short.
inline constexpr std::int64_t kSessionClosedCode = -32000;

// The answer to a request whose session closed before its agent answered: jsonrpc "2.0", id Null,
// no result, error {-32000, "Session closed: <session id>"}.
JsonRpcResponse session_closed_response(std::string_view session_id);

}  // namespace velkor::client
