// The session actions: start an agent session in the VM and record it, close it and delete its
// history, list the stored sessions (whether each is running now) and read one's stored history.
// Every created session gets two tasks that carry its notifications and its agent's exits to the
// clients as broadcasts ("sessionEvent", stored with the session's history, and "agentCrashed"), and
// a third for its permission requests ("permissionRequest").
#pragma once

#include "client/json_rpc.h"
#include "client/sessions/records.h"
#include "client/velkor.h"
#include "codec/record.h"
#include "runtime/task.h"
#include "support/result.h"
#include "velkor-actor-plugin/actions/action.h"
#include "velkor-actor-plugin/actions/arg_records.h"

#include "runtime/watch.h"

#include <boost/json/value.hpp>

#include <atomic>
#include <memory>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::actions {

struct PersistedSessionDto {
  std::string session_id;
  std::string agent_type;
  double created_at = 0;
  std::string status;  // "running" or "idle"
};
VELKOR_RECORD(PersistedSessionDto, (session_id, agent_type, created_at, status), codec::camel_case)

struct PersistedSessionEventDto {
  std::string session_id;
  std::int64_t seq = 0;
  boost::json::value event;
  double created_at = 0;
};
VELKOR_RECORD(PersistedSessionEventDto, (session_id, seq, event, created_at), codec::camel_case)

struct PromptResultDto {
  client::JsonRpcResponse response;
  std::string text;
};
VELKOR_RECORD(PromptResultDto, (response, text), codec::camel_case)

// How far a session's event capture has got: what was sent to it, and what it has broadcast and
// stored. sendPrompt waits behind it.
class CaptureProgress {
 public:
  explicit CaptureProgress(std::shared_ptr<const std::atomic<std::uint64_t>> sent);
  void handled_one();
  // Until everything sent to the capture so far is handled, or the capture has ended.
  runtime::Task<void> caught_up() const;

 private:
  std::shared_ptr<const std::atomic<std::uint64_t>> sent_;
  std::uint64_t handled_count_ = 0;
  runtime::watch::Sender<std::uint64_t> handled_;
  runtime::watch::Receiver<std::uint64_t> handled_view_;
};

namespace sessions {

runtime::Task<Result<PromptResultDto>> send_prompt(ActionContext cx, std::string session_id, std::string text);
runtime::Task<Result<void>> respond_permission(ActionContext cx, std::string session_id, std::string permission_id,
                                               std::string reply);
// "once", "always" or "reject", exactly.
Result<client::PermissionReply> parse_permission_reply(std::string_view text);
// Writes the stored session's transcript into the VM's root and fails: a stored session cannot be
// resumed here.
runtime::Task<Result<void>> resume_session(const plugin::HostCtx& host, std::string session_id);
// The path of the transcript written.
runtime::Task<Result<std::string>> reconstruct_transcript_to_file(const plugin::HostCtx& host, std::string session_id);

runtime::Task<Result<std::string>> create_session(ActionContext cx, std::string agent_type,
                                                  std::optional<CreateSessionOptionsDto> options);
runtime::Task<Result<void>> close_session(ActionContext cx, std::string session_id);
runtime::Task<Result<std::vector<PersistedSessionDto>>> list_persisted_sessions(ActionContext cx);
runtime::Task<Result<std::vector<PersistedSessionEventDto>>> get_session_events(ActionContext cx, std::string session_id);

// Whether the VM client has a live session of exactly this id.
bool is_session_live(const client::Velkor& vm, std::string_view id);

// The three tasks of a session, each filed in `vars` under its key (a task already there is aborted
// first); a session that cannot be subscribed to is logged and keeps what it had.
void spawn_event_capture(const plugin::HostCtx& host, const client::Velkor& vm, Vars& vars, const std::string& session_id,
                         const std::string& live_id);
void spawn_permission_pump(const plugin::HostCtx& host, const client::Velkor& vm, Vars& vars,
                           const std::string& session_id, const std::string& live_id);
void spawn_exit_capture(const plugin::HostCtx& host, const client::Velkor& vm, Vars& vars, const std::string& session_id,
                        const std::string& live_id);

// The broadcast payloads.
Result<Bytes> encode_session_event(std::string_view session_id, const boost::json::value& notification);
Result<Bytes> encode_session_event(std::string_view session_id, boost::json::value&& notification);
Result<Bytes> encode_agent_crashed_event_value(std::string_view session_id, boost::json::value exit_event);
Result<Bytes> encode_permission_request_event(std::string_view session_id, std::string_view permission_id,
                                              const std::optional<std::string>& description,
                                              const boost::json::value& params);

}  // namespace sessions
}  // namespace velkor::actions
