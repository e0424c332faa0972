// Agent sessions: coding agents that the sidecar runs in the VM, driven through its ACP side.
//
// `Sessions::create_session` asks the sidecar to start an agent of a type and registers the session it
// reports: an entry in the VM's session map (client/sessions/session_entry.h) whose caches hold what
// the agent said of itself, read once more from the sidecar before the id is handed out.
// `send_session_request` passes one JSON-RPC call to the session's agent and returns its answer; at
// most 1024 calls wait per session, and closing the session answers every one still waiting with the
// session-closed response. After each answer the session's state is read again. `close_session`
// forgets a session at once and tells the sidecar in a task nobody waits for; the last 2048 closed ids
// are remembered, so closing one again succeeds. The three streams of a session end when it does;
// a stream holds nothing of the session, so an open one keeps no session alive.
//
// Everything the ACP side is asked goes through `send_acp_request`: one extension request under the
// VM's scope, its answer sorted into the ACP answer or a client error (a rejection and an ACP error
// answer both as `Kernel`). Lookups, listings and stream openings are synchronous and never reach
// the sidecar. The VM's agents report on their own through extension events, which the VM's event
// pump (client/sessions/acp_event_pump.h) hands to the sessions.
#pragma once

#include "acp-protocol/messages.h"
#include "client/error.h"
#include "client/json_rpc.h"
#include "client/sessions/records.h"
#include "client/sessions/session_entry.h"
#include "client/velkor.h"
#include "runtime/spawn.h"
#include "runtime/task.h"
#include "runtime/watch.h"
#include "support/thread_annotations.h"

#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velkor::client {

