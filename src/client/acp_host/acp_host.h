// The host side of the agents in a VM: the sidecar's "ext" requests, each carrying an agent's
// permission question or one of its JSON-RPC requests to its client, answered with the VM's
// sessions and files.
//
// The bring-up enters each VM in `vm_permission_routers()` and registers the callback of
// `permission_request_callback` on its transport (`register_acp_host`); the shut-down takes the VM
// out again (`withdraw_acp_host`), after which its requests find no VM. The transport runs the
// callback on a task of its own per request, so a question that waits for a client holds only its
// own task.
//
// The callback entry, for a sidecar request of the "ext" kind:
//   not an extension envelope   an envelope "kestrix.velkor.acp" holding the text "permission
//                               callback received a non-extension request"
//   another namespace           an envelope in that namespace holding "unknown extension namespace"
//   not an ACP callback         fails ("sidecar error: invalid ACP callback: <why>"): the transport
//                               logs it and the sidecar gets no answer
//   a permission callback       its params parsed (the empty object when they are no JSON), the
//                               question routed, the reply word ("reject" for none) answered
//   a host request              `dispatch_acp_host_request`, its response text answered
//
// A JSON-RPC request gets exactly one response, also one without an id; the id comes back as it was
// given (null when absent). Errors: -32700 "Parse error: <why>" (id null), -32600 "Invalid Request:
// missing method", -32602 "<method> requires object params" (before the method is looked up),
// -32601 "Method not found: <method>" with data {"method": <method>}, and each method's own. A
// response that would not fit in the transport's frame is replaced by -32603 "ACP host response is
// <n> bytes, limit is <limit>" with the request's id, so that no agent waits for an answer that the
// transport could not send.
//
// Methods ("also" are aliases): "session/request_permission" (client/acp_host/permissions.h);
// "fs/read_text_file" also "fs/read", "fs/write_text_file" also "fs/write", "fs/read_dir" also
// "fs/readDir" (client/acp_host/files.h). Every method but the permission question first looks its
// VM up, and fails with "VM is no longer available" before reading any parameter when there is none.
#pragma once

#include "client/acp_host/host_method.h"
#include "runtime/task.h"
#include "sidecar-client/transport.h"
#include "sidecar-protocol/envelope.h"
#include "sidecar-protocol/protocol.h"

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace velkor::client {

struct VelkorInner;

// Enters the VM in the routers (an entry already there stays) and registers the "ext" callback on
// its transport. For the bring-up, once the VM's state is complete.
void register_acp_host(const std::shared_ptr<VelkorInner>& vm);
// Takes the VM's entry out of the routers; a missing entry is no error. For the shut-down.
void withdraw_acp_host(const VelkorInner& vm);

// The "ext" callback of `transport`: looks VMs up among that transport's entries alone, and sizes
// its answers to the transport's frame limit at the time of each request.
std::shared_ptr<const sidecar_client::WireCallback> permission_request_callback(
    const std::shared_ptr<sidecar_client::SidecarTransport>& transport);

// One extension envelope that came through the transport with `serial` under `scope`, answered
// within `max_frame_bytes` (the entry above, from the namespace check on).
runtime::Task<sidecar_client::TransportResult<sidecar::SidecarResponsePayload>> handle_acp_ext_callback(
    std::uint64_t serial, std::uint64_t max_frame_bytes, sidecar::ExtEnvelope envelope, sidecar::OwnershipScope scope);

// The longest response text whose answer fits in a frame of `max_frame_bytes` under `scope`.
std::size_t acp_response_budget(const sidecar::OwnershipScope& scope, std::uint64_t max_frame_bytes);

// One JSON-RPC request text, answered with its response text, which is at most `response_budget`
// bytes (when the budget leaves room for the error that says so). Never fails.
runtime::Task<std::string> dispatch_acp_host_request(
    AcpCaller caller, std::string request, std::size_t response_budget = std::numeric_limits<std::size_t>::max());

// The method table: the result of `method` with `params` (absent and null are the empty object).
runtime::Task<AcpResult<boost::json::value>> handle_acp_host_request(AcpCaller caller, std::string method,
                                                                     std::optional<boost::json::value> params);

}  // namespace velkor::client
