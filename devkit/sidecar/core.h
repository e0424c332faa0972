// The devkit sidecar's core: what a sidecar answers, as a function of the requests it has seen.
//
// It serves authentication (client name, protocol and bridge versions, token), sessions, and VMs:
// creation (the ready event goes out under the new VM's scope before the answer, the harder order
// for a client), configuration and disposal, for many VMs at once. Every other request is answered
// with a RejectedResponse. Ids count from 1 in each core ("connection-1", "session-1", "vm-1"), so two
// sidecar processes hand out the same ids, as real ones may.
//
// The core is plain state: the stand-in program drives it from its standard input and output, and
// the tests' scriptable sidecar drives it from a script. Not thread-safe; one driver at a time.
#pragma once

#include "sidecar-protocol/protocol.h"
#include "sidecar-protocol/requests.h"
#include "sidecar-protocol/responses.h"
#include "sidecar-protocol/wire.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace velkor::devkit {

struct SidecarSettings {
  std::string auth_token = "hostlink-guest";
  std::uint32_t max_frame_bytes = 16 * 1024 * 1024;
  // VELKOR_DEV_SIDECAR_TOKEN and VELKOR_DEV_SIDECAR_MAX_FRAME_BYTES, where set.
  static SidecarSettings from_env();
};

inline constexpr std::string_view kExpectedClientName = "velkor-client";
inline constexpr std::uint32_t kExpectedBridgeVersion = 1;

class SidecarCore {
 public:
  explicit SidecarCore(SidecarSettings settings = {}) : settings_(std::move(settings)) {}

  // The frames that answer one request, in the order they go out.
  std::vector<sidecar::ProtocolFrame> handle(const sidecar::RequestFrame& request);
  // The answer it would give, as a payload only (for scripts that send it later or change it).
  sidecar::ResponsePayload answer(const sidecar::RequestFrame& request, std::vector<sidecar::ProtocolFrame>& before);

  const SidecarSettings& settings() const { return settings_; }
  std::size_t live_vms() const { return vms_.size(); }

 private:
  SidecarSettings settings_;
  std::uint64_t next_connection_ = 1, next_session_ = 1, next_vm_ = 1;
  std::set<std::string> connections_;
  std::map<std::string, std::string> sessions_;  // session id -> its connection
  std::map<std::string, std::string> vms_;       // vm id -> its session
};

// The frame that carries `payload` as the answer to `request`, under the request's scope.
sidecar::ProtocolFrame answer_frame(const sidecar::RequestFrame& request, sidecar::ResponsePayload payload);
sidecar::ResponsePayload rejected(std::string code, std::string message);

}  // namespace velkor::devkit
