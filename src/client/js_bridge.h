// JS-bridge calls: the sidecar's requests that a VM's native root plugin makes of the host (the
// actor serves them from its SQL storage), routed to the handler registered for the VM's session.
//
// Bring-up registers the configuration's handler under (transport serial, session key) in
// `session_js_bridge_callbacks` and the transport's "js_bridge_call" callback made by
// `js_bridge_call_callback`; shut-down removes the entry. A call holds its handler only while it
// runs, so a handler removed meanwhile lives until its running calls end, and later calls find none.
#pragma once

#include "client/registry.h"
#include "runtime/task.h"
#include "sidecar-client/transport.h"

#include <boost/json/value.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velkor::config {

struct SidecarJsBridgeCall {
  std::string call_id;
  std::string mount_id;
  std::string operation;
  boost::json::value args;
};

// The operation's JSON result, no result, or an error text that reaches the sidecar unchanged.
using JsBridgeOutcome = std::expected<std::optional<boost::json::value>, std::string>;

// Shared by the configuration, the registry and the calls running with it; called from several
// tasks at once, and may take as long as it needs.
class JsBridgeHandler {
 public:
  using Function = std::function<runtime::Task<JsBridgeOutcome>(SidecarJsBridgeCall)>;
  explicit JsBridgeHandler(Function f) : f_(std::move(f)) {}
  runtime::Task<JsBridgeOutcome> operator()(SidecarJsBridgeCall call) const { return f_(std::move(call)); }

 private:
  Function f_;
};

}  // namespace velkor::config

namespace velkor::client {

Registry<std::shared_ptr<const config::JsBridgeHandler>>& session_js_bridge_callbacks();

// Takes out of the registries every entry that VMs whose transports run on `loop` left there, and
// releases them (with the host contexts their handlers hold). For a plug-in shutting down.
void release_registries_on(const runtime::LoopRef& loop);

// The "js_bridge_call" callback of the transport with `serial`. Every call is answered, failures
// included, with a `JsBridgeResultResponse`:
//   "js-bridge callback received a host callback request" / "... an extension request" (call id
//   "unknown"), "Invalid js_bridge args: <why>", "No js_bridge callback registered for sidecar
//   session", or the handler's error text.
std::shared_ptr<const sidecar_client::WireCallback> js_bridge_call_callback(std::uint64_t serial);

}  // namespace velkor::client
