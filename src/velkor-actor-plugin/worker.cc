#include "velkor-actor-plugin/worker.h"

#include "codec/cbor_writer.h"
#include "runtime/select.h"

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
  for (;;) {
    auto next = co_await runtime::first_of(args.token.cancelled(), jobs.recv());
    if (next.index() == 0) break;
    auto& job = std::get<1>(next);
    if (!job) break;
    std::visit(
        [&](auto& j) {
          using J = std::decay_t<decltype(j)>;
          // Until the VM client exists the worker serves no action and knows no preview token.
          if constexpr (std::is_same_v<J, job::Action>) ctx.reply_err(j.reply_id, "velkor actor worker unavailable");
          else if constexpr (std::is_same_v<J, job::Http>) ctx.reply_result(j.reply_id, http_not_found());
          else ctx.reply_result(j.reply_id, Bytes());
        },
        *job);
  }
}

}  // namespace velkor::plugin
