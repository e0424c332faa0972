// The actor's worker: carries out the jobs the run task hands it, one at a time, in arrival order.
//
// It owns the actor's action state and its VM: an action that finds no VM brings one up (and the
// clients hear "vmBooted"), sleep, destroy and the worker's end shut it down ("vmShutdown"), and a VM
// whose sidecar connection has closed is shut down before the next action or HTTP request, so that
// the action brings a new one up. Actions go to the router (actions/router.h). The worker looks at cancellation only between jobs, so a job in progress runs to
// its end and sends its reply. At its end it clears the action state and releases its host context.
#pragma once

#include "runtime/cancel.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "velkor-actor-plugin/actor_job.h"
#include "velkor-actor-plugin/config_document.h"
#include "velkor-actor-plugin/host_ctx.h"

#include <memory>
#include <optional>
#include <string>

namespace velkor::plugin {

struct RunArgs {
  std::string sidecar_program;
  std::string plugin_id;
  std::shared_ptr<const VelkorConfigJson> config;
  runtime::CancellationToken token;
  // Where a sidecar transport this actor starts runs; the worker's own loop when absent.
  std::optional<runtime::LoopRef> transport_loop;
};

// The actor's worker: serves the jobs one at a time, in order, until cancellation or the end of the
// channel.
runtime::Task<void> actor_worker(HostCtx ctx, RunArgs args, runtime::Receiver<ActorJob> jobs);

}  // namespace velkor::plugin
