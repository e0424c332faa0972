#include "client/sessions/sessions.h"

#include "client/sessions/acp_event_pump.h"
#include "client/vm_state.h"
#include "codec/debug_form.h"
#include "codec/json.h"
#include "runtime/oneshot.h"
#include "runtime/select.h"
#include "runtime/timer.h"
#include "support/uuid.h"
#include "support/white_space.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace velkor::client {

namespace json = boost::json;
namespace json_text = velkor::json;
using runtime::Task;

namespace {

ClientError sidecar_error(std::string text) { return client_error::Sidecar{std::move(text)}; }
ClientError not_found(std::string id) { return client_error::SessionNotFound{std::move(id)}; }

constexpr std::string_view kClientCapabilities = R"({"fs":{"readTextFile":true,"writeTextFile":true},"terminal":true})";

std::string pending_method_key(std::int64_t request_id) { return fmt::format("__pending_method::{}", request_id); }

SessionsState& state_of(const VelkorInner& vm) {
  static SessionsState none{""};  // a VM state made without sessions has none, ever
  SessionsState* state = sessions_of(vm);
  return state != nullptr ? *state : none;
}

std::shared_ptr<SessionEntry> find_entry(SessionsState& state, const std::string& session_id) {
  MutexLock lock(state.map_mutex);
  const auto found = state.sessions.find(session_id);
  return found == state.sessions.end() ? nullptr : found->second;
}

template <class Expected>
ClientResult<Expected> expect(std::string_view request_name, acp::AcpResponse response) {
  if (auto* expected = std::get_if<Expected>(&response.value)) return std::move(*expected);
  return std::unexpected(unexpected_acp_response(request_name, response));
}

// --- the state read ------------------------------------------------------------------------------

Task<ClientResult<void>> hydrate(std::shared_ptr<VelkorInner> vm, std::string session_id) {
  const Sessions sessions{Velkor(vm)};
  if (auto known = sessions.require_session(session_id, [](SessionEntry&) {}); !known)
    co_return std::unexpected(std::move(known).error());
  auto answer = co_await send_acp_request(vm, acp::AcpRequest{acp::AcpGetSessionStateRequest{session_id}});
  if (!answer) co_return std::unexpected(std::move(answer).error());
  auto response = expect<acp::AcpSessionStateResponse>("AcpGetSessionStateRequest", std::move(*answer));
  if (!response) co_return std::unexpected(std::move(response).error());
  auto state = session_state_from_acp(std::move(*response));
  if (!state) co_return std::unexpected(std::move(state).error());
  co_return sessions.require_session(session_id, [&](SessionEntry& entry) { sync_session_state(entry, *state); });
}

// --- registration --------------------------------------------------------------------------------

Task<ClientResult<void>> register_entry(std::shared_ptr<VelkorInner> vm, std::string session_id, std::string agent_type,
                                        SessionStateResponse state) {
  SessionsState& sessions = state_of(*vm);
  {
    MutexLock lock(sessions.closed_mutex);
    std::erase(sessions.closed_sessions, session_id);
  }
  auto entry = std::make_shared<SessionEntry>(std::move(agent_type));
  sync_session_state(*entry, state);
  bool inserted = false;
  {
    MutexLock lock(sessions.map_mutex);
    inserted = sessions.sessions.try_emplace(session_id, entry).second;
  }
  if (!inserted) entry.reset();  // the entry already there stays, with its subscribers
  auto hydrated = co_await hydrate(vm, session_id);
  if (!hydrated && inserted) {
    // Only the entry this call put there goes: a live session registered before is never destroyed
    // by a failed registration of its id.
    std::shared_ptr<SessionEntry> removed;
    {
      MutexLock lock(sessions.map_mutex);
      const auto found = sessions.sessions.find(session_id);
      if (found != sessions.sessions.end() && found->second == entry) {
        removed = std::move(found->second);
        sessions.sessions.erase(found);
      }
    }
  }  // destroyed here, outside the lock: its streams end
  co_return hydrated;
}

// --- creation ------------------------------------------------------------------------------------

Task<ClientResult<std::string>> create(std::shared_ptr<VelkorInner> vm, std::string agent_type,
                                       CreateSessionOptions options) {
  acp::AcpCreateSessionRequest request;
  request.cwd = options.cwd.value_or("/workspace");
  json::array servers;
  for (const McpServerConfig& server : options.mcp_servers) servers.push_back(mcp_server_json(server));
  request.additional_instructions =
      combine_instructions(options.additional_instructions, state_of(*vm).host_tool_reference);
  request.agent_type = agent_type;
  request.env = std::move(options.env);
  request.protocol_version = 1;
  request.mcp_servers = json_text::write(json::value(std::move(servers)));
  request.client_capabilities = std::string(kClientCapabilities);
  request.skip_os_instructions = options.skip_os_instructions;

  auto answer = co_await send_acp_request(vm, acp::AcpRequest{std::move(request)});
  if (!answer) co_return std::unexpected(std::move(answer).error());
  auto created = expect<acp::AcpSessionCreatedResponse>("AcpCreateSessionRequest", std::move(*answer));
  if (!created) co_return std::unexpected(std::move(created).error());
  auto session = session_created_from_acp(std::move(*created));
  if (!session) co_return std::unexpected(std::move(session).error());
  auto registered = co_await register_entry(vm, session->session_id, std::move(agent_type), std::move(session->state));
  if (!registered) co_return std::unexpected(std::move(registered).error());
  co_return std::move(session->session_id);
}

// --- session requests ----------------------------------------------------------------------------

// Forgets a registered request on every way out of its call, once.
class PendingSessionRequestGuard {
 public:
  PendingSessionRequestGuard(std::shared_ptr<VelkorInner> vm, std::string session_id, std::int64_t request_id)
      : vm_(std::move(vm)), session_id_(std::move(session_id)), request_id_(request_id) {}
  PendingSessionRequestGuard(const PendingSessionRequestGuard&) = delete;
  PendingSessionRequestGuard& operator=(const PendingSessionRequestGuard&) = delete;
  ~PendingSessionRequestGuard() { cleanup(); }
  void cleanup() {
    if (!std::exchange(armed_, false)) return;
    Sessions(Velkor(vm_)).cleanup_pending_resolver(session_id_, request_id_);
  }

