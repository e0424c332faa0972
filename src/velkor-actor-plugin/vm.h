// The actor's side of its VM's life: the client configuration of a bring-up, the JS-bridge handler
// through which the sidecar reaches the actor's storage, and the shut-down that tells the clients.
//
// `build_config` turns the factory's document into the configuration of one bring-up: the document's
// own, with the storage-backed root where the document leaves the root at its defaults, the actor's
// JS-bridge handler (which holds the host context it is given, released with the handler's last
// reference) and the factory's sidecar program path. The handler serves each call from the actor's
// SQL storage (the root filesystem kept there) and answers with its value, nothing, or its error text.
//
// `shutdown_vm` takes the VM out of the actor's slot, shuts it down and broadcasts "vmShutdown"
// {"reason": ...}; on an empty slot it does nothing at all.
#pragma once

#include "client/client_config.h"
#include "client/js_bridge.h"
#include "client/velkor.h"
#include "runtime/task.h"
#include "support/bytes.h"
#include "support/result.h"
#include "velkor-actor-plugin/config_document.h"
#include "velkor-actor-plugin/host_ctx.h"

#include <optional>
#include <string>
#include <string_view>

namespace velkor::plugin::vm {

config::VelkorConfig build_config(std::string_view sidecar_binary_path, HostCtx ctx, const VelkorConfigJson& document,
                                  std::string_view plugin_id);

// One JS-bridge call, served with its own host context copy.
runtime::Task<config::JsBridgeOutcome> handle_storage(HostCtx ctx, config::SidecarJsBridgeCall call);

// The broadcast payloads: a one-element array holding {} / {"reason": reason}.
Result<Bytes> encode_vm_booted_event();
Result<Bytes> encode_vm_shutdown_event(std::string_view reason);

// `ctx` and `slot` are the worker's own, which outlive the await.
runtime::Task<void> shutdown_vm(const HostCtx& ctx, std::optional<client::Velkor>& slot, std::string reason);

}  // namespace velkor::plugin::vm
