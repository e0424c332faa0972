/*
 * Carries one HTTP request to a port inside the VM and reads the answer back, measuring each part
 * against a single limit. `wire_request` turns the caller's request into the sidecar's form, the
 * free `fetch` sends it and hands the JSON answer to `read_answer`, which leaves the body as a
 * view of base64 text. `decoded` is the extra step for callers that want bytes. The limit is
 * computed once, in the `Network` method, and passed down by value, so the request and its answer
 * are held to the same number.
 */
#include "client/fetch.h"

#include "client/sidecar_call.h"
#include "client/vm_state.h"
#include "codec/json.h"
#include "codec/json_document.h"
#include "support/base64.h"
#include "support/utf8.h"

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <limits>
#include <map>
#include <memory>

namespace velkor::client {

using runtime::Task;

namespace {

// Clamps at the maximum instead of wrapping, so a huge total cannot come out small and pass a
// limit check. Comparing `a` with max - b keeps the test itself from overflowing.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

Error sidecar_error(std::string text) { return ClientError(client_error::Sidecar{std::move(text)}).into_error(); }

}  // namespace

Result<void> ensure_fetch_component_within_limit(std::string_view label, std::uint64_t size, std::uint64_t limit) {
  if (size <= limit) return {};
  return fail(sidecar_error(fmt::format("{} is {} bytes, limit is {}", label, size, limit)));
}

Result<void> ensure_fetch_base64_body_within_limit(std::string_view base64, std::uint64_t limit) {
  TRY(ensure_fetch_component_within_limit("fetch response body base64", base64.size(), limit));
  // Groups of four characters are rounded up and counted as three bytes each: 8 characters give 11
  // / 4 * 3 = 6. Padding is not subtracted, so "TQ==" counts as 3 although it decodes to one byte.
  const std::uint64_t estimate = saturating_add(base64.size(), 3) / 4 * 3;
  return ensure_fetch_component_within_limit("fetch response body", estimate, limit);
}

Result<void> ensure_fetch_request_payload_within_limit(std::string_view method, std::string_view path,
                                                       std::string_view headers_json,
                                                       const std::optional<std::string>& body, std::uint64_t limit) {
  // The parts are summed because each may fit alone while together they do not: under a limit of
  // 100, headers of 60 and a body of 60 pass singly and fail here at 120.
  std::uint64_t total = saturating_add(saturating_add(method.size(), path.size()), headers_json.size());
  if (body) total = saturating_add(total, body->size());
  return ensure_fetch_component_within_limit("fetch request payload", total, limit);
}

std::uint64_t Network::fetch_buffer_limit() const { return std::min(vm_->transport->max_frame_bytes(), kFetchBufferCap); }

namespace {

// The request as the sidecar takes it, every part checked against `limit`.
Result<sidecar::VmFetchRequest> wire_request(std::uint16_t port, const HttpRequest& request, std::uint64_t limit) {
  sidecar::VmFetchRequest out;
  out.port = port;
  const RequestTarget target = TRY(parse_request_target(request.target));
  // The path is measured before it is moved into the request. A target that yields no path and
  // query asks for "/".
  if (auto path = target.path_and_query()) {
    TRY(ensure_fetch_component_within_limit("fetch request path", path->size(), limit));
    out.path = std::move(*path);
  } else {
    out.path = "/";
  }
  out.method = request.method;

  std::uint64_t header_bytes = 0;
  std::map<std::string, std::string, std::less<>> headers;  // of repeated names the last value
  for (const HttpHeader& h : request.headers.entries()) {
    // Counts each entry, repeated names included, although only one value per name survives in the
    // map.
    header_bytes = saturating_add(header_bytes, saturating_add(h.name.size(), h.value.size()));
    headers.insert_or_assign(h.name, utf8::lossy(h.value));
  }
  TRY(ensure_fetch_component_within_limit("fetch request headers", header_bytes, limit));
  boost::json::object object;
  for (auto& [name, value] : headers) object.emplace(name, std::move(value));
  out.headers_json = json::write(boost::json::value(std::move(object)));
  // Measured a second time because the quotes, separators and escapes of JSON make the text longer
  // than the raw names and values counted above.
  TRY(ensure_fetch_component_within_limit("fetch request headers json", out.headers_json.size(), limit));

  // For GET and HEAD a body in the request is left out without being measured or reported. The
  // comparison is exact, so case matters.
  if (out.method != "GET" && out.method != "HEAD") {
    TRY(ensure_fetch_component_within_limit("fetch request body", request.body.size(), limit));
    std::string text = utf8::lossy(request.body.span());
    // The lossy conversion can change the length, so the text is checked as well as the raw bytes.
    TRY(ensure_fetch_component_within_limit("fetch request body text", text.size(), limit));
    out.body = std::move(text);
  }
  TRY(ensure_fetch_request_payload_within_limit(out.method, out.path, out.headers_json, out.body, limit));
  return out;
}

// The answer's record without its body, which is looked up on its own so that its text stays where
// the parse put it.
struct VmFetchResponseHead {
  std::uint16_t status = 0;
  std::optional<std::string> status_text;
  std::optional<std::vector<FetchHeaderPair>> headers;
};
// The fields have to stay in step with those of `VmFetchResponsePayload`, because `read_answer`
// fills this record from either reading.
VELKOR_RECORD(VmFetchResponseHead, (status, status_text, headers), codec::camel_case)

// The body of an answer object with at most one "body", null or a string: absent, or its text. None
// for every other shape, which the whole record's reading decides.
std::optional<std::optional<std::string_view>> plain_body(const json::Node& root) {
  // The outer optional says whether the shape was understood, the inner one whether there is a
  // body. {"body": null} gives a present outer with an empty inner; a number as body, or two
  // "body" members, gives an empty outer.
  if (root.kind() != json::Kind::object) return std::nullopt;
  std::optional<std::string_view> body;
  bool seen = false;
  for (const json::Member& m : root.members()) {
    if (m.key != "body") continue;
    if (seen) return std::nullopt;
    seen = true;
    if (m.value.kind() == json::Kind::string) body = m.value.string();
    else if (!m.value.is_null()) return std::nullopt;
  }
  // Wraps the inner optional, so the result is present even when `body` is empty.
  return body;
}

// The VM's answer, from the sidecar's JSON text, which its document keeps: the body is read where it
// lies. The head and the body are read apart when both read (the same values the record gives);
// anything else goes through the record, for its failure.
Result<EncodedHttpResponse> read_answer(std::string json_text, std::uint64_t limit) {
  TRY(ensure_fetch_component_within_limit("fetch response json", json_text.size(), limit));
  auto doc = json::Document::read_owned(std::move(json_text));
  if (!doc) return fail(std::move(doc.error()).context("parsing vm_fetch response json"));
  // The document moves to its shared place before the body is looked up, so the view taken below
  // points into memory that `holder` can keep alive.
  auto parsed = std::make_shared<const json::Document>(std::move(*doc));
  EncodedHttpResponse out;
  auto head = json::from_json<VmFetchResponseHead>(parsed->root());
  auto body = plain_body(parsed->root());
  if (head && body) {
    out.holder = parsed;
  } else {
    auto whole = json::from_json<VmFetchResponsePayload>(parsed->root());
    if (!whole) return fail(std::move(whole.error()).context("parsing vm_fetch response json"));
    head = VmFetchResponseHead{whole->status, std::move(whole->status_text), std::move(whole->headers)};
    // Makes the outer optional present with no body inside, which the test of `*body` after this
    // block depends on.
    body.emplace();
    if (whole->body) {
      // `whole` ends with this block, so the body text moves into a shared string of its own
      // first, and the view is taken from that string.
      auto text = std::make_shared<const std::string>(std::move(*whole->body));
      body->emplace(*text);
      out.holder = std::move(text);
    }
  }
  if (*body) {
    TRY(ensure_fetch_base64_body_within_limit(**body, limit));
    // The checks of decoding, without the decoding.
    if (auto checked = base64::decoded_len(**body); !checked)
      return fail(std::move(checked.error()).context("decoding base64 fetch response body"));
    out.body_base64 = **body;
  }
  auto status = HttpResponse::check_status(head->status);
  if (!status) return fail(std::move(status.error()).context("fetch: invalid response status code"));
  out.status = *status;
  // One header that cannot be appended fails the whole answer; none is skipped.
  if (head->headers)
    for (const FetchHeaderPair& h : *head->headers)
      if (auto added = out.headers.append(h.name, h.value); !added)
        return fail(std::move(added.error()).context("building fetch response"));
  out.status_text = std::move(head->status_text);
  return out;
}

Task<Result<EncodedHttpResponse>> fetch(std::shared_ptr<VelkorInner> vm, std::uint64_t limit, std::uint16_t port,
                                        HttpRequest request) {
  auto wire = wire_request(port, request, limit);
  if (!wire) co_return fail(std::move(wire.error()));
  request = HttpRequest();  // what was copied into the wire request is not kept while the VM answers
  // `vm` is a parameter held by the coroutine, which keeps the VM's state alive while the answer
  // is awaited.
  auto fetched = sort_answer<sidecar::VmFetchResponse>(
      co_await vm->transport->request_wire_bounded(vm_scope(*vm), sidecar::RequestPayload{std::move(*wire)}, limit),
      {"fetch: unexpected response "});
  if (!fetched) co_return fail(fetched.error().as_error());
  co_return read_answer(std::move(fetched->response_json), limit);
}

// The answer with its body decoded.
Result<HttpResponse> decoded(EncodedHttpResponse answer) {
  // Decoding reads through the view while `answer` still owns the holder. The result has its own
  // bytes and no longer needs the JSON text.
  auto body = base64::decode(answer.body_base64);
  if (!body) return fail(std::move(body.error()).context("decoding base64 fetch response body"));
  return HttpResponse{answer.status, std::move(answer.headers), std::move(*body), std::move(answer.status_text)};
}

Task<Result<HttpResponse>> fetch_decoded(std::shared_ptr<VelkorInner> vm, std::uint64_t limit, std::uint16_t port,
                                         HttpRequest request) {
  co_return decoded(CO_TRY(co_await fetch(std::move(vm), limit, port, std::move(request))));
}

}  // namespace

Result<HttpResponse> detail::read_fetch_answer(std::string_view json_text, std::uint64_t limit) {
  // Copies the text because `read_answer` takes ownership of what it parses.
  return decoded(TRY(read_answer(std::string(json_text), limit)));
}

Task<Result<HttpResponse>> Network::fetch(std::uint16_t port, HttpRequest request) const {
  // Not a coroutine itself: the limit is read when this is called, and the task gets its own share
  // of the VM's state, so it does not depend on this `Network` living on.
  return fetch_decoded(vm_, fetch_buffer_limit(), port, std::move(request));
}

Task<Result<EncodedHttpResponse>> Network::fetch_encoded(std::uint16_t port, HttpRequest request) const {
  // The `client::` is needed because the member `fetch` hides the free function of that name.
  return client::fetch(vm_, fetch_buffer_limit(), port, std::move(request));
}

}  // namespace velkor::client
