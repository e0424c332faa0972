// The shared sidecar pool: one sidecar process per pool name, shared by every VM of that name.
//
// A `VelkorSidecar` is a record, not a process: it starts its child when the first VM needs a
// connection (`ensure_connection`: the transport and the authentication exchange, once, however many
// bring-ups ask at the same time), counts the VMs on it, and when the last of them leaves, kills the
// child, becomes `Disposed` and leaves the pool; the next VM of the name gets a new record and a new
// process.
//
// Counting in is a lease taken when a bring-up takes the sidecar (`take_lease`, only while it is
// live; a bring-up that finds it no longer live asks the pool again), given back without any further
// effect when the bring-up fails (`give_back_lease`: a failed bring-up leaves the sidecar and its
// connection as they were), and ended at shut-down (`leave`), where counting out, the zero test and
// the move to disposing happen under one short lock. So the last VM's shut-down never kills a
// sidecar that a bring-up has just taken. The pool hands out only live sidecars, and a disposal
// removes its pool entry only when the entry still holds that very sidecar.
//
// A stored connection whose transport has closed (the sidecar died) is not handed out again: the
// next `ensure_connection` starts and authenticates a new one.
//
// `dispose_sidecars_on` (the plug-in's shut-down) kills and disposes every pooled sidecar whose
// connection runs on the given loop, before that loop stops. It also lets go of every pooled sidecar
// that is idle (no connection, no VM, no bring-up under way): what a failed bring-up leaves in the
// pool would otherwise stay there for good, one record per plug-in, until the pool is full.
//
// Thread-safe throughout; the pool lock is never held across a wait.
#pragma once

#include "support/thread_annotations.h"
#include "client/error.h"
#include "runtime/loop.h"
#include "runtime/semaphore.h"
#include "runtime/task.h"
#include "sidecar-client/transport.h"
#include "sidecar-protocol/events.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velkor::client {

inline constexpr std::size_t kSharedSidecarPoolLimit = 1024;
inline constexpr std::string_view kDefaultPool = "default";
inline constexpr std::string_view kClientName = "velkor-client";

struct SharedConnection {
  std::shared_ptr<sidecar_client::SidecarTransport> transport;
  std::string connection_id;
};

enum class SidecarState : std::uint8_t { Live, Disposing, Disposed };

struct VelkorSidecarDescription {
  std::string name;
  sidecar::SidecarPlacement placement;
  std::uint32_t active_vm_count = 0;
  SidecarState state = SidecarState::Live;
};

class VelkorSidecar : public std::enable_shared_from_this<VelkorSidecar> {
 public:
  VelkorSidecar(std::string name, sidecar::SidecarPlacement placement, std::optional<std::string> pool_key,
                std::optional<std::string> binary_path_override);

  VelkorSidecarDescription describe() const;
  // The override, else VELKOR_SIDECAR_BIN (read at each call; valid UTF-8, empty allowed), else
  // "velkor-sidecar".
  std::string resolved_sidecar_binary_path() const;

  // The stored connection, or a new one: its process started with its transport on `transport_loop`,
  // authenticated with `auth_token`. A failure leaves no connection stored.
  runtime::Task<ClientResult<SharedConnection>> ensure_connection(runtime::LoopRef transport_loop, std::string auth_token);

  // Counts a bring-up in, while the sidecar is live; false otherwise.
  bool take_lease();
  // A bring-up that failed counts itself out; nothing else happens.
  void give_back_lease();
  // A VM's shut-down counts out; true when it was the last and the sidecar now goes (the caller then
  // runs `kill_connection` and `dispose`).
  bool leave();
  runtime::Task<void> kill_connection();
  // The same without waiting for a start in progress (for the loop that would have to wait for itself).
  void kill_connection_now();
  void dispose();
  // Disposes of the sidecar only when it has neither a connection nor a lease; true when it did.
  bool dispose_if_idle();

  // The loop of the stored connection's transport, if any (for the plug-in's shut-down).
  std::optional<runtime::LoopRef> connection_loop();

 private:
  void leave_pool();  // removes its pool entry, when the entry is still this sidecar

  const std::string name_;
  const sidecar::SidecarPlacement placement_;
  const std::optional<std::string> pool_key_;
  const std::optional<std::string> binary_path_override_;

  runtime::Semaphore connection_turn_{1};  // held across starting and authenticating
  Mutex connection_mutex_ ACQUIRED_AFTER(lease_mutex_);  // held briefly, never across a wait
  std::optional<SharedConnection> connection_ GUARDED_BY(connection_mutex_);

  // Counting in and out, the zero test and the move to disposing happen under it together (the
  // count and the state are atomics of their own, read without it).
  mutable Mutex lease_mutex_;
  std::atomic<std::uint32_t> active_vm_count_{0};
  std::atomic<SidecarState> state_{SidecarState::Live};
};

// The sidecar of a pool name ("default" when none is given; the empty text is a name of its own),
// made when there is none live. "shared sidecar pool limit exceeded: at most 1024 pools can be
// cached" when a new one would make more than 1024 entries.
ClientResult<std::shared_ptr<VelkorSidecar>> get_shared_sidecar(std::optional<std::string> pool,
                                                                std::optional<std::string> binary_path_override);

// The authentication exchange on a new transport: the connection id, with the transport's frame limit
// set from the answer (and its connection id, so that it serves the sidecar's requests).
runtime::Task<ClientResult<std::string>> authenticate(std::shared_ptr<sidecar_client::SidecarTransport> transport,
                                                      std::string auth_token);

// Kills and disposes every pooled sidecar whose connection's transport runs on `loop`; blocks the
// calling thread, which must not be one of the runtime's loops.
void dispose_sidecars_on(const runtime::LoopRef& loop);

// For tests: the number of entries in the pool.
std::size_t shared_sidecar_pool_len();

}  // namespace velkor::client
