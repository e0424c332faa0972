// The devkit sidecar as a server: the sidecar protocol on an input and an output descriptor, the
// plug-in at the other end.
//
// The thread that calls `run` reads the frames, one at a time. It answers control-plane requests
// through the core (core.h), in order, and is the only thread that touches the core. It hands guest
// filesystem requests, with the mounts the core gives for them, and fetches into a VM's ports
// (vm_fetch.h, for a VM the core knows) to a small pool of worker threads, which may block on
// JS-bridge calls or on the fetch; it hands each answer to such a call (a SidecarResponseFrame) to
// the caller waiting for its request id. Answers that nobody waits for, or that are not the
// JsBridgeResultResponse of the waiting call, are ignored with a line on standard error.
//
// An agent's requests to its client (vm_agents.h) go out as ACP callbacks: a SidecarRequestFrame
// under the VM's scope whose payload is an ExtEnvelope of the ACP namespace holding an AcpCallback
// {AcpHostRequestCallback}, with a request id from the same counter as the JS-bridge calls. Nobody
// waits for them: the reader hands the answer (an ExtEnvelope holding an AcpCallbackResponse
// {AcpHostRequestCallbackResponse}) to the agent's reply, and its response text goes to the agent.
// An answer that does not read so, or that holds no response text, is dropped with a line on
// standard error, and the agent gets nothing for that request. Callbacks that are never answered
// are forgotten when their agent ends, when their VM goes and at the end of the input.
//
// Every frame goes out whole under one lock, at the frame limit the sidecar announces. An answer that
// does not fit is replaced by a RejectedResponse (code EFBIG, the codec's text), a JS-bridge request
// that does not fit fails its call the same way; nothing is dropped silently. When the output fails,
// the server stops reading (the input is shut down where it is a socket).
//
// Each VM has a thread of its own (a lane), made when the VM is created: it makes the VM's folders
// (JS-bridge calls; vm_processes.h) before the creation's frames go out, then serves the VM's process
// requests (Execute, WriteStdin, CloseStdin, KillProcess, ResizePty,
// GetProcessSnapshot) in the order they came. A start is answered once its program runs, from the
// sandbox's thread, while the lane goes on with the next request. Events go out under the VM's scope.
// A fetch reaches the VM's own network through its lane's programs. ACP requests (an ExtEnvelope of
// the ACP namespace under the VM's scope) go to the VM's agents (vm_agents.h) as they come, which
// wait on threads of their own; their answers and events go out in ExtEnvelopes of that namespace,
// the events under the VM's scope. An envelope of another namespace is rejected ("unsupported"), one
// whose payload is no ACP request too ("EINVAL", "invalid ACP request: ..."). Disposing of the VM
// kills its agents and programs and unmounts its tree on its lane, and the disposal's answer goes out
// after that.
//
// At the end of the input, waiting JS-bridge calls fail, later ones fail at once, the workers finish
// what is queued, every VM's agents and programs are killed and their trees unmounted, and `run` returns once
// all of that has ended.
#pragma once

#include "devkit/sidecar/core.h"
#include "devkit/sidecar/fs_calls.h"
#include "devkit/sidecar/guest_fs.h"
#include "devkit/sidecar/vm_agents.h"
#include "devkit/sidecar/vm_processes.h"
#include "devkit/tool/wire.h"
#include "sidecar-protocol/protocol.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velkor::devkit {

class SidecarServer final : public JsBridgeCaller {
 public:
  // The descriptors stay the caller's; they must stay open until `run` has returned.
  SidecarServer(int in_fd, int out_fd, SidecarSettings settings, std::size_t workers = 4);
  ~SidecarServer();
  SidecarServer(const SidecarServer&) = delete;
  SidecarServer& operator=(const SidecarServer&) = delete;

  // Serves until the end of the input (or of the output); once.
  void run();

  // One JS-bridge call: a SidecarRequestFrame (request ids from 1, call ids "js-bridge-call-<id>")
  // under `scope`, then the answer's error as the failure, its result (JSON text) as the value, or no
  // value. Thread-safe and blocking; any thread but the one in `run` may call it. Fails with an
  // EFBIG or EIO text when the request cannot go out, and with EIO when the input ends first.
  Result<std::optional<std::string>> call_text(const sidecar::VmOwnership& scope, std::string_view mount_id,
                                               std::string_view operation, std::string args) override;
  // The same, the pieces written into the request's frame from where they lie.
  Result<std::optional<std::string>> call_pieces(const sidecar::VmOwnership& scope, std::string_view mount_id,
                                                 std::string_view operation,
                                                 std::span<const std::string_view> args) override;