 private:
  std::shared_ptr<VelkorInner> vm_;
  std::string session_id_;
  std::int64_t request_id_;
  bool armed_ = true;
};

ClientResult<void> register_pending(SessionEntry& entry, std::int64_t request_id, const std::string& method,
                                    runtime::OneShotSender<JsonRpcResponse> sender) {
  MutexLock registration(entry.registration_mutex);
  {
    MutexLock lock(entry.pending_mutex);
    if (entry.pending.size() >= kSessionPendingRequestLimit)
      return std::unexpected(sidecar_error(fmt::format(
          "session pending request limit exceeded: at most {} requests can be in flight per session",
          kSessionPendingRequestLimit)));
    entry.pending.emplace(request_id, std::move(sender));
  }
  MutexLock lock(entry.overrides_mutex);
  entry.overrides.try_emplace(pending_method_key(request_id), method);
  return {};
}

Task<ClientResult<JsonRpcResponse>> session_request(std::shared_ptr<VelkorInner> vm, std::string session_id,
                                                    std::string method, std::optional<json::value> params) {
  const Sessions sessions{Velkor(vm)};
  const std::int64_t request_id = state_of(*vm).next_request_id.fetch_add(1);
  auto [sender, receiver] = runtime::oneshot<JsonRpcResponse>();
  auto registered = sessions.require_session(session_id, [&](SessionEntry& entry) {
    return register_pending(entry, request_id, method, std::move(sender));
  });
  if (!registered) co_return std::unexpected(std::move(registered).error());
  if (!*registered) co_return std::unexpected(std::move(*registered).error());
  PendingSessionRequestGuard guard(vm, session_id, request_id);

  acp::AcpSessionRequest request{.session_id = session_id, .method = method, .params = std::nullopt};
  if (params) request.params = json_text::write(*params);

  // The close of the session wins over an answer that is there at the same moment.
  auto outcome = co_await runtime::first_of(receiver.recv(), send_acp_request(vm, acp::AcpRequest{std::move(request)}));
  std::optional<std::optional<JsonRpcResponse>> closed;
  if (outcome.index() == 0) closed = std::move(std::get<0>(outcome));
  else if (auto early = receiver.try_recv()) closed.emplace(std::move(early));
  else if (receiver.closed()) closed.emplace(std::nullopt);
  receiver = {};
  guard.cleanup();
  if (closed) co_return closed->has_value() ? std::move(**closed) : session_closed_response(session_id);

  auto& answer = std::get<1>(outcome);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  auto rpc = expect<acp::AcpSessionRpcResponse>("AcpSessionRequest", std::move(*answer));
  if (!rpc) co_return std::unexpected(std::move(rpc).error());
  auto response = read_json_rpc_response(rpc->response);
  if (!response) co_return std::unexpected(sidecar_error(fmt::format("malformed session rpc response: {}", response.error().text())));
  (void)co_await hydrate(vm, session_id);  // a failed refresh changes nothing of the answer
  if (!response->error)
    if (auto updated = sessions.apply_post_send_cache_updates(session_id, method, params); !updated)
      co_return std::unexpected(std::move(updated).error());
  co_return std::move(*response);
}

// --- prompts -------------------------------------------------------------------------------------

Task<ClientResult<PromptResult>> prompt_task(std::shared_ptr<VelkorInner> vm, std::string session_id, std::string text) {
  const Sessions sessions{Velkor(vm)};
  // Subscribed before the request goes out, and losing nothing: every chunk the agent sends before
  // its answer is in the text.
  auto subscribed = sessions.require_session(
      session_id, [](SessionEntry& entry) { return entry.notifications.subscribe_lossless(); });
  if (!subscribed) co_return std::unexpected(std::move(subscribed).error());
  NotificationReceiver receiver = std::move(*subscribed);
  std::uint64_t chunks = 0;
  std::string collected;
  std::optional<ClientError> capture_error;
  const auto take = [&](NotificationReceiver::Item& item) {
    auto* notification = std::get_if<JsonRpcNotification>(&item);
    if (notification == nullptr) return;
    if (auto added = accumulate_agent_message_chunk(*notification, chunks, collected); !added && !capture_error)
      capture_error = std::move(added).error();
  };

  json::object block;
  block["type"] = "text";
  block["text"] = text;
  json::object params;
  params["prompt"] = json::array{json::value(std::move(block))};
  auto request = runtime::spawn_here(
      sessions.send_session_request(session_id, "session/prompt", json::value(std::move(params))));
  struct AbortWith {  // a prompt given up takes its request with it
    runtime::AbortHandle request;
    ~AbortWith() { request.abort(); }
  } abort_with{request.abort_handle()};
  bool receiving = true;
  std::optional<ClientResult<JsonRpcResponse>> answer;
  while (!answer) {
    if (!receiving) {
      auto joined = co_await request.join();
      answer.emplace(std::move(joined.value()));
      break;
    }
    // The request's completion is looked at first.
    auto next = co_await runtime::first_of(request.join(), receiver.recv());
    if (next.index() == 0) {
      answer.emplace(std::move(std::get<0>(next).value()));
      break;
    }
    auto& item = std::get<1>(next);
    if (std::holds_alternative<NotificationReceiver::Ended>(item)) receiving = false;
    else take(item);
  }
  // What the sidecar sent before the answer may still be on its way through the VM's event pump.
  if (receiving) co_await acp_events_delivered(vm);
  while (receiving) {
    auto item = receiver.try_recv();
    if (!item || std::holds_alternative<NotificationReceiver::Ended>(*item)) break;
    take(*item);
  }
  if (!*answer) co_return std::unexpected(std::move(*answer).error());
  if (capture_error) co_return std::unexpected(std::move(*capture_error));
  co_return PromptResult{std::move(**answer), std::move(collected)};
}

// --- permissions ---------------------------------------------------------------------------------

Task<ClientResult<JsonRpcResponse>> respond_task(std::shared_ptr<VelkorInner> vm, std::string session_id,
                                                 std::string permission_id, PermissionReply reply) {
  const Sessions sessions{Velkor(vm)};
  auto slot = sessions.require_session(session_id, [&](SessionEntry& entry) {
    std::optional<runtime::OneShotSender<PermissionReply>> taken;
    MutexLock lock(entry.responders_mutex);
    if (auto node = entry.responders.extract(permission_id)) taken.emplace(std::move(node.mapped()));
    return taken;
  });
  if (!slot) co_return std::unexpected(std::move(slot).error());
  const std::string_view word = permission_reply_text(reply);
  if (*slot) {
    (void)(*slot)->send(reply);  // whoever waited may have given up: no matter
    json::object result;
    result["permissionId"] = permission_id;
    result["reply"] = word;
    result["via"] = "sidecar-request";
    co_return JsonRpcResponse{.jsonrpc = "2.0",
                              .id = JsonRpcId{std::monostate{}},
                              .result = json::value(std::move(result)),
                              .error = std::nullopt};
  }
  json::object params;
  params["permissionId"] = permission_id;
  params["reply"] = word;
  co_return co_await sessions.send_session_request(std::move(session_id), "request/permission",
                                                   json::value(std::move(params)));
}

// Passes on an answer given through a request's responder, once.
Task<void> permission_delivery(std::shared_ptr<VelkorInner> vm, std::string session_id, std::string permission_id,
                               runtime::OneShotReceiver<PermissionReply> answers) {
  auto reply = co_await answers.recv();
  if (!reply) co_return;
  (void)co_await respond_task(std::move(vm), std::move(session_id), std::move(permission_id), *reply);
}

Task<std::optional<std::string>> deliver_permission(std::shared_ptr<VelkorInner> vm, std::string session_id,
                                                    std::string permission_id, json::value params,
                                                    std::chrono::milliseconds wait) {
  const Sessions sessions{Velkor(vm)};
  auto [slot, answer] = runtime::oneshot<PermissionReply>();
  auto [responder, responded] = PermissionResponder::make();
  std::optional<std::string> description;
  if (const json::object* object = params.if_object())
    if (const json::value* d = object->if_contains("description"); d && d->is_string()) description = std::string(d->get_string());
  PermissionRequest request{permission_id, std::move(description), std::move(params), responder};
  auto delivered = sessions.require_session(session_id, [&](SessionEntry& entry) {
    if (entry.permission_requests.receiver_count() == 0) return false;
    bool inserted = false;
    {
      MutexLock lock(entry.responders_mutex);
      inserted = entry.responders.try_emplace(permission_id, std::move(slot)).second;
    }
    if (!inserted) runtime::OneShotSender<PermissionReply> dropped = std::move(slot);  // a duplicate id keeps the first
    entry.permission_requests.send(std::move(request));
    return true;
  });
  if (!delivered) co_return std::nullopt;
  if (!*delivered) co_return std::string("reject");
  runtime::spawn(task_loop(*vm), permission_delivery(vm, session_id, permission_id, std::move(responded))).detach();
  auto outcome = co_await runtime::first_of(answer.recv(), runtime::sleep_for(wait));
  if (outcome.index() == 0) {
    auto& reply = std::get<0>(outcome);
    co_return std::string(reply ? permission_reply_text(*reply) : "reject");
  }
  // Timed out: the slot goes, so that a later answer reaches the agent; an answer taken by a client
  // in that very moment still counts.
  auto removed = sessions.require_session(session_id, [&](SessionEntry& entry) {
    MutexLock lock(entry.responders_mutex);
    return entry.responders.erase(permission_id) > 0;
  });
  if (removed && !*removed) {
    if (auto late = answer.try_recv()) co_return std::string(permission_reply_text(*late));
    if (!answer.closed()) {
      auto reply = co_await answer.recv();
      co_return std::string(reply ? permission_reply_text(*reply) : "reject");
    }
  }
  co_return std::nullopt;
}

// --- close ---------------------------------------------------------------------------------------

void abort_pending_session_requests(SessionEntry& entry, const std::string& session_id) {
  std::vector<std::int64_t> ids;
  {
    MutexLock lock(entry.pending_mutex);
    for (const auto& [id, sender] : entry.pending) ids.push_back(id);
  }
  for (const std::int64_t id : ids) {
    std::optional<runtime::OneShotSender<JsonRpcResponse>> sender;
    {
      MutexLock lock(entry.pending_mutex);
      if (auto node = entry.pending.extract(id)) sender.emplace(std::move(node.mapped()));
    }
    if (sender) (void)sender->send(session_closed_response(session_id));
    MutexLock lock(entry.overrides_mutex);
    entry.overrides.erase(pending_method_key(id));
  }
}

void reject_pending_permission_replies(SessionEntry& entry) {
  std::map<std::string, runtime::OneShotSender<PermissionReply>> released;
  MutexLock lock(entry.responders_mutex);
  std::swap(released, entry.responders);
}  // the senders close here: each waiting question answers "reject"

bool recently_closed(SessionsState& state, const std::string& session_id) {
  MutexLock lock(state.closed_mutex);
  return std::ranges::find(state.closed_sessions, session_id) != state.closed_sessions.end();
}

Task<void> close_task(std::shared_ptr<VelkorInner> vm, std::string session_id) {
  SessionsState& state = state_of(*vm);
  struct Unmark {
    SessionsState& state;
    const std::string& id;
    ~Unmark() {
      MutexLock lock(state.closing_mutex);
      state.closing_sessions.erase(id);
    }
  } unmark{state, session_id};
  if (recently_closed(state, session_id)) co_return;
  std::shared_ptr<SessionEntry> entry = find_entry(state, session_id);
  if (entry) {
    abort_pending_session_requests(*entry, session_id);
    reject_pending_permission_replies(*entry);
  }
  {
    MutexLock lock(state.map_mutex);
    const auto found = state.sessions.find(session_id);
    if (found == state.sessions.end()) co_return;
    entry = std::move(found->second);  // may be a newer registration of the id: it closes all the same
    state.sessions.erase(found);
  }
  entry.reset();  // its broadcasts close: every stream of the session ends after what it holds
  {
    MutexLock lock(state.closed_mutex);
    state.closed_sessions.push_back(session_id);
    while (state.closed_sessions.size() > kClosedSessionMemory) state.closed_sessions.pop_front();
  }
  (void)co_await send_acp_request(vm, acp::AcpRequest{acp::AcpCloseSessionRequest{session_id}});
}

}  // namespace

