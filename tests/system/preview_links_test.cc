// HTTP into the VM through the built library, the devkit sidecar and a server running in the VM:
// vmFetch, and a signed preview link opened through the devkit host's HTTP front (HEAD too), withdrawn,
// and refused.

#include "codec/cbor_reader.h"
#include "codec/cbor_value.h"
#include "support/base64.h"
#include "testing/preview_front.h"
#include "testing/programs_actor.h"
#include "testing/vm_http_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace velkor::testing {
namespace {

// One request to a loopback port; the whole answer as text ("" when nothing came).
std::string http_get(std::uint16_t port, const std::string& target, const std::string& method = "GET") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

class PreviewLinks : public ProgramsActorTest {
 protected:
  void SetUp() override { start_with_sidecar(DEV_SIDECAR_PATH); }
};

TEST_F(PreviewLinks, ALinkOpensThroughTheHostsFrontUntilItIsWithdrawn) {
  // A program in the VM: every request is answered "hello from <target>", and told on its output.
  constexpr std::uint16_t kPort = 8080;
  const Value server = field(ok("spawn", Array{"python3", Array{"-c", vm_http_server(kPort, "vm", "201 Made")}}), "pid");
  if (!heard("processOutput", "pid", server, "listening\n")) {
    const std::string said = streamed("processOutput", "pid", server);
    if (said.find("[ENOSYS]") != std::string::npos || said.find("[ENOENT]") != std::string::npos) GTEST_SKIP() << said;
    FAIL() << said;
  }
  auto& actor = *actor_;
  const auto call = [&](std::string_view name, const Value& args) { return ok(name, args); };

  // vmFetch: the VM's whole answer.
  const Value fetched = call("vmFetch", Array{kPort, "/direct?q=1"});
  EXPECT_EQ(field(fetched, "status"), Value(201));
  EXPECT_EQ(field(fetched, "statusText"), Value("Made"));
  EXPECT_EQ(field(field(fetched, "headers"), "x-served-by"), Value("vm"));
  EXPECT_EQ(field(fetched, "body"), Value(Array{"$Uint8Array", "aGVsbG8gZnJvbSAvZGlyZWN0P3E9MQ=="}));

  // A body that takes many reads and does not end on a group of three bytes, whole and in order.
  constexpr std::uint16_t kBigPort = 8081;
  constexpr std::size_t kBigBytes = 300 * 1024 + 1;
  const Value big_server =
      field(ok("spawn", Array{"python3", Array{"-c", vm_http_server(kBigPort, "vm", "200 OK", kBigBytes)}}), "pid");
  ASSERT_TRUE(heard("processOutput", "pid", big_server, "listening\n")) << streamed("processOutput", "pid", big_server);
  std::string big_body(kBigBytes, '\0');
  for (std::size_t i = 0; i < kBigBytes; ++i) big_body[i] = static_cast<char>('a' + i % 26);
  const std::string big_encoded =
      base64::encode({reinterpret_cast<const std::uint8_t*>(big_body.data()), big_body.size()});
  const Value big_fetched = call("vmFetch", Array{kBigPort, "/big"});
  const Array& big = array(field(big_fetched, "body"));
  ASSERT_EQ(big.size(), 2u);
  EXPECT_EQ(text(big[0]), "$Uint8Array");
  const std::string big_text = text(big[1]);
  ASSERT_EQ(big_text.size(), big_encoded.size()) << big_text.substr(0, 100);
  EXPECT_TRUE(big_text == big_encoded);

  // The host's front hands requests on links to the actor as HTTP events, and writes the answers back.
  auto front = PreviewFront::start(actor);
  ASSERT_TRUE(front) << front.error().text();

  const Value link = call("createSignedPreviewUrl", Array{kPort, 0});
  const std::string path = text(field(link, "path"));
  const std::string token = text(field(link, "token"));
  ASSERT_EQ(path, "/request/preview/" + token);

  const std::string opened = http_get((*front)->port(), path + "/index.html?page=2");
  EXPECT_TRUE(opened.starts_with("HTTP/1.1 201")) << opened;
  EXPECT_TRUE(opened.ends_with("hello from /index.html")) << opened;
  EXPECT_EQ(http_get((*front)->port(), path).substr(0, 12), "HTTP/1.1 201");
  // A HEAD answers with the headers its GET has, Content-Length included.
  const std::string got = http_get((*front)->port(), path + "/x");
  const std::string head = http_get((*front)->port(), path + "/x", "HEAD");
  EXPECT_NE(got.find("Content-Length: 13\r\n"), std::string::npos) << got;
  EXPECT_EQ(head, got.substr(0, got.find("\r\n\r\n") + 4));
  const std::string requests = "listening\nGET /direct?q=1\nGET /index.html\nGET /\nGET /x\nHEAD /x\n";
  ASSERT_TRUE(heard("processOutput", "pid", server, "HEAD /x\n"));
  EXPECT_EQ(streamed("processOutput", "pid", server), requests);

  EXPECT_EQ(call("expireSignedPreviewUrl", Array{token}), Value(cbor::Null{}));
  EXPECT_EQ(http_get((*front)->port(), path + "/index.html").substr(0, 12), "HTTP/1.1 404");
  EXPECT_EQ(http_get((*front)->port(), "/request/preview/not-a-token").substr(0, 12), "HTTP/1.1 404");
  EXPECT_EQ(streamed("processOutput", "pid", server), requests);  // nothing more reached the VM
}

}  // namespace
}  // namespace velkor::testing