inline constexpr std::size_t kSessionPendingRequestLimit = 1024;
inline constexpr std::size_t kClosedSessionMemory = 2048;
inline constexpr std::uint64_t kPromptChunkLimit = 262'144;
inline constexpr std::uint64_t kPromptTextLimit = 16'777'216;
// How long a permission question waits for a client's answer.
inline constexpr std::chrono::milliseconds kPermissionWait{120'000};

struct VelkorInner;

// What a VM keeps of its sessions (made by the bring-up in the VM's family states).
struct SessionsState {
  explicit SessionsState(std::string reference) : host_tool_reference(std::move(reference)) {}
  // What every new session's agent is told of the VM's host tools (empty when it has none).
  const std::string host_tool_reference;
  Mutex map_mutex;
  std::unordered_map<std::string, std::shared_ptr<SessionEntry>> sessions GUARDED_BY(map_mutex);
  Mutex closed_mutex;
  std::deque<std::string> closed_sessions GUARDED_BY(closed_mutex);  // oldest first, at most 2048
  Mutex closing_mutex;
  std::set<std::string> closing_sessions GUARDED_BY(closing_mutex);  // whose close task has not finished
  std::atomic<std::int64_t> next_request_id{1};                      // never reused, across sessions
  Mutex pump_mutex;
  runtime::AbortOnDrop event_pump GUARDED_BY(pump_mutex);  // goes with the VM's state
  // How far the pump has got: the events ever queued for it, and those it has handled.
  std::shared_ptr<const std::atomic<std::uint64_t>> pump_queued GUARDED_BY(pump_mutex);
  std::optional<runtime::watch::Receiver<std::uint64_t>> pump_handled GUARDED_BY(pump_mutex);
};

// The agent's answer to one prompt, with the message text it streamed meanwhile.
struct PromptResult {
  JsonRpcResponse response;
  std::string text;
};

struct SessionInfo {
  std::string session_id;
  std::string agent_type;
  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

// A session's notifications, read one at a time; lost ones (a lossy stream that fell behind) are
// skipped without a word. Ends when the session does, after what it still holds.
class SessionEvents {
 public:
  explicit SessionEvents(NotificationReceiver receiver) : receiver_(std::move(receiver)) {}
  // The next notification, or none at the end. The stream must outlive the wait.
  runtime::Task<std::optional<JsonRpcNotification>> next();
  // Of a lossless stream: how many notifications have been sent to it (null for a lossy one).
  const std::shared_ptr<const std::atomic<std::uint64_t>>& sent() const { return receiver_.sent(); }

 private:
  NotificationReceiver receiver_;
};

// A session's permission requests or agent exits, likewise.
template <class T>
class SessionStream {
 public:
  explicit SessionStream(runtime::broadcast::Receiver<T> receiver) : receiver_(std::move(receiver)) {}
  runtime::Task<std::optional<T>> next() {
    for (;;) {
      auto received = co_await receiver_.recv();
      if (auto* item = std::get_if<T>(&received)) co_return std::move(*item);
      if (std::holds_alternative<runtime::broadcast::Closed>(received)) co_return std::nullopt;
    }
  }

 private:
  runtime::broadcast::Receiver<T> receiver_;
};

// The sessions' state of a VM, or null for a VM state made without one.
SessionsState* sessions_of(const VelkorInner& vm);

// The one road to the sidecar's ACP side.
runtime::Task<ClientResult<acp::AcpResponse>> send_acp_request(std::shared_ptr<VelkorInner> vm, acp::AcpRequest request);
// "unexpected response to {request}: {debug form of the answer}".
ClientError unexpected_acp_response(std::string_view request_name, const acp::AcpResponse& response);

// "prompt text capture is {total} bytes, limit is 16777216".
ClientError prompt_text_limit_error(std::uint64_t total);
// Adds the text of an "agent_message_chunk" update to `text`; anything else changes nothing.
ClientResult<void> accumulate_agent_message_chunk(const JsonRpcNotification& notification, std::uint64_t& chunks,
                                                  std::string& text);

// The caller's instructions and the generated ones, each trimmed, joined by one empty line; none when
// both are blank.
std::optional<std::string> combine_instructions(const std::optional<std::string>& caller, std::string_view generated);

// "session/prompt", ..., through a handle. A view over the VM's state; may be a temporary.
class Sessions {
 public:
  explicit Sessions(const Velkor& vm) : vm_(vm.shared()) {}

  runtime::Task<ClientResult<std::string>> create_session(std::string agent_type, CreateSessionOptions options) const;
  runtime::Task<ClientResult<void>> register_session(std::string session_id, std::string agent_type,
                                                     SessionStateResponse state) const;
  runtime::Task<ClientResult<void>> hydrate_session_state(std::string session_id) const;
  runtime::Task<ClientResult<JsonRpcResponse>> send_session_request(std::string session_id, std::string method,
                                                                    std::optional<boost::json::value> params) const;
  runtime::Task<ClientResult<acp::AcpResponse>> send_acp_request(acp::AcpRequest request) const;
  // "session/prompt" with one text block; returns once the agent has answered and every chunk it
  // sent before its answer has been collected.
  runtime::Task<ClientResult<PromptResult>> prompt(std::string session_id, std::string text) const;

  // A permission question of the session's agent, shown to the clients watching the session's
  // permission requests: their reply word ("once", "always", "reject"), "reject" when nobody
  // watches or the session closes, none when the session is unknown or nobody answers in `wait`.
  runtime::Task<std::optional<std::string>> deliver_sidecar_permission_request(
      std::string session_id, std::string permission_id, boost::json::value params,
      std::chrono::milliseconds wait = kPermissionWait) const;
  // A client's answer: to the question waiting under the id, else to the agent as
  // "request/permission".
  runtime::Task<ClientResult<JsonRpcResponse>> respond_permission(std::string session_id, std::string permission_id,
                                                                  PermissionReply reply) const;

  // Returns at once; the close finishes in a task of its own.
  ClientResult<void> close_session(const std::string& session_id) const;

  std::vector<SessionInfo> list_sessions() const;
  std::optional<AgentInfo> get_session_agent_info(const std::string& session_id) const;
  // None also when what is cached says nothing at all.
  std::optional<AgentCapabilities> get_session_capabilities(const std::string& session_id) const;

  ClientResult<SessionEvents> on_session_event(const std::string& session_id) const;
  // The same without the 1024 limit: for the capture that stores every notification.
  ClientResult<SessionEvents> on_session_event_lossless(const std::string& session_id) const;
  ClientResult<SessionStream<PermissionRequest>> on_permission_request(const std::string& session_id) const;
  ClientResult<SessionStream<AgentExitEvent>> on_agent_exit(const std::string& session_id) const;

  // Runs `operation` on the live session's entry, or fails with "session not found: {id}". The
  // operation is short and never waits.
  template <class Operation>
  auto require_session(const std::string& session_id, Operation operation) const
      -> ClientResult<std::invoke_result_t<Operation, SessionEntry&>>;

  // Forgets one waiting request (its slot and its pending-method record); nothing when the session is gone.
  void cleanup_pending_resolver(const std::string& session_id, std::int64_t request_id) const;
  // What a successful "session/set_config_option" or "session/set_mode" changes in the caches.
  ClientResult<void> apply_post_send_cache_updates(const std::string& session_id, std::string_view method,
                                                   const std::optional<boost::json::value>& params) const;

 private:
  std::shared_ptr<SessionEntry> find(const std::string& session_id) const;
  std::shared_ptr<VelkorInner> vm_;
};

template <class Operation>
auto Sessions::require_session(const std::string& session_id, Operation operation) const
    -> ClientResult<std::invoke_result_t<Operation, SessionEntry&>> {
  using Value = std::invoke_result_t<Operation, SessionEntry&>;
  const std::shared_ptr<SessionEntry> entry = find(session_id);
  if (!entry) return std::unexpected(ClientError(client_error::SessionNotFound{session_id}));
  if constexpr (std::is_void_v<Value>) {
    operation(*entry);
    return {};
  } else {
    return operation(*entry);
  }
}

}  // namespace velkor::client
