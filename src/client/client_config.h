// `VelkorConfig`: the client configuration of one VM.
//
// Which sidecar process the VM runs in, which software, packages and mounts it gets, its root
// filesystem, permissions and limits, the instructions and exempt ports handed to it, and the
// host-side services attached to it. A plain value with a complete default: a default record brings
// up a working VM. The actor worker builds a fresh one for every VM bring-up (from the actor's
// configuration document), and a VM that comes up keeps it, shared and unchanged, for as long as its
// state lives. The record carries no checks of its own; values are checked where they are used.
#pragma once

#include "client/host_tools_config.h"
#include "client/limits.h"
#include "client/permissions.h"
#include "client/root_filesystem.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velkor::client {
class VelkorSidecar;
}

namespace velkor::config {

// Services attached to a VM that other parts of the client define.
class ScheduleDriver;
class VirtualFileSystem;
class JsBridgeHandler;

enum class SoftwareKind { WasmCommands, Agent, Tool };
VELKOR_ENUM(SoftwareKind, codec::kebab_case, WasmCommands, Agent, Tool)

// One software entry; unknown keys are skipped when it is read.
struct SoftwareInput {
  std::string package;
  std::optional<std::string> version;
  SoftwareKind kind = SoftwareKind::WasmCommands;
  friend bool operator==(const SoftwareInput&, const SoftwareInput&) = default;
};
VELKOR_RECORD(SoftwareInput, (package, version, kind), codec::defaulted("kind"))

struct PackageRef {
  std::string path;
  friend bool operator==(const PackageRef&, const PackageRef&) = default;
};

// The only form of mount that VM creation accepts.
struct NativeMount {
  std::string path;
  MountPlugin plugin;
  bool read_only = false;
  friend bool operator==(const NativeMount&, const NativeMount&) = default;
};

// A host-side filesystem object mounted at `path`.
struct PlainMount {
  std::string path;
  std::shared_ptr<VirtualFileSystem> filesystem;
  friend bool operator==(const PlainMount&, const PlainMount&) = default;
};

struct OverlayMountConfig {
  std::string name;
  boost::json::value settings;
  std::vector<RootLowerInput> lowers;
  friend bool operator==(const OverlayMountConfig&, const OverlayMountConfig&) = default;
};

struct OverlayMount {
  std::string path;
  OverlayMountConfig overlay;
  friend bool operator==(const OverlayMount&, const OverlayMount&) = default;
};

using MountConfig = std::variant<NativeMount, PlainMount, OverlayMount>;

// A VM in a sidecar of the shared pool. A missing name is the pool "default"; any other name, the
// empty text included, is used as it stands. The token authenticates the pool's connection when
// this VM is the one that starts it ("hostlink-guest" when absent); a pool whose connection stands
// keeps the token it was opened with.
struct SharedSidecarPool {
  std::optional<std::string> pool;
  std::optional<std::string> auth_token;
  friend bool operator==(const SharedSidecarPool&, const SharedSidecarPool&) = default;
};

// The token of a shared pool's configuration that gives none.
inline constexpr std::string_view kDefaultSidecarAuthToken = "hostlink-guest";

// A VM in the given sidecar.
struct ExplicitSidecar {
  std::shared_ptr<client::VelkorSidecar> sidecar;
  friend bool operator==(const ExplicitSidecar&, const ExplicitSidecar&) = default;
};

using VelkorSidecarConfig = std::variant<ExplicitSidecar, SharedSidecarPool>;

// The token that authenticates a pool connection this configuration starts.
inline std::string sidecar_auth_token(const std::optional<VelkorSidecarConfig>& sidecar) {
  const auto* shared = sidecar ? std::get_if<SharedSidecarPool>(&*sidecar) : nullptr;
  return shared && shared->auth_token ? *shared->auth_token : std::string(kDefaultSidecarAuthToken);
}

struct VelkorConfig {
  std::vector<SoftwareInput> software;
  std::vector<PackageRef> packages;
  std::optional<std::string> packages_mount_at;
  std::vector<std::uint16_t> loopback_exempt_ports;
  std::optional<std::vector<std::string>> allowed_node_builtins;
  RootFilesystemConfig root_filesystem;
  std::vector<MountConfig> mounts;
  std::optional<std::string> additional_instructions;
  std::shared_ptr<ScheduleDriver> schedule_driver;  // fires the VM's cron jobs (client/cron/schedule_driver.h); a
                                                   // timer driver of the VM's own when absent
  std::vector<ToolKit> toolkits;  // the actor plug-in's conversion leaves it empty
  std::shared_ptr<const JsBridgeHandler> js_bridge;
  std::optional<Permissions> permissions;
  std::optional<VelkorSidecarConfig> sidecar;
  std::optional<std::string> sidecar_binary_path;
  std::optional<VelkorLimits> limits;
};

}  // namespace velkor::config
