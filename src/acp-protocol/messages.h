// The ACP messages: how agent sessions in the VM are driven through the sidecar's extension envelope.
//
// Every message here travels BARE-encoded as the payload of an `ExtEnvelope` in the namespace
// `acp_namespace`:
//   AcpRequest           in RequestPayload::ExtEnvelope, under the VM's scope; answered by
//   AcpResponse          in ResponsePayload::ExtEnvelope, under the same request id
//   AcpEvent             in EventPayload::ExtEnvelope; answered by nothing
//   AcpCallback          in SidecarRequestPayload::ExtEnvelope; answered by
//   AcpCallbackResponse  in SidecarResponsePayload::ExtEnvelope
// Texts described as JSON hold a JSON document as text. Declaration order is the wire format.
#pragma once

#include "codec/debug_form.h"
#include "codec/record.h"
#include "sidecar-protocol/envelope.h"
#include "sidecar-protocol/responses.h"
#include "support/bytes.h"
#include "support/result.h"

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velkor::acp {

inline constexpr std::string_view acp_namespace = "kestrix.velkor.acp";

// --- requests --------------------------------------------------------------------------------

// We always send Runtime0; the values mean nothing to us beyond their number.
enum class AcpAgentRuntime { Runtime0, Runtime1, Runtime2 };
VELKOR_ENUM(AcpAgentRuntime, codec::keep_case, Runtime0, Runtime1, Runtime2)

struct AcpCreateSessionRequest {
  std::string agent_type;
  AcpAgentRuntime runtime = AcpAgentRuntime::Runtime0;
  std::string cwd;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::uint32_t protocol_version = 0;  // we always send 1
  std::string client_capabilities;     // JSON
  std::string mcp_servers;             // JSON
  bool skip_os_instructions = false;
  std::optional<std::string> additional_instructions;
  friend bool operator==(const AcpCreateSessionRequest&, const AcpCreateSessionRequest&) = default;
};
VELKOR_RECORD(AcpCreateSessionRequest, (agent_type, runtime, cwd, args, env, protocol_version, client_capabilities,
                                        mcp_servers, skip_os_instructions, additional_instructions))

// One JSON-RPC request to the agent ("session/prompt", ...).
struct AcpSessionRequest {
  std::string session_id;
  std::string method;
  std::optional<std::string> params;  // JSON
  friend bool operator==(const AcpSessionRequest&, const AcpSessionRequest&) = default;
};
VELKOR_RECORD(AcpSessionRequest, (session_id, method, params))

struct AcpGetSessionStateRequest {
  std::string session_id;
  friend bool operator==(const AcpGetSessionStateRequest&, const AcpGetSessionStateRequest&) = default;
};
VELKOR_RECORD(AcpGetSessionStateRequest, (session_id))

struct AcpCloseSessionRequest {
  std::string session_id;
  friend bool operator==(const AcpCloseSessionRequest&, const AcpCloseSessionRequest&) = default;
};
VELKOR_RECORD(AcpCloseSessionRequest, (session_id))

struct AcpResumeSessionRequest {
  std::string session_id;
  std::string agent_type;
  std::optional<std::string> resume_data;
  std::string cwd;
  std::map<std::string, std::string> env;
  friend bool operator==(const AcpResumeSessionRequest&, const AcpResumeSessionRequest&) = default;
};
VELKOR_RECORD(AcpResumeSessionRequest, (session_id, agent_type, resume_data, cwd, env))

// Variants 5 and 6: the sidecar understands them, we never send them, and only their shapes are
// fixed, so they are named by their index.
struct AcpRequest5 {
  std::string text;
  Bytes chunk;
  friend bool operator==(const AcpRequest5&, const AcpRequest5&) = default;
};
VELKOR_RECORD(AcpRequest5, (text, chunk))

struct AcpRequest6 {
  std::uint8_t value = 0;
  friend bool operator==(const AcpRequest6&, const AcpRequest6&) = default;
};
VELKOR_RECORD(AcpRequest6, (value))

struct AcpRequest {
  std::variant<AcpCreateSessionRequest, AcpSessionRequest, AcpGetSessionStateRequest, AcpCloseSessionRequest,
               AcpResumeSessionRequest, AcpRequest5, AcpRequest6>
      value;
  friend bool operator==(const AcpRequest&, const AcpRequest&) = default;
};
VELKOR_UNION(AcpRequest, codec::externally_tagged, "AcpCreateSessionRequest", "AcpSessionRequest",
             "AcpGetSessionStateRequest", "AcpCloseSessionRequest", "AcpResumeSessionRequest", "AcpRequest5",
             "AcpRequest6")

// --- responses -------------------------------------------------------------------------------

struct AcpSessionCreatedResponse {
  std::string session_id;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> modes;              // JSON
  std::vector<std::string> config_options;       // JSON each
  std::optional<std::string> agent_capabilities;  // JSON
  std::optional<std::string> agent_info;          // JSON
  friend bool operator==(const AcpSessionCreatedResponse&, const AcpSessionCreatedResponse&) = default;
};
VELKOR_RECORD(AcpSessionCreatedResponse, (session_id, pid, modes, config_options, agent_capabilities, agent_info))

struct AcpSessionRpcResponse {
  std::string session_id;
  std::string response;  // the agent's JSON-RPC response
  friend bool operator==(const AcpSessionRpcResponse&, const AcpSessionRpcResponse&) = default;
};
VELKOR_RECORD(AcpSessionRpcResponse, (session_id, response))

struct AcpSessionStateResponse {
  std::string session_id;
  std::string agent_type;
  std::string process_id;
  std::optional<std::uint32_t> pid;
  bool closed = false;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> modes;              // JSON
  std::vector<std::string> config_options;       // JSON each
  std::optional<std::string> agent_capabilities;  // JSON
  std::optional<std::string> agent_info;          // JSON
  friend bool operator==(const AcpSessionStateResponse&, const AcpSessionStateResponse&) = default;
};
VELKOR_RECORD(AcpSessionStateResponse, (session_id, agent_type, process_id, pid, closed, exit_code, modes,
                                        config_options, agent_capabilities, agent_info))

struct AcpSessionClosedResponse {
  std::string session_id;
  friend bool operator==(const AcpSessionClosedResponse&, const AcpSessionClosedResponse&) = default;
};
VELKOR_RECORD(AcpSessionClosedResponse, (session_id))

struct AcpSessionResumedResponse {
  std::string session_id;
  std::string mode;
  friend bool operator==(const AcpSessionResumedResponse&, const AcpSessionResumedResponse&) = default;
};
VELKOR_RECORD(AcpSessionResumedResponse, (session_id, mode))

struct AcpErrorResponse {
  std::string code;
  std::string message;
  friend bool operator==(const AcpErrorResponse&, const AcpErrorResponse&) = default;
};
VELKOR_RECORD(AcpErrorResponse, (code, message))

struct AcpPendingResponse {
  std::string process_id;
  friend bool operator==(const AcpPendingResponse&, const AcpPendingResponse&) = default;
};
VELKOR_RECORD(AcpPendingResponse, (process_id))

struct AcpAgentEntry {
  std::string id;
  bool installed = false;
  std::string adapter_entrypoint;
  friend bool operator==(const AcpAgentEntry&, const AcpAgentEntry&) = default;
};
VELKOR_RECORD(AcpAgentEntry, (id, installed, adapter_entrypoint))

struct AcpListAgentsResponse {
  std::vector<AcpAgentEntry> agents;
  friend bool operator==(const AcpListAgentsResponse&, const AcpListAgentsResponse&) = default;
};
VELKOR_RECORD(AcpListAgentsResponse, (agents))

// We never ask for AcpErrorResponse, AcpPendingResponse or AcpListAgentsResponse: they are always
// unexpected answers.
struct AcpResponse {
  std::variant<AcpSessionCreatedResponse, AcpSessionRpcResponse, AcpSessionStateResponse, AcpSessionClosedResponse,
               AcpSessionResumedResponse, AcpErrorResponse, AcpPendingResponse, AcpListAgentsResponse>
      value;
  friend bool operator==(const AcpResponse&, const AcpResponse&) = default;
};
VELKOR_UNION(AcpResponse, codec::externally_tagged, "AcpSessionCreatedResponse", "AcpSessionRpcResponse",
             "AcpSessionStateResponse", "AcpSessionClosedResponse", "AcpSessionResumedResponse", "AcpErrorResponse",
             "AcpPendingResponse", "AcpListAgentsResponse")

// --- events ----------------------------------------------------------------------------------

// A JSON-RPC notification of the agent ("session/update", ...).
struct AcpSessionNotificationEvent {
  std::string session_id;
  std::string notification;
  friend bool operator==(const AcpSessionNotificationEvent&, const AcpSessionNotificationEvent&) = default;
};
VELKOR_RECORD(AcpSessionNotificationEvent, (session_id, notification))

// Standard error output of the agent adapter.
struct AcpAgentStderrEvent {
  std::string session_id;
  std::string agent_type;
  std::string process_id;
  Bytes chunk;
  friend bool operator==(const AcpAgentStderrEvent&, const AcpAgentStderrEvent&) = default;
};
VELKOR_RECORD(AcpAgentStderrEvent, (session_id, agent_type, process_id, chunk))

struct AcpAgentExitedEvent {
  std::string session_id;
  std::string agent_type;
  std::string process_id;
  std::optional<std::int32_t> exit_code;
  std::string restart;
  std::uint32_t restart_count = 0;
  std::uint32_t max_restarts = 0;
  friend bool operator==(const AcpAgentExitedEvent&, const AcpAgentExitedEvent&) = default;
};
VELKOR_RECORD(AcpAgentExitedEvent,
              (session_id, agent_type, process_id, exit_code, restart, restart_count, max_restarts))

struct AcpEvent {
  std::variant<AcpSessionNotificationEvent, AcpAgentStderrEvent, AcpAgentExitedEvent> value;
  friend bool operator==(const AcpEvent&, const AcpEvent&) = default;
};
VELKOR_UNION(AcpEvent, codec::externally_tagged, "AcpSessionNotificationEvent", "AcpAgentStderrEvent",
             "AcpAgentExitedEvent")

// --- callbacks -------------------------------------------------------------------------------

struct AcpPermissionCallback {
  std::string session_id;
  std::string permission_id;
  std::string params;  // JSON: the permission request's parameters
  friend bool operator==(const AcpPermissionCallback&, const AcpPermissionCallback&) = default;
};
VELKOR_RECORD(AcpPermissionCallback, (session_id, permission_id, params))

// A JSON-RPC request of the agent to its client ("fs/read_text_file", ...).
struct AcpHostRequestCallback {
  std::string session_id;
  std::string request;
  friend bool operator==(const AcpHostRequestCallback&, const AcpHostRequestCallback&) = default;
};
VELKOR_RECORD(AcpHostRequestCallback, (session_id, request))

struct AcpCallback {
  std::variant<AcpPermissionCallback, AcpHostRequestCallback> value;
  friend bool operator==(const AcpCallback&, const AcpCallback&) = default;
};
VELKOR_UNION(AcpCallback, codec::externally_tagged, "AcpPermissionCallback", "AcpHostRequestCallback")

// `reply` is "once", "always" or "reject" ("reject" when no reply came).
struct AcpPermissionCallbackResponse {
  std::string permission_id;
  std::string reply;
  friend bool operator==(const AcpPermissionCallbackResponse&, const AcpPermissionCallbackResponse&) = default;
};
VELKOR_RECORD(AcpPermissionCallbackResponse, (permission_id, reply))

struct AcpHostRequestCallbackResponse {
  std::optional<std::string> response;  // the JSON-RPC response as JSON text
  friend bool operator==(const AcpHostRequestCallbackResponse&, const AcpHostRequestCallbackResponse&) = default;
};
VELKOR_RECORD(AcpHostRequestCallbackResponse, (response))

struct AcpCallbackResponse {
  std::variant<AcpPermissionCallbackResponse, AcpHostRequestCallbackResponse> value;
  friend bool operator==(const AcpCallbackResponse&, const AcpCallbackResponse&) = default;
};
VELKOR_UNION(AcpCallbackResponse, codec::externally_tagged, "AcpPermissionCallbackResponse",
             "AcpHostRequestCallbackResponse")

// --- riding in the sidecar protocol ----------------------------------------------------------
//
// Encoding cannot fail, so wrapping does not either.

// The envelope of a request, to be sent as RequestPayload::ExtEnvelope under the VM's scope.
sidecar::ExtEnvelope request_envelope(const AcpRequest& request);

// The ACP answer in the envelope a request was answered with (the requester has sorted out the other
// answers, a rejection among them). Fails with "unexpected ACP Ext namespace: {namespace}" without
// looking at the payload, or "failed to decode ACP response: {reader error}"; bytes after the
// response are ignored.
Result<AcpResponse> response_from(const sidecar::ExtEnvelope& envelope);

// The answer a requester expects, or "unexpected response to {request variant}: {debug form}".
template <class Expected>
Result<Expected> expect_response(const AcpRequest& request, AcpResponse response) {
  if (auto* expected = std::get_if<Expected>(&response.value)) return std::move(*expected);
  return fail(fmt::format("unexpected response to {}: {}", codec::variant_name<AcpRequest>(request.value.index()),
                          debug::to_string(response)));
}

// The ACP event in an event's envelope: "unknown extension namespace" for another namespace, or the
// reader's error. Envelopes of other namespaces are passed over by their receiver.
Result<AcpEvent> event_from(const sidecar::ExtEnvelope& envelope);

// The ACP callback in a sidecar request's envelope: "unknown extension namespace", or
// "invalid ACP callback: {reader error}".
Result<AcpCallback> callback_from(const sidecar::ExtEnvelope& envelope);

// The envelope of the answer to a callback, returned as SidecarResponsePayload::ExtEnvelope under the
// callback's request id and scope.
sidecar::ExtEnvelope callback_response_envelope(const AcpCallbackResponse& response);

}  // namespace velkor::acp
