// Turning the CBOR argument bytes of an action call into the action's argument list.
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
// decode_as: the entry point of the action layer. When the bytes contain the text "$Undefined", the
//   item is read, every two-element array whose first element is the text "$Undefined" becomes null,
//   and the result is encoded again before decoding. Every failure gets the outer context
//   "action args cbor (<n> bytes): <hex of the first 96 bytes>", with "…" after it when there were more.
//
// All three are pure; nothing of a failed call survives it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <tuple>

#include "actor-plugin-abi/action_args.h"
#include "codec/cbor_read.h"
#include "codec/cbor_value.h"
#include "support/bytes.h"
#include "support/result.h"

namespace velkor::abi {

namespace detail {
// The value that decode_positional reads: the first item, with no bytes and null standing for [].
Result<cbor::Value> positional_value(std::span<const std::uint8_t> bytes);
bool has_undefined_marker(std::span<const std::uint8_t> bytes);
// The bytes read, revived ("$Undefined" pairs to null) and encoded again.
Result<Bytes> revive_undefined(std::span<const std::uint8_t> bytes);
std::string args_context(std::span<const std::uint8_t> bytes);
}  // namespace detail

template <class... Args>
Result<std::tuple<Args...>> decode_value(const cbor::Value& value) {
  auto out = cbor::read_value<std::tuple<Args...>>(value);
  if (!out) out.error().context("decode positional action args from cbor");
  return out;
}

template <class... Args>
Result<std::tuple<Args...>> decode_positional(std::span<const std::uint8_t> bytes) {
  const cbor::Value value = TRY(detail::positional_value(bytes));
  auto first = decode_value<Args...>(value);
  if (first) return first;
  const cbor::Array* items = value.get<cbor::Array>();
  if (items != nullptr && items->size() <= 1) {
    auto second = items->empty() ? decode_value<Args...>(cbor::Value()) : decode_value<Args...>(items->front());
    if (second) return second;
    return fail(std::move(first.error())
                    .context(items->empty() ? "decode positional action args as unit"
                                            : "decode positional action args as newtype"));
  }
  return fail(std::move(first.error()).context("decode positional action args"));
}

template <class... Args>
Result<std::tuple<Args...>> decode_as(std::span<const std::uint8_t> bytes) {
  auto decode = [&]() -> Result<std::tuple<Args...>> {
    if (!detail::has_undefined_marker(bytes)) return decode_positional<Args...>(bytes);
    const Bytes revived = TRY(detail::revive_undefined(bytes));
    return decode_positional<Args...>(revived.span());
  };
  auto out = decode();
  if (!out) out.error().context(detail::args_context(bytes));
  return out;
}

}  // namespace velkor::abi
