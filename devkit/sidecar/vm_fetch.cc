#include "devkit/sidecar/vm_fetch.h"

#include "codec/json.h"
#include "codec/record.h"
#include "devkit/http_syntax.h"
#include "devkit/sidecar/core.h"
#include "devkit/sidecar/guest_fs.h"
#include "support/base64.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <fmt/format.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::devkit {

// The text of a VmFetchResponse. The body comes last: the text is written up to it, and the body's
// encoding follows as the answer is read.
struct FetchAnswer {
  std::uint32_t status = 0;
  std::string status_text;
  std::vector<std::vector<std::string>> headers;  // [name, value] pairs
  std::string body;                               // base64
};
VELKOR_RECORD(FetchAnswer, (status, status_text, headers, body), codec::camel_case)

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using sidecar::ResponsePayload;
using sidecar::VmFetchRequest;

struct Refusal {
  std::string code;
  std::string message;
};

bool is_target(std::string_view s) {
  return s.starts_with('/') && std::ranges::all_of(s, [](unsigned char c) { return c > 0x20 && c != 0x7f; });
}

std::expected<http::request<http::string_body>, Refusal> request_of(const VmFetchRequest& fetch) {
  auto invalid = [](std::string why) { return std::unexpected(Refusal{"EINVAL", std::move(why)}); };
  if (!is_http_token(fetch.method)) return invalid(fmt::format("invalid HTTP method {:?}", fetch.method));
  if (!is_target(fetch.path)) return invalid(fmt::format("invalid request target {:?}", fetch.path));
  auto headers = json::parse(fetch.headers_json);
  if (!headers || !headers->is_object()) return invalid("headers_json is not a JSON object");

  http::request<http::string_body> request;
  request.method_string(fetch.method);
  request.target(fetch.path);
  request.version(11);
  const boost::json::object& fields = headers->get_object();
  bool has_host = false;
  for (const auto& [name, value] : fields) {
    if (!is_http_token(name)) return invalid(fmt::format("invalid header name {:?}", std::string_view(name)));
    if (!value.is_string() || !is_http_field_value(value.get_string()))
      return invalid(fmt::format("header {} has no valid text value", std::string_view(name)));
    has_host = has_host || beast::iequals(name, "host");
  }
  if (!has_host) request.set(http::field::host, fmt::format("127.0.0.1:{}", fetch.port));
  for (const auto& [name, value] : fields)
    if (!is_http_framing_header(name)) request.insert(std::string_view(name), std::string_view(value.get_string()));
  if (fetch.body) {
    request.body() = *fetch.body;
    request.content_length(fetch.body->size());
  }
  request.set(http::field::connection, "close");
  return request;
}

// Reads an answer as it came: the status line's code and reason, the fields in their order and with
// their names as written (a message container would group repeated names), and the body encoded into
// the answer's text as its pieces come, so that the body's bytes are never kept whole. The text is
// laid out at the end of the head (the answer's JSON up to the body's opening quote) and the body's
// base64 follows it; room for the whole encoding is made once when the answer tells its length.
class AnswerParser final : public http::basic_parser<false> {
 public:
  explicit AnswerParser(std::size_t limit) : limit_(limit) {}

  // The answer's JSON text; once, when the parser is done.
  std::string take_text() {
    if (carried_ > 0) put({carry_.data(), carried_});
    carried_ = 0;
    if (answer_.headers.size() != fields_in_head_) {
      // Fields of a chunked answer's trailer came after the body: the head is written again.
      std::string encoded = text_.substr(head_bytes_);
      text_ = head_text();
      text_ += encoded;
    }
    text_ += "\"}";
    return std::move(text_);
  }

