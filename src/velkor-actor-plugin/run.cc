/*
 * Drives one run of the actor: a task on the given loop takes host events, answers some itself and
 * queues the rest for a worker task. The run's end is reported through a shared object that calls
 * the host back once, whichever of normal end, failed setup or dropped task comes first. On a
 * normal end the order matters: close the queue, join the worker, release the context, then
 * report.
 */
#include "support/thread_annotations.h"
#include "velkor-actor-plugin/run.h"

#include "velkor-actor-plugin/persistence/gateway.h"
#include "runtime/select.h"

#include <cstring>

namespace velkor::plugin {

using runtime::Task;


// The first caller wins and later calls do nothing. The callback runs after the mutex is released,
// so it may call back into this object. Once aborting is set, the given status is replaced, even a
// normal end.
void RunEnd::finish(std::int32_t status) {
  {
    MutexLock lock(mutex_);
    if (called_) return;
    called_ = true;
    if (aborting_) status = kRunAborted;
  }
  fn_(user_, SendResult{status, abi::empty_buf()});
}

// While setup is still running the loss is only noted; `setup_done` reports it later.
void RunEnd::discard() {
  {
    MutexLock lock(mutex_);
    if (setting_up_) {
      discarded_ = true;
      return;
    }
  }
  finish(kRunAborted);
}

// Reports nothing by itself; it only changes the status that a later `finish` delivers.
void RunEnd::abort_from_now() {
  MutexLock lock(mutex_);
  aborting_ = true;
}

void RunEnd::setup_done(bool ok) {
  bool discarded;
  {
    MutexLock lock(mutex_);
    setting_up_ = false;
    // Copied out under the lock because `finish` takes the same mutex.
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
  // The moved-from guard holds null, so only the last owner reports.
  EndGuard(EndGuard&& o) noexcept : end(std::move(o.end)) {}
  ~EndGuard() {
    if (end) end->discard();
  }
  // Empties the guard first, so its destructor reports nothing more. A second call would
  // dereference null.
  void finish(std::int32_t status) { std::exchange(end, nullptr)->finish(status); }
};

// Answers one event at once, or hands it to the worker. Never waits for the worker.
void handle_event(const HostCtx& ctx, HostEvent event, runtime::Sender<ActorJob>& jobs) {
  const std::uint64_t id = event.reply_id;
  switch (abi::event_rule(event.kind)) {
    case abi::EventRule::AnsweredEmpty: ctx.reply_result(id, Bytes()); return;
    case abi::EventRule::Refused: ctx.reply_err(id, abi::kEventRefusedText); return;
    case abi::EventRule::Ignored: return;
    case abi::EventRule::ToWorker: break;
  }
  // A job that comes back was refused: the worker is gone.
  switch (static_cast<abi::EventKind>(event.kind)) {
    case abi::EventKind::Action:
      if (jobs.send_now(job::Action{id, std::move(event.payload)})) ctx.reply_err(id, "velkor actor worker unavailable");
      return;
    case abi::EventKind::Http:
      if (jobs.send_now(job::Http{id, Bytes(event.payload.span())})) ctx.reply_err(id, "velkor actor worker unavailable");
      return;
    case abi::EventKind::Sleep:
      // With the worker gone there is nothing left to wind down, so sleep and destroy succeed at
      // once, unlike actions and HTTP requests, which need a worker to produce their answer.
      if (jobs.send_now(job::Sleep{id})) ctx.reply_result(id, Bytes());
      return;
    case abi::EventKind::Destroy:
      if (jobs.send_now(job::Destroy{id})) ctx.reply_result(id, Bytes());
      return;
  }
}

Task<void> run_task(EndGuard end, std::optional<HostCtx> ctx, RunArgs args, WorkerFn worker, runtime::Placement placement) {
  if (ctx->migration_gate()) {
    // A failed submission is ignored: the run goes on with whatever storage there is.
    (void)co_await persistence::migrate(*ctx);
  }
  auto [jobs, job_rx] = runtime::unbounded_channel<ActorJob>();
  auto worker_task = runtime::spawn_here(worker(HostCtx(*ctx), args, std::move(job_rx)));
  ctx->worker_started();

  for (;;) {
    // Index 0 is cancellation and index 1 the next event; an empty event also ends the loop.
    auto next = co_await runtime::first_of(args.token.cancelled(), ctx->next_event(&args.token));
    if (next.index() == 0) break;
    auto& event = std::get<1>(next);
    if (!event) break;
    handle_event(*ctx, std::move(*event), jobs);
  }

  // Without this the worker could wait for more jobs forever and the join below would not return.
  jobs = {};  // the worker drains what is queued, then sees the end
  co_await worker_task.join();
  // The token and the context are let go before the host hears of the end, so this task no longer
  // holds them when the callback runs.
  args.token = runtime::CancellationToken();
  ctx.reset();
  end.finish(kRunEnded);
}

}  // namespace

runtime::AbortHandle start_run(const runtime::LoopRef& loop, HostCtx ctx, RunArgs args, std::shared_ptr<RunEnd> end,
                               runtime::Placement placement, WorkerFn worker) {
  // The guard is built before the spawn, so a task dropped before its first step still reports an
  // end.
  auto handle = runtime::spawn(loop, run_task(EndGuard(std::move(end)), std::optional<HostCtx>(std::move(ctx)),
                                              std::move(args), worker, std::move(placement)));
  auto abort = handle.abort_handle();
  // The task runs on without an owner; the abort handle taken above is what the caller keeps to
  // stop it.
  handle.detach();
  return abort;
}

}  // namespace velkor::plugin
