// Whatever the reader accepts must survive re-encoding: the bytes written for a value read back as an
// equal value, using every byte written. A refusal must render as one of the reader's forms.
#include <cstdlib>

#include "codec/cbor_reader.h"
#include "codec/cbor_value.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto first = velkor::cbor::read({data, size});
  if (!first) {
    if (first.error().text().empty()) std::abort();
    return 0;
  }
  if (first->size == 0 || first->size > size) std::abort();
  const velkor::Bytes again = velkor::cbor::encode(first->value);
  const auto second = velkor::cbor::read(again.span());
  if (!second || second->size != again.size() || !(second->value == first->value)) std::abort();
  return 0;
}
