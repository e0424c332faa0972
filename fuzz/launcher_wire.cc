// The messages between the devkit sidecar and a VM's launcher (devkit/launcher/wire.h), read from any
// bytes: the first byte picks the direction, the rest is a control frame's body or a report. A message
// that decodes must encode to the same bytes and decode to the same message again; nothing else may
// happen (no crash, no allocation beyond the bytes given).
#include "devkit/launcher/wire.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

namespace wire = velkor::devkit::launcher;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  auto as_span = [](const std::string& s) { return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  if (data[0] % 2 == 0) {
    const auto message = wire::decode_control(bytes);
    if (!message) return 0;
    const std::string frame = wire::encode_control(*message);
    // The frame is the length, then the body it was read from.
    const auto body = as_span(frame).subspan(4);
    if (!std::ranges::equal(body, bytes)) std::abort();
    if (wire::decode_control(body) != message) std::abort();
  } else {
    const auto message = wire::decode_report(bytes);
    if (!message) return 0;
    const std::string again = wire::encode_report(*message);
    if (!std::ranges::equal(as_span(again), bytes)) std::abort();
    if (wire::decode_report(as_span(again)) != message) std::abort();
  }
  return 0;
}