// --- the ACP request channel ---------------------------------------------------------------------

SessionsState* sessions_of(const VelkorInner& vm) { return vm.families.find<SessionsState>(); }

Task<ClientResult<acp::AcpResponse>> send_acp_request(std::shared_ptr<VelkorInner> vm, acp::AcpRequest request) {
  auto envelope = co_await ask_vm<sidecar::ExtEnvelope>(vm, sidecar::RequestPayload{acp::request_envelope(request)},
                                                        Unexpected{"unexpected ACP Ext response: "});
  if (!envelope) co_return std::unexpected(std::move(envelope).error());
  auto response = acp::response_from(*envelope);
  if (!response) co_return std::unexpected(sidecar_error(response.error().text()));
  if (auto* refused = std::get_if<acp::AcpErrorResponse>(&response->value))
    co_return std::unexpected(ClientError(client_error::Kernel{std::move(refused->code), std::move(refused->message)}));
  co_return std::move(*response);
}

ClientError unexpected_acp_response(std::string_view request_name, const acp::AcpResponse& response) {
  return sidecar_error(fmt::format("unexpected response to {}: {}", request_name, debug::to_string(response)));
}

ClientError prompt_text_limit_error(std::uint64_t total) {
  return sidecar_error(fmt::format("prompt text capture is {} bytes, limit is {}", total, kPromptTextLimit));
}

