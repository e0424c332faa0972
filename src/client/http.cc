/*
 * Checks the parts of HTTP messages and sorts request targets into their four forms. A 256-entry
 * table decides which bytes a token may hold, and both header names and methods are tested against
 * it. Each check runs before anything is stored, so a failure returns an error and leaves no
 * half-built value. Components taken from a target stay percent-encoded.
 */
#include "client/http.h"

#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace velkor::client {
namespace {

// Indexed by the unsigned value of a byte, so 256 entries cover any input without a range check.
constexpr std::array<bool, 256> token_chars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();

// ASCII only and independent of the locale; other bytes pass through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool is_http_token(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return token_chars[static_cast<unsigned char>(c)]; });
}

// An empty value passes. The cast to unsigned matters where char is signed: bytes from 0x80 up
// would be negative there and fail the comparison with 0x20.
bool is_http_header_value(std::string_view value) {
  return std::ranges::all_of(value, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

Result<void> HttpHeaderMap::append(std::string_view name, std::string_view value) {
  if (!is_http_token(name)) return fail(fmt::format("invalid HTTP header name: {}", name));
  if (!is_http_header_value(value)) return fail(fmt::format("invalid HTTP header value for {}", name));
  std::string lowered(name);
  std::ranges::transform(lowered, lowered.begin(), lower);
  entries_.push_back({std::move(lowered), std::string(value)});
  return {};
}

std::optional<std::string> RequestTarget::path_and_query() const {
  if (form == Form::Authority) return std::nullopt;
  std::string out = path.empty() ? std::string("/") : path;
  // A present but empty query keeps its "?": "/a?" comes back as "/a?", while "/a" gains nothing.
  if (query) out += "?" + *query;
  return out;
}

Result<RequestTarget> parse_request_target(std::string_view target) {
  RequestTarget out;
  if (target == "*") {
    out.form = RequestTarget::Form::Asterisk;
    out.path = "*";
    return out;
  }
  const auto refused = [&] { return fail(fmt::format("invalid request target: {}", target)); };
  if (target.starts_with('/')) {
    const auto origin = boost::urls::parse_origin_form(target);
    if (!origin) return refused();
    out.path = std::string(origin->encoded_path());
    if (origin->has_query()) out.query = std::string(origin->encoded_query());
    return out;
  }
  if (target.find("://") != std::string_view::npos) {
    const auto absolute = boost::urls::parse_absolute_uri(target);
    if (!absolute || !absolute->has_authority() || absolute->encoded_host().empty()) return refused();
    // After an authority the path is empty or begins with "/". Boost.URL 1.81 reads "vm:&c" after
    // "//" as a host, an empty port and the path "&c" (and "vm:12x/p" as port 12 and the path "x/p"),
    // which no request line can carry.
    if (!absolute->encoded_path().empty() && !absolute->encoded_path().starts_with('/')) return refused();
    out.form = RequestTarget::Form::Absolute;
    out.path = std::string(absolute->encoded_path());
    if (absolute->has_query()) out.query = std::string(absolute->encoded_query());
    return out;
  }
  const auto authority = boost::urls::parse_authority(target);
  // The authority form is a host and a port, as CONNECT names them.
  if (!authority || authority->has_userinfo() || authority->encoded_host().empty() || !authority->has_port())
    return refused();
  out.form = RequestTarget::Form::Authority;
  return out;
}

Result<HttpRequest> HttpRequest::make(std::string method, std::string target) {
  if (!is_http_token(method)) return fail(fmt::format("invalid HTTP method: {}", method));
  // Only the verdict is used here; the request keeps the target's text as given, not its parsed
  // parts.
  TRY(parse_request_target(target));
  HttpRequest out;
  out.method = std::move(method);
  out.target = std::move(target);
  return out;
}

Result<std::uint16_t> HttpResponse::check_status(std::uint64_t status) {
  // Compared at full width, before narrowing: 65736 cast to 16 bits would come out as 200.
  if (status < 100 || status > 999) return fail(fmt::format("invalid status code: {}", status));
  return static_cast<std::uint16_t>(status);
}

}  // namespace velkor::client
