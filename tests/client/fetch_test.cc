// HTTP into VM ports: the checks of the HTTP types, the bounds of every part of a fetch, and the
// request and answer as the sidecar sees them.
#include "client/fetch.h"
#include "client/http.h"
#include "client/velkor.h"

#include "runtime/block_on.h"
#include "runtime/runtime.h"
#include "support/base64.h"
#include "testing/scripted_sidecar.h"
#include "testing/scripted_vm.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace velkor::client {
namespace {

using namespace velkor::sidecar;
using velkor::testing::ScriptedSidecar;

std::string error_of(const Result<void>& r) { return r ? "ok" : r.error().text(); }

// Both tables pair an input with the text it must give, "ok" standing for success, so the refusals
// pin their wording as well. Method names are case sensitive: "get" passes as a method of its own
// and is not taken for GET, which matters again when fetch decides whether to send a body.
TEST(HttpTypes, MethodsHeadersTargetsAndStatusesAreChecked) {
  const struct {
    std::string method, target, want;
  } requests[] = {
      {"GET", "/a/b?x=1", "ok"},
      {"get", "/", "ok"},  // an extension method
      {"M-SEARCH", "*", "ok"},
      {"GET", "http://vm:8080/x", "ok"},
      {"CONNECT", "vm:443", "ok"},
      {"GE T", "/", "invalid HTTP method: GE T"},
      {"", "/", "invalid HTTP method: "},
      {"GET", "/a b", "invalid request target: /a b"},
      {"GET", "relative", "invalid request target: relative"},
      {"GET", "/a#frag", "invalid request target: /a#frag"},
      // An authority whose port is no number is no authority, and what follows it no path.
      {"GET", "http://vm:&c", "invalid request target: http://vm:&c"},
      {"GET", "http://vm:12x/p", "invalid request target: http://vm:12x/p"},
  };
  for (const auto& c : requests) {
    const auto r = HttpRequest::make(c.method, c.target);
    EXPECT_EQ(r ? "ok" : r.error().text(), c.want) << c.method << " " << c.target;
  }

  const struct {
    std::string name, value, want;
  } headers[] = {
      {"X-Thing", "v\tw", "ok"},
      {"x", "caf\xc3\xa9 \x80\xff", "ok"},  // bytes from 0x80 up are allowed
      {"x", "a\x7f", "invalid HTTP header value for x"},
      {"x", "a\r\nb", "invalid HTTP header value for x"},
      {"x", std::string("a\0b", 3), "invalid HTTP header value for x"},
      {"bad name", "v", "invalid HTTP header name: bad name"},
      {"", "v", "invalid HTTP header name: "},
  };
  for (const auto& c : headers) {
    HttpHeaderMap map;
    EXPECT_EQ(error_of(map.append(c.name, c.value)), c.want) << c.name;
  }
  // Names are lowercased on the way in, and a repeated name adds an entry instead of replacing the
  // first, so the map keeps both values in the order they were appended.
  HttpHeaderMap map;
  ASSERT_TRUE(map.append("Content-Type", "a"));
  ASSERT_TRUE(map.append("content-type", "b"));
  EXPECT_EQ(map.entries(), (std::vector<HttpHeader>{{"content-type", "a"}, {"content-type", "b"}}));

  // The accepted range is 100 to 999 with both ends included; 99 and 1000 are the nearest values
  // outside it.
  for (const std::uint64_t status : {99, 1000, 0}) EXPECT_FALSE(HttpResponse::check_status(status)) << status;
  for (const std::uint64_t status : {100, 999, 204}) EXPECT_TRUE(HttpResponse::check_status(status)) << status;

  // A full URL without a path counts as "/", but a bare authority such as "vm:80" has no path at
  // all. Callers must handle the nullopt; fetch sends "/" for it.
  EXPECT_EQ(parse_request_target("http://vm").value().path_and_query(), "/");
  EXPECT_EQ(parse_request_target("/a/b?x=1").value().path_and_query(), "/a/b?x=1");
  EXPECT_EQ(parse_request_target("vm:80").value().path_and_query(), std::nullopt);
}

TEST(FetchLimits, ASizeEqualToTheLimitPassesAndOneMoreNamesThePart) {
  EXPECT_EQ(error_of(ensure_fetch_component_within_limit("fetch request path", 10, 10)), "ok");
  EXPECT_EQ(error_of(ensure_fetch_component_within_limit("fetch request path", 11, 10)),
            "sidecar error: fetch request path is 11 bytes, limit is 10");
  // The refusal carries a ClientError of the Sidecar kind, so a caller can find it by type and
  // need not compare texts.
  const auto over = ensure_fetch_component_within_limit("x", 2, 1);
  ASSERT_NE(ClientError::from(over.error()), nullptr);
  EXPECT_TRUE(std::holds_alternative<client_error::Sidecar>(ClientError::from(over.error())->kind()));
  // Five symbols are estimated at six bytes.
  EXPECT_EQ(error_of(ensure_fetch_base64_body_within_limit("AAAAA", 6)), "ok");
  // The estimate rounds up to whole groups of four symbols, three bytes each: five symbols make
  // two groups, so 6 bytes. The text itself is 5 long and passes a limit of 5, but the estimate
  // does not.
  EXPECT_EQ(error_of(ensure_fetch_base64_body_within_limit("AAAAA", 5)),
            "sidecar error: fetch response body is 6 bytes, limit is 5");
  // The encoded text is held to the same limit as the body. Eight symbols decode to 6 bytes, which
  // would fit in 7, yet the text is 8 bytes long and is refused under its own label.
  EXPECT_EQ(error_of(ensure_fetch_base64_body_within_limit("AAAAAAAA", 7)),
            "sidecar error: fetch response body base64 is 8 bytes, limit is 7");
  // The payload is the sum of all the parts: 3 for GET, 1 for "/", 2 for "{}" and 2 for "ab" make
  // exactly 8. One more body byte makes 9.
  EXPECT_EQ(error_of(ensure_fetch_request_payload_within_limit("GET", "/", "{}", std::string("ab"), 8)), "ok");
  EXPECT_EQ(error_of(ensure_fetch_request_payload_within_limit("GET", "/", "{}", std::string("abc"), 8)),
            "sidecar error: fetch request payload is 9 bytes, limit is 8");
  // A missing body adds nothing to the sum, which leaves 3 + 1 + 2 = 6.
  EXPECT_EQ(error_of(ensure_fetch_request_payload_within_limit("GET", "/", "{}", std::nullopt, 6)), "ok");
}

// A VM whose sidecar answers each fetch with `answer_` and writes the request down.
class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_unique<velkor::testing::ScriptedVm>("fetch", 1);
    sidecar_ = &env_->sidecar();
    // The hook replaces the outgoing frames for fetch requests alone; for other requests it leaves
    // `out` as it was handed over.
    sidecar_->set_rewrite([this](const RequestFrame& request, std::vector<ProtocolFrame>& out) {
      if (const auto* fetch = std::get_if<VmFetchRequest>(&request.payload.value)) {
        // The lock is held while answer_ runs, so an answer_ must not call seen(): that would lock
        // the same non-recursive mutex twice.
        std::lock_guard lock(mutex_);
        seen_.push_back(*fetch);
        out = {devkit::answer_frame(request, answer_ ? answer_(*fetch) : json_answer(R"({"status":200})"))};
      }
    });
    vm_ = env_->vm();
  }
  // The order matters: vm_ gives up its handle before env_, which owns the sidecar, is destroyed.
  void TearDown() override {
    vm_ = Velkor();
    env_.reset();
  }
  static ResponsePayload json_answer(std::string json) { return ResponsePayload{VmFetchResponse{std::move(json)}}; }
  // The temporary Network lives until the end of the full expression, and run returns the finished
  // result, so the task does not outlive the object it was started from.
  Result<HttpResponse> fetch(HttpRequest request, std::uint16_t port = 8080) {
    return env_->run(client::Network(vm_).fetch(port, std::move(request)));
  }
  Result<EncodedHttpResponse> fetch_encoded(HttpRequest request, std::uint16_t port = 8080) {
    return env_->run(client::Network(vm_).fetch_encoded(port, std::move(request)));
  }
  // Takes the list and leaves an empty one behind, so each call shows just the requests since the
  // one before.
  std::vector<VmFetchRequest> seen() {
    std::lock_guard lock(mutex_);
    return std::exchange(seen_, {});
  }
  // The method and target must be valid here, because value() is called without a check. Tests of
  // refused ones call HttpRequest::make themselves.
  static HttpRequest request(std::string method, std::string target, std::string body = {}) {
    HttpRequest r = HttpRequest::make(std::move(method), std::move(target)).value();
    r.body = Bytes(std::string_view(body));
    return r;
  }

  std::unique_ptr<velkor::testing::ScriptedVm> env_;
  // Points into env_ and does not own the sidecar; it must not be used after env_ is reset.
  ScriptedSidecar* sidecar_ = nullptr;
  Velkor vm_;
  std::mutex mutex_;
  std::vector<VmFetchRequest> seen_;
  // While this is empty, a fetch is answered with a bare status 200, enough for tests that look at
  // the request alone.
  std::function<ResponsePayload(const VmFetchRequest&)> answer_;
};

