// How the client addresses the sidecar (ownership scopes, the session key), and the process-wide
// registries through which the sidecar's own requests find their VM or session.
//
// One sidecar process serves many VMs, of one actor or of many, so a request the sidecar sends (a
// JS-bridge call, a host callback, an extension request) carries only ids, and a callback finds its
// target in a registry by them. Two sidecar processes may hand out the same ids, so every entry is
// also keyed by the serial of the transport it came through (`SidecarTransport::serial`), and a
// callback looks only at the entries of its own transport.
//
// The registries exist once per loaded plug-in, are made on first use and never destroyed; each
// operation is one step under the registry's own lock, never held across a wait.
#pragma once

#include "support/thread_annotations.h"
#include "client/error.h"
#include "runtime/loop.h"
#include "sidecar-protocol/protocol.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkor::client {

struct VelkorInner;

sidecar::OwnershipScope wire_connection_ownership(std::string connection_id);
sidecar::OwnershipScope wire_session_ownership(std::string connection_id, std::string session_id);
sidecar::OwnershipScope wire_vm_ownership(std::string connection_id, std::string session_id, std::string vm_id);

// The connection id, one NUL and the session id, neither checked nor escaped.
std::string sidecar_session_key(std::string_view connection_id, std::string_view session_id);
// The session key of a session or VM scope (the VM id plays no part); none for a connection scope.
std::optional<std::string> wire_ownership_session_key(const sidecar::OwnershipScope& scope);

// The compact JSON text of a value. Writing a value tree cannot fail here; the error form, "failed to
// serialize <what>: <why>", is kept for the callers that report it.
ClientResult<std::string> json_utf8(const boost::json::value& value, std::string_view what);

// A map from (transport serial, key) to V. Inserting under a key that is present keeps the present
// entry and drops the new value. Each entry remembers the loop of its transport, so that a plug-in
// shutting its runtime down can take out what its VMs left.
template <class V>
class Registry {
 public:
  using Key = std::pair<std::uint64_t, std::string>;

  void insert(std::uint64_t transport, std::string key, V value, std::weak_ptr<runtime::Loop> owner = {}) {
    MutexLock lock(mutex_);
    entries_.try_emplace(Key{transport, std::move(key)}, Entry{std::move(value), std::move(owner)});
  }
  // A copy of the entry, taken under the lock.
  std::optional<V> find(std::uint64_t transport, std::string_view key) const {
    MutexLock lock(mutex_);
    const auto it = entries_.find(std::pair<std::uint64_t, std::string_view>{transport, key});
    if (it == entries_.end()) return std::nullopt;
    return it->second.value;
  }
  // Removes every entry of a transport on `loop`, handing them back to be released outside the lock.
  std::vector<V> remove_owned_by(const runtime::LoopRef& loop) {
    std::vector<V> out;
    MutexLock lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      const std::weak_ptr<runtime::Loop>& owner = it->second.owner;
      if (!owner.owner_before(loop) && !loop.owner_before(owner)) {
        out.push_back(std::move(it->second.value));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }
  // Removes the entry and hands it back, to be released outside the lock.
  std::optional<V> remove(std::uint64_t transport, std::string_view key) {
    MutexLock lock(mutex_);
    const auto it = entries_.find(std::pair<std::uint64_t, std::string_view>{transport, key});
    if (it == entries_.end()) return std::nullopt;
    V out = std::move(it->second.value);
    entries_.erase(it);
    return out;
  }
  // Removes the entry only when `same(entry)` holds (the very value a caller inserted).
  template <class Same>
  std::optional<V> remove_if(std::uint64_t transport, std::string_view key, Same&& same) {
    MutexLock lock(mutex_);
    const auto it = entries_.find(std::pair<std::uint64_t, std::string_view>{transport, key});
    if (it == entries_.end() || !same(it->second.value)) return std::nullopt;
    V out = std::move(it->second.value);
    entries_.erase(it);
    return out;
  }
  std::size_t size() const {
    MutexLock lock(mutex_);
    return entries_.size();
  }

 private:
  struct Less {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      if (a.first != b.first) return a.first < b.first;
      return std::string_view(a.second) < std::string_view(b.second);
    }
  };
  struct Entry {
    V value;
    std::weak_ptr<runtime::Loop> owner;
  };
  mutable Mutex mutex_;
  std::map<Key, Entry, Less> entries_ GUARDED_BY(mutex_);
};

// The VMs that agents' requests reach (their permission questions, file and terminal methods), by
// (transport serial, VM id): weak references, so an entry keeps no VM alive, and one whose VM is
// gone finds nothing. The bring-up enters a VM, its shut-down takes it out (client/acp_host/).
Registry<std::weak_ptr<VelkorInner>>& vm_permission_routers();

}  // namespace velkor::client
