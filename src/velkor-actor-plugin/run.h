// One actor run: the run task that reads the host's events, and the worker that serves the jobs.
//
// `start_run` is what `kestrix_actor_run` does after copying the table: it spawns the run task on the
// actor's loop and returns its abort handle. The run task (owned by its loop) and the worker (a task of
// its own, on the same loop) share only the job channel and the cancellation token.
//
// The run completion is called exactly once per run: 0 when the run task ends normally, 3 when it is
// aborted, discarded (also before it ever ran, at runtime shut-down) or fails, and 2 when setting the
// run up failed. `RunEnd` keeps that promise across the threads that may end a run.
#pragma once

#include "actor-plugin-abi/actor_abi.h"
#include "runtime/cancel.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "runtime/channel.h"
#include "support/thread_annotations.h"
#include "velkor-actor-plugin/worker.h"
#include "velkor-actor-plugin/host_ctx.h"

#include <memory>
#include <mutex>
#include <string>

namespace velkor::plugin {

inline constexpr std::int32_t kRunEnded = KESTRIX_RUN_ENDED;
inline constexpr std::int32_t kRunSetupFailed = KESTRIX_RUN_SETUP_FAILED;
inline constexpr std::int32_t kRunAborted = KESTRIX_RUN_ABORTED;

class RunEnd {
 public:
  RunEnd(KestrixCompleteFn fn, void* user) : fn_(fn), user_(user) {}
  // The run task ended: call the completion now, unless it was called before.
  void finish(std::int32_t status);
  // The run task's frame went away without finishing. While the run is still being set up the call
  // waits for `setup_done`, which then makes it (3) or replaces it by the set-up failure (2).
  void discard();
  void setup_done(bool ok);
  // The grace deadline has begun: a completion made from now on says 3, whoever makes it.
  void abort_from_now();

 private:
  KestrixCompleteFn fn_;
  void* user_;
  Mutex mutex_;
  bool setting_up_ GUARDED_BY(mutex_) = true;
  bool discarded_ GUARDED_BY(mutex_) = false;
  bool called_ GUARDED_BY(mutex_) = false;
  bool aborting_ GUARDED_BY(mutex_) = false;
};

using WorkerFn = runtime::Task<void> (*)(HostCtx, RunArgs, runtime::Receiver<ActorJob>);

// Spawns the run task on `loop`. `ctx` is the run task's copy of the host table (already counted
// once at the host), normally gated (host_ctx.h) so that the grace deadline can end its calls. `worker` is replaceable for tests.
// The run task holds the actor's `placement` until it ends.
runtime::AbortHandle start_run(const runtime::LoopRef& loop, HostCtx ctx, RunArgs args, std::shared_ptr<RunEnd> end,
                               runtime::Placement placement = {}, WorkerFn worker = &actor_worker);

}  // namespace velkor::plugin
