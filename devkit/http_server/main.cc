// velkor-dev-http-server: a small HTTP/1.1 server on the loopback address, standing in for a program
// that runs inside a VM (with the devkit sidecar, a VM's ports are this host's loopback ports).
//
//   velkor-dev-http-server [--port N]
//
// It listens on 127.0.0.1:N (0, the default, picks a free port), prints the port as one line, and
// answers one request per connection (each response says `Connection: close`):
//   GET /                a short HTML page, "hello from the VM"
//   GET /big?bytes=N     N bytes (at most 64 MiB) of the repeated text "0123456789abcdef"
//   /echo                any method: the request's method and target on the first line, then each
//                        header as "name: value", as text
//   anything else        404
// HEAD is answered as GET is, without the body. A request gets 30 s to arrive and its response 30 s
// to go out. The program ends, with status 0, at SIGTERM or SIGINT or at the end of its standard input.

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

constexpr std::size_t kMaxBigBytes = 64 << 20;
constexpr auto kIoLimit = std::chrono::seconds(30);

constexpr std::string_view kPage =
    "<!doctype html>\n<html><head><title>velkor</title></head>\n<body><h1>hello from the VM</h1></body></html>\n";

struct Answer {
  http::status status = http::status::not_found;
  std::string type = "text/plain; charset=utf-8";
  std::string body = "not found\n";
};

// The value of `name` in a query ("a=1&b=2"); none when it is not there.
std::optional<std::string_view> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=')
      return pair.substr(name.size() + 1);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  return std::nullopt;
}

Answer answer(const http::request<http::string_body>& request) {
  const std::string_view target = request.target();
  const auto question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view query = question == std::string_view::npos ? "" : target.substr(question + 1);
  const bool get = request.method() == http::verb::get || request.method() == http::verb::head;
  if (path == "/echo") {
    std::string text = fmt::format("{} {}\n", std::string_view(request.method_string()), target);
    for (const auto& field : request)
      text += fmt::format("{}: {}\n", std::string_view(field.name_string()), std::string_view(field.value()));
    return {http::status::ok, "text/plain; charset=utf-8", std::move(text)};
  }
  if (get && path == "/") return {http::status::ok, "text/html; charset=utf-8", std::string(kPage)};
  if (get && path == "/big") {
    const auto bytes = query_value(query, "bytes");
    std::size_t n = 0;
    const char* end = bytes ? bytes->data() + bytes->size() : nullptr;
    if (!bytes || std::from_chars(bytes->data(), end, n).ptr != end || n > kMaxBigBytes)
      return {http::status::bad_request, "text/plain; charset=utf-8",
              fmt::format("/big needs bytes=N, N at most {}\n", kMaxBigBytes)};
    std::string body(n, '\0');
    for (std::size_t i = 0; i < n; ++i) body[i] = "0123456789abcdef"[i % 16];
    return {http::status::ok, "application/octet-stream", std::move(body)};
  }
  return {};
}

asio::awaitable<void> serve(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  beast::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  stream.expires_after(kIoLimit);
  co_await http::async_read(stream, buffer, parser, token);
  if (ec) co_return;
  const http::request<http::string_body>& request = parser.get();
  Answer a = answer(request);
  http::response<http::string_body> response{a.status, 11};
  response.set(http::field::content_type, a.type);
  response.set(http::field::connection, "close");
  response.content_length(a.body.size());
  response.body() = std::move(a.body);
  stream.expires_after(kIoLimit);
  if (request.method() == http::verb::head) {
    http::response_serializer<http::string_body> serializer(response);
    co_await http::async_write_header(stream, serializer, token);
  } else {
    co_await http::async_write(stream, response, token);
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> accept(tcp::acceptor& acceptor) {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (!ec) asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"A small HTTP server on the loopback address, standing in for a program inside a VM."};
  std::uint16_t port = 0;
  app.add_option("--port", port, "the port to listen on; 0 picks a free one");
  CLI11_PARSE(app, argc, argv);
  std::signal(SIGPIPE, SIG_IGN);

  asio::io_context io;
  tcp::acceptor acceptor(io);
  beast::error_code ec;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "velkor-dev-http-server: listen on 127.0.0.1:%u: %s\n", port, ec.message().c_str());
    return 1;
  }
  asio::signal_set signals(io, SIGTERM, SIGINT);  // before the port goes out: a signal may follow it at once
  signals.async_wait([&](const beast::error_code&, int) { io.stop(); });
  std::printf("%u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);

  // The end of the standard input ends the program too. Its reader starts with every signal blocked,
  // so that they go to the thread that waits for them, and leaves when `stop` is written.
  const int stop = ::eventfd(0, EFD_CLOEXEC);
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  std::thread reader([&io, stop] {
    pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {stop, POLLIN, 0}};
    char sink[256];
    for (;;) {
      if (::poll(p, 2, -1) < 0 && errno == EINTR) continue;
      if (p[1].revents != 0) return;
      if (::read(STDIN_FILENO, sink, sizeof sink) <= 0) break;
    }
    asio::post(io, [&io] { io.stop(); });
  });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);

  asio::co_spawn(io, accept(acceptor), asio::detached);
  io.run();
  const std::uint64_t one = 1;
  (void)!::write(stop, &one, sizeof one);
  reader.join();
  ::close(stop);
  return 0;
}
