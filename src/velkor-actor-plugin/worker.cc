#include "velkor-actor-plugin/worker.h"

#include "client/vm_state.h"

#include "codec/cbor_writer.h"
#include "actor-plugin-abi/host_event.h"
#include "runtime/select.h"
#include "runtime/spawn.h"

#include <deque>
#include "support/log.h"
#include "velkor-actor-plugin/actions/router.h"
#include "velkor-actor-plugin/preview_proxy.h"
#include "velkor-actor-plugin/vm.h"

namespace velkor::plugin {

using runtime::Task;

namespace {

struct ActionArgs {
  std::string name;
  SharedBytes args;
};

}  // namespace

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
  // Jobs that came while an action ran, in the order they came.
  std::deque<ActorJob> held;
  bool jobs_ended = false;
  for (;;) {
    std::optional<ActorJob> job;
    if (!held.empty()) {
      job = std::move(held.front());
      held.pop_front();
    } else {
      if (jobs_ended) break;
      auto next = co_await runtime::first_of(args.token.cancelled(), jobs.recv());
      if (next.index() == 0) break;
      job = std::move(std::get<1>(next));
      if (!job) break;
    }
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
      const SharedBytes payload = std::move(action->payload);
      auto split = abi::decode_action_payload(payload.span());
      if (!split) {
        ctx.reply_err(action->reply_id, "malformed action event payload");
        continue;
      }
      VLOG_DEBUG("velkor_actor_plugin", "velkor action start", {"action", split->name});
      const std::string name = split->name;
      ActionArgs action_args{std::move(split->name), payload.from(payload.size() - split->args.size())};
      if (!actions::is_awaited_action(name)) {
        co_await actions::dispatch(std::move(action_args.name), std::move(action_args.args),
                                   actions::ActionContext{action->reply_id, ctx, *vm, *args.config, vars});
      } else {
        // An action that waits runs beside the queue: an answer to a permission question (which a
        // running prompt may be waiting for) is served at once; everything else waits its turn.
        auto running = runtime::spawn_here(actions::dispatch(std::move(action_args.name), std::move(action_args.args),
                                                             actions::ActionContext{action->reply_id, ctx, *vm, *args.config, vars}));
        struct AbortWith {  // the action refers to this frame: it goes with it
          runtime::AbortHandle action;
          ~AbortWith() { action.abort(); }
        } abort_with{running.abort_handle()};
        while (!jobs_ended) {
          auto step = co_await runtime::first_of(running.join(), jobs.recv());
          if (step.index() == 0) break;
          auto& incoming = std::get<1>(step);
          if (!incoming) {
            jobs_ended = true;
            break;
          }
          if (auto* answer = std::get_if<job::Action>(&*incoming)) {
            auto answer_split = abi::decode_action_payload(answer->payload.span());
            if (answer_split && answer_split->name == "respondPermission") {
              std::string answer_name(answer_split->name);
              const std::size_t offset = answer->payload.size() - answer_split->args.size();
              const SharedBytes answer_payload = std::move(answer->payload);
              vars.keep(runtime::spawn_here(actions::dispatch(std::move(answer_name), answer_payload.from(offset),
                                                              actions::ActionContext{answer->reply_id, ctx, *vm, *args.config, vars}))
                            .abort_handle());
              continue;
            }
          }
          held.push_back(std::move(*incoming));
        }
        if (!running.ended()) (void)co_await running.join();
      }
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
