// The devkit host's HTTP front: velkor-dev-host started with --http on a free loopback port and the
// built plug-in, driven by real HTTP requests; what it prints shows the events the actor got. The
// plug-in answers every HTTP event 404 for now, with the CBOR response {"status":404,"headers":{},
// "body":h''}.
#include "devkit/dev_host.h"
#include "devkit/host/http_front.h"
#include "codec/json.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace velkor::devkit::test {
namespace {

// The built plug-in behind the HTTP front, with `commands`.
std::vector<std::string> front_args(std::vector<std::string> commands) {
  std::vector<std::string> args = {"--plugin", VELKOR_PLUGIN_PATH, "--config", "{}", "--http", "127.0.0.1:0"};
  args.insert(args.end(), commands.begin(), commands.end());
  return args;
}

// Sends `request` to the port and reads the answer to the end of the connection (at most 5 s).
std::string round_trip(std::uint16_t port, std::string_view request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval patience{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) answer.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

std::uint16_t listening_port(DevHost& host) {
  const auto line = host.until("http_listening");
  return line ? static_cast<std::uint16_t>(line->at("port").to_number<int>()) : 0;
}

TEST(HttpFront, PreviewRequestsBecomeTheActorsEventsAndTheFrontAnswersTheRest) {
  DevHost host(front_args({"wait-http 3"}));
  const std::uint16_t port = listening_port(host);
  ASSERT_NE(port, 0);
  struct Case {
    std::string request, response;
  };
  const Case cases[] = {
      {"POST /request/preview/x?q=1 HTTP/1.1\r\nHost: h\r\nX-Test: a\r\nX-Test: b\r\nContent-Length: 2\r\n\r\nhi",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"GET /other HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 18\r\n"
       "Connection: close\r\n\r\nnot found: /other\n"},
      {"POST /request/preview/big HTTP/1.1\r\nHost: h\r\nContent-Length: 16777217\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 32\r\n"
       "Connection: close\r\n\r\nthe body exceeds 16777216 bytes\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(round_trip(port, c.request), c.response) << c.request;
  EXPECT_EQ(host.rest({"http_event", "reply"}),
            (std::vector<std::string>{
                R"({"id":1,"payload":{"body":{"$bytes":"aGk="},"headers":{"content-length":"2","host":"h",)"
                R"("x-test":"a, b"},"method":"POST","uri":"/preview/x?q=1"},"type":"http_event"})",
                R"({"id":1,"ok":true,"type":"reply","value":{"body":{"$bytes":""},"headers":{},"status":404}})"}));
  EXPECT_EQ(host.exit_status(), 0) << "the books balance and every command was read";
}

TEST(HttpFront, WithRawTheEventAndItsReplyCarryTheirBytesAndDiagnosticNotation) {
  std::vector<std::string> args = front_args({"wait-http 1"});
  args.insert(args.begin(), "--raw");
  DevHost host(args);
  const std::uint16_t port = listening_port(host);
  ASSERT_NE(port, 0);
  round_trip(port, "POST /request/preview/x HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhi");
  // The event's map and the plug-in's reply in the order they were written, not sorted.
  EXPECT_EQ(host.rest({"http_event", "reply"}),
            (std::vector<std::string>{
                R"({"cbor":"a4666d6574686f6464504f5354637572696a2f707265766965772f786768656164657273a26e636f6e74656e)"
                R"(742d6c656e677468613264686f7374616864626f6479426869","diag":"{\"method\": \"POST\", \"uri\": )"
                R"(\"/preview/x\", \"headers\": {\"content-length\": \"2\", \"host\": \"h\"}, \"body\": h'6869'}",)"
                R"("id":1,"payload":{"body":{"$bytes":"aGk="},"headers":{"content-length":"2","host":"h"},)"
                R"("method":"POST","uri":"/preview/x"},"type":"http_event"})",
                R"({"cbor":"a3667374617475731901946768656164657273a064626f647940","diag":"{\"status\": 404, )"
                R"(\"headers\": {}, \"body\": h''}","id":1,"ok":true,"type":"reply","value":{"body":{"$bytes":""},)"
                R"("headers":{},"status":404}})"}));
  EXPECT_EQ(host.exit_status(), 0);
}

TEST(HttpFront, APreviewRequestAfterTheActorsRunHasEndedIsA502) {
  // "event 4" is answered by nothing; its line says that the grace deadline before it has passed.
  DevHost host(front_args({"grace", "event 4", "wait-http 1"}));
  const std::uint16_t port = listening_port(host);
  ASSERT_NE(port, 0);
  ASSERT_TRUE(host.until("sent"));
  EXPECT_EQ(round_trip(port, "GET /request/preview/x HTTP/1.1\r\nHost: h\r\n\r\n"),
            "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 26\r\n"
            "Connection: close\r\n\r\nthe actor's run has ended\n");
  EXPECT_EQ(host.rest({"http_event", "reply", "run_end"}),
            std::vector<std::string>{R"({"status":3,"type":"run_end"})"});
  EXPECT_EQ(host.exit_status(), 0);
}

TEST(HttpFront, AHeadAnswersWithTheHeadersOfItsGet) {
  // As the plug-in answers from a VM: the GET's body, or for HEAD no body and the VM's Content-Length.
  auto front = HttpFront::start("127.0.0.1:0", [](FrontRequest request, HttpFront::Answer answer) {
    FrontResponse response{200, {{"Content-Type", "text/plain"}}, std::string(104, 'x')};
    if (request.method == "HEAD") {
      response.body.clear();
      response.headers.emplace_back("Content-Length", "104");
    }
    answer(std::move(response));
  });
  ASSERT_TRUE(front) << front.error().text();
  const std::string get = round_trip((*front)->port(), "GET /request/preview/t HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string head = round_trip((*front)->port(), "HEAD /request/preview/t HTTP/1.1\r\nHost: h\r\n\r\n");
  const auto end = get.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << get;
  EXPECT_NE(get.find("Content-Length: 104\r\n"), std::string::npos) << get;
  EXPECT_EQ(get.size(), end + 4 + 104);
  EXPECT_EQ(head, get.substr(0, end + 4));
}

}  // namespace
}  // namespace velkor::devkit::test
