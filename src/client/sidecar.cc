/*
 * Keeps one process-wide map of sidecars by name and runs each sidecar's connection through start,
 * reuse and kill. A bring-up takes its sidecar from the map, then a lease, then the connection;
 * shut-down goes backwards through the lease, the child and the map entry. The pool lock may be
 * held while a sidecar's connection lock is taken, so the reverse must not happen: both disposal
 * paths let go of the sidecar's own locks before they touch the pool.
 */
#include "client/sidecar.h"

#include "client/sidecar_call.h"

#include "bridge/contract.h"
#include "runtime/block_on.h"
#include "support/utf8.h"

#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <vector>

namespace velkor::client {

using namespace velkor::sidecar;
using runtime::Task;

namespace {

struct Pool {
  Mutex mutex;  // the pool lock and the map's own, in one: every step here is in memory
  std::map<std::string, std::shared_ptr<VelkorSidecar>, std::less<>> sidecars GUARDED_BY(mutex);
};
Pool& pool() {
  static Pool* p = new Pool();  // process-wide, never destroyed: sidecars may outlive statics' order
  return *p;
}

// Disposing counts as gone too, so a name can get a new record while the old one is still killing
// its child. It reads only atomics and constants, so it needs no sidecar lock under the pool lock.
bool gone(const std::shared_ptr<VelkorSidecar>& s) { return s->describe().state != SidecarState::Live; }

ClientError pool_limit_error() {
  return client_error::Sidecar{
      fmt::format("shared sidecar pool limit exceeded: at most {} pools can be cached", kSharedSidecarPoolLimit)};
}

}  // namespace

VelkorSidecar::VelkorSidecar(std::string name, SidecarPlacement placement, std::optional<std::string> pool_key,
                             std::optional<std::string> binary_path_override)
    : name_(std::move(name)),
      placement_(std::move(placement)),
      pool_key_(std::move(pool_key)),
      binary_path_override_(std::move(binary_path_override)) {}

// Count and state are loaded one after the other without the lease lock, so the pair may not
// belong to one moment; decisions that need both are made under that lock.
VelkorSidecarDescription VelkorSidecar::describe() const {
  return {name_, placement_, active_vm_count_.load(), state_.load()};
}

std::string VelkorSidecar::resolved_sidecar_binary_path() const {
  if (binary_path_override_) return *binary_path_override_;
  if (const char* env = std::getenv("VELKOR_SIDECAR_BIN")) {  // NOLINT(concurrency-mt-unsafe): nothing here sets it
    const std::string_view v(env);
    if (utf8::is_valid(std::span(reinterpret_cast<const std::uint8_t*>(v.data()), v.size()))) return std::string(v);
  }
  return "velkor-sidecar";
}

Task<ClientResult<std::string>> authenticate(std::shared_ptr<sidecar_client::SidecarTransport> transport,
                                             std::string auth_token) {
  // The connection id comes only with the answer, so this request goes under the fixed id
  // "client-hint". The false keeps the answer's debug form out of the error text.
  auto ok = co_await ask<AuthenticatedResponse>(
      transport, OwnershipScope{Connection{"client-hint"}},
      RequestPayload{AuthenticateRequest{std::string(kClientName), std::move(auth_token), protocol_schema_version,
                                         bridge::bridge_version()}},
      {"unexpected authenticate response", false});
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  transport->set_max_frame_bytes(ok->max_frame_bytes);
  transport->set_connection_id(ok->connection_id);
  co_return ok->connection_id;
}

Task<ClientResult<SharedConnection>> VelkorSidecar::ensure_connection(runtime::LoopRef transport_loop, std::string auth_token) {
  // Holds the record alive while the task is suspended, even if the pool drops its entry
  // meanwhile.
  const auto self = shared_from_this();
  // Of two bring-ups arriving together, the first spawns and stores; the second waits here, then
  // finds that connection and returns it, its own loop and token unused.
  auto turn = co_await connection_turn_.acquire(1);
  std::optional<SharedConnection> stale;
  {
    MutexLock lock(connection_mutex_);
    if (connection_ && !connection_->transport->closed()) co_return *connection_;
    stale = std::exchange(connection_, std::nullopt);  // a sidecar that died is not handed out again
  }
  if (stale) stale->transport->kill_child();
  auto transport = co_await sidecar_client::SidecarTransport::spawn(std::move(transport_loop), resolved_sidecar_binary_path());
  if (!transport) co_return std::unexpected(ClientError::from_transport(transport.error()));
  auto id = co_await authenticate(*transport, std::move(auth_token));
  // This child was never stored, so no later kill through the record could reach it.
  if (!id) {
    (*transport)->kill_child();
    co_return std::unexpected(std::move(id.error()));
  }
  SharedConnection made{*transport, std::move(*id)};
  MutexLock lock(connection_mutex_);
  connection_ = made;
  co_return made;
}

bool VelkorSidecar::take_lease() {
  MutexLock lock(lease_mutex_);
  // Shares its lock with the zero test in leave: either this lease is counted first and leave
  // returns false, or leave comes first and this returns false.
  if (state_.load() != SidecarState::Live) return false;
  active_vm_count_.fetch_add(1);
  return true;
}

void VelkorSidecar::give_back_lease() {
  MutexLock lock(lease_mutex_);
  // dispose sets the count to 0 even with leases still out; without this test a late return would
  // wrap the unsigned count to 4294967295.
  if (active_vm_count_.load() > 0) active_vm_count_.fetch_sub(1);
}

bool VelkorSidecar::leave() {
  MutexLock lock(lease_mutex_);
  if (active_vm_count_.load() > 0) active_vm_count_.fetch_sub(1);
  // With two VMs, the first call brings 2 to 1 and returns false, the second reaches 0 and returns
  // true. The state test lets only one caller win.
  if (active_vm_count_.load() != 0 || state_.load() != SidecarState::Live) return false;
  state_.store(SidecarState::Disposing);
  return true;
}

Task<void> VelkorSidecar::kill_connection() {
  const auto self = shared_from_this();
  // Waiting for the turn lets a start in progress finish, so its child is stored and gets killed
  // here.
  auto turn = co_await connection_turn_.acquire(1);
  std::optional<SharedConnection> taken;
  {
    MutexLock lock(connection_mutex_);
    taken = std::exchange(connection_, std::nullopt);
  }
  if (taken) taken->transport->kill_child();
}

void VelkorSidecar::kill_connection_now() {
  std::optional<SharedConnection> taken;
  {
    MutexLock lock(connection_mutex_);
    taken = std::exchange(connection_, std::nullopt);
  }
  if (taken) taken->transport->kill_child();
}

void VelkorSidecar::dispose() {
  {
    MutexLock lock(lease_mutex_);
    if (state_.load() == SidecarState::Disposed) return;
    state_.store(SidecarState::Disposing);
    active_vm_count_.store(0);
    state_.store(SidecarState::Disposed);
  }
  leave_pool();
}

bool VelkorSidecar::dispose_if_idle() {
  {
    // A bring-up takes its lease before it asks for a connection, so with neither there is none.
    MutexLock lease(lease_mutex_);
    // Both locks stay held from the test to the store, so no lease can slip in between.
    MutexLock connection(connection_mutex_);
    if (state_.load() != SidecarState::Live || active_vm_count_.load() != 0 || connection_) return false;
    state_.store(SidecarState::Disposed);
  }
  leave_pool();
  return true;
}

void VelkorSidecar::leave_pool() {
  if (!pool_key_) return;
  Pool& p = pool();
  MutexLock lock(p.mutex);
  // Once this sidecar is gone, its name may already map to a live successor; erasing by key alone
  // would drop that one.
  if (auto it = p.sidecars.find(*pool_key_); it != p.sidecars.end() && it->second.get() == this) p.sidecars.erase(it);
}

std::optional<runtime::LoopRef> VelkorSidecar::connection_loop() {
  MutexLock lock(connection_mutex_);
  if (!connection_) return std::nullopt;
  return connection_->transport->loop();
}

ClientResult<std::shared_ptr<VelkorSidecar>> get_shared_sidecar(std::optional<std::string> name,
                                                                std::optional<std::string> binary_path_override) {
  const std::string pool_name = name ? std::move(*name) : std::string(kDefaultPool);
  Pool& p = pool();
  MutexLock lock(p.mutex);
  // A hit ignores binary_path_override: the sidecar keeps the path it was made with.
  if (auto it = p.sidecars.find(pool_name); it != p.sidecars.end() && !gone(it->second)) return it->second;
  // Sweeping comes before the size test: 1024 entries with one gone leave 1023, so a new one fits.
  std::erase_if(p.sidecars, [](const auto& entry) { return gone(entry.second); });
  if (p.sidecars.size() >= kSharedSidecarPoolLimit) return std::unexpected(pool_limit_error());
  auto made = std::make_shared<VelkorSidecar>(
      fmt::format("velkor-shared-sidecar:{}", pool_name),
      SidecarPlacement{Shared{pool_name.empty() ? std::nullopt : std::optional<std::string>(pool_name)}}, pool_name,
      std::move(binary_path_override));
  p.sidecars[pool_name] = made;
  return made;
}

void dispose_sidecars_on(const runtime::LoopRef& loop) {
  // Shared pointers are collected first and used after the pool lock is released, because disposal
  // takes that same lock to erase its entry.
  std::vector<std::shared_ptr<VelkorSidecar>> ours, idle;
  {
    Pool& p = pool();
    MutexLock lock(p.mutex);
    for (const auto& [_, s] : p.sidecars) {
      const auto l = s->connection_loop();
      if (l && *l == loop) ours.push_back(s);
      else if (!l) idle.push_back(s);
    }
  }
  for (auto& s : idle) (void)s->dispose_if_idle();
  const bool on_that_loop = runtime::Loop::current() == loop.get();
  for (auto& s : ours) {
    // The loop cannot wait for itself: there the connection is taken without waiting for its turn.
    if (on_that_loop) s->kill_connection_now();
    else (void)runtime::block_on(loop, s->kill_connection());
    s->dispose();
  }
}

// Gone sidecars count too until they are erased.
std::size_t shared_sidecar_pool_len() {
  Pool& p = pool();
  MutexLock lock(p.mutex);
  return p.sidecars.size();
}

}  // namespace velkor::client
