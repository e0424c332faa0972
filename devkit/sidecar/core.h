// The devkit sidecar's core: what a sidecar answers, as a function of the requests it has seen.
//
// It serves authentication (client name, protocol and bridge versions, token), sessions, VMs and their
// guest filesystems: creation (the ready event goes out under the new VM's scope before the answer,
// the harder order for a client), configuration and disposal, for many VMs at once, and the
// provided-commands request (no commands for any package), and the registration of host toolkits
// (the VM keeps their command names; the answer counts the names that are new); the server (server.h) serves fetches into
// VM ports and runs guest programs (a core alone rejects ExecuteRequest with ENOSYS). Every other
// request is answered with a RejectedResponse. Ids count from 1 in each core ("connection-1",
// "session-1", "vm-1"), so two sidecar processes hand out the same ids, as real ones may.
//
// A VM's root "/" comes from its configuration document (`nativeRoot`): a JS-bridge mount when its
// plugin id is "js_bridge" (its mount id is plugin.config.mountId), kept in memory otherwise, or when
// the document has no `nativeRoot` or is no JSON object at all; `nativeRoot.readOnly` makes it refuse
// changes. A `nativeRoot` that is not a NativeRootFilesystemConfig (vm-config/vm_config.h), or a
// JS-bridge root without a text mount id, refuses the creation ("invalid_config"). Configuring a VM
// sets its mounts (each kept in memory, a tree of its own, whatever its plugin) in place of those of
// an earlier configuration; a mount's guest path must be absolute, not "/", and given once, or the
// configuration is refused ("invalid_config") and changes nothing. Disposal forgets the VM's mounts.
// Guest filesystem requests are served as guest_fs.h describes.
//
// The core is plain state: the stand-in program's server drives it from its reading thread, and the
// tests' scriptable sidecar drives it from a script. Not thread-safe; one driver at a time. The mounts
// it hands out are shared and thread-safe, so a request can be served from them on another thread,
// also when the VM is disposed of meanwhile.
#pragma once

#include "devkit/sidecar/fs_calls.h"
#include "devkit/sidecar/guest_fs.h"
#include "sidecar-protocol/protocol.h"
#include "sidecar-protocol/requests.h"
#include "sidecar-protocol/responses.h"
#include "sidecar-protocol/wire.h"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velkor::devkit {

struct SidecarSettings {
  std::string auth_token = "hostlink-guest";
  std::uint32_t max_frame_bytes = 16 * 1024 * 1024;
  std::string agents_dir;  // the agents folder (vm_agents.h); empty for none
  // VELKOR_DEV_SIDECAR_TOKEN and VELKOR_DEV_SIDECAR_MAX_FRAME_BYTES, where set, and the agents folder
  // of default_agents_dir().
  static SidecarSettings from_env();
};

inline constexpr std::string_view kExpectedClientName = "velkor-client";
inline constexpr std::uint32_t kExpectedBridgeVersion = 1;

class SidecarCore {
 public:
  // `bridge` (which must outlive the core) makes the calls of JS-bridge roots; without one they fail
  // with ENOSYS.
  explicit SidecarCore(SidecarSettings settings = {}, JsBridgeCaller* bridge = nullptr)
      : settings_(std::move(settings)), bridge_(bridge) {}

  // The frames that answer one request, in the order they go out.
  std::vector<sidecar::ProtocolFrame> handle(const sidecar::RequestFrame& request);
  // The answer it would give, as a payload only (for scripts that send it later or change it). A guest
  // filesystem request is served on the spot, blocking on its JS-bridge calls; a server that must go
  // on reading meanwhile takes `guest_mounts` and serves the request on another thread.
  sidecar::ResponsePayload answer(const sidecar::RequestFrame& request, std::vector<sidecar::ProtocolFrame>& before);

  // The mounts that serve a guest filesystem request under the request's scope (a JS-bridge root
  // calls under exactly that scope), or the rejection of the scope.
  std::expected<MountTable, sidecar::RejectedResponse> guest_mounts(const sidecar::RequestFrame& request) const;

  // The host tool commands the toolkits registered for the VM of `scope` name; none for an unknown VM.
  std::set<std::string> tool_commands(const sidecar::OwnershipScope& scope) const;

  const SidecarSettings& settings() const { return settings_; }
  std::size_t live_vms() const { return vms_.size(); }

 private:
  struct Vm {
    std::string session;
    std::optional<std::string> bridge_root;  // the mount id of a JS-bridge root
    Mount root;                              // the root; without `fs` when it is a JS-bridge mount
    MountTable mounts;                       // the configured ones
    std::set<std::string> tool_commands;     // of its host toolkits
  };
  // The VM the request's scope names, among those of the scope's session and connection.
  const Vm* find_vm(const sidecar::OwnershipScope& scope) const;

  SidecarSettings settings_;
  JsBridgeCaller* bridge_;
  std::uint64_t next_connection_ = 1, next_session_ = 1, next_vm_ = 1;
  std::set<std::string> connections_;
  std::map<std::string, std::string> sessions_;  // session id -> its connection
  std::map<std::string, Vm> vms_;                // vm id -> the VM
};

// The frame that carries `payload` as the answer to `request`, under the request's scope.
sidecar::ProtocolFrame answer_frame(const sidecar::RequestFrame& request, sidecar::ResponsePayload payload);
sidecar::ResponsePayload rejected(std::string code, std::string message);

}  // namespace velkor::devkit
