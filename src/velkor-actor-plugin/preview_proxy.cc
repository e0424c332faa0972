/*
 * Turns a CBOR request record into an HTTP request to a port inside the VM, and the response back
 * into a CBOR record. The payload is decoded first, then the uri is split into a token and a path,
 * the token is resolved to a port, and only then is the VM called. Each of these stages can end
 * the exchange with a bare status. No state is kept here between requests.
 */
#include "velkor-actor-plugin/preview_proxy.h"

#include "client/fetch.h"
#include "client/http.h"
#include "codec/cbor_view.h"
#include "codec/cbor_writer.h"
#include "support/utf8.h"
#include "velkor-actor-plugin/actions/preview.h"

namespace velkor::plugin {
namespace {

using Kind = cbor::View::Kind;
constexpr std::size_t kMaxKeyBytes = 4096;

// The item behind any tags.
cbor::View untagged(cbor::View v) {
  while ((*v.data() >> 5) == 6) v = v.tag_content();
  return v;
}

// The top three bits of a CBOR head are the major type, 2 for bytes and 3 for text; low bits of 31
// mark a chunked string. So 0x66, a text of six bytes, passes and 0x7F, a chunked text, does not.
bool definite_string(cbor::View v) {
  const std::uint8_t major = *v.data() >> 5;
  return (major == 2 || major == 3) && (*v.data() & 0x1F) != 31;
}

std::optional<std::string> text_of(cbor::View v) {
  v = untagged(v);
  if ((*v.data() >> 5) != 3) return std::nullopt;
  std::string scratch;
  // The result is copied out because the view may point into `scratch`, which ends with this
  // function.
  return std::string(v.string(scratch));  // validated as UTF-8 with the item
}

std::optional<Bytes> body_of(cbor::View v) {
  v = untagged(v);
  const std::uint8_t major = *v.data() >> 5;
  if (major == 2) {
    Bytes out;
    out.reserve(v.string_size());
    v.for_each_chunk([&](std::span<const std::uint8_t> piece) { out.append(piece); });
    return out;
  }
  if (major != 4) return std::nullopt;
  Bytes out;
  // The array form carries one unsigned integer per byte. A negative number or a float has another
  // major type and refuses the whole body.
  for (const cbor::View e : v.elements()) {
    const cbor::View n = untagged(e);
    if ((*n.data() >> 5) != 0) return std::nullopt;
    const auto value = n.integer().value();
    // Checked before the narrowing below: 255 is kept, while 256 would otherwise be stored as 0.
    if (value > 255) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(value));
  }
  return out;
}

std::optional<std::map<std::string, std::string>> headers_of(cbor::View v) {
  v = untagged(v);
  if ((*v.data() >> 5) != 5) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& entry : v.entries()) {
    auto name = text_of(entry.key);
    auto value = text_of(entry.value);
    // One name or value that is not text refuses the whole header map; no partial map is returned.
    if (!name || !value) return std::nullopt;
    // Names are compared byte for byte, so "Host" and "host" stay two entries.
    out.insert_or_assign(std::move(*name), std::move(*value));
  }
  return out;
}

}  // namespace

