#include "velkor-actor-plugin/run.h"

#include "codec/cbor_writer.h"
#include "velkor-actor-plugin/persistence/schema.h"
#include "runtime/select.h"

#include <cstring>

namespace velkor::plugin {

using runtime::Task;


void RunEnd::finish(std::int32_t status) {
  {
    std::lock_guard lock(mutex_);
    if (called_) return;
    called_ = true;
  }
  fn_(user_, SendResult{status, abi::empty_buf()});
}

void RunEnd::discard() {
  {
    std::lock_guard lock(mutex_);
    if (setting_up_) {
      discarded_ = true;
      return;
    }
  }
  finish(kRunAborted);
}

void RunEnd::setup_done(bool ok) {
  bool discarded;
  {
    std::lock_guard lock(mutex_);
    setting_up_ = false;
    discarded = discarded_;
  }
  if (!ok) finish(kRunSetupFailed);
  else if (discarded) finish(kRunAborted);
}

namespace {

// Owned by the run task's frame: a frame destroyed without finishing reports the run as aborted.
struct EndGuard {
  std::shared_ptr<RunEnd> end;
  explicit EndGuard(std::shared_ptr<RunEnd> e) : end(std::move(e)) {}
  EndGuard(EndGuard&& o) noexcept : end(std::move(o.end)) {}
  ~EndGuard() {
    if (end) end->discard();
  }
  void finish(std::int32_t status) { std::exchange(end, nullptr)->finish(status); }
};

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

// Answers one event at once, or hands it to the worker. Never waits for the worker.
void handle_event(const HostCtx& ctx, HostEvent event, runtime::Sender<ActorJob>& jobs) {
  const std::uint64_t id = event.reply_id;
  auto to_worker = [&](ActorJob job, bool reply_error) {
    if (!jobs.send_now(std::move(job))) return;  // queued; a refused job comes back: the worker is gone
    if (reply_error) ctx.reply_err(id, "velkor actor worker unavailable");
    else ctx.reply_result(id, Bytes());
  };
  switch (event.kind) {
    case 0: to_worker(job::Action{id, std::move(event.payload)}, true); break;
    case 1: to_worker(job::Http{id, std::move(event.payload)}, true); break;
    case 8: to_worker(job::Sleep{id}, false); break;
    case 9: to_worker(job::Destroy{id}, false); break;
    case 2:
    case 3:
    case 7:
    case 10: ctx.reply_result(id, Bytes()); break;
    case 5:
    case 6: ctx.reply_err(id, "event not supported by velkor actor"); break;
    default: break;  // 4 and 11 upwards: no reply
  }
}

Task<void> run_task(EndGuard end, std::optional<HostCtx> ctx, RunArgs args, WorkerFn worker, runtime::Placement placement) {
  if (ctx->migration_gate()) {
    // A failed submission is ignored: the run goes on with whatever storage there is.
    (void)co_await ctx->db_exec(kActorSchema);
  }
  auto [jobs, job_rx] = runtime::unbounded_channel<ActorJob>();
  auto worker_task = runtime::spawn_here(worker(HostCtx(*ctx), args, std::move(job_rx)));
  ctx->worker_started();

  for (;;) {
    auto next = co_await runtime::first_of(args.token.cancelled(), ctx->next_event());
    if (next.index() == 0) break;
    auto& event = std::get<1>(next);
    if (!event) break;
    handle_event(*ctx, std::move(*event), jobs);
  }

  jobs = {};  // the worker drains what is queued, then sees the end
  co_await worker_task.join();
  args.token = runtime::CancellationToken();
  ctx.reset();
  end.finish(kRunEnded);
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

runtime::AbortHandle start_run(const runtime::LoopRef& loop, HostCtx ctx, RunArgs args, std::shared_ptr<RunEnd> end,
                               runtime::Placement placement, WorkerFn worker) {
  auto handle = runtime::spawn(loop, run_task(EndGuard(std::move(end)), std::optional<HostCtx>(std::move(ctx)),
                                              std::move(args), worker, std::move(placement)));
  auto abort = handle.abort_handle();
  handle.detach();
  return abort;
}

}  // namespace velkor::plugin
