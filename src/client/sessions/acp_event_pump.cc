/*
 * Turns a VM's extension events into session updates, exit notices and log warnings, and lets a
 * caller wait until the events already queued have been worked through. Starting the pump
 * subscribes to the events and spawns a task that decodes each envelope and passes it to
 * `deliver`; the single-envelope entry point takes the same path without the queue. The task, the
 * queue's counter and the progress receiver sit in the sessions state under `pump_mutex`. Waiting
 * compares two counts, events queued and events handled, so the pump has to count the items it
 * skips as well.
 */
#include "client/sessions/acp_event_pump.h"

#include "acp-protocol/messages.h"
#include "client/sessions/sessions.h"
#include "client/vm_state.h"
#include "runtime/spawn.h"
#include "runtime/watch.h"
#include "runtime/yield.h"
#include "support/log.h"
#include "support/utf8.h"

#include <fmt/format.h>

namespace velkor::client {
namespace {

using runtime::Task;

constexpr const char* kTarget = "velkor::client::sessions";

ClientError sidecar_error(std::string text) { return client_error::Sidecar{std::move(text)}; }

// The answer may be out of date once the lock is released, so it only decides on a warning or a
// yield, not on access to the entry.
bool is_live(const VelkorInner& vm, const std::string& session_id) {
  SessionsState* state = sessions_of(vm);
  if (state == nullptr) return false;
  MutexLock lock(state->map_mutex);
  return state->sessions.contains(session_id);
}

// Takes the decoding result rather than the event, so that both callers report a failed decoding
// with the same text.
ClientResult<void> deliver(const std::shared_ptr<VelkorInner>& vm, Result<acp::AcpEvent> decoded) {
  if (!decoded) return std::unexpected(sidecar_error(fmt::format("invalid ACP event: {}", decoded.error().text())));
  const Sessions sessions{Velkor(vm)};
  return std::visit(
      [&](auto& event) -> ClientResult<void> {
        using E = std::decay_t<decltype(event)>;
        if constexpr (std::is_same_v<E, acp::AcpSessionNotificationEvent>) {
          auto notification = read_json_rpc_notification(event.notification);
          if (!notification)
            return std::unexpected(
                sidecar_error(fmt::format("invalid ACP session notification: {}", notification.error().text())));
          if (!sessions.require_session(event.session_id, [&](SessionEntry& entry) {
                record_live_session_event(entry, std::move(*notification));
              }))
            VLOG_WARN(kTarget, "received acp event for unknown session", {"session_id", event.session_id});
        } else if constexpr (std::is_same_v<E, acp::AcpAgentStderrEvent>) {
          // An event without a session id skips the lookup. The chunk is logged below in either
          // case.
          if (!event.session_id.empty() && !is_live(*vm, event.session_id))
            VLOG_WARN(kTarget, "received acp stderr event for unknown session", {"session_id", event.session_id},
                      {"agent_type", event.agent_type}, {"process_id", event.process_id});
          VLOG_WARN(kTarget, "acp agent stderr", {"session_id", event.session_id}, {"agent_type", event.agent_type},
                    {"process_id", event.process_id}, {"chunk", utf8::lossy(event.chunk.span())});
        } else {
          // A further alternative in the event variant stops the build here instead of being
          // logged as an exit.
          static_assert(std::is_same_v<E, acp::AcpAgentExitedEvent>);
          VLOG_WARN(kTarget, "acp agent adapter exited unexpectedly", {"session_id", event.session_id},
                    {"agent_type", event.agent_type}, {"process_id", event.process_id},
                    {"exit_code", event.exit_code ? std::to_string(*event.exit_code) : std::string("none")},
                    {"restart", event.restart}, {"restart_count", std::to_string(event.restart_count)},
                    {"max_restarts", std::to_string(event.max_restarts)});
          const AgentExitEvent exit{.session_id = event.session_id,
                                    .agent_type = event.agent_type,
                                    .process_id = event.process_id,
                                    .exit_code = event.exit_code,
                                    .restart = event.restart,
                                    .restart_count = event.restart_count,
                                    .max_restarts = event.max_restarts};
          if (!sessions.require_session(event.session_id, [&](SessionEntry& entry) { entry.exits.send(exit); }))
            VLOG_WARN(kTarget, "received acp agent exit event for unknown session", {"session_id", event.session_id});
        }
        return {};
      },
      decoded->value);
}

// Owns the sending end of the progress channel, so the end of this task also releases whoever
// waits on the count.
Task<void> pump(sidecar_client::WireEvents events, std::weak_ptr<VelkorInner> weak,
               runtime::watch::Sender<std::uint64_t> handled) {
  std::uint64_t count = 0;
  for (;;) {
    // Publishing at the top of the loop covers each `continue` below: if the second of three
    // events belongs to another namespace, the count still reaches 3. An item is reported only
    // once its turn is over.
    if (count > 0) handled.set(count);
    sidecar_client::WireEventItem item = co_await events.recv();
    if (std::holds_alternative<sidecar_client::EventsClosed>(item)) co_return;
    ++count;  // handled by the end of this turn, whatever it is
    const auto* event = std::get_if<sidecar_client::SharedWireEvent>(&item);
    if (event == nullptr) continue;  // nothing is lost from this queue; kept for its shape
    const auto* envelope = std::get_if<sidecar::ExtEnvelope>(&(*event)->payload.value);
    if (envelope == nullptr) continue;
    // This strong reference lives for one turn and is gone before the next `recv`, so an idle pump
    // does not keep the VM alive.
    std::shared_ptr<VelkorInner> vm = weak.lock();
    if (!vm || vm->shut_down.load()) co_return;
    if (envelope->namespace_ != acp::acp_namespace) continue;
    Result<acp::AcpEvent> decoded = acp::event_from(*envelope);
    if (decoded) {
      // Only session notifications get this second chance, and only one yield; if the session is
      // still missing afterwards, `deliver` logs it as unknown.
      const auto* notification = std::get_if<acp::AcpSessionNotificationEvent>(&decoded->value);
      if (notification && !is_live(*vm, notification->session_id)) {
        // A session whose creation has just been answered is registered by its creator, which the
        // answer woke before this event came: let it run first.
        co_await runtime::yield_now();
      }
    }
    // One bad event is logged and the loop goes on.
    if (auto delivered = deliver(vm, std::move(decoded)); !delivered)
      VLOG_WARN(kTarget, "failed to deliver acp extension event", {"error", delivered.error().text()});
  }
}

}  // namespace

void spawn_acp_event_pump(const std::shared_ptr<VelkorInner>& vm) {
  SessionsState* state = sessions_of(*vm);
  if (state == nullptr) return;
  sidecar_client::WireEvents events = vm->transport->subscribe_vm_extension_events(vm->vm_id);
  // Has to be taken before `events` is moved into the task.
  auto queued = events.queued_total();
  auto [handled, progress] = runtime::watch::channel<std::uint64_t>(0);
  runtime::AbortOnDrop task = runtime::spawn(task_loop(*vm), pump(std::move(events), vm, std::move(handled)));
  // Stored under one lock, so a waiter finds the counter and the receiver of the same pump.
  MutexLock lock(state->pump_mutex);
  state->event_pump = std::move(task);
  state->pump_queued = std::move(queued);
  state->pump_handled.emplace(std::move(progress));
}

// The target is fixed at the call: with 5 events queued and 3 handled it waits for 5, even if the
// queue has grown to 9 meanwhile.
Task<void> acp_events_delivered(std::shared_ptr<VelkorInner> vm) {
  SessionsState* state = sessions_of(*vm);
  if (state == nullptr) co_return;
  std::uint64_t target = 0;
  std::optional<runtime::watch::Receiver<std::uint64_t>> handled;
  {
    MutexLock lock(state->pump_mutex);
    if (!state->pump_queued || !state->pump_handled) co_return;
    target = state->pump_queued->load();
    // A copy of the receiver, so the wait below runs without the mutex.
    handled = state->pump_handled;
  }
  while (handled->get() < target)
    if (!co_await handled->changed()) co_return;  // the pump has ended
}

void abort_acp_event_pump(VelkorInner& vm) {
  SessionsState* state = sessions_of(vm);
  if (state == nullptr) return;
  // Declared outside the locked block, so that the task is aborted after the mutex is released.
  // The counter and the receiver stay in the state.
  runtime::AbortOnDrop task;
  {
    MutexLock lock(state->pump_mutex);
    task = std::move(state->event_pump);
  }
}  // aborted here, not awaited

// An envelope of another namespace counts as success and is not decoded. Unlike the pump, this
// neither yields for a session not yet registered nor looks at the shut-down flag.
ClientResult<void> deliver_acp_ext_event(const std::shared_ptr<VelkorInner>& vm, const sidecar::ExtEnvelope& envelope) {
  if (envelope.namespace_ != acp::acp_namespace) return {};
  return deliver(vm, acp::event_from(envelope));
}

}  // namespace velkor::client
