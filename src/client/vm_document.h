// The VM configuration document made from a client configuration, and the mount descriptors of the
// configure request.
//
// VM bring-up derives the document once per VM, before anything is sent for it, and writes it with
// `vm_config::write`. Every failure is a `ClientError` of kind `Sidecar`, and nothing is sent:
//   "native root filesystems do not support rootFilesystem.lowers"
//   "rootFilesystem.nativePlugin is required for type \"native\""
//   "rootFilesystem.nativePlugin requires type \"native\""
//   "invalid root filesystem mode <mode> for <path>: <why>"
//   "failed to encode VM limits config: <why>"
// The functions only read their arguments and keep nothing.
#pragma once

#include "client/client_config.h"
#include "client/error.h"
#include "sidecar-protocol/requests.h"
#include "vm-config/vm_config.h"

#include <optional>
#include <vector>

namespace velkor::client {

// The commands every VM sets up at start, in this order.
inline constexpr std::string_view kBootstrapCommands[] = {"node", "npm", "npx", "python", "python3"};

ClientResult<vm_config::CreateVmConfig> serialize_create_vm_config_for_sidecar(const config::VelkorConfig& config);

// One snapshot entry. Its mode is octal digits after any number of leading "0o" and at most one
// "+", up to 4294967295; a file is executable when any execute bit is set.
ClientResult<vm_config::RootFilesystemEntry> serialize_filesystem_entry_config_for_sidecar(
    const config::FilesystemEntry& entry);

// The document's form of the default network egress scope (config::default_network_egress_scope).
vm_config::PatternPermissionScope default_network_egress_scope_config();

// The document's `permissions`: config::permissions_policy in the document's records.
vm_config::PermissionsPolicy permissions_config(const std::optional<config::Permissions>& permissions);

// The document's `limits`: the client's limits written as a JSON value and read back by name.
ClientResult<std::optional<vm_config::VmLimitsConfig>> vm_limits_config(const std::optional<config::VelkorLimits>& limits);

// The configure request's mounts, in order. Only native mounts can be configured at VM creation.
ClientResult<std::vector<sidecar::MountDescriptor>> serialize_mounts(const config::VelkorConfig& config);

// The package descriptors of the configure request: one per configured package, its path unchanged.
std::vector<sidecar::PackageDescriptor> build_package_descriptors(const config::VelkorConfig& config);

}  // namespace velkor::client
