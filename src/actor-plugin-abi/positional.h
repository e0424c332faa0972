// Reading the CBOR argument bytes of an action call as the action's argument list.
//
// Every action fixes an argument list, `std::tuple<Args...>` (possibly empty). Clients send it as one
// CBOR array of that many elements, but two shortened forms are accepted as well: an empty array (or no
// bytes, or null) for an action without arguments, and a one-element array holding the whole list.
//
// decode_value: reads a decoded value as the list (codec/cbor_read.h: an array of exactly N elements,
//   null for the empty list). Failure: "decode positional action args from cbor" over the reader's
//   message. The value is only read.
// decode_positional: reads the first CBOR item of the bytes (the rest is ignored; no bytes give an empty
//   array, null an empty array as well) and decodes it. When that fails with E1, an empty array is
//   read once more as null, a one-element array as its element; if that fails too the chain is
//   "decode positional action args as unit" / "... as newtype" over E1 (the second error is dropped).
//   Any other value fails with "decode positional action args" over E1. Unreadable bytes fail with
//   "decode action args from cbor" over the reader's failure (cbor_reader.h).
//   The list is read straight from the bytes (codec/cbor_view.h): what the call allocates is the list
//   itself and its failure; the second reading, whose failure is dropped, does not write one out.
//
// Both are pure; nothing of a failed call survives it.
#pragma once

#include <cstdint>
#include <span>
#include <tuple>

#include "codec/cbor_read.h"
#include "codec/cbor_value.h"
#include "codec/cbor_view.h"
#include "support/result.h"

namespace velkor::abi {

namespace detail {
// The item that decode_positional reads: the first item, with no bytes and null standing for [].
Result<cbor::View> positional_item(std::span<const std::uint8_t> bytes);

template <class... Args>
Result<std::tuple<Args...>> decode_item(cbor::View item, cbor::ReadMode mode) {
  auto out = cbor::read_item<std::tuple<Args...>>(item, mode);
  if (!out) out.error().context("decode positional action args from cbor");
  return out;
}
}  // namespace detail

template <class... Args>
Result<std::tuple<Args...>> decode_value(const cbor::Value& value) {
  auto out = cbor::read_value<std::tuple<Args...>>(value);
  if (!out) out.error().context("decode positional action args from cbor");
  return out;
}

template <class... Args>
Result<std::tuple<Args...>> decode_positional(std::span<const std::uint8_t> bytes) {
  const cbor::View item = TRY(detail::positional_item(bytes));
  auto first = detail::decode_item<Args...>(item, {});
  if (first) return first;
  if (item.kind() == cbor::View::Kind::Array) {
    // The second reading's failure is dropped, so it is not written out.
    const cbor::ReadMode dropped{.quiet = true};
    const cbor::View::Elements elements = item.elements();
    auto element = elements.begin();
    if (element == elements.end()) {
      auto second = detail::decode_item<Args...>(cbor::View::null(), dropped);
      if (second) return second;
      return fail(std::move(first.error()).context("decode positional action args as unit"));
    }
    const cbor::View only = *element;
    if (++element == elements.end()) {
      auto second = detail::decode_item<Args...>(only, dropped);
      if (second) return second;
      return fail(std::move(first.error()).context("decode positional action args as newtype"));
    }
  }
  return fail(std::move(first.error()).context("decode positional action args"));
}

}  // namespace velkor::abi
