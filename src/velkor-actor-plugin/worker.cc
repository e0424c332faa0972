#include "velkor-actor-plugin/worker.h"

#include "codec/cbor_writer.h"
#include "actor-plugin-abi/host_event.h"
#include "runtime/select.h"
#include "support/log.h"
#include "velkor-actor-plugin/actions/router.h"

namespace velkor::plugin {

using runtime::Task;

namespace {

Bytes http_not_found() {
  Bytes out;
  cbor::Writer w(out);
  w.map(3);
  w.text("status");
  w.unsigned_int(404);
  w.text("headers");
  w.map(0);
  w.text("body");
  w.bytes({});
  return out;
}

}  // namespace

Task<void> actor_worker(HostCtx ctx, RunArgs args, runtime::Receiver<ActorJob> jobs) {
  actions::Vars vars;
  client::Velkor vm;  // the actor runs without a VM until the VM client exists
  for (;;) {
    auto next = co_await runtime::first_of(args.token.cancelled(), jobs.recv());
    if (next.index() == 0) break;
    auto& job = std::get<1>(next);
    if (!job) break;
    if (auto* action = std::get_if<job::Action>(&*job)) {
      auto split = abi::decode_action_payload(action->payload.span());
      if (!split) {
        ctx.reply_err(action->reply_id, "malformed action event payload");
        continue;
      }
      VLOG_DEBUG("velkor_actor_plugin", "velkor action start", {"action", split->name});
      const std::string name = split->name;
      co_await actions::dispatch(std::move(split->name), std::move(split->args),
                                 actions::ActionContext{action->reply_id, ctx, vm, *args.config, vars});
      VLOG_DEBUG("velkor_actor_plugin", "velkor action done", {"action", name});
    } else if (auto* http = std::get_if<job::Http>(&*job)) {
      // No VM, so no preview token leads anywhere yet.
      ctx.reply_result(http->reply_id, http_not_found());
    } else {
      vars.clear();
      const std::uint64_t id = std::visit([](const auto& j) { return j.reply_id; }, *job);
      ctx.reply_result(id, Bytes());
    }
  }
  vars.clear();
}

}  // namespace velkor::plugin
