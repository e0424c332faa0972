// HTTP into the VM through the built library, the devkit sidecar and a real loopback server: vmFetch,
// and a signed preview link opened through the devkit host's HTTP front, withdrawn, and refused.

#include "codec/cbor_reader.h"
#include "codec/cbor_value.h"
#include "devkit/host/http_front.h"
#include "testing/actor_harness.h"
#include "testing/argument_bytes.h"
#include "testing/built_plugin.h"
#include "testing/loopback_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velkor::testing {
namespace {

using cbor::Array;
using cbor::Map;
using cbor::Value;

// One request to a loopback port; the whole answer as text ("" when nothing came).
std::string http_get(std::uint16_t port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

const Value* field(const Value& map, std::string_view key) {
  if (const auto* entries = map.get<cbor::Map>())
    for (const auto& e : *entries)
      if (const auto* k = e.key.get<std::string>(); k && *k == key) return &e.value;
  return nullptr;
}

TEST(PreviewLinks, ALinkOpensThroughTheHostsFrontUntilItIsWithdrawn) {
  const devkit::PluginApi& api = built_plugin();
  // A program in the VM: every request is answered "hello from <target>".
  LoopbackServer vm_port([](std::string_view target) {
    return LoopbackServer::answer("HTTP/1.1 201 Made", "hello from " + std::string(target), "X-Served-By: loopback\r\n");
  });
  ASSERT_NE(vm_port.port(), 0);
  Plugin plugin(api);
  Actor actor(api, plugin.factory("{}", DEV_SIDECAR_PATH));
  const auto call = [&](std::string_view name, const Value& args) {
    auto reply = actor.request(KESTRIX_EVENT_ACTION, abi::encode_action_payload(name, enc(args).span()));
    EXPECT_TRUE(reply && reply->ok) << name << ": " << (reply ? reply->error : "no reply");
    return reply && reply->ok ? read_item(reply->payload) : Value();
  };

  // vmFetch: the VM's whole answer.
  const Value fetched = call("vmFetch", Array{vm_port.port(), "/direct?q=1"});
  EXPECT_EQ(*field(fetched, "status"), Value(201));
  EXPECT_EQ(*field(fetched, "statusText"), Value("Made"));
  EXPECT_EQ(*field(*field(fetched, "headers"), "x-served-by"), Value("loopback"));
  EXPECT_EQ(*field(fetched, "body"), Value(Array{"$Uint8Array", "aGVsbG8gZnJvbSAvZGlyZWN0P3E9MQ=="}));

  // The host's front hands requests on links to the actor as HTTP events, and writes the answers back.
  std::mutex mutex;
  std::map<std::uint64_t, devkit::HttpFront::Answer> waiting;
  std::atomic<std::uint64_t> next_id{1000};
  actor.host().set_reply_listener([&](const devkit::Reply& reply) {
    devkit::HttpFront::Answer answer;
    {
      std::lock_guard lock(mutex);
      const auto it = waiting.find(reply.id);
      if (it == waiting.end()) return;
      answer = std::move(it->second);
      waiting.erase(it);
    }
    auto response = devkit::http_reply_of(reply.payload.span());
    answer(response ? std::move(*response) : devkit::text_response(502, "not a response"));
  });
  auto front = devkit::HttpFront::start("127.0.0.1:0", [&](devkit::FrontRequest request, devkit::HttpFront::Answer answer) {
    const std::uint64_t id = next_id++;
    {
      std::lock_guard lock(mutex);
      waiting.emplace(id, std::move(answer));
    }
    actor.host().push_event(KESTRIX_EVENT_HTTP, id, devkit::http_event_payload(request));
  });
  ASSERT_TRUE(front) << front.error().text();

  const Value link = call("createSignedPreviewUrl", Array{vm_port.port(), 0});
  const std::string path = *field(link, "path")->get<std::string>();
  const std::string token = *field(link, "token")->get<std::string>();
  ASSERT_EQ(path, "/request/preview/" + token);

  const std::string opened = http_get((*front)->port(), path + "/index.html?page=2");
  EXPECT_TRUE(opened.starts_with("HTTP/1.1 201")) << opened;
  EXPECT_TRUE(opened.ends_with("hello from /index.html")) << opened;
  EXPECT_EQ(http_get((*front)->port(), path).substr(0, 12), "HTTP/1.1 201");
  EXPECT_EQ(vm_port.targets(), (std::vector<std::string>{"/direct?q=1", "/index.html", "/"}));

  EXPECT_EQ(call("expireSignedPreviewUrl", Array{token}), Value(cbor::Null{}));
  EXPECT_EQ(http_get((*front)->port(), path + "/index.html").substr(0, 12), "HTTP/1.1 404");
  EXPECT_EQ(http_get((*front)->port(), "/request/preview/not-a-token").substr(0, 12), "HTTP/1.1 404");
  EXPECT_EQ(vm_port.targets().size(), 3u);

  front->reset();
  actor.host().set_reply_listener({});
  actor.end();
  EXPECT_EQ(actor.host().imbalance(), "");
}

}  // namespace
}  // namespace velkor::testing
