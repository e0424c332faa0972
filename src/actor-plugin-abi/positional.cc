#include "actor-plugin-abi/positional.h"

#include "codec/cbor_reader.h"

namespace velkor::abi::detail {

Result<cbor::Value> positional_value(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return cbor::Value(cbor::Array{});
  auto item = cbor::read(bytes);
  if (!item) return fail(Error(item.error().text()).context("decode action args from cbor"));
  if (item->value.is_null()) return cbor::Value(cbor::Array{});
  return std::move(item->value);
}

}  // namespace velkor::abi::detail
