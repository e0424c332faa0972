// One HTTP request into a port of the VM (`Network::fetch`), and the bounds on every part of it.
//
// The sidecar makes the request inside the VM: the request travels as a `VmFetchRequest` (method,
// path and query, the headers as a JSON object with one value per name, the body as text) and the
// answer comes back as a JSON text {status, statusText, headers: [[name, value]...], body: base64}.
// Every part of the exchange is bounded by one limit, the smaller of the transport's frame limit and
// 16 MiB, read once per call; a part over it fails with the client's Sidecar error "<part> is <n>
// bytes, limit is <limit>" before anything is sent (or, for the answer, before it is decoded).
#pragma once

#include "client/error.h"
#include "client/http.h"
#include "client/velkor.h"
#include "codec/record.h"
#include "runtime/task.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::client {

inline constexpr std::uint64_t kFetchBufferCap = std::uint64_t{16} * 1024 * 1024;

// "<label> is <size> bytes, limit is <limit>" when size > limit.
Result<void> ensure_fetch_component_within_limit(std::string_view label, std::uint64_t size, std::uint64_t limit);
// The base64 text under "fetch response body base64", then its decoded size estimate
// ⌊(n + 3) / 4⌋ × 3 under "fetch response body".
Result<void> ensure_fetch_base64_body_within_limit(std::string_view base64, std::uint64_t limit);
// method + path + headers_json + body under "fetch request payload".
Result<void> ensure_fetch_request_payload_within_limit(std::string_view method, std::string_view path,
                                                       std::string_view headers_json,
                                                       const std::optional<std::string>& body, std::uint64_t limit);

// One header of the VM's answer.
struct FetchHeaderPair {
  std::string name;
  std::string value;
  friend bool operator==(const FetchHeaderPair&, const FetchHeaderPair&) = default;
};
VELKOR_RECORD(FetchHeaderPair, (name, value))

// The VM's answer, as the sidecar's JSON text holds it.
struct VmFetchResponsePayload {
  std::uint16_t status = 0;
  std::optional<std::string> status_text;
  std::optional<std::vector<FetchHeaderPair>> headers;
  std::optional<std::string> body;
  friend bool operator==(const VmFetchResponsePayload&, const VmFetchResponsePayload&) = default;
};
VELKOR_RECORD(VmFetchResponsePayload, (status, status_text, headers, body), codec::camel_case)

// The VM's answer with its body as the sidecar's text holds it: padded standard base64, checked to be
// canonical (the one text of its bytes, support/base64.h), for a caller that passes the body on in
// that form and need not decode it. `body_base64` views memory that `holder` keeps (the parsed
// answer), so the text is never copied out of it; a copy of the value shares it.
struct EncodedHttpResponse {
  std::uint16_t status = 200;
  HttpHeaderMap headers;
  std::string_view body_base64;
  std::shared_ptr<const void> holder;
  std::optional<std::string> status_text;
};

namespace detail {
// The VM's answer from the sidecar's JSON text, every part checked against `limit`, as `fetch` reads it.
Result<HttpResponse> read_fetch_answer(std::string_view json_text, std::uint64_t limit);
}  // namespace detail

// HTTP into the VM's ports, through a handle.
class Network {
 public:
  explicit Network(const Velkor& vm) : vm_(vm.shared()) {}

  // One HTTP request to a port of the VM, bounded by `fetch_buffer_limit`.
  runtime::Task<Result<HttpResponse>> fetch(std::uint16_t port, HttpRequest request) const;
  // The same, the body left in its base64; the same failures.
  runtime::Task<Result<EncodedHttpResponse>> fetch_encoded(std::uint16_t port, HttpRequest request) const;
  // The smaller of the transport's frame limit and 16 MiB.
  std::uint64_t fetch_buffer_limit() const;

 private:
  std::shared_ptr<VelkorInner> vm_;
};

}  // namespace velkor::client