TEST_F(FetchTest, TheRequestGoesOutAsTheSidecarTakesIt) {
  // Three conversions meet in this request. The headers go out as one JSON object with sorted
  // keys, so "a" comes before "x-b" though it was appended last. Of the two x-b values the later
  // one wins, and the byte 0xff, which is not valid UTF-8, becomes U+FFFD in the header and in the
  // body.
  HttpRequest with_headers = request("POST", "/a/b?x=1", "caf\xc3\xa9 \xff");
  ASSERT_TRUE(with_headers.headers.append("X-B", "first"));
  ASSERT_TRUE(with_headers.headers.append("x-b", "second \xff"));
  ASSERT_TRUE(with_headers.headers.append("A", "1"));
  ASSERT_TRUE(fetch(std::move(with_headers), 3000));
  // GET and HEAD drop their body and send none at all, while the lowercase "get" is another method
  // and keeps it. A POST with an empty body still sends an empty string, which differs from no
  // body. The port is the argument of fetch, 8080 here, and not the 1 inside the target.
  ASSERT_TRUE(fetch(request("GET", "/g", "ignored")));
  ASSERT_TRUE(fetch(request("HEAD", "http://vm:1/", "ignored")));
  ASSERT_TRUE(fetch(request("get", "http://vm:1", "sent")));
  ASSERT_TRUE(fetch(request("POST", "/empty")));
  ASSERT_TRUE(fetch(request("CONNECT", "vm:1")));
  const std::vector<VmFetchRequest> want = {
      {3000, "POST", "/a/b?x=1", "{\"a\":\"1\",\"x-b\":\"second \xef\xbf\xbd\"}", "caf\xc3\xa9 \xef\xbf\xbd"},
      {8080, "GET", "/g", "{}", std::nullopt},
      {8080, "HEAD", "/", "{}", std::nullopt},
      {8080, "get", "/", "{}", "sent"},
      {8080, "POST", "/empty", "{}", ""},
      {8080, "CONNECT", "/", "{}", ""},
  };
  EXPECT_EQ(seen(), want);
}

