/*
 * Splits an action payload into its name and arguments, checking each length before slicing and
 * the name's UTF-8 before building the string. Both parts are copied, so the result does not
 * depend on the caller's buffer.
 */
#include "actor-plugin-abi/portable.h"

#include "support/utf8.h"

#include <cstring>

namespace velkor::abi {

Result<ActionPayload> decode_action_payload(std::span<const std::uint8_t> payload) {
  if (payload.size() < 4) return fail("action payload missing name length");
  std::uint32_t n = 0;
  // Starts at the highest byte: 02 01 00 00 gives 1, then 1 * 256 + 2 = 258.
  for (int i = 3; i >= 0; --i) n = (n << 8) | payload[i];
  const auto rest = payload.subspan(4);
  if (n > rest.size()) return fail("action payload name out of bounds");
  const auto name = rest.first(n);
  if (auto bad = utf8::check(name)) return fail(utf8::describe(*bad));
  return ActionPayload{std::string(reinterpret_cast<const char*>(name.data()), name.size()), Bytes(rest.subspan(n))};
}

}  // namespace velkor::abi
