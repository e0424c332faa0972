// The actor's HTTP route: requests on signed preview links, forwarded to the VM port of their token.
//
// The host hands every HTTP request of the actor's route over as CBOR {method, uri, headers, body};
// a link's path is "/preview/<token>/<path in the VM>". A stored, unexpired token sends the request,
// without its query string, to the token's port of the VM that runs (none is ever brought up for
// it), and the VM's answer comes back. Every outcome is an HTTP answer, CBOR {status, headers, body}:
//   400  the request is not such a record, or cannot form an HTTP request
//   404  the path is no preview link, the token is unknown or expired (an expired row is deleted),
//        its lookup fails, or no VM runs
//   502  the request into the VM fails
// The answers made here have no headers and no body; nothing is logged and no error text leaves.
#pragma once

#include "client/velkor.h"
#include "runtime/task.h"
#include "support/bytes.h"
#include "support/result.h"
#include "velkor-actor-plugin/host_ctx.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

namespace velkor::plugin {

struct HttpReqWire {
  std::string method;
  std::string uri;
  std::map<std::string, std::string> headers;  // of a repeated name the last value
  Bytes body;
};

// The host's request record: a map (tags before any item skipped) holding "method", "uri", "headers"
// and "body" once each, other keys skipped; keys are definite strings of at most 4096 bytes; texts
// may be chunked; the body is a byte string or an array of byte values. Anything else fails.
Result<HttpReqWire> read_http_request(std::span<const std::uint8_t> payload);

// {status, headers, body}: a map of three entries, every head in its shortest form.
Bytes encode_resp(std::uint16_t status, const std::map<std::string, std::string>& headers, std::span<const std::uint8_t> body);

// Where a preview link leads: the token, and the path to ask the VM for.
struct PreviewTarget {
  std::string token;
  std::string vm_path;
};
// None when the request's path (its path component, or the whole uri when it is no valid request
// target) does not begin with "/preview/".
std::optional<PreviewTarget> preview_target(std::string_view uri);

runtime::Task<Bytes> proxy_preview(HostCtx ctx, std::optional<client::Velkor> vm, Bytes payload);

}  // namespace velkor::plugin