 private:
  struct Job {
    sidecar::RequestFrame request;
    MountTable mounts;
    std::shared_ptr<VmProcesses> vm;  // a fetch's VM
  };
  // Called on the reading thread with the answer to an ACP callback and its request id.
  using CallbackAnswer = std::function<void(std::int64_t id, const sidecar::SidecarResponsePayload&)>;
  struct Waiting {
    std::string call_id;                                   // of a JS-bridge call
    std::optional<sidecar::JsBridgeResultResponse> answer;  // its answer, once it has come
    CallbackAnswer on_answer;                              // of an ACP callback instead
  };
  // One VM's side of its agents' requests (an AgentClient over `send_callback`).
  class LaneClient;

  // One VM's guest programs and the thread that serves their requests.
  struct VmLane;

  void serve_request(sidecar::RequestFrame request);
  void create_vm(const sidecar::RequestFrame& request);
  // The lane of a VM that has none yet: it boots the VM first, then sends `greeting`.
  VmLane& open_lane(const sidecar::VmOwnership& scope, const Mount& root, std::vector<sidecar::ProtocolFrame> greeting);
  void serve_process_request(const sidecar::RequestFrame& request);
  void serve_acp(const sidecar::RequestFrame& request, const sidecar::ExtEnvelope& envelope);
  // Sends the answer to a disposal, after the VM's programs have gone where it had any.
  void dispose(const sidecar::RequestFrame& request);
  void serve_lane(VmLane& lane);
  // Joins the lanes of disposed VMs that are done (all of them with `all`).
  void join_retired(bool all);
  void take_answer(sidecar::SidecarResponseFrame frame);
  // Sends `callback` under `scope` without waiting: its id, for `forget_callback`; 0 when it cannot
  // go out (with a line on standard error).
  std::int64_t send_callback(const sidecar::VmOwnership& scope, const acp::AcpCallback& callback, CallbackAnswer on_answer);
  // The same for any request of the sidecar's own (`what` names it in a complaint). A host callback
  // request gets the invocation id "tool-run-<id>".
  std::int64_t send_request(const sidecar::VmOwnership& scope, sidecar::SidecarRequestPayload payload,
                            CallbackAnswer on_answer, std::string_view what);
  // One run of a VM's host tool command, relayed as a command invocation; `done` gets the answer, on
  // the reading thread, or at once when the run cannot go out.
  void relay_tool_run(const sidecar::VmOwnership& scope, const tool::Run& run, const std::function<void(tool::Answer)>& done);
  // Puts the tool commands of the VM of `scope` in its sandbox, once its toolkits are registered.
  void add_tool_commands(const sidecar::OwnershipScope& scope);
  void forget_callback(std::int64_t id);
  void work();
  // Sends `frame`; a response that does not fit goes out as an EFBIG rejection instead.
  // Writes a frame out; `content`, when given, in place of the empty content of the guest filesystem
  // result the frame answers with (guest_fs.h, `GuestFsAnswer`).
  void send(sidecar::ProtocolFrame frame, const FileText* content = nullptr);
  bool write(std::span<const std::uint8_t> bytes);

  const int in_fd_, out_fd_;
  const std::size_t max_frame_bytes_;
  const std::size_t worker_count_;
  const std::string agents_dir_;
  SidecarCore core_;
  std::size_t read_limit_ = sidecar::kInitialMaxFrameBytes;  // the announced one once authenticated

  std::mutex write_mutex_;
  std::atomic<bool> output_failed_ = false;

  std::mutex calls_mutex_;
  std::condition_variable answered_;
  std::int64_t next_request_id_ = 1;
  std::map<std::int64_t, Waiting> waiting_;
  bool input_ended_ = false;

  std::mutex jobs_mutex_;
  std::condition_variable jobs_changed_;
  std::deque<Job> jobs_;
  bool closing_ = false;
  std::vector<std::thread> workers_;

  // The reading thread's own.
  std::map<std::string, std::unique_ptr<VmLane>> lanes_;  // by VM id
  std::vector<std::unique_ptr<VmLane>> retired_;          // of disposed VMs, ending
};

}  // namespace velkor::devkit
