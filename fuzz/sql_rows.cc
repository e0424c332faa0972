// The rows of any host answer: whatever `decode_rows` accepts must survive a trip back through the
// parameter encoder (the rows written as one CBOR array read back as the same rows), and a refusal
// must say why.
#include "velkor-actor-plugin/persistence/gateway.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::plugin::persistence;
  const auto rows = decode_rows({data, size});
  if (!rows) {
    if (rows.error().text().empty()) std::abort();
    return 0;
  }
  Params again;
  for (const Row& r : *rows) again.push_back(r);
  const auto bytes = cbor_params(again);
  if (!bytes) std::abort();
  const auto second = decode_rows(bytes->span());
  if (!second || *second != *rows) std::abort();
  return 0;
}
