/*
 * Turns a client configuration into the document a VM is created from, plus the mount and package
 * descriptors, by copying values between parallel sets of types.
 * serialize_create_vm_config_for_sidecar takes the root filesystem first, then permissions, then
 * limits, and stops at the first error, so a configuration with several mistakes reports the
 * earliest one. Failures travel back as ClientResult errors carrying a Sidecar text; the
 * permission conversion has no failure path. Calls share no state, and the native root leaves
 * root_filesystem through a reference into the document being built.
 */
#include "client/vm_document.h"

#include "codec/json.h"

#include <charconv>
#include <limits>
#include <string_view>

namespace velkor::client {
namespace {

ClientError sidecar_error(std::string text) { return client_error::Sidecar{std::move(text)}; }

// The document's permissions are the wire policy in the document's records.
vm_config::PermissionMode document_mode(sidecar::PermissionMode mode) {
  switch (mode) {
    case sidecar::PermissionMode::Allow: return vm_config::PermissionMode::Allow;
    case sidecar::PermissionMode::Ask: return vm_config::PermissionMode::Ask;
    case sidecar::PermissionMode::Deny: return vm_config::PermissionMode::Deny;
  }
  // Reached only by a value outside the three enumerators, which then denies.
  return vm_config::PermissionMode::Deny;
}

// Converts one permission scope, which is either a single mode for everything or a rule set with
// an optional default. Out names the document's scope type, and the type of its second alternative
// is taken from Out itself, so the file system scope and the pattern scopes share this template.
template <class Out, class In>
Out document_scope(const In& scope) {
  if (const auto* mode = std::get_if<sidecar::Mode>(&scope.value)) return {document_mode(mode->mode)};
  const auto& set = std::get<1>(scope.value);
  std::variant_alternative_t<1, decltype(Out::value)> out;
  // An absent default stays absent instead of being turned into some mode.
  if (set.default_) out.default_ = document_mode(*set.default_);
  // Rules keep their order and their operations; only the mode changes type.
  for (const auto& rule : set.rules) {
    auto& converted = out.rules.emplace_back();
    converted.mode = document_mode(rule.mode);
    converted.operations = rule.operations;
    // Chosen at compile time by the rule's own members: a rule type with paths fills paths, any
    // other must have patterns.
    if constexpr (requires { rule.paths; }) converted.paths = rule.paths;
    else converted.patterns = rule.patterns;
  }
  return {std::move(out)};
}

// An unsigned 32-bit number in base 8, or why not.
std::expected<std::uint32_t, std::string_view> parse_octal(std::string_view digits) {
  if (digits.empty()) return std::unexpected("cannot parse integer from empty string");
  if (digits.front() == '+') digits.remove_prefix(1);
  // A lone "+" ends here, with a different text than an empty input gets.
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  // Wider than the result, so that a step past 32 bits can be seen before it is cut off. For "755"
  // the value goes 7, 61, 493.
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '7') return std::unexpected("invalid digit found in string");
    value = value * 8 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so value is at most 4294967295 before the next multiplication and
    // the 64-bit sum cannot wrap, however long the input is. "37777777777" just fits and
    // "40000000000" fails.
    if (value > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected("number too large to fit in target type");
  }
  return static_cast<std::uint32_t>(value);
}

vm_config::RootFilesystemEntryKind entry_kind(config::DirEntryType type) {
  switch (type) {
    case config::DirEntryType::File: return vm_config::RootFilesystemEntryKind::File;
    case config::DirEntryType::Directory: return vm_config::RootFilesystemEntryKind::Directory;
    case config::DirEntryType::Symlink: return vm_config::RootFilesystemEntryKind::Symlink;
  }
  return vm_config::RootFilesystemEntryKind::File;
}

// Converts the root filesystem in one of two exclusive shapes. A native root goes to the caller
// through native and the returned config carries just the mode and the base layer flag; any other
// root returns its lowers and leaves native untouched. Settings that belong to the other shape are
// errors, not ignored.
ClientResult<vm_config::RootFilesystemConfig> root_filesystem(const config::RootFilesystemConfig& root,
                                                              std::optional<vm_config::NativeRootFilesystemConfig>& native) {
  vm_config::RootFilesystemConfig out;
  out.mode = root.mode == config::RootFilesystemMode::ReadOnly ? vm_config::RootFilesystemMode::ReadOnly
                                                               : vm_config::RootFilesystemMode::Ephemeral;
  out.disable_default_base_layer = root.disable_default_base_layer;
  if (root.type == config::RootFilesystemKind::Native) {
    if (!root.lowers.empty())
      return std::unexpected(sidecar_error("native root filesystems do not support rootFilesystem.lowers"));
    if (!root.native_plugin)
      return std::unexpected(sidecar_error("rootFilesystem.nativePlugin is required for type \"native\""));
    // A plugin without a config gets an empty JSON object. The read-only flag repeats the mode
    // converted above, so the two agree.
    native = vm_config::NativeRootFilesystemConfig{
        .plugin = {root.native_plugin->id, root.native_plugin->config.value_or(boost::json::object())},
        .read_only = out.mode == vm_config::RootFilesystemMode::ReadOnly,
    };
    return out;
  }
  if (root.native_plugin)
    return std::unexpected(sidecar_error("rootFilesystem.nativePlugin requires type \"native\""));
  for (const config::RootLowerInput& lower : root.lowers) {
    // A lower without a snapshot stands for the bundled base filesystem and carries no entries.
    const config::RootSnapshotExport* snapshot = lower.snapshot();
    if (snapshot == nullptr) {
      out.lowers.push_back({vm_config::BundledBaseFilesystemLower{}});
      continue;
    }
    vm_config::SnapshotLower layer;
    // Entries keep their order, and one bad entry fails the whole conversion, dropping the layers
    // built so far.
    for (const config::FilesystemEntry& entry : snapshot->source.filesystem.entries) {
      auto converted = serialize_filesystem_entry_config_for_sidecar(entry);
      if (!converted) return std::unexpected(std::move(converted).error());
      layer.entries.push_back(std::move(*converted));
    }
    out.lowers.push_back({std::move(layer)});
  }
  return out;
}

}  // namespace

