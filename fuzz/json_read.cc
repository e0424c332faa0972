// Any input either fails to parse or parses to a value whose written form parses back to the same
// value and is written the same way again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "codec/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = velkor::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::parse(text);
  if (!value) return 0;
  const std::string written = json::write(*value);
  auto again = json::parse(written);
  if (!again || *again != *value) std::abort();
  if (json::write(*again) != written) std::abort();
  return 0;
}
