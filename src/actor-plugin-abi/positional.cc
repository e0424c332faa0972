/*
 * Picks the CBOR item that holds an action's arguments, turning missing bytes and null into an
 * empty array so that the decoder sees one form.
 */
#include "actor-plugin-abi/positional.h"

#include "codec/cbor_reader.h"

namespace velkor::abi::detail {

Result<cbor::View> positional_item(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return cbor::View::empty_array();
  auto item = cbor::View::first(bytes);
  if (!item) return fail(Error(item.error().text()).context("decode action args from cbor"));
  if (item->is_null()) return cbor::View::empty_array();
  return *item;
}

}  // namespace velkor::abi::detail