// Only the mode can fail, so it is parsed before anything is filled in. "0o755" loses its prefix
// and becomes 493; the error text quotes the mode as configured, prefix included.
ClientResult<vm_config::RootFilesystemEntry> serialize_filesystem_entry_config_for_sidecar(
    const config::FilesystemEntry& entry) {
  std::string_view digits = entry.mode;
  while (digits.starts_with("0o")) digits.remove_prefix(2);
  auto mode = parse_octal(digits);
  if (!mode)
    return std::unexpected(
        sidecar_error("invalid root filesystem mode " + entry.mode + " for " + entry.path + ": " + std::string(mode.error())));
  vm_config::RootFilesystemEntry out;
  out.path = entry.path;
  out.kind = entry_kind(entry.type);
  out.mode = *mode;
  out.uid = entry.uid;
  out.gid = entry.gid;
  out.content = entry.content;
  // Without a configured encoding the field keeps its initial state rather than being set to Utf8.
  if (entry.encoding)
    out.encoding = *entry.encoding == config::FilesystemEntryEncoding::Base64 ? vm_config::RootFilesystemEntryEncoding::Base64
                                                                                : vm_config::RootFilesystemEntryEncoding::Utf8;
  out.target = entry.target;
  // 0111 is the three execute bits: a file with mode 0755 is executable, one with 0644 is not.
  // Directories and symlinks are never marked, whatever their mode.
  out.executable = entry.type == config::DirEntryType::File && (*mode & 0111) != 0;
  return out;
}

vm_config::PatternPermissionScope default_network_egress_scope_config() {
  return document_scope<vm_config::PatternPermissionScope>(config::default_network_egress_scope());
}

