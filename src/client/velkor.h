// `Velkor`: the client handle of one VM.
//
// `Velkor::create` brings a VM up in a sidecar (authenticating a new connection when the sidecar has
// none, opening a session, creating the VM from its configuration document, waiting at most 10 s
// for it to be ready, configuring it) and hands out a handle to the VM's state (client/vm_state.h);
// copies of a handle share that state, which lives as long as the last of them. `shutdown` ends the
// VM: it stops what the families run on it, asks the sidecar to dispose of it, withdraws it from the
// registries and counts it out of its sidecar, whose process goes with its last VM.
//
// A bring-up that fails leaves nothing behind: the JS-bridge handler it registered is removed again
// (that very entry), and a VM the sidecar created is disposed of by a task the loop owns, without
// waiting for the answer. The connection and the session stay, for the next bring-up.
//
// The operations on the VM belong to their families, each a view over a handle declared in the
// family's own header: `GuestFs` (client/guest_fs.h), `Processes` (client/processes.h, with the
// process table of client/process_table.h), `Shells` (client/shells.h), `Network`
// (client/fetch.h), `Packages` (client/provided_commands.h), `Sessions` (client/sessions/sessions.h),
// `Cron` (client/cron/cron.h). A view holds a share of the VM's state
// and may be a temporary: its operations are never coroutines themselves, each hands its own share
// to the task it returns. Bring-up and shut-down live in client/lifecycle.cc, the one place that
// knows every family.
#pragma once

#include "client/error.h"
#include "runtime/loop.h"
#include "runtime/task.h"

#include <chrono>
#include <memory>

namespace velkor::config {
struct VelkorConfig;
}

namespace velkor::client {

inline constexpr std::chrono::milliseconds kVmReadyTimeout{10'000};

struct VelkorInner;

class Velkor {
 public:
  Velkor() = default;  // no VM
  explicit Velkor(std::shared_ptr<VelkorInner> inner) : inner_(std::move(inner)) {}

  // Brings a VM up. The sidecar's transport runs on `transport_loop` when this bring-up starts it.
  static runtime::Task<ClientResult<Velkor>> create(config::VelkorConfig config, runtime::LoopRef transport_loop);

  // Ends the VM; a second call does nothing. Always succeeds. A shut-down whose task is destroyed
  // before the sidecar has answered (its loop stopped) finishes as `shutdown_now` does.
  runtime::Task<void> shutdown() const;
  // The same without waiting for anything: the sidecar is told to dispose of the VM without anyone
  // waiting for the answer, and everything else happens before this returns. For a holder of the VM
  // that goes with a loop that stops (a plug-in shutting its runtime down). Callable on any thread.
  void shutdown_now() const;

  explicit operator bool() const { return inner_ != nullptr; }
  const VelkorInner& inner() const { return *inner_; }
  const std::shared_ptr<VelkorInner>& shared() const { return inner_; }

 private:
  std::shared_ptr<VelkorInner> inner_;
};

}  // namespace velkor::client
