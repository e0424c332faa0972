/*
 * Serves loopback HTTP on one thread that runs an I/O context, with coroutines for accepting and
 * for each connection, and converts between HTTP exchanges and the CBOR maps an actor sees. A
 * connection is read, passed to the handler as a plain request, and parked on a timer until an
 * answer or the reply limit wakes it; then the response is written and the socket drained. Answers
 * may come from other threads, so they are posted to the I/O context through a lock-guarded gate.
 * Teardown must shut that gate before stopping the context and joining the thread.
 */
#include "devkit/host/http_front.h"

#include "codec/cbor_reader.h"
#include "codec/cbor_writer.h"
#include "devkit/http_syntax.h"
#include "support/thread_annotations.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace velkor::devkit {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// Tested against the whole target, while only the shorter prefix below is cut off, so
// "/request/preview/a?x=1" reaches the handler as "/preview/a?x=1".
constexpr std::string_view kPreviewPrefix = "/request/preview/";
constexpr std::string_view kRoutePrefix = "/request";

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: a negative char passed to tolower is undefined behaviour.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value under the text key `key`; none when there is no such entry.
const cbor::Value* value_at(const cbor::Map& map, std::string_view key) {
  // The first match wins when a key repeats. The pointer points into the map, so the decoded item
  // must outlive it.
  for (const cbor::MapEntry& e : map)
    if (const auto* k = e.key.get<std::string>(); k != nullptr && *k == key) return &e.value;
  return nullptr;
}

}  // namespace

FrontResponse text_response(unsigned status, std::string text) {
  return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(text) + "\n"};
}

Bytes http_event_payload(const FrontRequest& request) {
  Bytes payload;
  cbor::Writer w(payload);
  // The count is written ahead of the entries, so adding or dropping a key below means changing
  // the 4 too.
  w.map(4);
  w.text("method");
  w.text(request.method);
  w.text("uri");
  w.text(request.uri);
  w.text("headers");
  w.map(request.headers.size());
  for (const auto& [name, value] : request.headers) {
    w.text(name);
    w.text(value);
  }
  w.text("body");
  w.bytes({reinterpret_cast<const std::uint8_t*>(request.body.data()), request.body.size()});
  return payload;
}

// Fails on the first thing that does not fit, so a caller gets either a complete response or one
// reason. All three keys must be present, even when the headers or the body are empty.
Result<FrontResponse> http_reply_of(std::span<const std::uint8_t> payload) {
  auto item = cbor::read(payload);
  if (!item) return fail("the reply is not CBOR: " + item.error().text());
  const auto* map = item->value.get<cbor::Map>();
  if (map == nullptr) return fail("the reply is not a map");
  const cbor::Value* status = value_at(*map, "status");
  const cbor::Value* headers = value_at(*map, "headers");
  const cbor::Value* body = value_at(*map, "body");
  if (status == nullptr || headers == nullptr || body == nullptr)
    return fail("the reply needs status, headers and body");
  FrontResponse response;
  const auto* code = status->get<cbor::Integer>();
  // The range is checked before the narrowing cast below, so a negative or huge integer is refused
  // and not wrapped. 199 and 600 fail; 200 and 599 pass.
  if (code == nullptr || code->value() < 200 || code->value() > 599) return fail("the reply's status is not 200..599");
  response.status = static_cast<unsigned>(code->value());
  const auto* fields = headers->get<cbor::Map>();
  if (fields == nullptr) return fail("the reply's headers are not a map");
  for (const cbor::MapEntry& e : *fields) {
    const auto* name = e.key.get<std::string>();
    const auto* value = e.value.get<std::string>();
    if (name == nullptr || value == nullptr || !is_http_token(*name) || !is_http_field_value(*value))
      return fail("the reply has a header that cannot be written");
    response.headers.emplace_back(*name, *value);
  }
  const auto* bytes = body->get<Bytes>();
  if (bytes == nullptr) return fail("the reply's body is not a byte string");
  response.body = std::string(bytes->view());
  return response;
}

// Answers reach the front's thread through the gate, which the front closes before its I/O context goes.
struct Gate {
  Mutex mutex;
  // Null means closed. Whoever posts holds the mutex from the null check until the post is done,
  // so the context cannot go away in between.
  asio::io_context* io GUARDED_BY(mutex) = nullptr;
};

// One request waiting for its answer; owned by its connection, on the front's thread.
struct Waiter {
  explicit Waiter(asio::io_context& io) : timer(io) {}
  // Serves as both deadline and wake-up signal: an answer cancels it, which ends the wait early.
  asio::steady_timer timer;
  std::optional<FrontResponse> response;
};

struct HttpFront::State {
  // Declared first so that it is destroyed last, after the acceptor that is bound to it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  Handler handler;
  Options options;
  // Shared because each answer callback keeps a reference and may be called after the front and
  // this state are gone.
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  Mutex mutex;
  CondVar changed;
  std::uint64_t answered GUARDED_BY(mutex) = 0;

