// A VmFetchRequest served as a real HTTP/1.1 exchange with a port of a loopback address: the VM's own,
// through the connection `FetchLimits::connect` makes inside the VM's network, or this host's (no other
// address is ever contacted).
//
// The request goes out as `method path HTTP/1.1` (the path with its query, as the request target), a
// Host header (127.0.0.1:port) unless `headers_json` gives one, the headers of `headers_json` (a JSON
// object of name to text, in its order), the body with its Content-Length when there is one, and
// `Connection: close`; Content-Length, Transfer-Encoding and Connection headers of `headers_json` are
// left out, since the framing is ours. The answer is read whole, its body delimited by its
// Content-Length, by the chunked transfer coding or by the end of the connection (none for HEAD, 1xx,
// 204 and 304), and becomes a VmFetchResponse whose text is
//   {"status": 200, "statusText": "OK", "headers": [["Name", "value"], ...], "body": "<base64>"}
// with the headers in the order they came, their names as written (bytes that are not UTF-8 become
// U+FFFD), and the body in padded standard base64.
//
// Failures are RejectedResponses with an errno word and a message: the word of the socket's error
// (ECONNREFUSED, ECONNRESET, ...), EIO for an answer that is not HTTP or that stops short, EFBIG when
// the answer's bytes exceed `max_answer_bytes`, ETIMEDOUT when the whole exchange takes longer than
// `time_limit`, EINVAL for a request that cannot be written (an invalid method, target, header name or
// value, or `headers_json` that is not such an object).
//
// Blocking, for a worker thread; thread-safe (each call has its own I/O context).
#pragma once

#include "sidecar-protocol/requests.h"
#include "sidecar-protocol/responses.h"

#include "support/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace velkor::devkit {

struct FetchLimits {
  std::size_t max_answer_bytes = std::size_t{16} * 1024 * 1024;
  std::chrono::milliseconds time_limit = std::chrono::seconds(30);
  // Where the port is: a socket to it (connected or still connecting, non-blocking, the caller's to
  // own), or the failure whose errno word the refusal takes. None: this host's own loopback.
  std::function<Result<int>(std::uint16_t port)> connect;
};

sidecar::ResponsePayload fetch_from_vm(const sidecar::VmFetchRequest& request, const FetchLimits& limits = {});

}  // namespace velkor::devkit
