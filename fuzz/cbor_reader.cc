// Whatever the reader accepts must survive re-encoding: the bytes written for a value read back as an
// equal value, using every byte written. A refusal must render as one of the reader's forms. The
// validation pass must reach the reader's verdict on every input (the same size, or the same failure),
// and a view of an accepted item must end where the reader stopped.
#include <cstdlib>

#include "codec/cbor_reader.h"
#include "codec/cbor_value.h"
#include "codec/cbor_view.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const auto first = velkor::cbor::read(input);
  const auto checked = velkor::cbor::validate(input);
  if (checked.has_value() != first.has_value()) std::abort();
  if (!first) {
    if (first.error().text().empty() || !(checked.error() == first.error())) std::abort();
    return 0;
  }
  if (first->size == 0 || first->size > size || *checked != first->size) std::abort();
  if (velkor::cbor::View::first(input)->size() != first->size) std::abort();
  const velkor::Bytes again = velkor::cbor::encode(first->value);
  const auto second = velkor::cbor::read(again.span());
  if (!second || second->size != again.size() || !(second->value == first->value)) std::abort();
  return 0;
}
