/*
 * Turns an actor's configuration document into a client configuration, serves the sidecar's
 * storage calls and takes a VM down. A storage call enters through the handler that `build_config`
 * installs, goes to `handle_storage` and ends in `persistence::handle_fs_call`. `shutdown_vm`
 * works on the caller's slot and broadcasts only after the VM's own shut-down has been awaited.
 */
#include "velkor-actor-plugin/vm.h"

#include "velkor-actor-plugin/persistence/fs.h"

#include "codec/json_compat.h"
#include "codec/record.h"
#include "support/log.h"

#include <boost/json/value.hpp>

#include <memory>

namespace velkor::plugin::vm {
namespace {

struct VmShutdownEvent {
  std::string reason;
};
VELKOR_RECORD(VmShutdownEvent, (reason))

}  // namespace

config::VelkorConfig build_config(std::string_view sidecar_binary_path, HostCtx ctx, const VelkorConfigJson& document,
                                  std::string_view plugin_id) {
  config::VelkorConfig out = actor_client_config(document, plugin_id, sidecar_binary_path);
  // A bridge the configuration already has is kept; `ctx` is then released on return.
  if (!out.js_bridge) {
    auto held = std::make_shared<const HostCtx>(std::move(ctx));
    // Each call copies the context into the coroutine's own parameter, so a suspended call does
    // not depend on the handler staying alive.
    out.js_bridge = std::make_shared<const config::JsBridgeHandler>(
        [held](config::SidecarJsBridgeCall call) { return handle_storage(HostCtx(*held), std::move(call)); });
  }
  return out;
}

runtime::Task<config::JsBridgeOutcome> handle_storage(HostCtx ctx, config::SidecarJsBridgeCall call) {
  auto outcome = co_await persistence::handle_fs_call(ctx, call.operation, std::move(call.args));
  if (!outcome) co_return std::unexpected(outcome.error().text());
  co_return std::move(*outcome);
}

Result<Bytes> encode_vm_booted_event() { return cbor::encode_broadcast(boost::json::value(boost::json::object())); }

Result<Bytes> encode_vm_shutdown_event(std::string_view reason) {
  return cbor::encode_broadcast(VmShutdownEvent{std::string(reason)});
}

runtime::Task<void> shutdown_vm(const HostCtx& ctx, std::optional<client::Velkor>& slot, std::string reason) {
  if (!slot) co_return;
  const client::Velkor vm = std::move(*slot);
  // A moved-from optional still holds a value, so only this empties the slot, before the await
  // lets other tasks look at it.
  slot.reset();
  co_await vm.shutdown();  // it always succeeds
  auto payload = encode_vm_shutdown_event(reason);
  // The VM is already down here, so a failed encoding costs the clients the message and nothing
  // else.
  if (!payload) {
    VLOG_WARN("velkor_actor_plugin::vm", "failed to encode vmShutdown broadcast", {"error", payload.error().text()});
    co_return;
  }
  ctx.broadcast("vmShutdown", std::move(*payload));
}

}  // namespace velkor::plugin::vm
