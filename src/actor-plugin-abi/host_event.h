// The host's events and the payload of an action call: the byte layouts both sides of the boundary
// write, and the rule by which the run task treats each kind of event.
//
// An event is the result of a successful `next_event` completion:
//   [kind, 32-bit unsigned little-endian][reply id, 64-bit unsigned little-endian][payload]
// A completion shorter than the 12-byte head is not an event. An action call's payload is
//   [name length n, 32-bit unsigned little-endian][n bytes of UTF-8 name][CBOR arguments, maybe none]
// The kind numbers are the C header's (`KESTRIX_EVENT_*`).
#pragma once

#include "actor-plugin-abi/actor_abi.h"
#include "support/bytes.h"
#include "support/result.h"
#include "support/shared_bytes.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velkor::abi {

enum class EventKind : std::uint32_t {
  Action = KESTRIX_EVENT_ACTION,
  Http = KESTRIX_EVENT_HTTP,
  Sleep = KESTRIX_EVENT_SLEEP,
  Destroy = KESTRIX_EVENT_DESTROY,
};

// What the run task does with an event of a kind.
enum class EventRule {
  ToWorker,       // 0, 1, 8, 9: handed to the worker as a job
  AnsweredEmpty,  // 2, 3, 7, 10: an empty success at once
  Refused,        // 5, 6: "event not supported by velkor actor" at once
  Ignored,        // 4, and 11 upwards: no reply at all
};

constexpr EventRule event_rule(std::uint32_t kind) {
  switch (kind) {
    case KESTRIX_EVENT_ACTION:
    case KESTRIX_EVENT_HTTP:
    case KESTRIX_EVENT_SLEEP:
    case KESTRIX_EVENT_DESTROY: return EventRule::ToWorker;
    case 2:
    case 3:
    case 7:
    case 10: return EventRule::AnsweredEmpty;
    case 5:
    case 6: return EventRule::Refused;
    default: return EventRule::Ignored;
  }
}

inline constexpr std::string_view kEventRefusedText = "event not supported by velkor actor";

struct HostEvent {
  std::uint32_t kind = 0;
  std::uint64_t reply_id = 0;
  SharedBytes payload;
};

// Splits the bytes of an event; none when there are fewer than KESTRIX_EVENT_HEAD_SIZE. The payload
// is a slice of `bytes` (an action's file content stays in the buffer it came in); from a plain span,
// a copy.
std::optional<HostEvent> decode_event(const SharedBytes& bytes);
std::optional<HostEvent> decode_event(std::span<const std::uint8_t> bytes);
Bytes encode_event(std::uint32_t kind, std::uint64_t reply_id, std::span<const std::uint8_t> payload = {});

struct ActionPayload {
  std::string name;
  std::span<const std::uint8_t> args;  // the rest of the payload (one CBOR item, possibly empty)
};

// Splits a payload: "action payload missing name length" (fewer than 4 bytes), "action payload name
// out of bounds" (a length past the end), or the UTF-8 decoder's message for an invalid name.
Result<ActionPayload> decode_action_payload(std::span<const std::uint8_t> payload);
Bytes encode_action_payload(std::string_view name, std::span<const std::uint8_t> args);
// The whole event of one action, `encode_event(KESTRIX_EVENT_ACTION, reply_id,
// encode_action_payload(name, args))`, with the arguments copied once.
Bytes encode_action_event(std::uint64_t reply_id, std::string_view name, std::span<const std::uint8_t> args);

}  // namespace velkor::abi
