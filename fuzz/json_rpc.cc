// Any text reads as a JSON-RPC response and as a notification, or fails with a message. What reads
// is written back: a response's JSON-compatible CBOR is one complete item, a map of exactly the
// entries it announces ("jsonrpc", "id", then "result" and "error" when present), and reads back as
// the same record once turned into JSON; a notification's object reads back as the same record.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "client/json_rpc.h"
#include "codec/cbor_reader.h"
#include "codec/json.h"
#include "codec/json_compat.h"

namespace {

namespace bj = boost::json;
namespace cbor = velkor::cbor;
using velkor::client::JsonRpcNotification;
using velkor::client::JsonRpcResponse;

// The JSON value of what the JSON-compatible writer wrote: maps with text keys, no bytes, no tags.
bj::value to_json(const cbor::Value& v) {
  switch (v.kind()) {
    case cbor::Value::Kind::Null: return nullptr;
    case cbor::Value::Kind::Bool: return *v.get<bool>();
    case cbor::Value::Kind::Integer: {
      const __int128 i = v.get<cbor::Integer>()->value();
      if (i < 0) return static_cast<std::int64_t>(i);
      return static_cast<std::uint64_t>(i);
    }
    case cbor::Value::Kind::Float: return *v.get<double>();
    case cbor::Value::Kind::Text: return bj::string(*v.get<std::string>());
    case cbor::Value::Kind::Array: {
      bj::array out;
      for (const cbor::Value& e : *v.get<cbor::Array>()) out.push_back(to_json(e));
      return out;
    }
    case cbor::Value::Kind::Map: {
      bj::object out;
      for (const cbor::MapEntry& e : *v.get<cbor::Map>()) {
        const std::string* key = e.key.get<std::string>();
        if (key == nullptr || out.contains(*key)) std::abort();
        out.emplace(*key, to_json(e.value));
      }
      return out;
    }
    default: std::abort();
  }
}

void check_response(const JsonRpcResponse& response) {
  auto bytes = cbor::encode_json_compat(response);
  if (!bytes) std::abort();
  auto item = cbor::read(bytes->span());
  if (!item || item->size != bytes->size()) std::abort();
  const cbor::Map* map = item->value.get<cbor::Map>();
  const std::size_t entries = 2 + (response.result ? 1 : 0) + (response.error ? 1 : 0);
  if (map == nullptr || map->size() != entries) std::abort();
  if ((*map)[0].key != cbor::Value("jsonrpc") || (*map)[1].key != cbor::Value("id")) std::abort();
  auto again = velkor::client::read_json_rpc_response(velkor::json::write(to_json(item->value)));
  if (!again || *again != response) std::abort();
}

void check_notification(const JsonRpcNotification& notification) {
  const bj::value object = velkor::client::notification_to_json(notification);
  if (!object.is_object() || object.get_object().contains("params") != notification.params.has_value()) std::abort();
  auto again = velkor::client::read_json_rpc_notification(velkor::json::write(object));
  if (!again || *again != notification) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto response = velkor::client::read_json_rpc_response(text)) check_response(*response);
  else if (response.error().text().empty()) std::abort();
  if (auto notification = velkor::client::read_json_rpc_notification(text)) check_notification(*notification);
  else if (notification.error().text().empty()) std::abort();
  return 0;
}