ClientResult<void> accumulate_agent_message_chunk(const JsonRpcNotification& notification, std::uint64_t& chunks,
                                                  std::string& text) {
  const json::object* params = notification.params ? notification.params->if_object() : nullptr;
  const json::value* update = params ? params->if_contains("update") : nullptr;
  const json::object* object = update ? update->if_object() : nullptr;
  if (object == nullptr) return {};
  const json::value* kind = object->if_contains("sessionUpdate");
  if (kind == nullptr || !kind->is_string() || kind->get_string() != "agent_message_chunk") return {};
  const json::value* content = object->if_contains("content");
  const json::object* block = content ? content->if_object() : nullptr;
  const json::value* chunk = block ? block->if_contains("text") : nullptr;
  if (chunk == nullptr || !chunk->is_string()) return {};
  if (chunks >= kPromptChunkLimit)
    return std::unexpected(sidecar_error(fmt::format(
        "prompt chunk tracking limit exceeded: at most {} chunks can be captured per prompt", kPromptChunkLimit)));
  const std::uint64_t total = text.size() + chunk->get_string().size();
  if (total > kPromptTextLimit) return std::unexpected(prompt_text_limit_error(total));
  text += chunk->get_string();
  ++chunks;
  return {};
}

std::optional<std::string> combine_instructions(const std::optional<std::string>& caller, std::string_view generated) {
  std::vector<std::string_view> parts;
  if (caller)
    if (const std::string_view trimmed = text::trim_white_space(*caller); !trimmed.empty()) parts.push_back(trimmed);
  if (const std::string_view trimmed = text::trim_white_space(generated); !trimmed.empty()) parts.push_back(trimmed);
  if (parts.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(parts, "\n\n"));
}

