// Argument bytes that contain undefined envelopes, revived the way the decoder revives them: straight
// from the bytes, which must read as reviving their value, in no more bytes than the item had.
#include <cstdlib>

#include "codec/cbor_reader.h"
#include "velkor-actor-plugin/actions/args.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> args(data, size);
  const auto item = velkor::cbor::read(args);
  if (!item) return 0;
  const auto revived = velkor::actions::detail::revive_undefined(args);
  if (!revived || revived->size() > item->size) std::abort();
  velkor::cbor::Value want = item->value;
  velkor::actions::revive_undefined_envelopes(want);
  const auto back = velkor::cbor::read(revived->span());
  if (!back || back->size != revived->size() || !(back->value == want)) std::abort();
  return 0;
}
