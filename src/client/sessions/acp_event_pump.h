// The VM's ACP event pump: what the VM's agents report on their own, delivered to their sessions.
//
// One task per VM, started by the bring-up and aborted by the shut-down, reads the VM's extension
// events (its own queue, which drops nothing) and hands each to `deliver_acp_ext_event`: a session
// notification updates the session's caches and goes to its subscribers, an agent's standard error
// becomes a warning of the plug-in's own log (never raw bytes on the host's standard error), an exit
// nobody asked for goes to the session's exit stream. The pump holds the VM's state only while it
// delivers one event; it ends when the transport does, or at the next event once the VM is gone or
// shut down.
#pragma once

#include "client/error.h"
#include "runtime/task.h"
#include "sidecar-protocol/envelope.h"

#include <memory>

namespace velkor::client {

struct VelkorInner;

// Subscribes before the task exists, so every event published after the call reaches it.
void spawn_acp_event_pump(const std::shared_ptr<VelkorInner>& vm);
void abort_acp_event_pump(VelkorInner& vm);
// Until the pump has handled every event that reached the VM before this call (at once when the VM
// has no pump, or its pump has ended).
runtime::Task<void> acp_events_delivered(std::shared_ptr<VelkorInner> vm);

// One extension event of the VM. Fails only for an event or a notification that does not decode;
// everything else it meets (unknown sessions) is logged and counts as delivered.
ClientResult<void> deliver_acp_ext_event(const std::shared_ptr<VelkorInner>& vm, const sidecar::ExtEnvelope& envelope);

}  // namespace velkor::client
