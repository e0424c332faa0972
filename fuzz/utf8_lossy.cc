// lossy() always yields valid UTF-8 and leaves valid input alone; the fast validator and the
// scanner behind check() agree, and repairing only changes what lies past the first fault.
#include <cstdlib>
#include <string>

#include "support/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace utf8 = velkor::utf8;
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string repaired = utf8::lossy(bytes);
  if (!utf8::is_valid(repaired)) std::abort();
  const bool valid = utf8::is_valid(bytes);
  const std::optional<utf8::Utf8Error> fault = utf8::check(bytes);
  if (valid == fault.has_value()) std::abort();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (valid) {
    if (repaired != text) std::abort();
    return 0;
  }
  if (fault->valid_up_to >= size || !utf8::is_valid(text.substr(0, fault->valid_up_to))) std::abort();
  if (repaired.compare(0, fault->valid_up_to, text, 0, fault->valid_up_to) != 0) std::abort();
  if (fault->error_len) {
    if (*fault->error_len < 1 || *fault->error_len > 3 || fault->valid_up_to + *fault->error_len > size)
      std::abort();
  } else if (size - fault->valid_up_to > 3) {
    std::abort();
  }
  return 0;
}