// The policy is computed first and then converted scope by scope. Each scope is dereferenced
// unchecked, so config::permissions_policy has to fill in all six, also when no permissions are
// configured.
vm_config::PermissionsPolicy permissions_config(const std::optional<config::Permissions>& permissions) {
  const sidecar::PermissionsPolicy policy = config::permissions_policy(permissions);
  return {
      .fs = document_scope<vm_config::FsPermissionScope>(*policy.fs),
      .network = document_scope<vm_config::PatternPermissionScope>(*policy.network),
      .child_process = document_scope<vm_config::PatternPermissionScope>(*policy.child_process),
      .process = document_scope<vm_config::PatternPermissionScope>(*policy.process),
      .env = document_scope<vm_config::PatternPermissionScope>(*policy.env),
      .binding = document_scope<vm_config::PatternPermissionScope>(*policy.binding),
  };
}

// No limits is a success holding an empty optional, which the caller can tell apart from an error.
ClientResult<std::optional<vm_config::VmLimitsConfig>> vm_limits_config(const std::optional<config::VelkorLimits>& limits) {
  if (!limits) return std::optional<vm_config::VmLimitsConfig>();
  // By name, not field by field: a client key the document does not list fails here.
  const boost::json::value written = json::to_value(*limits);
  auto read = json::from_json<vm_config::VmLimitsConfig>(written);
  if (!read) return std::unexpected(sidecar_error("failed to encode VM limits config: " + read.error().text()));
  return std::optional<vm_config::VmLimitsConfig>(*read);
}

ClientResult<vm_config::CreateVmConfig> serialize_create_vm_config_for_sidecar(const config::VelkorConfig& config) {
  vm_config::CreateVmConfig out;
  auto root = root_filesystem(config.root_filesystem, out.native_root);
  if (!root) return std::unexpected(std::move(root).error());
  out.root_filesystem = std::move(*root);
  out.permissions = permissions_config(config.permissions);
  auto limits = vm_limits_config(config.limits);
  if (!limits) return std::unexpected(std::move(limits).error());
  out.limits = *limits;
  out.loopback_exempt_ports = config.loopback_exempt_ports;
  // js_runtime is set only when a builtins setting is present, so its absence remains visible in
  // the document.
  if (config.allowed_node_builtins)
    out.js_runtime = vm_config::JsRuntimeConfig{.allowed_builtins = config.allowed_node_builtins};
  out.bootstrap_commands.emplace(std::begin(kBootstrapCommands), std::end(kBootstrapCommands));
  return out;
}

// The first plain or overlay mount fails the whole call, so no partial list is returned.
ClientResult<std::vector<sidecar::MountDescriptor>> serialize_mounts(const config::VelkorConfig& config) {
  std::vector<sidecar::MountDescriptor> out;
  for (const config::MountConfig& mount : config.mounts) {
    if (std::holds_alternative<config::PlainMount>(mount))
      return std::unexpected(sidecar_error("plain mounts cannot be configured during client VM creation"));
    if (std::holds_alternative<config::OverlayMount>(mount))
      return std::unexpected(sidecar_error("overlay mounts cannot be configured during client VM creation"));
    // With the two other kinds turned away above, the variant must hold a native mount here;
    // std::get would throw otherwise.
    const auto& native = std::get<config::NativeMount>(mount);
    // Here the plugin config travels as JSON text, with "{}" for none, whereas the native root
    // keeps it as a JSON value.
    out.push_back({
        .guest_path = native.path,
        .read_only = native.read_only,
        .plugin = {native.plugin.id, native.plugin.config ? json::write(*native.plugin.config) : "{}"},
    });
  }
  return out;
}

std::vector<sidecar::PackageDescriptor> build_package_descriptors(const config::VelkorConfig& config) {
  std::vector<sidecar::PackageDescriptor> out;
  out.reserve(config.packages.size());
  for (const config::PackageRef& package : config.packages) out.push_back({package.path});
  return out;
}

}  // namespace velkor::client
