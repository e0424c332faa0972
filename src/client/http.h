// HTTP requests and responses as the VM client carries them into and out of VM ports.
//
// Small value types with the checks HTTP puts on what they hold:
// - a method is a token (RFC 9110: letters, digits and !#$%&'*+-.^_`|~); the standard ones are their
//   upper-case names, any other token an extension method, kept as written ("get" is not GET);
// - a header name is a token, stored lower-cased; a header value may hold any byte but the control
//   characters (horizontal tab excepted; DEL refused), bytes from 0x80 up included;
// - a request target is an origin-form path with an optional query ("/a/b?x=1"), an absolute URI with
//   scheme and authority, an authority (a host and a port, "vm:8080"), or "*";
// - a status code lies between 100 and 999.
// A header map keeps every header in insertion order, repeated names included.
#pragma once

#include "support/bytes.h"
#include "support/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::client {

struct HttpHeader {
  std::string name;   // lower case
  std::string value;  // the bytes as given
  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

class HttpHeaderMap {
 public:
  // "invalid HTTP header name: <name>" or "invalid HTTP header value for <name>".
  Result<void> append(std::string_view name, std::string_view value);
  const std::vector<HttpHeader>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<HttpHeader> entries_;
};

bool is_http_token(std::string_view text);
bool is_http_header_value(std::string_view value);

// What a request target is made of.
struct RequestTarget {
  enum class Form { Origin, Absolute, Authority, Asterisk };
  Form form = Form::Origin;
  std::string path;                  // the path component ("" for an authority, "*" for the asterisk)
  std::optional<std::string> query;  // without the "?"
  // The path and query as a request line carries them: "/" for an absolute URI without a path,
  // none for an authority.
  std::optional<std::string> path_and_query() const;
};
// "invalid request target: <target>" when it is none of the four forms.
Result<RequestTarget> parse_request_target(std::string_view target);

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  HttpHeaderMap headers;
  Bytes body;

  // A request with a checked method and target: "invalid HTTP method: <method>", or the target's error.
  static Result<HttpRequest> make(std::string method, std::string target);
};

struct HttpResponse {
  std::uint16_t status = 200;
  HttpHeaderMap headers;
  Bytes body;
  std::optional<std::string> status_text;  // the VM's own words for the status, when it gave some

  // "invalid status code: <status>" outside 100..999.
  static Result<std::uint16_t> check_status(std::uint64_t status);
};

}  // namespace velkor::client
