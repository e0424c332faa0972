// Preview links: the tokens kept as digests in the actor's storage, and the route that forwards a
// link's requests to the VM port of its token, with every answer's exact bytes.
#include "client/vm_state.h"
#include "velkor-actor-plugin/actions/preview.h"
#include "velkor-actor-plugin/preview_proxy.h"

#include "codec/cbor_writer.h"
#include "persistence/storage_fixture.h"
#include "testing/actor_harness.h"
#include "testing/scripted_sidecar.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/socket.h>

#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace velkor::plugin {
namespace {

using namespace velkor::sidecar;
using velkor::testing::hex_of;
using velkor::testing::ScriptedSidecar;

// Tests preview links from the token helpers up to the route. The fixture joins the in-memory
// storage to a scripted sidecar at the far end of a socket pair, which records each VM fetch and
// answers it with answer_. A route test stores a token or makes a link, sends CBOR request bytes
// through route(), compares the answer's hex, then drains paths() to see what reached the sidecar.
// The plain tests need none of that: they check digest, expiry and URI splitting as pure
// functions.
TEST(PreviewTokens, TheTableKeepsTheTokensDigestAndExpiryIsHeldAtTheTop) {
  // The digest is SHA-256 in lowercase hex, checked against its well-known value for "abc".
  EXPECT_EQ(actions::preview::token_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // The start is in milliseconds and the lifetime in seconds, so 60 gives 1000 + 60'000 = 61'000.
  // A lifetime of 0 stands for one hour.
  EXPECT_EQ(actions::preview::expiry(1000, 0), 1000 + 3'600'000);
  EXPECT_EQ(actions::preview::expiry(1000, 60), 61'000);
  // Here the product alone, ...776'000, is past the maximum, ...775'807. In the next case the
  // product, ...775'000, still fits and only adding the start of 1000 passes it.
  EXPECT_EQ(actions::preview::expiry(1000, 9'223'372'036'854'776ULL), max);
  EXPECT_EQ(actions::preview::expiry(1000, 9'223'372'036'854'775ULL), max);  // held by the sum
}

// {method, uri, headers, body} as the host sends it.
Bytes http_request(std::string_view method, std::string_view uri, std::vector<std::pair<std::string, std::string>> headers = {},
                   std::string_view body = {}) {
  Bytes out;
  cbor::Writer w(out);
  // The count must match the pairs written below. The body's key is written even for an empty
  // body, since a request without it is answered 400.
  w.map(4);
  w.text("method");
  w.text(method);
  w.text("uri");
  w.text(uri);
  w.text("headers");
  w.map(headers.size());
  // The comma operator keeps each name ahead of its value in the output.
  for (const auto& [n, v] : headers) w.text(n), w.text(v);
  w.text("body");
  w.bytes(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  return out;
}

class PreviewRoute : public persistence::Storage {
 protected:
  void SetUp() override {
    Storage::SetUp();
    rt_ = std::move(*runtime::Runtime::create({.loops = 1, .name = "route"}));
    int fds[2];
    // The sidecar gets fds[1] and the transport fds[0], so whatever the transport sends arrives at
    // the script.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    sidecar_ = std::make_unique<ScriptedSidecar>(fds[1]);
    sidecar_->set_rewrite([this](const RequestFrame& request, std::vector<ProtocolFrame>& out) {
      const auto* fetch = std::get_if<VmFetchRequest>(&request.payload.value);
      // Other requests leave without touching out or paths_, so paths() shows VM fetches only.
      if (fetch == nullptr) return;
      std::lock_guard lock(mutex_);
      paths_.push_back(fetch->method + " " + fetch->path + " " + fetch->headers_json);
      out = {devkit::answer_frame(request, answer_)};
    });
    auto transport = runtime::block_on(rt_->loop(0), sidecar_client::SidecarTransport::over_socket(rt_->loop(0), fds[0])).value();
    auto inner = std::make_shared<client::VelkorInner>();
    inner->transport = std::move(transport);
    inner->connection_id = "connection-1";
    inner->session_id = "session-1";
    inner->vm_id = "vm-1";
    vm_ = client::Velkor(std::move(inner));
  }
  // The VM handle lets go of the transport before the loop it runs on is shut down. The base comes
  // last because it drops the storage's context and then checks that the host's counts balance.
  void TearDown() override {
    vm_ = client::Velkor();
    rt_->shutdown();
    sidecar_.reset();
    Storage::TearDown();
  }

  // Writes the row directly instead of through the action, so a test can pick any token and an
  // expiry long past. Like the action, it keeps the digest, which is what the route looks up.
  void store(std::string_view token, std::uint16_t port, std::int64_t expires_at) {
    column(fmt::format("INSERT INTO velkor_preview_tokens (token, port, created_at, expires_at) VALUES ('{}', {}, 0, {})",
                       actions::preview::token_digest(token), port, expires_at));
  }
  // Without a VM the proxy gets an empty optional, as when none is up. The answer comes back as
  // hex, so a mismatch prints readably.
  std::string route(const Bytes& payload, bool with_vm = true) {
    std::optional<client::Velkor> vm;
    if (with_vm) vm = vm_;
    return hex_of(run(proxy_preview(ctx(), vm, payload)).span());
  }
  // Taking the list also empties it, so each call gives only the fetches since the last one.
  std::vector<std::string> paths() {
    std::lock_guard lock(mutex_);
    return std::exchange(paths_, {});
  }
  static std::string answer_hex(std::uint16_t status) { return hex_of(encode_resp(status, {}, {}).span()); }

  // A second runtime beside the base's private one: the transport runs on this loop, while run()
  // drives the proxy's task on the storage's.
  std::unique_ptr<runtime::Runtime> rt_;
  std::unique_ptr<ScriptedSidecar> sidecar_;
  client::Velkor vm_;
  std::mutex mutex_;
  std::vector<std::string> paths_;
  // The headers hold one name twice in different case and one character beyond ASCII; the body is
  // base64 for "hi".
  ResponsePayload answer_{VmFetchResponse{R"({"status":200,"headers":[["X-A","1"],["x-a","2"],["b","\u00ff"]],"body":"aGk="})"}};
};

TEST_F(PreviewRoute, AnswersItMakesItselfAreBareStatuses) {
  // 404 is the 26 bytes A3 66 "status" 19 01 94 67 "headers" A0 64 "body" 40.
  EXPECT_EQ(answer_hex(404), "a3667374617475731901946768656164657273a064626f647940");
  const std::string t = "0f8fad5b-d9cb-469f-a165-70867728950e";
  store(t, 3000, std::numeric_limits<std::int64_t>::max());
  store("old", 3000, 1);

  Bytes missing_body;
  {
    cbor::Writer w(missing_body);
    w.map(3), w.text("method"), w.text("GET"), w.text("uri"), w.text("/preview/" + t), w.text("headers"), w.map(0);
  }
  Bytes method_twice;
  {
    cbor::Writer w(method_twice);
    // Five pairs, because the repeated key counts too. The repeat is refused with 400 even though
    // both values agree.
    w.map(5), w.text("method"), w.text("GET"), w.text("method"), w.text("GET"), w.text("uri"), w.text("/preview/" + t);
    w.text("headers"), w.map(0), w.text("body"), w.bytes({});
  }
  // The first payload is well-formed CBOR but a text, not a map: 0x63 opens a text of three bytes.
  // Its literal is split because a, b and c are hex digits and would be read into the escape.
  const struct {
    Bytes payload;
    bool vm;
    std::uint16_t status;
  } cases[] = {
      {Bytes(std::string_view("\x63" "abc")), true, 400},
      {missing_body, true, 400},
      {method_twice, true, 400},
      {http_request("GET", "/preview"), true, 404},
      {http_request("GET", "/Preview/" + t), true, 404},
      {http_request("GET", "/other/x"), true, 404},
      {http_request("GET", "/preview/"), true, 404},
      {http_request("GET", "/preview//x"), true, 404},
      {http_request("GET", "/preview/unknown/x"), true, 404},
      {http_request("GET", "/preview/" + t), false, 404},  // no VM up
      {http_request("GET", "/preview/" + t + "/a b"), true, 400},
      {http_request("G T", "/preview/" + t), true, 400},
      {http_request("GET", "/preview/" + t, {{"bad name", "v"}}), true, 400},
  };
  for (const auto& c : cases) EXPECT_EQ(route(c.payload, c.vm), answer_hex(c.status)) << hex_of(c.payload.span());
  // Each case was answered before any fetch went out, including the three 400s that carry a stored
  // token.
  EXPECT_TRUE(paths().empty());

  // An expired token answers 404 and its row goes, also while no VM runs.
  EXPECT_EQ(route(http_request("GET", "/preview/old/x"), false), answer_hex(404));
  EXPECT_TRUE(column("SELECT token FROM velkor_preview_tokens WHERE expires_at = 1").empty());

  // With a stored token and a VM the request does reach the sidecar, and its rejection becomes a
  // 502 with no detail in the body.
  answer_ = ResponsePayload{RejectedResponse{"ECONNREFUSED", "nothing there"}};
  EXPECT_EQ(route(http_request("GET", "/preview/" + t)), answer_hex(502));
}

TEST_F(PreviewRoute, ALinksRequestReachesItsPortWithoutTheQueryAndTheAnswerComesBack) {
  const std::string t = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  store(t, 3000, std::numeric_limits<std::int64_t>::max());
  const std::string ok = route(http_request("POST", "/preview/" + t + "/a/b?x=1", {{"X-Up", "1"}}, "payload"));
  std::map<std::string, std::string> headers{{"b", "\xc3\xbf"}, {"x-a", "2"}};
  EXPECT_EQ(ok, hex_of(encode_resp(200, headers, Bytes(std::string_view("hi")).span()).span()));
  route(http_request("GET", "/preview/" + t));
  route(http_request("GET", "/preview/" + t + "/"));
  route(http_request("GET", "http://actor.example/preview/" + t + "/x?y"));
  // Prefix, token and query are gone, a bare link asks for "/" with or without its slash, and an
  // absolute URI loses its scheme and host.
  EXPECT_EQ(paths(), (std::vector<std::string>{"POST /a/b {\"x-up\":\"1\"}", "GET / {}", "GET / {}", "GET /x {}"}));
}

TEST_F(PreviewRoute, ALinkIsHandedOutKeptAsItsDigestServedAndWithdrawn) {
  actions::Vars vars;
  const VelkorConfigJson config;
  const actions::ActionContext cx{1, ctx(), vm_, config, vars};
  const auto link = run(actions::fetching::create_signed_preview_url(cx, 3000, 60));
  ASSERT_TRUE(link) << link.error().text();
  ASSERT_EQ(link->token.size(), 36u);
  // The link's path starts with /request, while the URIs given to the route below start at
  // /preview.
  EXPECT_EQ(link->path, "/request/preview/" + link->token);
  EXPECT_EQ(link->port, 3000);
  EXPECT_EQ(column("SELECT token FROM velkor_preview_tokens"),
            std::vector<std::string>{actions::preview::token_digest(link->token)});
  // The lifetime of 60 seconds is stored as 60'000 milliseconds. The difference is compared
  // because the creation time isn't fixed by the test.
  EXPECT_EQ(column("SELECT expires_at - created_at FROM velkor_preview_tokens"), std::vector<std::string>{"60000"});
  EXPECT_EQ(column("SELECT expires_at FROM velkor_preview_tokens"),
            std::vector<std::string>{std::to_string(static_cast<std::int64_t>(link->expires_at))});

  route(http_request("GET", "/preview/" + link->token + "/index.html"));
  EXPECT_EQ(paths(), std::vector<std::string>{"GET /index.html {}"});
  // The digest itself is no token.
  EXPECT_EQ(route(http_request("GET", "/preview/" + actions::preview::token_digest(link->token))), answer_hex(404));

  // Withdrawing an unknown token succeeds and leaves the other rows alone, so the count stays 1.
  EXPECT_TRUE(run(actions::fetching::expire_signed_preview_url(cx, "unknown")));
  EXPECT_EQ(column("SELECT COUNT(*) FROM velkor_preview_tokens"), std::vector<std::string>{"1"});
  EXPECT_TRUE(run(actions::fetching::expire_signed_preview_url(cx, link->token)));
  EXPECT_EQ(column("SELECT COUNT(*) FROM velkor_preview_tokens"), std::vector<std::string>{"0"});
  EXPECT_EQ(route(http_request("GET", "/preview/" + link->token)), answer_hex(404));
}

// An empty token is still a split here, not a failure; it is the route that answers it with 404.
// No value means the URI is no preview path at all, and the prefix is matched by case.
TEST(PreviewTarget, SplitsTheTokenFromThePathForTheVm) {
  const struct {
    std::string uri;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"/preview/T/a/b?x=1", std::pair{"T", "/a/b"}},
      {"/preview/T", std::pair{"T", "/"}},
      {"/preview/T/", std::pair{"T", "/"}},
      {"/preview/", std::pair{"", "/"}},
      {"/preview//x", std::pair{"", "/x"}},
      {"/preview/T/a b?q", std::pair{"T", "/a b?q"}},  // not a request target: taken as it is
      {"http://h/preview/T/x", std::pair{"T", "/x"}},
      {"/preview", std::nullopt},
      {"/Preview/T", std::nullopt},
      {"h:80", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = preview_target(c.uri);
    if (!c.want) {
      EXPECT_FALSE(got) << c.uri;
      continue;
    }
    // Ends the test on an empty result, which the next line would otherwise dereference.
    ASSERT_TRUE(got) << c.uri;
    EXPECT_EQ(std::pair(got->token, got->vm_path), *c.want) << c.uri;
  }
}

}  // namespace
}  // namespace velkor::plugin
