// The JSON-RPC 2.0 values that travel between agents, sessions and the actor's clients.
#pragma once

#include "codec/record.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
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

}  // namespace velkor::client
