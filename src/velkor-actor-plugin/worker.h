// The actor's worker: carries out the jobs the run task hands it, one at a time, in arrival order.
//
// It owns the actor's action state and (with the VM client) its VM; actions go to the router
// (actions/router.h). The worker looks at cancellation only between jobs, so a job in progress runs to
// its end and sends its reply. At its end it clears the action state and releases its host context.
#pragma once

#include "runtime/cancel.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "velkor-actor-plugin/actor_job.h"
#include "velkor-actor-plugin/config.h"
#include "velkor-actor-plugin/host_ctx.h"

#include <memory>
#include <string>

namespace velkor::plugin {

struct RunArgs {
  std::string sidecar_program;
  std::string plugin_id;
  std::shared_ptr<const VelkorConfigJson> config;
  runtime::CancellationToken token;
};

// The actor's worker: serves the jobs one at a time, in order, until cancellation or the end of the
// channel.
runtime::Task<void> actor_worker(HostCtx ctx, RunArgs args, runtime::Receiver<ActorJob> jobs);

}  // namespace velkor::plugin
