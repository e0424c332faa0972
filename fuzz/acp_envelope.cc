// Any bytes as the payload of an ACP extension envelope, read as each of the messages that arrive in
// one: a response, an event, a callback. Nothing may crash; what reads encodes back to itself.
#include "acp-protocol/messages.h"
#include "codec/bare.h"

#include <cstdlib>

namespace {

template <class T>
void round_trip(const velkor::Result<T>& read) {
  if (!read) return;
  auto back = velkor::bare::decode<T>(velkor::bare::encode(*read).span());
  if (!back || !(*back == *read)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  sidecar::ExtEnvelope envelope{std::string(acp::acp_namespace), Bytes(std::span(data, size))};
  round_trip(acp::event_from(envelope));
  round_trip(acp::callback_from(envelope));
  round_trip(acp::response_from(envelope));
  return 0;
}
