// `Vars`: an actor's action state: the long-lived tasks its actions started.
//
// Owned by the actor's worker and touched only by the router, one call at a time, and by `clear`,
// which the worker calls at sleep, at destroy and when it ends. A handle gives the right to abort
// its task and nothing more: dropping one leaves the task running, aborting asks the task to stop at
// its next point of waiting, and nobody waits for an aborted task.
#pragma once

#include "runtime/spawn.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::actions {

class OutputProgress;
class CaptureProgress;

struct Vars {
  // From a session id that clients use to the live session that serves it.
  std::map<std::string, std::string> live_ids;
  // A session's event capture under its id, its exit capture under "{id}#exit".
  std::map<std::string, runtime::AbortHandle> captures;
  // How far each session's event capture has got, under the session's live id.
  std::map<std::string, std::weak_ptr<CaptureProgress>> capture_progress;
  // A session's permission pump under its id.
  std::map<std::string, runtime::AbortHandle> permission_pumps;
  // Output pumps of processes and shells, deferred replies: in the order they were started.
  std::vector<runtime::AbortHandle> tasks;
  // The actor's one cron event pump.
  std::optional<runtime::AbortHandle> cron_pump;
  // How far the output pumps of each spawned process have got, for waitProcess to wait behind them.
  std::map<std::uint32_t, std::weak_ptr<const OutputProgress>> process_progress;
  // The same for the pumps of each shell opened by an action, for waitShell.
  std::map<std::string, std::weak_ptr<const OutputProgress>> shell_progress;

  // Appends to `tasks`, first dropping the handles of tasks that have ended whenever the list has
  // doubled since that was last done: an actor that spawns for ever keeps a list of its live tasks.
  void keep(runtime::AbortHandle task);
  // Records the progress of a process's pumps; entries whose pumps are all gone are dropped the same way.
  void keep_progress(std::uint32_t pid, std::weak_ptr<const OutputProgress> progress);
  void keep_progress(const std::string& shell_id, std::weak_ptr<const OutputProgress> progress);

  // The live session behind `session_id`: its entry in live_ids, or the id itself.
  std::string live_id(std::string_view session_id) const;

  // Aborts every task (captures, then permission pumps, then tasks in order, then the cron pump),
  // without waiting, and empties every field.
  void clear();

 private:
  std::size_t tasks_swept_at_ = 0;
  std::size_t progress_swept_at_ = 0;
  std::size_t shell_progress_swept_at_ = 0;
};

}  // namespace velkor::actions
