// Any bytes as one frame from the sidecar: decoding never crashes, and what decodes encodes back to
// a frame that decodes to the same value.
#include "sidecar-protocol/wire.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::sidecar;
  const WireFrameCodec codec{.max_frame_bytes = 1 << 20};
  // Frame the input both ways: as it is (prefix included) and behind a prefix of its own length.
  (void)codec.decode(std::span(data, size));
  velkor::Bytes framed;
  std::uint8_t* p = framed.extend(4);
  p[0] = static_cast<std::uint8_t>(size >> 24);
  p[1] = static_cast<std::uint8_t>(size >> 16);
  p[2] = static_cast<std::uint8_t>(size >> 8);
  p[3] = static_cast<std::uint8_t>(size);
  framed.append(std::span(data, size));
  auto frame = codec.decode(framed.span());
  if (!frame) return 0;
  auto again = codec.encode(*frame);
  if (!again) std::abort();
  auto back = codec.decode(again->span());
  if (!back || !(*back == *frame)) std::abort();
  return 0;
}
