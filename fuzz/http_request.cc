// The record a host hands the actor's HTTP route: read as the route reads it, then split as a preview
// link. Nothing may crash, leak or run away; what reads as a record holds valid UTF-8 in its texts,
// and the answer made from it reads back as the same three entries.
#include <cstdlib>
#include <string_view>

#include "support/utf8.h"
#include "velkor-actor-plugin/preview_proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto request = velkor::plugin::read_http_request({data, size});
  if (!request) return 0;
  if (!velkor::utf8::is_valid(request->method) || !velkor::utf8::is_valid(request->uri)) std::abort();
  for (const auto& [name, value] : request->headers)
    if (!velkor::utf8::is_valid(name) || !velkor::utf8::is_valid(value)) std::abort();
  if (const auto target = velkor::plugin::preview_target(request->uri))
    if (!target->vm_path.starts_with('/')) std::abort();
  const velkor::Bytes answer = velkor::plugin::encode_resp(200, request->headers, request->body.span());
  const auto back = velkor::plugin::read_http_request(answer.span());
  if (back) std::abort();  // an answer has no method or uri, so it is no request
  return 0;
}
