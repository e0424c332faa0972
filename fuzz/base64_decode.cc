// Decoding accepts only canonical text: whatever decodes must encode back to the same text, and the
// length check must agree with the decoder, error for error. The length check's quick half must
// accept exactly what its careful half finds no fault in. The input as bytes encodes to the same
// symbols with vector instructions and without.
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  {
    std::string vectors(velkor::base64::encoded_size(size), '\0'), scalar(vectors.size(), '\0');
    velkor::base64::detail::encode_into({data, size}, vectors.data(), true);
    velkor::base64::detail::encode_into({data, size}, scalar.data(), false);
    if (vectors != scalar) std::abort();
  }
  const std::optional<std::size_t> quick = velkor::base64::detail::canonical_len(text);
  if (quick.has_value() == velkor::base64::detail::find_error(text).has_value()) std::abort();
  const velkor::Result<velkor::Bytes> decoded = velkor::base64::decode(text);
  if (velkor::base64::detail::decode(text, false) != decoded) std::abort();
  const velkor::Result<std::size_t> len = velkor::base64::decoded_len(text);
  if (decoded.has_value() != len.has_value()) std::abort();
  if (!decoded) {
    if (decoded.error().text() != len.error().text()) std::abort();
    return 0;
  }
  if (*len != decoded->size() || *quick != *len) std::abort();
  if (velkor::base64::encode(decoded->span()) != text) std::abort();
  return 0;
}
