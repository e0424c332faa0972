#include "velkor-actor-plugin/worker.h"

#include "client/vm_state.h"

#include "codec/cbor_writer.h"
#include "actor-plugin-abi/host_event.h"
#include "runtime/select.h"
#include "support/log.h"
#include "velkor-actor-plugin/actions/router.h"
#include "velkor-actor-plugin/preview_proxy.h"
#include "velkor-actor-plugin/vm.h"

namespace velkor::plugin {

using runtime::Task;

Task<void> actor_worker(HostCtx ctx, RunArgs args, runtime::Receiver<ActorJob> jobs) {
  actions::Vars vars;
  std::optional<client::Velkor> vm;
  // A worker whose frame goes with its loop (the plug-in shutting its runtime down while the actor
  // runs) never reaches its end below: its VM is taken down all the same, at once, so that the VM is
  // counted out of a sidecar that another plug-in's loop runs, and the JS-bridge handler with this
  // actor's host context leaves the registries before the host frees that context.
  struct VmLeft {
    std::optional<client::Velkor>& vm;
    ~VmLeft() {
      try {
        if (vm) vm->shutdown_now();
      } catch (...) {  // out of memory: what is left goes with the sidecar
      }
    }
  } left{vm};
  const runtime::LoopRef transport_loop = args.transport_loop ? *args.transport_loop : runtime::Loop::current()->shared_from_this();
  for (;;) {
    auto next = co_await runtime::first_of(args.token.cancelled(), jobs.recv());
    if (next.index() == 0) break;
    auto& job = std::get<1>(next);
    if (!job) break;
    const bool sleeps = std::holds_alternative<job::Sleep>(*job) || std::holds_alternative<job::Destroy>(*job);
    if (!sleeps && vm && vm->inner().transport->closed()) {
      // Its sidecar is gone: the VM is taken down as at the end, and the next action brings a new one up.
      vars.clear();
      co_await vm::shutdown_vm(ctx, vm, "error");
    }
    if (auto* action = std::get_if<job::Action>(&*job)) {
      if (!vm) {
        auto up = co_await client::Velkor::create(vm::build_config(args.sidecar_program, HostCtx(ctx), *args.config, args.plugin_id),
                                                  transport_loop);
        if (!up) {
          const std::string text = "velkor vm bring-up failed: " + up.error().text();
          ctx.log(text, 3);
          ctx.reply_err(action->reply_id, text);
          continue;
        }
        vm = std::move(*up);
        if (auto booted = vm::encode_vm_booted_event()) ctx.broadcast("vmBooted", std::move(*booted));
        else VLOG_WARN("velkor_actor_plugin::vm", "failed to encode vmBooted broadcast", {"error", booted.error().text()});
      }
      const SharedBytes payload(std::move(action->payload));
      auto split = abi::decode_action_payload(payload.span());
      if (!split) {
        ctx.reply_err(action->reply_id, "malformed action event payload");
        continue;
      }
      VLOG_DEBUG("velkor_actor_plugin", "velkor action start", {"action", split->name});
      const std::string name = split->name;
      co_await actions::dispatch(std::move(split->name), payload.from(payload.size() - split->args.size()),
                                 actions::ActionContext{action->reply_id, ctx, *vm, *args.config, vars});
      VLOG_DEBUG("velkor_actor_plugin", "velkor action done", {"action", name});
    } else if (auto* http = std::get_if<job::Http>(&*job)) {
      // A request on a preview link; never brings a VM up.
      ctx.reply_result(http->reply_id, co_await proxy_preview(ctx, vm, std::move(http->payload)));
    } else {
      vars.clear();
      co_await vm::shutdown_vm(ctx, vm, std::holds_alternative<job::Sleep>(*job) ? "sleep" : "destroy");
      const std::uint64_t id = std::visit([](const auto& j) { return j.reply_id; }, *job);
      ctx.reply_result(id, Bytes());
    }
  }
  vars.clear();
  co_await vm::shutdown_vm(ctx, vm, "error");
}

}  // namespace velkor::plugin
