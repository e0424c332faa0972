/*
 * Answers the sidecar's JS-bridge calls by finding the handler registered for the calling session
 * and awaiting it. The registry is shared by the process and keyed by transport serial and session
 * key; a transport's callback carries just the serial, and the session key is derived from the
 * ownership scope of each call. Failures become error answers instead of ending the task.
 */
#include "client/js_bridge.h"

#include "codec/json.h"

namespace velkor::client {
namespace {

using sidecar::JsBridgeResultResponse;
using sidecar::SidecarResponsePayload;

SidecarResponsePayload answer(std::string call_id, std::optional<std::string> result, std::optional<std::string> error) {
  return {JsBridgeResultResponse{std::move(call_id), std::move(result), std::move(error)}};
}

// A coroutine that takes its arguments by value: they live in its frame, so the reference into the
// payload stays valid across the handler's co_await.
runtime::Task<sidecar_client::TransportResult<SidecarResponsePayload>> route(std::uint64_t serial,
                                                                             sidecar::SidecarRequestPayload payload,
                                                                             sidecar::OwnershipScope scope) {
  if (std::holds_alternative<sidecar::HostCallbackRequest>(payload.value))
    co_return answer("unknown", std::nullopt, "js-bridge callback received a host callback request");
  if (!std::holds_alternative<sidecar::JsBridgeCallRequest>(payload.value))
    co_return answer("unknown", std::nullopt, "js-bridge callback received an extension request");
  auto& request = std::get<sidecar::JsBridgeCallRequest>(payload.value);
  // Parsed before the handler is looked up, so malformed arguments are reported even for a session
  // that has none.
  auto args = json::parse(request.args);
  if (!args) co_return answer(std::move(request.call_id), std::nullopt, "Invalid js_bridge args: " + args.error().text());
  const std::optional<std::string> key = wire_ownership_session_key(scope);
  // This owning pointer keeps the handler alive while it is awaited, even if its entry is removed
  // meanwhile.
  std::optional<std::shared_ptr<const config::JsBridgeHandler>> handler;
  if (key) handler = session_js_bridge_callbacks().find(serial, *key);
  if (!handler || !*handler)
    co_return answer(std::move(request.call_id), std::nullopt, "No js_bridge callback registered for sidecar session");
  // The call id is copied, not moved, because the answer still needs it afterwards.
  config::JsBridgeOutcome outcome =
      co_await (**handler)({request.call_id, std::move(request.mount_id), std::move(request.operation), std::move(*args)});
  if (!outcome) co_return answer(std::move(request.call_id), std::nullopt, std::move(outcome.error()));
  // Success without a result leaves both fields empty. A JSON null is a result and goes on to be
  // written as text.
  if (!*outcome) co_return answer(std::move(request.call_id), std::nullopt, std::nullopt);
  auto text = json_utf8(**outcome, "js_bridge result");
  if (!text) co_return answer(std::move(request.call_id), std::nullopt, "Invalid js_bridge result: " + text.error().text());
  co_return answer(std::move(request.call_id), std::move(*text), std::nullopt);
}

}  // namespace

Registry<std::shared_ptr<const config::JsBridgeHandler>>& session_js_bridge_callbacks() {
  // Never destroyed: callbacks may run on loop threads while the process exits.
  static auto* registry = new Registry<std::shared_ptr<const config::JsBridgeHandler>>();
  return *registry;
}

void release_registries_on(const runtime::LoopRef& loop) {
  auto removed = session_js_bridge_callbacks().remove_owned_by(loop);
  removed.clear();  // outside the registry's lock
  vm_permission_routers().remove_owned_by(loop);
}

std::shared_ptr<const sidecar_client::WireCallback> js_bridge_call_callback(std::uint64_t serial) {
  return std::make_shared<const sidecar_client::WireCallback>(
      [serial](sidecar::SidecarRequestPayload payload, sidecar::OwnershipScope scope) {
        // The lambda passes its captured serial by value into the coroutine's frame, so the
        // running task does not depend on the lambda's captures.
        return route(serial, std::move(payload), std::move(scope));
      });
}

}  // namespace velkor::client