// --- the view ------------------------------------------------------------------------------------

std::shared_ptr<SessionEntry> Sessions::find(const std::string& session_id) const {
  return find_entry(state_of(*vm_), session_id);
}

Task<ClientResult<std::string>> Sessions::create_session(std::string agent_type, CreateSessionOptions options) const {
  return create(vm_, std::move(agent_type), std::move(options));
}

Task<ClientResult<void>> Sessions::register_session(std::string session_id, std::string agent_type,
                                                    SessionStateResponse state) const {
  return register_entry(vm_, std::move(session_id), std::move(agent_type), std::move(state));
}

Task<ClientResult<void>> Sessions::hydrate_session_state(std::string session_id) const {
  return hydrate(vm_, std::move(session_id));
}

Task<ClientResult<JsonRpcResponse>> Sessions::send_session_request(std::string session_id, std::string method,
                                                                   std::optional<json::value> params) const {
  return session_request(vm_, std::move(session_id), std::move(method), std::move(params));
}

Task<ClientResult<acp::AcpResponse>> Sessions::send_acp_request(acp::AcpRequest request) const {
  return client::send_acp_request(vm_, std::move(request));
}

Task<ClientResult<PromptResult>> Sessions::prompt(std::string session_id, std::string text) const {
  return prompt_task(vm_, std::move(session_id), std::move(text));
}

