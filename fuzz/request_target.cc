// Any texts as the method, target and one header of a request into a VM port. A target that reads
// names one of the four forms: an origin form is given back whole by its path and query; the path and
// query of any form read again as that same origin form; an authority has none, and "*" is the
// asterisk alone. A request is made exactly when its method is a token and its target reads. A header
// is kept exactly when its name is a token and its value holds no control character, its name lowered
// and its value as given; the devkit's checks, which the sidecar applies to what the client sends,
// agree with the client's on every text.
#include "client/http.h"
#include "devkit/http_syntax.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using velkor::client::RequestTarget;

void check(bool ok, int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "check failed at line %d\n", line);
  std::abort();
}

void check_target(const std::string& text) {
  const auto target = velkor::client::parse_request_target(text);
  if (!target) {
    check(target.error().text() == "invalid request target: " + text);
    return;
  }
  const auto path_and_query = target->path_and_query();
  switch (target->form) {
    case RequestTarget::Form::Origin:
      check(text.starts_with('/') && path_and_query == text);
      break;
    case RequestTarget::Form::Absolute:
      check(text.find("://") != std::string::npos && (target->path.empty() || target->path.starts_with('/')));
      break;
    case RequestTarget::Form::Authority:
      check(!path_and_query && target->path.empty() && !target->query);
      return;
    case RequestTarget::Form::Asterisk:
      check(text == "*" && target->path == "*" && !target->query);
      return;
  }
  check(path_and_query && path_and_query->starts_with('/'));
  const auto again = velkor::client::parse_request_target(*path_and_query);
  check(again && again->form == RequestTarget::Form::Origin && again->path_and_query() == path_and_query &&
        again->path == (target->path.empty() ? "/" : target->path) && again->query == target->query);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string method = in.ConsumeRandomLengthString(64);
  const std::string name = in.ConsumeRandomLengthString(64);
  const std::string value = in.ConsumeRandomLengthString(256);
  const std::string target = in.ConsumeRemainingBytesAsString();

  check_target(target);
  check_target(method);  // short texts make good targets too

  const auto request = velkor::client::HttpRequest::make(method, target);
  check(request.has_value() ==
        (velkor::client::is_http_token(method) && velkor::client::parse_request_target(target).has_value()));
  if (request) check(request->method == method && request->target == target);

  for (const std::string* text : {&method, &name, &value}) {
    check(velkor::client::is_http_token(*text) == velkor::devkit::is_http_token(*text));
    check(velkor::client::is_http_header_value(*text) == velkor::devkit::is_http_field_value(*text));
  }

  velkor::client::HttpHeaderMap headers;
  const auto added = headers.append(name, value);
  const bool valid = velkor::client::is_http_token(name) && velkor::client::is_http_header_value(value);
  check(added.has_value() == valid && headers.entries().size() == (valid ? 1u : 0u));
  if (valid) {
    std::string lowered = name;
    std::ranges::transform(lowered, lowered.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
    const auto& kept = headers.entries().front();
    check(kept.name == lowered && kept.value == value && velkor::client::is_http_token(kept.name));
  } else {
    check(!added.error().text().empty());
  }
  return 0;
}
