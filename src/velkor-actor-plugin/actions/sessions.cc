#include "velkor-actor-plugin/actions/sessions.h"

#include "client/sessions/sessions.h"
#include "codec/json.h"
#include "codec/debug_form.h"
#include "codec/json_compat.h"
#include "support/base64.h"
#include "velkor-actor-plugin/persistence/fs.h"
#include "support/log.h"
#include "velkor-actor-plugin/actions/broadcasts.h"
#include "velkor-actor-plugin/persistence/gateway.h"
#include "velkor-actor-plugin/persistence/session_events.h"
#include "velkor-actor-plugin/persistence/sessions.h"

#include <algorithm>
#include <limits>

namespace velkor::actions {

namespace json = boost::json;
namespace json_text = velkor::json;
using runtime::Task;
namespace persistence = plugin::persistence;

namespace {

constexpr const char* kTarget = "velkor_actor_plugin::actions";

struct SessionEventPayload {
  json::value event;
  std::string session_id;
};
VELKOR_RECORD(SessionEventPayload, (event, session_id), codec::camel_case)

struct PermissionRequestDto {
  std::optional<std::string> description;
  json::value params;
  std::string permission_id;
};
VELKOR_RECORD(PermissionRequestDto, (description, params, permission_id), codec::camel_case)

struct PermissionRequestPayload {
  PermissionRequestDto request;
  std::string session_id;
};
VELKOR_RECORD(PermissionRequestPayload, (request, session_id), codec::camel_case)

// A column read leniently: a missing or mistyped one reads as empty or 0.
std::string text_column(const persistence::Row& row, std::string_view key) {
  const json::value* v = row.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::int64_t integer_column(const persistence::Row& row, std::string_view key) {
  const json::value* v = row.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v->get_uint64());
  return 0;
}

// --- the three tasks of a session ---------------------------------------------------------------

Task<void> event_capture(plugin::HostCtx host, std::string session_id, client::SessionEvents events,
                         std::shared_ptr<CaptureProgress> progress) {
  while (auto notification = co_await events.next()) {
    json::value value = client::notification_to_json(std::move(*notification));
    std::string text = json_text::write(value);
    if (auto payload = sessions::encode_session_event(session_id, std::move(value)))
      host.broadcast("sessionEvent", std::move(*payload));
    else
      VLOG_WARN(kTarget, "failed to encode session event broadcast", {"error", payload.error().text()});
    if (auto stored = co_await persistence::insert_session_event(host, session_id, std::move(text)); !stored)
      VLOG_WARN(kTarget, "failed to persist captured session event", {"error", stored.error().text()},
                {"external", session_id});
    progress->handled_one();
  }
}

Task<void> exit_capture(plugin::HostCtx host, std::string session_id, client::SessionStream<client::AgentExitEvent> exits) {
  while (auto exit = co_await exits.next()) {
    VLOG_WARN(kTarget, "agent adapter exited unexpectedly", {"external", session_id}, {"agent_type", exit->agent_type},
              {"exit_code", exit->exit_code ? std::to_string(*exit->exit_code) : std::string("none")},
              {"restart", exit->restart}, {"restart_count", std::to_string(exit->restart_count)},
              {"max_restarts", std::to_string(exit->max_restarts)});
    auto payload = sessions::encode_agent_crashed_event_value(session_id, client::agent_exit_event_json(*exit));
    if (!payload) {
      VLOG_WARN(kTarget, "failed to encode agent crash broadcast", {"error", payload.error().text()});
      continue;
    }
    host.broadcast("agentCrashed", std::move(*payload));
  }
}

Task<void> permission_pump(plugin::HostCtx host, std::string session_id,
                           client::SessionStream<client::PermissionRequest> requests) {
  while (auto request = co_await requests.next()) {
    auto payload = sessions::encode_permission_request_event(session_id, request->permission_id, request->description,
                                                             request->params);
    if (!payload) {
      VLOG_WARN(kTarget, "failed to encode permission request broadcast", {"error", payload.error().text()});
      continue;
    }
    host.broadcast("permissionRequest", std::move(*payload));
  }
}

// Files `task` under `key`, aborting what was there.
void file_task(std::map<std::string, runtime::AbortHandle>& tasks, const std::string& key, runtime::AbortHandle task) {
  if (const auto it = tasks.find(key); it != tasks.end()) it->second.abort();
  tasks.insert_or_assign(key, std::move(task));
}

void abort_filed(std::map<std::string, runtime::AbortHandle>& tasks, const std::string& key) {
  if (auto node = tasks.extract(key)) node.mapped().abort();
}

}  // namespace

namespace sessions {

Result<Bytes> encode_session_event(std::string_view session_id, const json::value& notification) {
  return cbor::encode_broadcast(SessionEventPayload{notification, std::string(session_id)});
}

Result<Bytes> encode_session_event(std::string_view session_id, json::value&& notification) {
  return cbor::encode_broadcast(SessionEventPayload{std::move(notification), std::string(session_id)});
}

Result<Bytes> encode_agent_crashed_event_value(std::string_view session_id, json::value exit_event) {
  if (json::object* object = exit_event.if_object()) (*object)["sessionId"] = json::string(session_id);
  return cbor::encode_broadcast(SessionEventPayload{std::move(exit_event), std::string(session_id)});
}

Result<Bytes> encode_permission_request_event(std::string_view session_id, std::string_view permission_id,
                                              const std::optional<std::string>& description, const json::value& params) {
  return cbor::encode_broadcast(PermissionRequestPayload{
      PermissionRequestDto{description, params, std::string(permission_id)}, std::string(session_id)});
}

bool is_session_live(const client::Velkor& vm, std::string_view id) {
  const auto live = client::Sessions(vm).list_sessions();
  return std::ranges::any_of(live, [&](const client::SessionInfo& s) { return s.session_id == id; });
}

void spawn_event_capture(const plugin::HostCtx& host, const client::Velkor& vm, Vars& vars,
                         const std::string& session_id, const std::string& live_id) {
  // Lossless: the history must hold every notification, however far the storage lags.
  auto events = client::Sessions(vm).on_session_event_lossless(live_id);
  if (!events) {
    VLOG_WARN(kTarget, "on_session_event subscribe failed", {"error", events.error().text()}, {"live_session_id", live_id});
    return;
  }
  auto progress = std::make_shared<CaptureProgress>(events->sent());
  vars.capture_progress.insert_or_assign(live_id, progress);
  file_task(vars.captures, live_id,
            runtime::spawn_here(event_capture(plugin::HostCtx(host), session_id, std::move(*events), std::move(progress)))
                .abort_handle());
}

void spawn_permission_pump(const plugin::HostCtx& host, const client::Velkor& vm, Vars& vars,
                           const std::string& session_id, const std::string& live_id) {
  auto requests = client::Sessions(vm).on_permission_request(live_id);
  if (!requests) {
    VLOG_WARN(kTarget, "on_permission_request subscribe failed", {"error", requests.error().text()},
              {"live_session_id", live_id});
    return;
  }
  file_task(vars.permission_pumps, live_id,
            runtime::spawn_here(permission_pump(plugin::HostCtx(host), session_id, std::move(*requests))).abort_handle());
}

void spawn_exit_capture(const plugin::HostCtx& host, const client::Velkor& vm, Vars& vars, const std::string& session_id,
                        const std::string& live_id) {
  auto exits = client::Sessions(vm).on_agent_exit(live_id);
  if (!exits) {
    VLOG_WARN(kTarget, "on_agent_exit subscribe failed", {"error", exits.error().text()}, {"live_session_id", live_id});
    return;
  }
  file_task(vars.captures, live_id + "#exit",
            runtime::spawn_here(exit_capture(plugin::HostCtx(host), session_id, std::move(*exits))).abort_handle());
}

Task<Result<std::string>> create_session(ActionContext cx, std::string agent_type,
                                         std::optional<CreateSessionOptionsDto> options) {
  client::CreateSessionOptions create;
  if (options) {
    create.cwd = std::move(options->cwd);
    create.env = std::move(options->env);
    create.skip_os_instructions = options->skip_os_instructions;
    create.additional_instructions = std::move(options->additional_instructions);
  }
  const client::Sessions sessions(cx.vm);
  auto created = co_await sessions.create_session(agent_type, std::move(create));
  if (!created) {
    VLOG_ERROR(kTarget, "create_session failed", {"error", created.error().text()}, {"agent_type", agent_type});
    co_return fail(created.error().into_error());
  }
  const std::string id = std::move(*created);
  const auto capabilities = sessions.get_session_capabilities(id);
  const auto info = sessions.get_session_agent_info(id);
  persistence::StoredSession row{
      .session_id = id,
      .agent_type = agent_type,
      .capabilities = capabilities ? client::agent_capabilities_json(*capabilities) : std::string("{}"),
      .agent_info = info ? std::optional<std::string>(client::agent_info_json(*info)) : std::nullopt,
      .created_at = persistence::now_ms()};
  if (auto stored = co_await persistence::store_session(cx.host, std::move(row)); !stored) {
    // Not stored, the session would run on with no tasks and no row, out of every client's reach.
    // It is live: the close cannot fail, and whatever it said would change nothing here.
    if (auto closed = sessions.close_session(id); !closed)
      VLOG_WARN(kTarget, "close of an unstored session failed", {"error", closed.error().text()});
    VLOG_ERROR(kTarget, "create_session failed", {"error", stored.error().text()}, {"agent_type", agent_type});
    co_return fail(std::move(stored).error());
  }
  spawn_event_capture(cx.host, cx.vm, cx.vars, id, id);
  spawn_permission_pump(cx.host, cx.vm, cx.vars, id, id);
  spawn_exit_capture(cx.host, cx.vm, cx.vars, id, id);
  co_return id;
}

Task<Result<void>> close_session(ActionContext cx, std::string session_id) {
  const std::string live_id = cx.vars.live_id(session_id);
  abort_filed(cx.vars.captures, live_id);
  abort_filed(cx.vars.permission_pumps, live_id);
  abort_filed(cx.vars.captures, live_id + "#exit");
  cx.vars.live_ids.erase(session_id);
  cx.vars.capture_progress.erase(live_id);
  if (auto closed = client::Sessions(cx.vm).close_session(live_id); !closed) co_return fail(closed.error().into_error());
  co_return co_await persistence::delete_session(cx.host, std::move(session_id));
}

Task<Result<std::vector<PersistedSessionDto>>> list_persisted_sessions(ActionContext cx) {
  auto rows = co_await persistence::list_sessions(cx.host);
  if (!rows) co_return fail(std::move(rows).error());
  const auto live = client::Sessions(cx.vm).list_sessions();
  std::vector<PersistedSessionDto> out;
  out.reserve(rows->size());
  for (const persistence::Row& row : *rows) {
    PersistedSessionDto dto{.session_id = text_column(row, "session_id"),
                            .agent_type = text_column(row, "agent_type"),
                            .created_at = static_cast<double>(integer_column(row, "created_at")),
                            .status = {}};
    const bool running = std::ranges::any_of(live, [&](const client::SessionInfo& s) { return s.session_id == dto.session_id; });
    dto.status = running ? "running" : "idle";
    out.push_back(std::move(dto));
  }
  co_return out;
}

Task<Result<std::vector<PersistedSessionEventDto>>> get_session_events(ActionContext cx, std::string session_id) {
  auto rows = co_await persistence::session_events(cx.host, std::move(session_id));
  if (!rows) co_return fail(std::move(rows).error());
  std::vector<PersistedSessionEventDto> out;
  out.reserve(rows->size());
  for (const persistence::Row& row : *rows) {
    const json::value* text = row.if_contains("event");
    if (text == nullptr || !text->is_string()) continue;
    auto event = json_text::parse(text->get_string());
    if (!event) continue;
    out.push_back({.session_id = text_column(row, "session_id"),
                   .seq = integer_column(row, "seq"),
                   .event = std::move(*event),
                   .created_at = static_cast<double>(integer_column(row, "created_at"))});
  }
  co_return out;
}


Result<client::PermissionReply> parse_permission_reply(std::string_view text) {
  if (text == "once") return client::PermissionReply::Once;
  if (text == "always") return client::PermissionReply::Always;
  if (text == "reject") return client::PermissionReply::Reject;
  return fail(fmt::format(R"(invalid permission reply {} (expected "once" | "always" | "reject"))",
                          debug::to_string(std::string(text))));
}

Task<Result<void>> respond_permission(ActionContext cx, std::string session_id, std::string permission_id,
                                      std::string reply) {
  auto parsed = parse_permission_reply(reply);
  if (!parsed) co_return fail(std::move(parsed).error());
  const std::string live_id = cx.vars.live_id(session_id);
  auto answered = co_await client::Sessions(cx.vm).respond_permission(live_id, std::move(permission_id), *parsed);
  if (!answered) co_return fail(answered.error().into_error());
  co_return Result<void>{};  // the agent's answer is not looked at
}

namespace {

bool is_file_name(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

}  // namespace

Task<Result<std::string>> reconstruct_transcript_to_file(const plugin::HostCtx& host, std::string session_id) {
  auto rows = co_await persistence::query_rows(
      host, "SELECT event FROM velkor_session_events WHERE session_id = ? ORDER BY seq", persistence::Params{json::value(session_id)});
  if (!rows) co_return fail(std::move(rows).error());
  std::vector<json::value> events;
  for (const persistence::Row& row : *rows) {
    const json::value* text = row.if_contains("event");
    if (text == nullptr || !text->is_string()) continue;
    if (auto event = json_text::parse(text->get_string())) events.push_back(std::move(*event));
  }
  const std::string markdown = persistence::render_transcript_markdown(session_id, events);
  constexpr std::string_view kThreads = "/root/.velkor/threads";
  if (auto made = co_await persistence::create_dir(host, kThreads, true, 040755); !made) co_return fail(std::move(made).error());
  std::string path = fmt::format("{}/{}.md", kThreads, session_id);
  const std::string content =
      base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(markdown.data()), markdown.size()));
  if (auto written = co_await persistence::write_file(host, path, content, 0100644); !written)
    co_return fail(std::move(written).error());
  co_return path;
}

Task<Result<void>> resume_session(const plugin::HostCtx& host, std::string session_id) {
  auto rows = co_await persistence::query_rows(
      host, "SELECT agent_type, capabilities FROM velkor_sessions WHERE session_id = ? LIMIT 1",
      persistence::Params{json::value(session_id)});
  if (!rows) co_return fail(std::move(rows).error());
  if (rows->empty()) co_return fail(fmt::format("no persisted session {} to resume", session_id));
  // The id names the transcript's file: one that is no plain file name would write elsewhere in the
  // VM's root.
  if (!is_file_name(session_id))
    co_return fail(fmt::format("resume_session: session id {} is not a file name", debug::to_string(session_id)));
  auto path = co_await reconstruct_transcript_to_file(host, session_id);
  if (!path) co_return fail(std::move(path).error());
  co_return fail(fmt::format("resume_session: client `resume_session` not yet available (transcript reconstructed at "
                             "{}); the sidecar's session resume request is not supported yet",
                             *path));
}

Task<Result<PromptResultDto>> send_prompt(ActionContext cx, std::string session_id, std::string text) {
  const bool live = cx.vars.live_ids.contains(session_id) || is_session_live(cx.vm, session_id);
  if (!live) {
    auto rows = co_await persistence::query_rows(cx.host, "SELECT session_id FROM velkor_sessions WHERE session_id = ? LIMIT 1",
                                                 persistence::Params{json::value(session_id)});
    if (!rows) co_return fail(std::move(rows).error());
    // Neither live nor stored: nothing to prompt, and no history to add to.
    if (rows->empty()) co_return fail(client::ClientError(client::client_error::SessionNotFound{session_id}).into_error());
    auto resumed = co_await resume_session(cx.host, session_id);
    if (!resumed) co_return fail(std::move(resumed).error());
  }
  json::object params;
  params["text"] = text;
  json::object event;
  event["method"] = "user_prompt";
  event["params"] = std::move(params);
  if (auto stored = co_await persistence::insert_session_event(cx.host, session_id, json_text::write(json::value(std::move(event))));
      !stored)
    VLOG_WARN(kTarget, "failed to persist user_prompt event", {"error", stored.error().text()}, {"session_id", session_id});
  const std::string live_id = cx.vars.live_id(session_id);
  auto result = co_await client::Sessions(cx.vm).prompt(live_id, std::move(text));
  if (!result) co_return fail(result.error().into_error());
  // The reply comes once the history holds the whole turn.
  if (const auto it = cx.vars.capture_progress.find(live_id); it != cx.vars.capture_progress.end())
    if (const std::shared_ptr<CaptureProgress> progress = it->second.lock()) co_await progress->caught_up();
  co_return PromptResultDto{std::move(result->response), std::move(result->text)};
}

}  // namespace sessions

CaptureProgress::CaptureProgress(std::shared_ptr<const std::atomic<std::uint64_t>> sent) : sent_(std::move(sent)) {
  auto [tx, rx] = runtime::watch::channel<std::uint64_t>(0);
  handled_ = std::move(tx);
  handled_view_ = std::move(rx);
}

void CaptureProgress::handled_one() { handled_.set(++handled_count_); }

Task<void> CaptureProgress::caught_up() const {
  if (!sent_) co_return;
  const std::uint64_t target = sent_->load();
  runtime::watch::Receiver<std::uint64_t> handled = handled_view_;
  while (handled.get() < target)
    if (!co_await handled.changed()) co_return;
}
}  // namespace velkor::actions
