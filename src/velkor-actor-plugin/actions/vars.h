// `Vars`: an actor's action state: the long-lived tasks its actions started.
//
// Owned by the actor's worker and touched only by the router, one call at a time, and by `clear`,
// which the worker calls at sleep, at destroy and when it ends. A handle gives the right to abort
// its task and nothing more: dropping one leaves the task running, aborting asks the task to stop at
// its next point of waiting, and nobody waits for an aborted task.
#pragma once

#include "runtime/spawn.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::actions {

struct Vars {
  // From a session id that clients use to the live session that serves it.
  std::map<std::string, std::string> live_ids;
  // A session's event capture under its id, its exit capture under "{id}#exit".
  std::map<std::string, runtime::AbortHandle> captures;
  // A session's permission pump under its id.
  std::map<std::string, runtime::AbortHandle> permission_pumps;
  // Output pumps of processes and shells, deferred replies: in the order they were started.
  std::vector<runtime::AbortHandle> tasks;
  // The actor's one cron event pump.
  std::optional<runtime::AbortHandle> cron_pump;

  // The live session behind `session_id`: its entry in live_ids, or the id itself.
  std::string live_id(std::string_view session_id) const;

  // Aborts every task (captures, then permission pumps, then tasks in order, then the cron pump),
  // without waiting, and empties every field.
  void clear();
};

}  // namespace velkor::actions
