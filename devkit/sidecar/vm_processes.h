// The guest programs of one VM, all in the VM's one sandbox (sandbox.h), whose "/" is the VM's root
// filesystem served through a FuseTree (fuse_tree.h) mounted at a private directory.
//
// `start` boots the VM: it makes the VM's standard folders (/workspace, /root, /home, /tmp) in its root
// unless the root is read-only. The VM's first program mounts the tree and starts the sandbox, which
// then lives as long as the object: every program of the VM runs in it. Where the sandbox cannot be
// made (no /dev/fuse, user namespaces refused, no launcher) the VM goes on without programs: each start
// is then refused with ENOSYS and the reason, and its ports cannot be reached. A sandbox that has ended
// (its launcher killed) is started again by the next program.
//
// On the host the sandbox runs as a uid and gid of the VM's own when the sidecar is root (the tree
// then lets that uid in and shows every file as its), else as the sidecar; its processes are bounded
// by `max_processes`, through a pids cgroup of the VM's own where the host offers one, else through
// RLIMIT_NPROC.
//
//   request                  answer
//   ExecuteRequest           ProcessStartedResponse {process_id, the program's pid in the VM}
//   WriteStdinRequest        StdinWrittenResponse {process_id, accepted_bytes}
//   CloseStdinRequest        StdinClosedResponse
//   KillProcessRequest       ProcessKilledResponse (SIGTERM, SIGKILL, SIGINT, SIGHUP, SIGQUIT, SIGUSR1,
//                            SIGUSR2, SIGSTOP, SIGCONT, SIGWINCH; another name: EINVAL)
//   ResizePtyRequest         PtyResizedResponse
//   GetProcessSnapshotRequest ProcessSnapshotResponse: the live processes of every running program (the
//                            program first, under its process id, then its descendants, each under
//                            "{process id}/{pid}"; the VM's pids, the program's ppid shown as 0), then
//                            the last 1024 programs that have exited
//   anything else            RejectedResponse "ENOSYS"
//
// A program runs with a pseudo-terminal when its env has VELKOR_EXEC_TTY=1, sized by COLUMNS and LINES
// when they parse. Refusals are RejectedResponses whose code is the errno word: ENOENT for a missing
// program, ENOSYS when the VM has no sandbox here, EEXIST for a process id still running, ESRCH for a
// process id that is unknown or has ended, EAGAIN when the VM's processes are at their bound.
//
// Events go to the sink, from any thread: ProcessOutputEvent for what a program writes, then one
// ProcessExitedEvent; by then the program has left the running ones (its id may be used again).
//
// Thread-safe, but `handle` must not be called from the sink (it may end the thread that calls the
// sink). The destructor kills every program, then unmounts the tree; it never waits on a program.
#pragma once

#include "devkit/sidecar/fs_calls.h"
#include "devkit/sidecar/fuse_tree.h"
#include "devkit/sidecar/guest_limits.h"
#include "devkit/sidecar/sandbox.h"
#include "devkit/sidecar/vm_tools.h"
#include "sidecar-protocol/events.h"
#include "sidecar-protocol/requests.h"
#include "sidecar-protocol/responses.h"

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velkor::devkit {

struct VmOptions {
  bool read_only = false;   // the root refuses changes: no folders made, "/" read-only inside
  std::string launcher;     // the launcher program; by default the one beside this program
  std::size_t max_file_bytes = 12 << 20;  // what a program can write to one file, and reads in one call
  std::size_t max_output_bytes = 64 << 10;  // the most of a program's output one event carries
  std::size_t max_processes = 4096;
  std::string agents_dir;   // the host's folder the sandbox shows at /opt/velkor/agents; none when empty
  // Where the runs of the VM's host tool commands go (vm_tools.h); without it the VM has no tool folder.
  ToolRelay tool_relay;
  std::string tool_program;  // velkor-dev-tool; by default the one beside this program
  std::size_t max_tool_run_bytes = 16 << 20;
};

// The standard folders every writable VM root has from the VM's start.
inline constexpr std::array<const char*, 4> kVmFolders = {"/workspace", "/root", "/home", "/tmp"};

// The launcher beside this process's own program.
std::string default_launcher();

class VmProcesses {
 public:
  using EventSink = std::function<void(sidecar::EventPayload)>;

  // `root` serves the VM's root filesystem and must outlive the object.
  VmProcesses(FsCalls& root, EventSink sink, VmOptions options = {});
  VmProcesses(const VmProcesses&) = delete;
  VmProcesses& operator=(const VmProcesses&) = delete;
  ~VmProcesses();

  // Boots the VM: makes its folders (above); blocks on the root's calls. Once, before anything else.
  void start();

  // Answers `request` through `answer`, once: at once, or for a start once the program has been
  // executed or refused (from the sandbox's thread), so that the next request need not wait for it.
  using Answer = std::function<void(sidecar::ResponsePayload)>;
  void handle(const sidecar::RequestPayload& request, const Answer& answer);
  // The same, waiting for the answer.
  sidecar::ResponsePayload handle(const sidecar::RequestPayload& request);

  // A socket to `port` of the VM's own loopback (sandbox.h), or why there is none.
  Result<int> connect(std::uint16_t port);

  // Puts the host tool commands `names` in the VM's tool folder, which its sandbox shows at
  // kToolsPath from the VM's start; fails when the VM has no folder.
  Result<void> add_tool_commands(const std::set<std::string>& names);

  // Starts a program of the sidecar's own in the VM's sandbox, as VmSandbox::launch does (the
  // sandbox made first where the VM has none yet), outside the VM's process requests and snapshot:
  // an agent (vm_agents.h). Fails as a start is refused (ENOSYS without a sandbox here). Blocks on
  // the root's calls while it makes the sandbox.
  Result<std::shared_ptr<GuestProgram>> launch(ProgramSetup setup, ProgramCallbacks callbacks, VmSandbox::Started started);

  // How many ended programs the snapshot lists.
  static constexpr std::size_t kExitedKept = 1024;

  struct Program;

 private:
  void execute(const sidecar::ExecuteRequest& request, const Answer& answer);
  // The answer to a request other than a start.
  sidecar::ResponsePayload answer_to(const sidecar::RequestPayload& request);
  sidecar::ResponsePayload snapshot();
  // The account, bound and tree of the VM's sandbox, or why it has none; under mutex_, once.
  void prepare();
  // The sandbox, started on the VM's first program and again when it has ended; under mutex_.
  Result<std::shared_ptr<VmSandbox>> ensure_sandbox();
  // The running program of `process_id`, or none.
  std::shared_ptr<GuestProgram> running(const std::string& process_id);
  void program_exited(const std::shared_ptr<Program>& program, int code);

  FsCalls& root_;
  const VmOptions options_;
  const EventSink sink_;

  std::mutex mutex_;
  std::string mount_dir_;
  std::unique_ptr<FuseTree> tree_;
  std::optional<GuestAccount> account_;
  std::optional<ProcessBound> bound_;
  std::shared_ptr<VmSandbox> sandbox_;
  std::unique_ptr<VmToolFolder> tools_;  // made with the object; none without a relay or when it cannot be made
  bool prepared_ = false;
  std::optional<Error> unavailable_;                          // why the VM has no sandbox
  std::map<std::string, std::shared_ptr<Program>> running_;  // by process id
  std::deque<std::shared_ptr<Program>> exited_;              // the last kExitedKept, in the order they ended
};

}  // namespace velkor::devkit
