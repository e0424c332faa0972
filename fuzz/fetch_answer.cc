// Any text as the sidecar's answer to a fetch into a VM port, read under a limit the first byte picks
// (tiny ones, or the largest). An answer that is read is the record the text holds: its status within
// 100..999, its body the one byte string whose canonical base64 the text gave (and within the limit),
// its headers those of the text in their order, names lowered, each a valid header. A text over the
// limit fails before it is read, naming its size and the limit.
#include "client/fetch.h"
#include "codec/json.h"
#include "support/base64.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool ok, int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "check failed at line %d\n", line);
  std::abort();
}

std::string lowered(std::string text) {
  std::ranges::transform(text, text.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::client;
  if (size < 1) return 0;
  const std::uint64_t limit = data[0] < 128 ? std::uint64_t{data[0]} * 4 : kFetchBufferCap;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto got = detail::read_fetch_answer(text, limit);
  if (text.size() > limit) {
    check(!got && got.error().text().find(fmt::format("fetch response json is {} bytes, limit is {}", text.size(),
                                                       limit)) != std::string::npos);
    return 0;
  }
  const auto record = velkor::json::read<VmFetchResponsePayload>(text);
  if (!got) {
    check(!got.error().text().empty());
    if (record && HttpResponse::check_status(record->status) && !record->body && !record->headers) std::abort();
    return 0;
  }
  check(record.has_value());
  check(got->status == record->status && got->status >= 100 && got->status <= 999);
  check(got->status_text == record->status_text);
  if (record->body) {
    check(got->body.size() <= limit && velkor::base64::encode(got->body.span()) == *record->body);
  } else {
    check(got->body.size() == 0);
  }
  const auto& entries = got->headers.entries();
  check(entries.size() == (record->headers ? record->headers->size() : 0));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const FetchHeaderPair& given = (*record->headers)[i];
    check(entries[i].name == lowered(given.name) && entries[i].value == given.value);
    check(is_http_token(entries[i].name) && is_http_header_value(entries[i].value));
  }
  return 0;
}