  asio::awaitable<void> accept();
  asio::awaitable<void> serve(tcp::socket socket);
  asio::awaitable<FrontResponse> ask(FrontRequest request);
};

asio::awaitable<void> HttpFront::State::accept() {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    // An error that persists would otherwise make this loop spin, since each new accept could fail
    // at once.
    if (ec) {  // out of descriptors, say: try again a little later
      asio::steady_timer pause(io, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // Each connection gets its own coroutine, so one that waits for its answer does not hold up
    // the next accept.
    asio::co_spawn(io, serve(std::move(socket)), asio::detached);
  }
}

// Suspends the connection until its answer arrives, the limit passes or the handler throws. The
// callback holds the waiter weakly, so a late answer finds nothing and is dropped.
asio::awaitable<FrontResponse> HttpFront::State::ask(FrontRequest request) {
  auto waiter = std::make_shared<Waiter>(io);
  Answer answer = [gate = gate, weak = std::weak_ptr<Waiter>(waiter)](FrontResponse response) {
    MutexLock lock(gate->mutex);
    if (gate->io == nullptr) return;
    // Posted, never run in place: the waiter is touched only on the front's thread, and an answer
    // given inside the handler call is stored only after this coroutine has suspended on the
    // timer, where the cancel can wake it.
    asio::post(*gate->io, [weak, response = std::move(response)]() mutable {
      const auto w = weak.lock();
      // Drops an answer whose connection has finished waiting, and a second answer to the same
      // request.
      if (!w || w->response) return;
      w->response = std::move(response);
      w->timer.cancel();
    });
  };
  try {
    handler(std::move(request), std::move(answer));
  } catch (const std::exception& e) {
    co_return text_response(502, fmt::format("the request could not be handed on: {}", e.what()));
  }
  if (!waiter->response) {
    waiter->timer.expires_after(options.reply_limit);
    beast::error_code ec;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Decided by the stored response, not by the timer's error code: an answer that lands just as
  // the timer expires is still used.
  if (waiter->response) co_return std::move(*waiter->response);
  co_return text_response(502, fmt::format("no reply from the actor within {} ms", options.reply_limit.count()));
}

namespace {

// A Content-Length's digits, when that is all the text holds.
std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t n = 0;
  // The end check refuses trailing characters: "12" gives 12, while "12x", "-1" and a number too
  // big for 64 bits give none.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

// Carries one connection from header to close. Every awaited step reports into the same `ec`, and
// later reading steps run only while it is clear, so the error checks after the reading block see
// the first failure.
asio::awaitable<void> HttpFront::State::serve(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(options.max_body_bytes);
  beast::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);

  // One deadline covers the header and the body together; it is not renewed between the two reads.
  stream.expires_after(options.io_limit);
  co_await http::async_read_header(stream, buffer, parser, token);
  FrontResponse response;
  bool head = false;
  if (!ec) {
    const auto& header = parser.get();
    head = header.method() == http::verb::head;
    const std::string_view target = header.target();
    // Answered from the header alone. A body the client is sending stays unread here and is left
    // to the drain at the end.
    if (!target.starts_with(kPreviewPrefix)) {
      response = text_response(404, fmt::format("not found: {}", target));
    } else {
      // Such a client may hold its body back until it sees this interim response, so it has to go
      // out before the body is read.
      if (beast::iequals(header[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go_on{http::status::continue_, 11};
        co_await http::async_write(stream, go_on, token);
      }
      if (!ec) co_await http::async_read(stream, buffer, parser, token);
      if (!ec) {
        http::request<http::string_body> whole = parser.release();
        FrontRequest request{std::string(whole.method_string()),
                             std::string(whole.target().substr(kRoutePrefix.size())),
                             {},
                             std::move(whole.body())};
        for (const auto& field : whole) {
          // Names are lowered before insertion, so "X-A: 1" followed by "x-a: 2" becomes one
          // entry, "x-a" with "1, 2".
          auto [at, fresh] = request.headers.try_emplace(lower(field.name_string()), field.value());
          if (!fresh) at->second += ", " + std::string(field.value());
        }
        response = co_await ask(std::move(request));
      }
    }
  }
  // Must be tested before the next branch: body_limit belongs to the same error category as
  // bad_method and would come out as a 400. end_of_stream is in that category too, but means the
  // client closed without sending a request, so it gets no answer.
  if (ec == http::error::body_limit) {
    response = text_response(413, fmt::format("the body exceeds {} bytes", options.max_body_bytes));
  } else if (ec && ec.category() == make_error_code(http::error::bad_method).category() &&
             ec != http::error::end_of_stream) {
    response = text_response(400, fmt::format("not an HTTP request: {}", ec.message()));
  } else if (ec) {
    co_return;  // closed, reset or timed out: nobody to answer
  }

  // Guards the call to result() below, which throws for a number above 999; a handler's response
  // reaches this point unchecked.
  if (response.status < 100 || response.status > 999) response = text_response(502, "no valid status");
  http::response<http::string_body> out;
  out.version(11);
  out.result(response.status);
  // An answer to HEAD has no body but tells the length the GET's would have: the reply's own
  // Content-Length, when it gives a number and there is no body to count.
  std::optional<std::uint64_t> head_length;
  for (const auto& [name, value] : response.headers) {
    // insert adds a field where set would replace one, so a name the handler repeats, such as
    // Set-Cookie, keeps all its lines.
    if (!is_http_framing_header(name)) out.insert(name, value);
    else if (head && response.body.empty() && beast::iequals(name, "content-length")) head_length = decimal(value);
  }
  // Taken before the body is moved out below. For HEAD with an empty body, a handler's "1234" is
  // announced as 1234, while "abc" falls back to 0.
  out.content_length(head_length.value_or(response.body.size()));
  out.set(http::field::connection, "close");
  out.body() = std::move(response.body);
  // Renewed because waiting for the handler may have used up the deadline set for reading.
  stream.expires_after(options.io_limit);
  if (head) {
    http::response_serializer<http::string_body> serializer(out);
    co_await http::async_write_header(stream, serializer, token);
  } else {
    co_await http::async_write(stream, out, token);
  }
  {
    // Counted before the drain below, so wait_answered does not also wait for a slow client to
    // close.
    MutexLock lock(mutex);
    ++answered;
  }
  changed.notify_all();

  // Closes gently: what the client still sends (a body nobody read) is drained for a moment, so that
  // closing does not reset the connection under the response.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  // Set once for all the reads, so draining ends after a second in total, after about 1 MiB, or
  // when the client closes, whichever comes first.
  stream.expires_after(std::chrono::seconds(1));
  char sink[4096];
  for (std::size_t drained = 0; !ec && drained < (1u << 20);)
    drained += co_await stream.async_read_some(asio::buffer(sink), token);
}

// Binds and listens on the caller's thread before starting its own, so a bad address or a taken
// port comes back as an error. The split is at the last colon: "[::1]:8080" gives host "::1" and
// port 8080. Only numeric addresses parse, so "localhost:80" is refused.
Result<std::unique_ptr<HttpFront>> HttpFront::start(std::string_view address, Handler handler, Options options) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail(fmt::format("{} is not HOST:PORT", address));
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string_view port_text = address.substr(colon + 1);
  std::uint16_t port = 0;
  if (const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
      ec != std::errc{} || end != port_text.data() + port_text.size())
    return fail(fmt::format("{} has no port number", address));
  beast::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (ec || !ip.is_loopback()) return fail(fmt::format("{} is not a loopback address", host));

  std::unique_ptr<HttpFront> front(new HttpFront());
  front->state_ = std::make_unique<State>();
  State& state = *front->state_;
  state.handler = std::move(handler);
  state.options = options;
  const tcp::endpoint endpoint(ip, port);
  state.acceptor.open(endpoint.protocol(), ec);
  if (!ec) state.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) state.acceptor.bind(endpoint, ec);
  if (!ec) state.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("listen on {}: {}", address, ec.message()));
  // Read back from the socket, because port 0 lets the system choose.
  front->port_ = state.acceptor.local_endpoint().port();
  {
    MutexLock lock(state.gate->mutex);
    // Opened before the thread starts, so no request can be answered while the gate is still
    // closed.
    state.gate->io = &state.io;
  }
  asio::co_spawn(state.io, state.accept(), asio::detached);
  // The reference stays valid because the state lives on the heap and the destructor joins this
  // thread before releasing it.
  front->thread_ = std::thread([&state] {
    for (;;) {
      try {
        // run() may be called again after an exception without a restart. It returns normally once
        // the destructor stops the context, and that ends the thread.
        state.io.run();
        return;
      } catch (...) {
        // A handler that threw has lost its connection; the others go on.
      }
    }
  });
  return front;
}

// The order matters: closing the gate waits out a post in progress and turns later answers away,
// then the loop is stopped and joined, and only then are the members destroyed. A front whose
// start failed has no thread to join.
HttpFront::~HttpFront() {
  if (!state_) return;
  {
    MutexLock lock(state_->gate->mutex);
    state_->gate->io = nullptr;
  }
  state_->io.stop();
  if (thread_.joinable()) thread_.join();
}

// Returns at once when the count has already reached `n`. It must not be called on the front's own
// thread, which does the counting.
void HttpFront::wait_answered(std::uint64_t n) {
  MutexLock lock(state_->mutex);
  while (state_->answered < n) state_->changed.wait(lock);
}

}  // namespace velkor::devkit