Task<std::optional<std::string>> Sessions::deliver_sidecar_permission_request(std::string session_id,
                                                                            std::string permission_id,
                                                                            json::value params,
                                                                            std::chrono::milliseconds wait) const {
  return deliver_permission(vm_, std::move(session_id), std::move(permission_id), std::move(params), wait);
}

Task<ClientResult<JsonRpcResponse>> Sessions::respond_permission(std::string session_id, std::string permission_id,
                                                                 PermissionReply reply) const {
  return respond_task(vm_, std::move(session_id), std::move(permission_id), reply);
}

ClientResult<void> Sessions::close_session(const std::string& session_id) const {
  SessionsState& state = state_of(*vm_);
  bool known = find(session_id) != nullptr;
  if (!known) {
    MutexLock lock(state.closing_mutex);
    known = state.closing_sessions.contains(session_id);
  }
  if (!known && !recently_closed(state, session_id)) return std::unexpected(not_found(session_id));
  {
    MutexLock lock(state.closing_mutex);
    state.closing_sessions.insert(session_id);
  }
  runtime::spawn(task_loop(*vm_), close_task(vm_, session_id)).detach();
  return {};
}

std::vector<SessionInfo> Sessions::list_sessions() const {
  SessionsState& state = state_of(*vm_);
  std::vector<SessionInfo> out;
  MutexLock lock(state.map_mutex);
  out.reserve(state.sessions.size());
  for (const auto& [id, entry] : state.sessions) out.push_back({id, entry->agent_type});
  return out;
}