Result<HttpReqWire> read_http_request(std::span<const std::uint8_t> payload) {
  auto first = cbor::View::first(payload);
  if (!first) return fail(first.error().text());
  const cbor::View map = untagged(*first);
  if ((*map.data() >> 5) != 5) return fail("an HTTP request is a map");
  HttpReqWire out;
  // Presence is tracked apart from the values, because an empty body or an empty header map is
  // still a field that was given.
  bool method = false, uri = false, headers = false, body = false;
  for (const auto& entry : map.entries()) {
    const cbor::View key = untagged(entry.key);
    // This runs before the name is compared, so a malformed key fails the request even where its
    // entry would have been skipped.
    if (!definite_string(key) || key.string_size() > kMaxKeyBytes) return fail("invalid key in an HTTP request");
    std::string scratch;
    const std::string_view name = key.string(scratch);
    // True on the first sight of a field and false on a repeat, which makes a second "method" an
    // error instead of an overwrite.
    const auto once = [&](bool& seen) {
      if (seen) return false;
      seen = true;
      return true;
    };
    if (name == "method") {
      auto text = text_of(entry.value);
      if (!once(method) || !text) return fail("invalid method");
      out.method = std::move(*text);
    } else if (name == "uri") {
      auto text = text_of(entry.value);
      if (!once(uri) || !text) return fail("invalid uri");
      out.uri = std::move(*text);
    } else if (name == "headers") {
      auto map_of = headers_of(entry.value);
      if (!once(headers) || !map_of) return fail("invalid headers");
      out.headers = std::move(*map_of);
    } else if (name == "body") {
      auto bytes = body_of(entry.value);
      if (!once(body) || !bytes) return fail("invalid body");
      out.body = std::move(*bytes);
    }
  }
  if (!method || !uri || !headers || !body) return fail("an HTTP request needs method, uri, headers and body");
  return out;
}

Bytes encode_resp(std::uint16_t status, const std::map<std::string, std::string>& headers,
                  std::span<const std::uint8_t> body) {
  Bytes out;
  cbor::Writer w(out);
  // The count is written ahead of the entries, so it must change together with the pairs below.
  w.map(3);
  w.text("status");
  w.unsigned_int(status);
  w.text("headers");
  w.map(headers.size());
  for (const auto& [name, value] : headers) {
    w.text(name);
    w.text(value);
  }
  w.text("body");
  w.bytes(body);
  return out;
}

// "/preview/abc/x/y" gives token "abc" and path "/x/y"; "/preview/abc" gives "abc" and "/".
// "/preview/" gives an empty token, which is left for the token lookup to judge.
std::optional<PreviewTarget> preview_target(std::string_view uri) {
  constexpr std::string_view prefix = "/preview/";
  std::string path;
  if (auto target = client::parse_request_target(uri)) {
    using Form = client::RequestTarget::Form;
    path = target->form == Form::Absolute && target->path.empty() ? std::string("/") : target->path;
  } else {
    path = std::string(uri);
  }
  if (!path.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = std::string_view(path).substr(prefix.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return PreviewTarget{std::string(rest), "/"};
  return PreviewTarget{std::string(rest.substr(0, slash)), "/" + std::string(rest.substr(slash + 1))};
}

// The arguments are taken by value so that they live in the coroutine's frame across both awaits.
runtime::Task<Bytes> proxy_preview(HostCtx ctx, std::optional<client::Velkor> vm, Bytes payload) {
  const auto answer = [](std::uint16_t status) { return encode_resp(status, {}, {}); };
  auto request = read_http_request(payload.span());
  if (!request) co_return answer(400);
  auto target = preview_target(request->uri);
  if (!target) co_return answer(404);
  auto port = co_await actions::preview::resolve(ctx, target->token);
  if (!port || !*port) co_return answer(404);
  // Checked after the lookup, so the token is resolved even when there is no VM to forward to.
  if (!vm || !*vm) co_return answer(404);

  auto http = client::HttpRequest::make(request->method, target->vm_path);
  if (!http) co_return answer(400);
  for (const auto& [name, value] : request->headers)
    if (!http->headers.append(name, value)) co_return answer(400);
  http->body = std::move(request->body);

  auto response = co_await client::Network(*vm).fetch(**port, std::move(*http));
  // Only a fetch without a response becomes 502; an error status sent by the VM's own server
  // passes through below unchanged.
  if (!response) co_return answer(502);
  std::map<std::string, std::string> headers;
  // CBOR text must be valid UTF-8, which HTTP header values need not be, hence the lossy
  // conversion. Of a repeated name the last value remains.
  for (const client::HttpHeader& h : response->headers.entries()) headers.insert_or_assign(h.name, utf8::lossy(h.value));
  co_return encode_resp(response->status, headers, response->body.span());
}

}  // namespace velkor::plugin
