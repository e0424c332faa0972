// The devkit sidecar's fetches into a VM's ports, in process, against loopback servers that answer
// with canned bytes (what goes out, how each way of delimiting an answer reads, the failures) and
// against the devkit's own HTTP server program.
#include "devkit/child_exit.h"
#include "devkit/sidecar/vm_fetch.h"

#include "devkit/canned_http_server.h"

#include "codec/json.h"
#include "support/base64.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

// POSIX leaves it to the program to declare this variable; DevHttpServer hands it to posix_spawn,
// so the spawned server runs with this process's environment.
extern char** environ;

namespace velkor::devkit::test {
namespace {

using namespace velkor::sidecar;
using namespace std::chrono_literals;

// The answer as one line: the response's JSON text, or "[CODE] message" with the port written "P".
std::string outcome(const ResponsePayload& payload, std::uint16_t port) {
  // The JSON text is returned untouched, so the tests that compare it also pin the order of its
  // keys, the order of the headers and the absence of spaces.
  if (const auto* fetched = std::get_if<VmFetchResponse>(&payload.value)) return fetched->response_json;
  const auto* r = std::get_if<RejectedResponse>(&payload.value);
  // An answer of any other kind becomes text too, so a test fails on a readable comparison that
  // gives the variant's index.
  if (r == nullptr) return fmt::format("unexpected answer kind {}", payload.value.index());
  std::string message = r->message;
  const std::string at = fmt::format("127.0.0.1:{}", port);
  // The port differs from run to run, so it is masked to let the expected messages be constants. A
  // message that doesn't hold the address, such as the EINVAL ones, passes through unchanged.
  if (const auto p = message.find(at); p != std::string::npos) message.replace(p, at.size(), "127.0.0.1:P");
  return fmt::format("[{}] {}", r->code, message);
}

// Leaves the body as nullopt, which is not the same as an empty one: an empty body goes out with
// "Content-Length: 0", a missing one without that header.
VmFetchRequest get(std::uint16_t port, std::string method = "GET") {
  return {.port = port, .method = std::move(method), .path = "/x", .headers_json = "{}", .body = std::nullopt};
}

// Headers must come back in the order, spelling and number in which they were sent: "X-B" appears
// twice around "x-a" and is neither merged nor sorted. The body is compared as base64, so that
// bytes which are not text fit into the JSON.
TEST(VmFetch, EachWayOfDelimitingAnAnswerReadsWhole) {
  struct Case {
    const char* name;
    std::string answer;
    std::string method;
    std::string expected;
  };
  // The framing decides where a body ends, not the bytes that follow: with a length of 2, "hello"
  // gives "he". For HEAD the length of 10 is kept as a header but no body is awaited. The binary
  // body is built with an explicit size of 3, since a plain literal would stop at its zero byte.
  // Fields after the last chunk are appended to the headers.
  const Case cases[] = {
      {"a length", "HTTP/1.1 201 Created\r\nX-B: 2\r\nx-a: 1\r\nX-B: 3\r\nContent-Length: 5\r\n\r\nhello", "GET",
       R"({"status":201,"statusText":"Created","headers":[["X-B","2"],["x-a","1"],["X-B","3"],["Content-Length","5"]],)"
       R"("body":"aGVsbG8="})"},
      {"chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "GET",
       R"({"status":200,"statusText":"OK","headers":[["Transfer-Encoding","chunked"]],"body":"YWJjZGU="})"},
      {"the end of the connection", "HTTP/1.0 200 Fine\r\n\r\nto the end", "GET",
       R"({"status":200,"statusText":"Fine","headers":[],"body":"dG8gdGhlIGVuZA=="})"},
      {"bytes that are not text", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n" + std::string("\xff\x00\x01", 3), "GET",
       R"({"status":200,"statusText":"OK","headers":[["Content-Length","3"]],"body":"/wAB"})"},
      {"HEAD, whose answer has no body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "HEAD",
       R"({"status":200,"statusText":"OK","headers":[["Content-Length","10"]],"body":""})"},
      {"no content", "HTTP/1.1 204 No Content\r\nX: y\r\n\r\n", "DELETE",
       R"({"status":204,"statusText":"No Content","headers":[["X","y"]],"body":""})"},
      {"no reason phrase", "HTTP/1.1 200 \r\nContent-Length: 0\r\n\r\n", "GET",
       R"({"status":200,"statusText":"","headers":[["Content-Length","0"]],"body":""})"},
      {"chunks that split groups of three bytes",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n1\r\nb\r\n4\r\ncdef\r\n2\r\ngh\r\n0\r\n\r\n",
       "GET", R"({"status":200,"statusText":"OK","headers":[["Transfer-Encoding","chunked"]],"body":"YWJjZGVmZ2g="})"},
      {"fields after the chunks",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\n\r\n2\r\nhi\r\n0\r\nX-T: 1\r\n\r\n", "GET",
       R"({"status":200,"statusText":"OK","headers":[["Transfer-Encoding","chunked"],["Trailer","X-T"],["X-T","1"]],)"
       R"("body":"aGk="})"},
      {"a length shorter than what comes", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", "GET",
       R"({"status":200,"statusText":"OK","headers":[["Content-Length","2"]],"body":"aGU="})"},
  };
  for (const Case& c : cases) {
    // A server is built around one answer, so each case has its own, and with it its own port.
    CannedHttpServer server(c.answer);
    EXPECT_EQ(outcome(fetch_from_vm(get(server.port(), c.method)), server.port()), c.expected) << c.name;
  }
}

// A body that takes many reads, each delimited its way, arrives whole and in order.
TEST(VmFetch, ABodyOfManyReadsIsEncodedWhole) {
  // The size is 307201 bytes, one more than a multiple of three, so the encoding must end in a
  // padded group: 102401 groups, 409604 characters.
  std::string body(300 * 1024 + 1, '\0');
  std::uint32_t x = 12345;
  // A generator with a fixed seed gives the same body on every run. The arithmetic is unsigned and
  // wraps at 32 bits; the top byte is taken because the low bits of such a generator repeat after
  // short cycles.
  for (char& c : body) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The chunk sizes run 1, 8, 57, 400, 2801, 19608, 6183 and so on, so chunk ends fall at varying
  // places within base64's groups of three. The "+ 1" keeps a size from being 0, which would read
  // as the last chunk, and the min below trims the final one to what is left.
  for (std::size_t at = 0, n = 1; at < body.size(); at += n, n = n * 7 % 65537 + 1) {
    n = std::min(n, body.size() - at);
    // Chunk sizes are written in hexadecimal without a prefix: 57 bytes are announced as "39".
    chunked += fmt::format("{:x}\r\n", n) + body.substr(at, n) + "\r\n";
  }
  chunked += "0\r\n\r\n";
  // The expected text is encoded in one call over the whole body, so it doesn't depend on how the
  // fetch splits its reads.
  const std::string encoded = base64::encode({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
  struct Case {
    const char* name;
    std::string answer;
    std::string head;  // the text before the body's encoding
  };
  // Only the first head goes through fmt::format, so only there are the JSON's braces doubled.
  // Each head stops just after the quote that opens the body's value.
  const Case cases[] = {
      {"a length", fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size()) + body,
       fmt::format(R"({{"status":200,"statusText":"OK","headers":[["Content-Length","{}"]],"body":")", body.size())},
      {"chunks", chunked, R"({"status":200,"statusText":"OK","headers":[["Transfer-Encoding","chunked"]],"body":")"},
      {"the end of the connection", "HTTP/1.0 200 OK\r\n\r\n" + body,
       R"({"status":200,"statusText":"OK","headers":[],"body":")"},
  };
  for (const Case& c : cases) {
    CannedHttpServer server(c.answer);
    const std::string got = outcome(fetch_from_vm(get(server.port())), server.port());
    const std::string want = c.head + encoded + "\"}";
    // Sizes are compared first, and the contents below by a plain bool, because a failed EXPECT_EQ
    // on the strings would print some 400 KB twice. A wrong size shows just the first 200
    // characters, enough for a rejection's message.
    ASSERT_EQ(got.size(), want.size()) << c.name << ": " << got.substr(0, 200);
    EXPECT_TRUE(got == want) << c.name;
  }
}

// The first three cases fail as EIO with a reason that tells a foreign protocol, a close before
// any byte and a close in mid-body apart. The rest pass the limit of 1024 bytes and must give one
// and the same EFBIG message, whatever the framing.
TEST(VmFetch, WhatIsNotAWholeHttpAnswerWithinTheLimitIsRefused) {
  struct Case {
    const char* name;
    std::string answer;
    std::string expected;
  };
  const std::string more(2000, 'm');
  const std::string half(600, 'h');
  const std::string too_big = "[EFBIG] fetch from 127.0.0.1:P: read the answer: the answer exceeds 1024 bytes";
  // The limit covers head and body together. In the last case the head is 645 bytes and the body
  // 600: each fits within 1024, but their sum of 1245 does not. In the chunked case 7d0 is 2000 in
  // hexadecimal, the size of the filler.
  const Case cases[] = {
      {"not HTTP", "SSH-2.0-x\r\n\r\n", "[EIO] fetch from 127.0.0.1:P: read the answer: bad version"},
      {"closed at once", "", "[EIO] fetch from 127.0.0.1:P: read the answer: end of stream"},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       "[EIO] fetch from 127.0.0.1:P: read the answer: partial message"},
      {"a body over the limit by its length", "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + more, too_big},
      {"a body over the limit by its end", "HTTP/1.0 200 OK\r\n\r\n" + more, too_big},
      {"chunks over the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" + more + "\r\n0\r\n\r\n",
       too_big},
      {"a head over the limit", "HTTP/1.1 200 OK\r\nX: " + more + "\r\n\r\n", too_big},
      {"a head and a body that fit alone but not together",
       "HTTP/1.1 200 OK\r\nX: " + half + "\r\nContent-Length: 600\r\n\r\n" + half, too_big},
  };
  for (const Case& c : cases) {
    CannedHttpServer server(c.answer);
    EXPECT_EQ(outcome(fetch_from_vm(get(server.port()), {.max_answer_bytes = 1024}), server.port()), c.expected)
        << c.name;
  }
}

TEST(VmFetch, ARefusedConnectionAndASilentServerFail) {
  const std::uint16_t closed = CannedHttpServer::closed_port();
  EXPECT_EQ(outcome(fetch_from_vm(get(closed)), closed),
            "[ECONNREFUSED] fetch from 127.0.0.1:P: connect: Connection refused");
  // This answer has neither a length nor chunks, so only the end of the connection could complete
  // its body. As the connection is held, that end doesn't come and the time limit has to stop the
  // fetch.
  CannedHttpServer silent("HTTP/1.1 200 OK\r\n\r\n", /*held=*/true);
  EXPECT_EQ(outcome(fetch_from_vm(get(silent.port()), {.time_limit = 100ms}), silent.port()),
            "[ETIMEDOUT] fetch from 127.0.0.1:P: read the answer: no whole answer within 100 ms");
}

TEST(VmFetch, TheRequestGoesOutWithItsHeadersInOrderAndOurFraming) {
  struct Case {
    VmFetchRequest request;
    std::string sent;  // "P" for the port
  };
  // The caller's Content-Length and Connection are dropped whatever their case, and the real
  // values are written at the end: "99" becomes 3. Host is put first unless the caller gives one,
  // in any case, which then keeps its own place and spelling.
  const Case cases[] = {
      {{.method = "POST", .path = "/submit?x=1&y=%20", .headers_json = R"({"X-One":"1","content-length":"99",)"
                                                                         R"("Connection":"keep-alive","x-two":"a, b"})",
        .body = "hey"},
       "POST /submit?x=1&y=%20 HTTP/1.1\r\nHost: 127.0.0.1:P\r\nX-One: 1\r\nx-two: a, b\r\nContent-Length: 3\r\n"
       "Connection: close\r\n\r\nhey"},
      {{.method = "GET", .path = "/", .headers_json = R"({"Accept":"*/*","host":"example.test"})"},
       "GET / HTTP/1.1\r\nAccept: */*\r\nhost: example.test\r\nConnection: close\r\n\r\n"},
      {{.method = "PUT", .path = "/empty", .headers_json = "{}", .body = ""},
       "PUT /empty HTTP/1.1\r\nHost: 127.0.0.1:P\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
  };
  for (const Case& c : cases) {
    CannedHttpServer server("HTTP/1.1 204 No Content\r\n\r\n");
    // The cases are const and the port is known only once the server is up, so a copy is completed
    // here.
    VmFetchRequest request = c.request;
    request.port = server.port();
    // A failed fetch ends the test here, before the recorded request is looked at.
    ASSERT_EQ(outcome(fetch_from_vm(request), server.port()),
              R"({"status":204,"statusText":"No Content","headers":[],"body":""})");
    std::string sent = server.requests().at(0);
    const std::string port = std::to_string(server.port());
    if (const auto p = sent.find(port); p != std::string::npos) sent.replace(p, port.size(), "P");
    EXPECT_EQ(sent, c.sent) << c.request.method << " " << c.request.path;
  }
}

TEST(VmFetch, ARequestThatCannotBeWrittenIsRefusedBeforeAnyConnection) {
  struct Case {
    std::string method, path, headers_json, expected;
  };
  // The header value with a line break is a raw literal, so the JSON parser is what turns its
  // escapes into CR and LF; written out as it stands, that value would begin a second header line.
  // A number is refused as a value too, not converted to text.
  const Case cases[] = {
      {"GE T", "/", "{}", R"([EINVAL] invalid HTTP method "GE T")"},
      {"GET", "x", "{}", R"([EINVAL] invalid request target "x")"},
      {"GET", "/a b", "{}", R"([EINVAL] invalid request target "/a b")"},
      {"GET", "/", "[]", "[EINVAL] headers_json is not a JSON object"},
      {"GET", "/", "", "[EINVAL] headers_json is not a JSON object"},
      {"GET", "/", R"({"X Y":"1"})", R"([EINVAL] invalid header name "X Y")"},
      {"GET", "/", R"({"X":"1\r\nY: 2"})", "[EINVAL] header X has no valid text value"},
      {"GET", "/", R"({"X":1})", "[EINVAL] header X has no valid text value"},
  };
  // One server stands for all the cases, so a single check after the loop shows that none of them
  // sent it a request.
  CannedHttpServer server("HTTP/1.1 204 No Content\r\n\r\n");
  for (const Case& c : cases) {
    const VmFetchRequest request{.port = server.port(), .method = c.method, .path = c.path, .headers_json = c.headers_json};
    EXPECT_EQ(outcome(fetch_from_vm(request), server.port()), c.expected) << c.method << " " << c.path;
  }
  EXPECT_TRUE(server.requests(0).empty());
}

// velkor-dev-http-server on a free port, its standard input a pipe of ours.
class DevHttpServer {
 public:
  DevHttpServer() {
    int in[2], out[2];
    // Close-on-exec keeps our ends of the pipes out of the child. If the child inherited the
    // writing end of its own input, closing ours would never give it an end of file.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    input_ = in[1];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 don't carry close-on-exec, so of these pipes just standard input and
    // output survive into the program.
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    char program[] = DEV_HTTP_SERVER_PATH;
    // Port 0 lets the system pick a free port, which is why the number has to be read back from
    // the program's output.
    char port[] = "--port", zero[] = "0";
    char* argv[] = {program, port, zero, nullptr};
    // A failed spawn is not reported here: with no child to hold the writing end, the read below
    // meets the end of file at once and the port stays 0, which the tests check first.
    if (::posix_spawn(&pid_, program, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // Its first line is the port.
    std::string line;
    char c;
    // The line is read byte by byte up to its newline. Each byte has 5 s to come, and a timeout or
    // an end of file leaves the line as it is; atoi turns an empty one into 0.
    pollfd p{out[0], POLLIN, 0};
    while (::poll(&p, 1, 5000) == 1 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = static_cast<std::uint16_t>(std::atoi(line.c_str()));
  }
  // The kill covers a test that ended early with the program still running. The check on pid_
  // matters: kill with -1 would signal every process this one may signal.
  ~DevHttpServer() {
    end_input();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::uint16_t port() const { return port_; }
  // Can be called again, as the destructor does after a test has called it: the -1 keeps a
  // descriptor number that may since have been reused from being closed.
  void end_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  // Needs a program that has started, so call it only after port() was seen to be non-zero.
  void terminate() { ::kill(pid_, SIGTERM); }

  // The exit status once the program has ended (none when it is still running after 5 s).
  std::optional<int> exit_status() { return wait_for_exit(pid_); }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::uint16_t port_ = 0;
};

// The status and the body's text of a fetched answer, or the rejection's code.
std::string status_and_body(const ResponsePayload& payload) {
  const auto* fetched = std::get_if<VmFetchResponse>(&payload.value);
  // Any kind of answer other than these two makes std::get throw, which fails the test.
  if (fetched == nullptr) return std::get<RejectedResponse>(payload.value).code;
  // Taken by value, since the parsed document it comes from is a temporary that ends with this
  // statement.
  const auto answer = json::parse(fetched->response_json).value().as_object();
  const auto body = base64::decode(answer.at("body").as_string()).value();
  return fmt::format("{} {}", answer.at("status").as_int64(), body.view());
}

TEST(VmFetch, TheDevkitHttpServerAnswersItsPathsAndEndsAtTheEndOfItsInput) {
  DevHttpServer server;
  ASSERT_NE(server.port(), 0);
  struct Case {
    std::string method, path;
    std::string expected;
  };
  // The /big path repeats sixteen hexadecimal digits, so 20 bytes are one full round and "0123".
  // The echo shows the request as the server saw it, with Host first and Connection last. HEAD
  // leaves "200 " with its trailing space, because the body is empty.
  const Case cases[] = {
      {"GET", "/",
       "200 <!doctype html>\n<html><head><title>velkor</title></head>\n<body><h1>hello from the VM</h1></body></html>\n"},
      {"GET", "/big?bytes=20", "200 0123456789abcdef0123"},
      {"GET", "/big?bytes=2000", "EFBIG"},  // over the limit of 1024 bytes below
      {"HEAD", "/", "200 "},
      {"PATCH", "/echo?a=1", fmt::format("200 PATCH /echo?a=1\nHost: 127.0.0.1:{}\nX-One: 1\nConnection: close\n",
                                         server.port())},
      {"GET", "/nope", "404 not found\n"},
  };
  for (const Case& c : cases) {
    const VmFetchRequest request{
        .port = server.port(), .method = c.method, .path = c.path, .headers_json = R"({"X-One":"1"})"};
    EXPECT_EQ(status_and_body(fetch_from_vm(request, {.max_answer_bytes = 1024})), c.expected) << c.method << " " << c.path;
  }
  server.end_input();
  // The status is an optional, so a program that is still running compares unequal to 0 and fails
  // the test as well.
  EXPECT_EQ(server.exit_status(), 0);
}

TEST(VmFetch, TheDevkitHttpServerEndsAtSigterm) {
  DevHttpServer server;
  ASSERT_NE(server.port(), 0);
  // The input pipe is still open here, so it is the signal that ends the program, and it must
  // still exit with status 0.
  server.terminate();
  EXPECT_EQ(server.exit_status(), 0);
}

}  // namespace
}  // namespace velkor::devkit::test