TEST_F(FetchTest, PartsOverTheLimitAreRefusedBeforeAnythingIsSent) {
  const std::uint64_t limit = client::Network(vm_).fetch_buffer_limit();
  EXPECT_EQ(limit, kFetchBufferCap);  // the frame limit is 16 MiB too
  // One byte past the limit is enough to fail, since a size equal to the limit passes.
  const std::string big(limit + 1, 'b');
  struct Case {
    HttpRequest request;
    std::string label;
  };
  std::vector<Case> cases;
  cases.push_back({request("POST", "/", big), "fetch request body"});
  cases.push_back({request("GET", "/" + big), "fetch request path"});
  {
    HttpRequest r = request("GET", "/");
    ASSERT_TRUE(r.headers.append("h", big));
    cases.push_back({std::move(r), "fetch request headers"});
  }
  {
    // Within the raw bound, over it once every invalid byte is three bytes of U+FFFD.
    HttpRequest r = request("POST", "/", std::string(limit / 2, '\xff'));
    cases.push_back({std::move(r), "fetch request body text"});
  }
  // Path and body each stay under the limit, and only their sum is too large: 1 + limit/2 for the
  // path, limit/2 for the body, 4 for "POST" and 2 for "{}" make limit + 7.
  cases.push_back({request("POST", "/" + std::string(limit / 2, 'p'), std::string(limit / 2, 'q')), "fetch request payload"});
  for (auto& c : cases) {
    const auto r = fetch(std::move(c.request));
    ASSERT_FALSE(r) << c.label;
    // Only the beginning is compared, up to the label and " is "; the sizes that follow depend on
    // the limit.
    EXPECT_TRUE(r.error().text().starts_with("sidecar error: " + c.label + " is ")) << r.error().text();
  }
  // This has to come before the last fetch, which does reach the sidecar and would be in the list.
  EXPECT_TRUE(seen().empty());
  EXPECT_TRUE(fetch(request("GET", "/", big)));  // a GET's body is not looked at
}