std::optional<AgentInfo> Sessions::get_session_agent_info(const std::string& session_id) const {
  auto info = require_session(session_id, [](SessionEntry& entry) {
    MutexLock lock(entry.agent_info_mutex);
    return entry.agent_info;
  });
  return info ? std::move(*info) : std::nullopt;
}

std::optional<AgentCapabilities> Sessions::get_session_capabilities(const std::string& session_id) const {
  auto capabilities = require_session(session_id, [](SessionEntry& entry) {
    MutexLock lock(entry.capabilities_mutex);
    return entry.capabilities;
  });
  if (!capabilities || !*capabilities || is_empty(**capabilities)) return std::nullopt;
  return std::move(*capabilities);
}

ClientResult<SessionEvents> Sessions::on_session_event(const std::string& session_id) const {
  return require_session(session_id, [](SessionEntry& entry) { return SessionEvents(entry.notifications.subscribe()); });
}

ClientResult<SessionEvents> Sessions::on_session_event_lossless(const std::string& session_id) const {
  return require_session(session_id,
                         [](SessionEntry& entry) { return SessionEvents(entry.notifications.subscribe_lossless()); });
}

ClientResult<SessionStream<PermissionRequest>> Sessions::on_permission_request(const std::string& session_id) const {
  return require_session(session_id, [](SessionEntry& entry) {
    return SessionStream<PermissionRequest>(entry.permission_requests.subscribe());
  });
}

ClientResult<SessionStream<AgentExitEvent>> Sessions::on_agent_exit(const std::string& session_id) const {
  return require_session(session_id,
                         [](SessionEntry& entry) { return SessionStream<AgentExitEvent>(entry.exits.subscribe()); });
}

void Sessions::cleanup_pending_resolver(const std::string& session_id, std::int64_t request_id) const {
  const std::shared_ptr<SessionEntry> entry = find(session_id);
  if (!entry) return;
  std::optional<runtime::OneShotSender<JsonRpcResponse>> dropped;
  {
    MutexLock lock(entry->pending_mutex);
    if (auto node = entry->pending.extract(request_id)) dropped.emplace(std::move(node.mapped()));
  }
  MutexLock lock(entry->overrides_mutex);
  entry->overrides.erase(pending_method_key(request_id));
}

ClientResult<void> Sessions::apply_post_send_cache_updates(const std::string& session_id, std::string_view method,
                                                           const std::optional<json::value>& params) const {
  const std::shared_ptr<SessionEntry> entry = find(session_id);
  if (!entry) return std::unexpected(not_found(session_id));
  const json::object* object = params ? params->if_object() : nullptr;
  if (object == nullptr) return {};
  const auto text = [&](std::string_view key) -> const json::string* {
    const json::value* member = object->if_contains(key);
    return member ? member->if_string() : nullptr;
  };
  if (method == "session/set_config_option") {
    const json::string* config_id = text("configId");
    const json::string* value = text("value");
    if (config_id == nullptr || value == nullptr) return {};
    MutexLock lock(entry->config_options_mutex);
    for (SessionConfigOption& option : entry->config_options)
      if (option.id == *config_id) option.current_value = std::string(*value);
  } else if (method == "session/set_mode") {
    const json::string* mode_id = text("modeId");
    if (mode_id == nullptr) return {};
    MutexLock lock(entry->modes_mutex);
    if (entry->modes) entry->modes->current_mode_id = std::string(*mode_id);
  }
  return {};
}

// --- streams -------------------------------------------------------------------------------------

Task<std::optional<JsonRpcNotification>> SessionEvents::next() {
  for (;;) {
    auto item = co_await receiver_.recv();
    if (auto* notification = std::get_if<JsonRpcNotification>(&item)) co_return std::move(*notification);
    if (std::holds_alternative<NotificationReceiver::Ended>(item)) co_return std::nullopt;
  }
}

}  // namespace velkor::client