 private:
  // The answer's text without its body, cut just after the body's opening quote.
  std::string head_text() const {
    std::string head = json::to_string(answer_);
    head.resize(head.size() - 2);  // `"}` of the empty body
    return head;
  }
  // Appends the base64 of `bytes`: whole groups of three, or the last, padded, group.
  void put(std::span<const std::uint8_t> bytes) {
    const std::size_t at = text_.size();
    const std::size_t n = base64::encoded_size(bytes.size());
    if (text_.capacity() - at < n) text_.reserve(std::max(at + n, 2 * text_.capacity()));
    text_.resize_and_overwrite(at + n, [&](char* p, std::size_t) noexcept {
      base64::encode_into(bytes, p + at);
      return at + n;
    });
  }
  // A piece of the body: what completes the carried group, the whole groups, and up to two bytes kept
  // for the next piece.
  void take(beast::string_view piece) {
    std::span<const std::uint8_t> in(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
    while (carried_ > 0 && carried_ < 3 && !in.empty()) {
      carry_[carried_++] = in.front();
      in = in.subspan(1);
    }
    if (carried_ == 3) {
      put(carry_);
      carried_ = 0;
    }
    const std::size_t whole = in.size() / 3 * 3;
    put(in.first(whole));
    for (const std::uint8_t b : in.subspan(whole)) carry_[carried_++] = b;
  }

  void on_request_impl(http::verb, beast::string_view, beast::string_view, int, beast::error_code&) override {}
  void on_response_impl(int code, beast::string_view reason, int, beast::error_code&) override {
    answer_.status = static_cast<std::uint32_t>(code);
    answer_.status_text = std::string(reason);
  }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    answer_.headers.push_back({std::string(name), std::string(value)});
  }
  void on_header_impl(beast::error_code&) override {
    fields_in_head_ = answer_.headers.size();
    text_ = head_text();
    head_bytes_ = text_.size();
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override {
    // A told length beyond the limit fails before the body; the reservation stays within it anyway.
    if (length) text_.reserve(head_bytes_ + base64::encoded_size(std::min<std::uint64_t>(*length, limit_)) + 2);
  }
  std::size_t on_body_impl(beast::string_view piece, beast::error_code&) override {
    take(piece);
    return piece.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view piece, beast::error_code&) override {
    take(piece);
    return piece.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  std::size_t limit_;
  FetchAnswer answer_;  // its body stays empty
  std::size_t fields_in_head_ = 0;
  std::string text_;
  std::size_t head_bytes_ = 0;
  std::array<std::uint8_t, 3> carry_{};
  std::size_t carried_ = 0;
};

// The errno word of a failed exchange; EIO for an answer that is not HTTP.
std::string code_of(const beast::error_code& ec) {
  if (ec == beast::error::timeout) return "ETIMEDOUT";
  if (ec == http::error::body_limit || ec == http::error::header_limit || ec == http::error::buffer_overflow)
    return "EFBIG";
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    if (const char* word = ::strerrorname_np(ec.value())) return word;
  return "EIO";
}

}  // namespace

ResponsePayload fetch_from_vm(const VmFetchRequest& fetch, const FetchLimits& limits) {
  auto request = request_of(fetch);
  if (!request) return rejected(std::move(request.error().code), std::move(request.error().message));

  const std::size_t limit = limits.max_answer_bytes;
  asio::io_context io;
  beast::tcp_stream stream(io);
  AnswerParser parser(limit);
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limit, UINT32_MAX)));
  parser.body_limit(limit);
  parser.skip(fetch.method == "HEAD");  // an answer to HEAD has no body, whatever its headers say

  std::optional<Refusal> refusal;
  auto failed = [&](std::string_view step, const beast::error_code& ec) {
    std::string code = code_of(ec);
    std::string why = code == "EFBIG"       ? fmt::format("the answer exceeds {} bytes", limit)
                      : code == "ETIMEDOUT" ? fmt::format("no whole answer within {} ms", limits.time_limit.count())
                                            : ec.message();
    refusal = Refusal{std::move(code), fmt::format("fetch from 127.0.0.1:{}: {}: {}", fetch.port, step, why)};
  };
  // Runs to its end inside io.run() below, in this frame: what it captures outlives it.
  auto exchange = [&]() -> asio::awaitable<void> {  // NOLINT(cppcoreguidelines-avoid-capturing-lambda-coroutines)
    beast::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    stream.expires_after(limits.time_limit);  // one deadline for the whole exchange
    if (limits.connect) {
      // A socket of the VM's network, connected or still connecting: writable once it has decided.
      Result<int> socket = limits.connect(fetch.port);
      if (!socket) {
        const std::string text = socket.error().text();
        refusal = Refusal{errno_word(text), fmt::format("fetch from 127.0.0.1:{}: connect: {}", fetch.port, text)};
        co_return;
      }
      stream.socket().assign(asio::ip::tcp::v4(), *socket, ec);
      if (ec) {
        ::close(*socket);
        co_return failed("connect", ec);
      }
      co_await stream.socket().async_wait(asio::ip::tcp::socket::wait_write, token);
      if (!ec) {
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(*socket, SOL_SOCKET, SO_ERROR, &error, &size);
        ec = beast::error_code(error, boost::system::system_category());
      }
    } else {
      co_await stream.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), fetch.port), token);
    }
    if (ec) co_return failed("connect", ec);
    co_await http::async_write(stream, *request, token);
    if (ec) co_return failed("send the request", ec);
    beast::flat_buffer buffer(std::max<std::size_t>(limit, 1));
    buffer.reserve(std::min<std::size_t>(limit, std::size_t{64} * 1024));  // reads of 64 KiB, not 512 bytes
    std::size_t received = 0;
    while (!parser.is_done()) {
      received += co_await http::async_read_some(stream, buffer, parser, token);
      if (ec) co_return failed("read the answer", ec);
      if (received > limit)
        co_return failed("read the answer", http::error::buffer_overflow);
    }
  };
  asio::co_spawn(io, exchange, [&](const std::exception_ptr& e) {
    if (!e || refusal) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      refusal = Refusal{"EIO", fmt::format("fetch from 127.0.0.1:{}: {}", fetch.port, x.what())};
    } catch (...) {
      refusal = Refusal{"EIO", fmt::format("fetch from 127.0.0.1:{}: failed", fetch.port)};
    }
  });
  io.run();
  if (refusal) return rejected(std::move(refusal->code), std::move(refusal->message));

  return ResponsePayload{sidecar::VmFetchResponse{parser.take_text()}};
}

}  // namespace velkor::devkit
