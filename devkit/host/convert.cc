#include "devkit/host/convert.h"

#include "codec/cbor_reader.h"
#include "support/base64.h"

namespace velkor::devkit {

cbor::Value to_cbor(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return cbor::Value();
    case boost::json::kind::bool_: return cbor::Value(v.get_bool());
    case boost::json::kind::int64: return cbor::Value(v.get_int64());
    case boost::json::kind::uint64: return cbor::Value(v.get_uint64());
    case boost::json::kind::double_: return cbor::Value(v.get_double());
    case boost::json::kind::string: return cbor::Value(std::string(v.get_string()));
    case boost::json::kind::array: {
      cbor::Array a;
      for (const auto& e : v.get_array()) a.push_back(to_cbor(e));
      return cbor::Value(std::move(a));
    }
    case boost::json::kind::object: {
      cbor::Map m;
      for (const auto& kv : v.get_object()) m.push_back({cbor::Value(std::string(kv.key())), to_cbor(kv.value())});
      return cbor::Value(std::move(m));
    }
  }
  return cbor::Value();
}

boost::json::value to_json(const cbor::Value& v) {
  using K = cbor::Value::Kind;
  switch (v.kind()) {
    case K::Null: return nullptr;
    case K::Bool: return *v.get<bool>();
    case K::Integer: {
      const auto i = v.get<cbor::Integer>()->value();
      if (i >= 0 && i <= static_cast<__int128>(UINT64_MAX)) return static_cast<std::uint64_t>(i);
      if (i >= INT64_MIN) return static_cast<std::int64_t>(i);
      return static_cast<double>(i);
    }
    case K::Float: return *v.get<double>();
    case K::Bytes: return {{"$bytes", base64::encode(v.get<Bytes>()->span())}};
    case K::Text: return boost::json::string(*v.get<std::string>());
    case K::Tag: {
      const auto* t = v.get<cbor::Tag>();
      return {{"$tag", t->number()}, {"value", to_json(t->inner())}};
    }
    case K::Array: {
      boost::json::array a;
      for (const auto& e : *v.get<cbor::Array>()) a.push_back(to_json(e));
      return a;
    }
    case K::Map: {
      boost::json::object o;
      for (const auto& e : *v.get<cbor::Map>()) {
        const auto* key = e.key.get<std::string>();
        o[key ? *key : std::string("?")] = to_json(e.value);
      }
      return o;
    }
  }
  return nullptr;
}

boost::json::value cbor_bytes_to_json(const Bytes& bytes) {
  if (bytes.empty()) return nullptr;
  auto item = cbor::read(bytes.span());
  if (!item) return {{"$unreadable", item.error().text()}};
  return to_json(item->value);
}

}  // namespace velkor::devkit
