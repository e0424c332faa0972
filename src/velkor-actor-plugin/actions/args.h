// `decode_as`: the argument decoder of every action.
//
// When the argument bytes contain the text "$Undefined", the item is revived first: its undefined
// envelopes are taken out (the rules of `revive_undefined_envelopes`) and the result, as bytes, is
// decoded with `decode_positional` (actor-plugin-abi/positional.h); otherwise the bytes are decoded as
// they are. Every failure gets the outer context "action args cbor (<n> bytes): <hex of the first 96
// bytes>", with "…" after it when there were more.
//
// Reviving, recursively: an array of exactly two elements whose first element is the text "$Undefined"
// becomes null; in a map every entry whose value is such an array is dropped with its key; other
// arrays and map values are revived in place; keys are left as they are; a tag keeps its number and
// has its content revived. `revive_undefined_envelopes` does it to a generic value; decoding does it
// from bytes to bytes (`detail::revive_undefined`), reading as the value would read once revived, in no
// more bytes than the item had: what is kept is copied as it came (lengths, chunks and heads), a map
// keeps the width of its head and gets its new count, and a definite or indefinite length stays so.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <tuple>

#include "actor-plugin-abi/positional.h"
#include "codec/cbor_value.h"
#include "support/bytes.h"
#include "support/result.h"
#include "velkor-actor-plugin/actions/arg_records.h"

namespace velkor::actions {

void revive_undefined_envelopes(cbor::Value& item);

namespace detail {
// Whether "$Undefined" occurs anywhere in the bytes. The screens differ only in speed (the best one
// the processor has, SSE2, one byte at a time); the tests hold them to the same answers.
enum class MarkerScreen { Best, Sse2, Scalar };
bool has_undefined_marker(std::span<const std::uint8_t> bytes, MarkerScreen screen = MarkerScreen::Best);
// The first item of the bytes, revived; fails as decode_positional does on unreadable bytes.
Result<Bytes> revive_undefined(std::span<const std::uint8_t> bytes);
std::string args_context(std::span<const std::uint8_t> bytes);
}  // namespace detail

template <class... Args>
Result<std::tuple<Args...>> decode_as(std::span<const std::uint8_t> bytes) {
  auto decode = [&]() -> Result<std::tuple<Args...>> {
    if (!detail::has_undefined_marker(bytes)) return abi::decode_positional<Args...>(bytes);
    const Bytes revived = TRY(detail::revive_undefined(bytes));
    return abi::decode_positional<Args...>(revived.span());
  };
  auto out = decode();
  if (!out) out.error().context(detail::args_context(bytes));
  return out;
}

}  // namespace velkor::actions
