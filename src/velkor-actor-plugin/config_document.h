// The actor configuration document: the JSON text the host hands over with every new factory.
//
// It says which software, packages and mounts the actor's VM gets, what the VM may do and use, and
// which sidecar pool serves it. It is read once per factory and shared, unchanged, by every actor the
// factory runs; each VM bring-up turns it into a fresh client configuration (`to_velkor_config`).
//
// Reading is strict: a key given twice fails ("duplicate field `limits`"), unknown keys fail in the
// document, its packages, mounts and sidecar object (and are skipped in software entries and mount
// plugins), a required key that is missing fails, a value of the wrong kind fails, and every record
// may also be written as an array of its fields in order. `parse_config` reports every failure as
// "velkor config JSON parse error", the reader's own message kept behind it in the error's chain.
#pragma once

#include "client/client_config.h"
#include "support/result.h"

#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::plugin {

struct PackageJson {
  std::string package_path;
  friend bool operator==(const PackageJson&, const PackageJson&) = default;
};
VELKOR_RECORD(PackageJson, (package_path), codec::camel_case, codec::deny_unknown_fields)

struct NativeMountJson {
  std::string path;
  config::MountPlugin plugin;
  bool read_only = false;
  friend bool operator==(const NativeMountJson&, const NativeMountJson&) = default;
};
VELKOR_RECORD(NativeMountJson, (path, plugin, read_only), codec::camel_case, codec::defaulted("read_only"),
              codec::deny_unknown_fields)

// The sidecar pool, and the token its connection authenticates with. An empty token is refused.
struct SidecarJson {
  std::optional<std::string> pool;
  std::optional<std::string> auth_token;
  friend bool operator==(const SidecarJson&, const SidecarJson&) = default;
};
VELKOR_RECORD(SidecarJson, (pool, auth_token), codec::camel_case, codec::deny_unknown_fields, codec::secret("auth_token"))

struct VelkorConfigJson {
  std::vector<config::SoftwareInput> software;
  std::vector<PackageJson> packages;
  std::optional<std::string> packages_mount_at;
  std::vector<boost::json::value> agent_configs;  // only counted, for a warning
  std::optional<std::string> additional_instructions;
  std::vector<std::uint16_t> loopback_exempt_ports;
  std::optional<std::vector<std::string>> allowed_node_builtins;
  std::optional<config::Permissions> permissions;
  std::vector<NativeMountJson> mounts;
  std::optional<config::RootFilesystemConfig> root_filesystem;
  std::optional<config::VelkorLimits> limits;
  std::optional<SidecarJson> sidecar;
  friend bool operator==(const VelkorConfigJson&, const VelkorConfigJson&) = default;

  // The whole text as one document, with white space around it; no checks beyond reading.
  static Result<VelkorConfigJson> deserialize(std::string_view text);

  // A new client configuration: the sidecar is always the shared pool (named by `sidecar.pool`, or
  // by the plug-in id when `sidecar` is absent), and what the document does not speak for keeps its
  // default. Logs a warning when `agentConfigs` is not empty. Cannot fail.
  config::VelkorConfig to_velkor_config(std::string_view plugin_id) const;
};
VELKOR_RECORD(VelkorConfigJson,
              (software, packages, packages_mount_at, agent_configs, additional_instructions, loopback_exempt_ports,
               allowed_node_builtins, permissions, mounts, root_filesystem, limits, sidecar),
              codec::camel_case, codec::defaulted("software"), codec::defaulted("packages"),
              codec::defaulted("agent_configs"), codec::defaulted("loopback_exempt_ports"), codec::defaulted("mounts"),
              codec::deny_unknown_fields)

// Blank text (empty or only Unicode white space) gives the default document. Anything else must read
// as a document; otherwise the error is "velkor config JSON parse error", the reader's message behind it.
Result<std::shared_ptr<const VelkorConfigJson>> parse_config(std::string_view text);

// The root the actor's VM gets when the document leaves every root filesystem field at its
// default: a native root served by the "js_bridge" mount plugin.
config::RootFilesystemConfig actor_default_root_filesystem();

// The client configuration of one bring-up of the actor's VM: the document's, with the actor's
// default root in place of a root left at its defaults (an explicit mode, even "ephemeral", keeps the
// configured one), and the factory's sidecar program path (an empty path stays empty).
config::VelkorConfig actor_client_config(const VelkorConfigJson& document, std::string_view plugin_id,
                                         std::string_view sidecar_binary_path);

}  // namespace velkor::plugin
