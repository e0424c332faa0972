// The layout of an action call's payload: [name length, 32-bit little-endian][UTF-8 name][arguments].
#pragma once

#include "support/bytes.h"
#include "support/result.h"

#include <span>
#include <string>

namespace velkor::abi {

struct ActionPayload {
  std::string name;
  Bytes args;  // one CBOR item, possibly empty
};

// Splits a payload: "action payload missing name length" (fewer than 4 bytes), "action payload name
// out of bounds" (a length past the end), or the UTF-8 decoder's message for an invalid name.
Result<ActionPayload> decode_action_payload(std::span<const std::uint8_t> payload);

}  // namespace velkor::abi
