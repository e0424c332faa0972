// Helpers for the tests of argument decoding: building argument bytes, and the messages of the
// decoder's error chains.
#pragma once

#include "actor-plugin-abi/positional.h"
#include "codec/cbor_reader.h"
#include "codec/cbor_read.h"
#include "codec/cbor_value.h"
#include "codec/cbor_writer.h"
#include "support/bytes.h"

#include <string>
#include <vector>

namespace velkor::testing {

using Chain = std::vector<std::string>;

inline Bytes enc(const cbor::Value& v) { return cbor::encode(v); }

inline Bytes join(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.append(b.span());
  return out;
}

inline cbor::Value read_item(const Bytes& bytes) { return cbor::read(bytes.span())->value; }

// `levels` arrays of one element each around the text "a".
inline Bytes nested_arrays(std::size_t levels) {
  Bytes out;
  cbor::Writer w(out);
  for (std::size_t i = 0; i < levels; ++i) w.array(1);
  w.text("a");
  return out;
}

// {"ok"} for a success, otherwise the error's chain.
template <class... Args>
Chain positional(const Bytes& bytes) {
  const auto r = abi::decode_positional<Args...>(bytes.span());
  return r ? Chain{"ok"} : r.error().chain();
}

// "ok", or the one message of the reading error.
template <class T>
std::string read_error(const cbor::Value& v) {
  const auto r = cbor::read_value<T>(v);
  return r ? "ok" : r.error().text();
}

inline const std::string as_args = "decode positional action args";
inline const std::string as_unit = "decode positional action args as unit";
inline const std::string as_newtype = "decode positional action args as newtype";
inline const std::string from_cbor = "decode positional action args from cbor";
inline const std::string unreadable = "decode action args from cbor";
inline std::string length(std::size_t n, std::size_t got) {
  return "expected tuple action payload with " + std::to_string(n) + " elements, got " + std::to_string(got);
}

}  // namespace velkor::testing