TEST_F(FetchTest, TheAnswerBecomesAResponse) {
  struct Case {
    ResponsePayload answer;
    std::string want;  // "status|status text|name: value, ...|body" or the error
  };
  // A missing status text shows as "-", which keeps it apart from an empty one. Each header is
  // followed by a comma and a space, the last one too, so the wanted strings end their header part
  // that way.
  const auto describe = [](const Result<HttpResponse>& r) {
    if (!r) return r.error().text();
    std::string out = std::to_string(r->status) + "|" + r->status_text.value_or("-") + "|";
    for (const auto& h : r->headers.entries()) out += h.name + ": " + h.value + ", ";
    return out + "|" + std::string(r->body.view());
  };
  // The same, the body decoded from the encoded form's text (which must be the canonical one).
  const auto describe_encoded = [&](const Result<EncodedHttpResponse>& r) {
    if (!r) return r.error().text();
    auto body = base64::decode(r->body_base64);
    if (!body) return "not base64: " + body.error().text();
    // Encoding the decoded bytes again must give the same text, so the encoded form cannot pass on
    // a spelling that merely happens to decode.
    if (base64::encode(body->span()) != r->body_base64) return std::string("not the canonical text");
    return describe(HttpResponse{r->status, r->headers, std::move(*body), r->status_text});
  };
  // The answer may be an object with its fields in any order or an array read by position; null
  // counts as absent and unknown fields are skipped. Parsing comes before the range check, so two
  // status fields of 1 and 2 are reported as a duplicate and not as bad codes. The first bad field
  // in reading order is the one named: body before status. In "aGl=" the last symbol has value 37,
  // binary 100101, whose two spare low bits are not zero, so it is refused.
  const Case cases[] = {
      {json_answer(R"({"status":204})"), "204|-||"},
      {json_answer(R"({"status":200,"statusText":"OK","headers":[["A","1"],["a","2"],["b","3"]],"body":"aGk="})"),
       "200|OK|a: 1, a: 2, b: 3, |hi"},
      {json_answer(R"({"status":200,"body":"","statusText":null,"headers":null})"), "200|-||"},
      {json_answer(R"({"body":"aGk=","status":200,"other":{"body":1}})"), "200|-||hi"},
      {json_answer(R"({"status":200,"body":null})"), "200|-||"},
      {json_answer(R"([201,"Created"])"), "201|Created||"},
      {json_answer(R"([200,"OK",[["a","1"]],"aGk="])"), "200|OK|a: 1, |hi"},
      {json_answer(R"({"status":99})"), "fetch: invalid response status code: invalid status code: 99"},
      {json_answer(R"({"status":1000})"), "fetch: invalid response status code: invalid status code: 1000"},
      {json_answer(R"({"status":100,"extra":[1]})"), "100|-||"},
      {json_answer(R"({})"), "parsing vm_fetch response json: missing field `status`"},
      {json_answer(R"({"status":1,"status":2})"), "parsing vm_fetch response json: duplicate field `status`"},
      {json_answer(R"({"status":200,"body":"aGk=","body":"aGk="})"),
       "parsing vm_fetch response json: duplicate field `body`"},
      {json_answer(R"({"body":5,"status":"x"})"),
       "parsing vm_fetch response json: invalid type: integer `5`, expected a string"},
      {json_answer(R"({"status":200,"body":"aGk"})"),
       "decoding base64 fetch response body: Invalid input length: 3"},
      {json_answer(R"({"status":200,"body":"aGl="})"),
       "decoding base64 fetch response body: Invalid last symbol 108, offset 2."},
      {json_answer(R"({"status":200,"headers":[["bad name","v"]]})"),
       "building fetch response: invalid HTTP header name: bad name"},
      {ResponsePayload{RejectedResponse{"ECONNREFUSED", "nothing listens on 8080"}},
       "kernel error [ECONNREFUSED]: nothing listens on 8080"},
      {ResponsePayload{VmDisposedResponse{"vm-1"}},
       "sidecar error: fetch: unexpected response VmDisposedResponse(VmDisposedResponse { vm_id: \"vm-1\" })"},
  };
  for (const auto& c : cases) {
    // The lambda holds `c` by reference, so it belongs to this round alone. Both fetches are
    // finished before the next round replaces it, and both must agree with the same wanted string,
    // errors included.
    answer_ = [&](const VmFetchRequest&) { return c.answer; };
    EXPECT_EQ(describe(fetch(request("GET", "/"))), c.want);
    EXPECT_EQ(describe_encoded(fetch_encoded(request("GET", "/"))), c.want);
  }
  // The sidecar dies last because no fetch after this can be answered.
  sidecar_->die();
  const auto closed = fetch(request("GET", "/"));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().text().starts_with("sidecar error: sidecar transport")) << closed.error().text();
  // The text begins with "sidecar error:" like the limit refusals, yet no ClientError is found in
  // it. Code that tells the two apart has to look at the type, not the text.
  EXPECT_EQ(ClientError::from(closed.error()), nullptr);  // the transport's own failure
}

}  // namespace
}  // namespace velkor::client
