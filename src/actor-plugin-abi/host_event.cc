/*
 * Splits and builds the binary events of the host boundary and the action payload nested inside
 * them. Both directions go through the same little-endian helpers, so the layout does not depend
 * on the machine's byte order. A reader takes an event apart with decode_event first and then
 * passes its payload to decode_action_payload.
 */
#include "actor-plugin-abi/host_event.h"

#include "support/utf8.h"

namespace velkor::abi {
namespace {

std::uint64_t read_le(std::span<const std::uint8_t> bytes) {
  std::uint64_t v = 0;
  // Runs from the last byte to the first: 2a 01 00 00 gives 1, then 1 * 256 + 42 = 298. Spans must
  // not exceed 8 bytes, or the high ones are shifted out.
  for (std::size_t i = bytes.size(); i-- > 0;) v = (v << 8) | bytes[i];
  return v;
}

void write_le(Bytes& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

std::optional<HostEvent> decode_event(const SharedBytes& bytes) {
  const std::span<const std::uint8_t> all = bytes.span();
  if (all.size() < KESTRIX_EVENT_HEAD_SIZE) return std::nullopt;
  return HostEvent{static_cast<std::uint32_t>(read_le(all.first(4))), read_le(all.subspan(4, 8)),
                   bytes.from(KESTRIX_EVENT_HEAD_SIZE)};
}

std::optional<HostEvent> decode_event(std::span<const std::uint8_t> bytes) {
  // Tested before the copy, so that input too short for an event allocates nothing.
  if (bytes.size() < KESTRIX_EVENT_HEAD_SIZE) return std::nullopt;
  return decode_event(SharedBytes::copy_of(bytes));
}

Bytes encode_event(std::uint32_t kind, std::uint64_t reply_id, std::span<const std::uint8_t> payload) {
  Bytes out;
  out.reserve(KESTRIX_EVENT_HEAD_SIZE + payload.size());
  write_le(out, kind, 4);
  write_le(out, reply_id, 8);
  out.append(payload);
  return out;
}

Result<ActionPayload> decode_action_payload(std::span<const std::uint8_t> payload) {
  if (payload.size() < 4) return fail("action payload missing name length");
  const std::uint64_t n = read_le(payload.first(4));
  const auto rest = payload.subspan(4);
  // The length is compared while still 64 bits wide, before it is narrowed and used to slice. For
  // 02 00 00 00 68 69 80, n is 2, the name is "hi" and 80 is left as arguments.
  if (n > rest.size()) return fail("action payload name out of bounds");
  const auto name = rest.first(static_cast<std::size_t>(n));
  if (auto bad = utf8::check(name)) return fail(utf8::describe(*bad));
  // The name is copied but the arguments still point into the payload, whose bytes must outlive
  // the result.
  return ActionPayload{std::string(reinterpret_cast<const char*>(name.data()), name.size()), rest.subspan(name.size())};
}

Bytes encode_action_payload(std::string_view name, std::span<const std::uint8_t> args) {
  Bytes out;
  out.reserve(4 + name.size() + args.size());
  write_le(out, name.size(), 4);
  out.append(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
  out.append(args);
  return out;
}

Bytes encode_action_event(std::uint64_t reply_id, std::string_view name, std::span<const std::uint8_t> args) {
  Bytes out;
  out.reserve(KESTRIX_EVENT_HEAD_SIZE + 4 + name.size() + args.size());
  write_le(out, KESTRIX_EVENT_ACTION, 4);
  write_le(out, reply_id, 8);
  write_le(out, name.size(), 4);
  out.append(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
  out.append(args);
  return out;
}

}  // namespace velkor::abi
