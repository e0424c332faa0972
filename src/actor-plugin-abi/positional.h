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
//
// Both are pure; nothing of a failed call survives it.
#pragma once

#include <cstdint>
#include <span>
#include <tuple>

#include "codec/cbor_read.h"
#include "codec/cbor_value.h"
#include "support/result.h"

namespace velkor::abi {

namespace detail {
// The value that decode_positional reads: the first item, with no bytes and null standing for [].
Result<cbor::Value> positional_value(std::span<const std::uint8_t> bytes);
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

}  // namespace velkor::abi
