// Any bytes as the actor's reply to a request of the devkit host's HTTP front. A reply that is read
// has a status within 200..599 and headers that can be written as they are (a token, a value without
// control characters); written again as the reply map it reads back as the same response, and the
// reply's body is its bytes unchanged.
#include "codec/cbor_writer.h"
#include "devkit/host/http_front.h"
#include "devkit/http_syntax.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void check(bool ok, int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "check failed at line %d\n", line);
  std::abort();
}

velkor::Bytes written(const velkor::devkit::FrontResponse& r) {
  velkor::Bytes out;
  velkor::cbor::Writer w(out);
  w.map(3);
  w.text("status");
  w.unsigned_int(r.status);
  w.text("headers");
  w.map(r.headers.size());
  for (const auto& [name, value] : r.headers) {
    w.text(name);
    w.text(value);
  }
  w.text("body");
  w.bytes({reinterpret_cast<const std::uint8_t*>(r.body.data()), r.body.size()});
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::devkit;
  const auto reply = http_reply_of({data, size});
  if (!reply) {
    check(!reply.error().text().empty());
    return 0;
  }
  check(reply->status >= 200 && reply->status <= 599);
  for (const auto& [name, value] : reply->headers) check(is_http_token(name) && is_http_field_value(value));
  const velkor::Bytes again = written(*reply);
  const auto back = http_reply_of(again.span());
  check(back && back->status == reply->status && back->headers == reply->headers && back->body == reply->body);
  return 0;
}
