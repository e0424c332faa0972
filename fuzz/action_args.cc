// Raw action payloads as a client could send them: a 4-byte little-endian name length, the name, then
// the CBOR arguments. The arguments are decoded as several of the actions' argument lists; nothing may
// crash, leak or run away, and every failure carries the outer context.
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "velkor-actor-plugin/actions/args.h"

namespace {

template <class... Args>
void decode(std::span<const std::uint8_t> args) {
  const auto r = velkor::actions::decode_as<Args...>(args);
  if (!r && r.error().chain().front().rfind("action args cbor (", 0) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::actions;
  if (size < 4) return 0;
  std::uint32_t name_len = 0;
  for (int i = 3; i >= 0; --i) name_len = name_len << 8 | data[i];
  if (name_len > size - 4) return 0;
  const std::span<const std::uint8_t> args(data + 4 + name_len, size - 4 - name_len);

  decode<std::string>(args);
  decode<std::string, WriteFileContent>(args);
  decode<std::vector<WriteFilesEntryArg>>(args);
  decode<CronJobOptionsDto>(args);
  decode<std::uint16_t, std::string, std::optional<FetchOptions>>(args);
  return 0;
}
