// The guest programs of one VM: each run by a SandboxedProcess (sandbox.h) that sees the VM's
// /workspace, /root, /home and /tmp, served from the VM's root filesystem through a FuseTree
// (fuse_tree.h) mounted on first use at a private directory.
//
//   request                  answer
//   ExecuteRequest           ProcessStartedResponse {process_id, the program's host pid}
//   WriteStdinRequest        StdinWrittenResponse {process_id, accepted_bytes}
//   CloseStdinRequest        StdinClosedResponse
//   KillProcessRequest       ProcessKilledResponse (SIGTERM, SIGKILL, SIGINT, SIGHUP, SIGQUIT, SIGUSR1,
//                            SIGUSR2, SIGSTOP, SIGCONT, SIGWINCH; another name: EINVAL)
//   ResizePtyRequest         PtyResizedResponse
//   GetProcessSnapshotRequest ProcessSnapshotResponse: the live processes of every running program (the
//                            program first, under its process id, then its descendants, each under
//                            "{process id}/{pid}"; host pids, the program's ppid shown as 0), then the
//                            last 1024 programs that have exited
//   anything else            RejectedResponse "ENOSYS"
//
// A program runs with a pseudo-terminal when its env has VELKOR_EXEC_TTY=1, sized by COLUMNS and LINES
// when they parse. Refusals are RejectedResponses whose code is the errno word: ENOENT for a missing
// program, ENOSYS when bubblewrap or FUSE cannot work here, EEXIST for a process id still running,
// ESRCH for a process id that is unknown or has ended.
//
// Events go to the sink, from any thread: ProcessOutputEvent for what a program writes, then one
// ProcessExitedEvent; by then the program has left the running ones (its id may be used again).
//
// Thread-safe, but `handle` must not be called from the sink (it may end the thread that calls the
// sink). The destructor kills every program, then unmounts the tree; it never waits on a program.
#pragma once

#include "devkit/sidecar/fs_calls.h"
#include "devkit/sidecar/fuse_tree.h"
#include "devkit/sidecar/sandbox.h"
#include "sidecar-protocol/events.h"
#include "sidecar-protocol/requests.h"
#include "sidecar-protocol/responses.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velkor::devkit {

class VmProcesses {
 public:
  using EventSink = std::function<void(sidecar::EventPayload)>;

  // `root` serves the VM's root filesystem and must outlive the object. A read-only root is bound
  // read-only, and only the folders it has.
  VmProcesses(FsCalls& root, EventSink sink, bool read_only = false);
  VmProcesses(const VmProcesses&) = delete;
  VmProcesses& operator=(const VmProcesses&) = delete;
  ~VmProcesses();

  sidecar::ResponsePayload handle(const sidecar::RequestPayload& request);

  // How many ended programs the snapshot lists.
  static constexpr std::size_t kExitedKept = 1024;

  struct Program;

 private:
  sidecar::ResponsePayload execute(const sidecar::ExecuteRequest& request);
  sidecar::ResponsePayload snapshot();
  // The tree, mounted with its folders made; under mutex_.
  Result<void> ensure_tree();
  // The running program of `process_id`, or none.
  std::shared_ptr<SandboxedProcess> running(const std::string& process_id);
  void program_exited(const std::shared_ptr<Program>& program, int code);
  // Destroys the processes of programs that have exited (never under mutex_).
  void bury();

  FsCalls& root_;
  const bool read_only_;
  const EventSink sink_;

  std::mutex mutex_;
  std::string mount_dir_;
  std::unique_ptr<FuseTree> tree_;
  std::map<std::string, std::shared_ptr<Program>> running_;  // by process id
  std::deque<std::shared_ptr<Program>> exited_;              // the last kExitedKept, in the order they ended
  std::vector<std::shared_ptr<SandboxedProcess>> graves_;    // processes of exited programs
};

}  // namespace velkor::devkit
