// Any bytes as one frame from the sidecar: decoding never crashes, what decodes encodes back to a
// frame that decodes to the same value, and a response's head gives the request id the whole frame has.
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
  // The head of a response reads whenever the whole frame does, with the same request id.
  const auto head_id = response_request_id(framed.span());
  if (frame) {
    const auto* response = std::get_if<ResponseFrame>(&frame->value);
    if (response != nullptr && head_id != response->request_id) std::abort();
  }
  if (!frame) return 0;
  auto again = codec.encode(*frame);
  if (!again) std::abort();
  auto back = codec.decode(again->span());
  if (!back || !(*back == *frame)) std::abort();
  return 0;
}
