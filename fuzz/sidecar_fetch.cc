// A fetch into a VM port as the devkit sidecar serves it, the port's end played by the input: the
// request's parts (method, path, headers as JSON, body) and the answer's limit come first, the bytes
// the port answers with are the rest. The exchange runs over a socket pair, handed over as the VM's
// connection.
//
// A request that cannot be written (a method that is no token, a target that is no path, headers that
// are not an object of tokens to valid texts) is refused with EINVAL before any connection. Any other
// goes out as its request line, a Host unless the headers give one, the headers of the JSON in their
// order but the framing ones (values without the white space around them), the body's Content-Length,
// "Connection: close", then the body. Whatever the port answers, the sidecar gives either a refusal
// with an errno word and a message, or an answer of a status of three digits, pairs of header names
// and values and a body in canonical base64 within the limit (none for HEAD), which the VM client
// reads (or, for a status below 100, refuses as such).
#include "client/fetch.h"
#include "codec/json.h"
#include "devkit/http_syntax.h"
#include "devkit/sidecar/vm_fetch.h"
#include "support/base64.h"

#include <boost/json.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace bj = boost::json;
using velkor::sidecar::VmFetchRequest;

constexpr std::size_t kMaxInput = 64 * 1024;

void check(bool ok, int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "check failed at line %d\n", line);
  std::abort();
}

bool iequal(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// A field value without the white space around it, which is no part of the value.
std::string_view trimmed(std::string_view value) {
  const std::size_t first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return value.substr(first, value.find_last_not_of(" \t") - first + 1);
}

// The headers the request must carry, in order, when it can be written at all.
std::optional<std::vector<std::pair<std::string, std::string>>> expected_headers(const VmFetchRequest& fetch) {
  using namespace velkor::devkit;
  const bool path_ok = fetch.path.starts_with('/') &&
                       std::ranges::all_of(fetch.path, [](unsigned char c) { return c > 0x20 && c != 0x7f; });
  auto parsed = velkor::json::parse(fetch.headers_json);
  if (!is_http_token(fetch.method) || !path_ok || !parsed || !parsed->is_object()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  bool has_host = false;
  for (const auto& [name, value] : parsed->get_object()) {
    if (!is_http_token(name) || !value.is_string() || !is_http_field_value(value.get_string())) return std::nullopt;
    has_host = has_host || iequal(name, "host");
  }
  if (!has_host) out.emplace_back("Host", "127.0.0.1:" + std::to_string(fetch.port));
  for (const auto& [name, value] : parsed->get_object())
    if (!is_http_framing_header(name)) out.emplace_back(std::string(name), std::string(value.get_string()));
  if (fetch.body) out.emplace_back("Content-Length", std::to_string(fetch.body->size()));
  out.emplace_back("Connection", "close");
  return out;
}

// What went out, as it must have: the request line, the headers, the body.
void check_written(const VmFetchRequest& fetch, const std::vector<std::pair<std::string, std::string>>& headers,
                   std::string_view wire) {
  const std::size_t end = wire.find("\r\n\r\n");
  check(end != std::string_view::npos);
  std::string_view head = wire.substr(0, end + 2);
  check(wire.substr(end + 4) == fetch.body.value_or(""));
  const auto line = [&head] {
    const std::size_t at = head.find("\r\n");
    check(at != std::string_view::npos);
    const std::string_view l = head.substr(0, at);
    head.remove_prefix(at + 2);
    return l;
  };
  check(line() == fetch.method + " " + fetch.path + " HTTP/1.1");
  for (const auto& [name, value] : headers) {
    const std::string_view l = line();
    check(l.size() >= name.size() + 2 && iequal(l.substr(0, name.size()), name) && l.substr(name.size(), 2) == ": ");
    check(l.substr(name.size() + 2) == trimmed(value));
  }
  check(head.empty());
}

// An answer the client must read as the sidecar wrote it.
void check_answer(const VmFetchRequest& fetch, std::size_t limit, const std::string& text) {
  const auto parsed = velkor::json::parse(text);
  check(parsed && parsed->is_object());
  const bj::object& o = parsed->get_object();
  check(o.size() == 4 && o.contains("status") && o.contains("statusText") && o.contains("headers") && o.contains("body"));
  check(o.at("status").is_number() && o.at("headers").is_array() && o.at("body").is_string());
  for (const bj::value& pair : o.at("headers").get_array())
    check(pair.is_array() && pair.get_array().size() == 2 && pair.get_array()[0].is_string() &&
          pair.get_array()[1].is_string());
  const auto body = velkor::base64::decode(o.at("body").get_string());
  check(body && body->size() <= limit && (fetch.method != "HEAD" || body->size() == 0));

  // The HTTP parser takes any three digits ("020"); the client refuses a status below 100, naming it.
  const auto read = velkor::client::detail::read_fetch_answer(text, velkor::client::kFetchBufferCap);
  check(o.at("status").is_int64() || o.at("status").is_uint64());
  const auto status = o.at("status").to_number<std::int64_t>();
  check(status >= 0 && status <= 999);
  if (status < 100) {
    check(!read && read.error().text().find("invalid status code") != std::string::npos);
    return;
  }
  check(read.has_value());
  check(read->body.size() == body->size() && read->headers.entries().size() == o.at("headers").get_array().size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  // A flags byte (1: a body; 2: a limit of 8 times the upper six bits, else 16 MiB), then the lines
  // method, path, headers JSON and (with a body) the body, then the port's answer.
  const std::uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto line = [&rest] {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string l(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    return l;
  };
  VmFetchRequest fetch;
  fetch.port = 8080;
  fetch.method = line();
  fetch.path = line();
  fetch.headers_json = line();
  if ((flags & 1) != 0) fetch.body = line();
  const std::size_t limit = (flags & 2) != 0 ? static_cast<std::size_t>(flags >> 2) * 8 : std::size_t{16} << 20;
  const std::string answer(rest);

  int pair[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
  const int port_end = pair[0];
  check(::fcntl(pair[1], F_SETFL, O_NONBLOCK) == 0);
  check(::write(port_end, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size()));
  ::shutdown(port_end, SHUT_WR);

  bool connected = false;
  velkor::devkit::FetchLimits limits{.max_answer_bytes = limit, .time_limit = std::chrono::seconds(5), .connect = {}};
  limits.connect = [&](std::uint16_t port) -> velkor::Result<int> {
    check(port == fetch.port && !connected);
    connected = true;
    return pair[1];
  };
  const auto payload = velkor::devkit::fetch_from_vm(fetch, limits);
  if (!connected) ::close(pair[1]);

  std::string wire;
  char buf[4096];
  for (ssize_t n; (n = ::read(port_end, buf, sizeof buf)) > 0;) wire.append(buf, static_cast<std::size_t>(n));
  ::close(port_end);

  const auto headers = expected_headers(fetch);
  const auto* refused = std::get_if<velkor::sidecar::RejectedResponse>(&payload.value);
  if (!headers) {
    check(!connected && refused != nullptr && refused->code == "EINVAL" && wire.empty());
    return 0;
  }
  check(connected);
  check_written(fetch, *headers, wire);
  if (refused != nullptr) {
    check(refused->code.size() >= 2 && refused->code[0] == 'E' && refused->code != "EINVAL" && !refused->message.empty());
    return 0;
  }
  const auto* fetched = std::get_if<velkor::sidecar::VmFetchResponse>(&payload.value);
  check(fetched != nullptr);
  check_answer(fetch, limit, fetched->response_json);
  return 0;
}
