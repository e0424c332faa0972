// What the guest side of a VM may do, as the actor's configuration says it, and the policy the
// sidecar receives for it.
//
// Six scopes: the filesystem, the outbound network, starting child processes, process operations,
// the environment and host-tool bindings. Each is one mode for everything, or a rule set: an
// optional default mode and rules that name operations and resources (paths for the filesystem,
// patterns for the others). What is not configured is allowed, except the network: left out, it is
// the default egress scope, which allows only the model-provider API hosts of
// `kDefaultNetworkEgressHosts`.
//
// The records are plain values, read once with the actor's configuration and copied into every VM's
// client configuration.
#pragma once

#include "codec/record.h"
#include "sidecar-protocol/requests.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velkor::config {

// The hosts the default network egress scope allows, in this order.
inline constexpr std::array<std::string_view, 4> kDefaultNetworkEgressHosts = {
    "api.anthropic.com",
    "api.openai.com",
    "generativelanguage.googleapis.com",
    "api.mistral.ai",
};

// A configured mode; the configuration has no "ask".
enum class PermissionMode { Allow, Deny };
VELKOR_ENUM(PermissionMode, codec::lower_case, Allow, Deny)

// An absent list and an empty one differ: only an absent one becomes a wildcard.
struct FsPermissionRule {
  PermissionMode mode = PermissionMode::Allow;
  std::optional<std::vector<std::string>> operations;
  std::optional<std::vector<std::string>> paths;
  friend bool operator==(const FsPermissionRule&, const FsPermissionRule&) = default;
};
VELKOR_RECORD(FsPermissionRule, (mode, operations, paths))

struct PatternPermissionRule {
  PermissionMode mode = PermissionMode::Allow;
  std::optional<std::vector<std::string>> operations;
  std::optional<std::vector<std::string>> patterns;
  friend bool operator==(const PatternPermissionRule&, const PatternPermissionRule&) = default;
};
VELKOR_RECORD(PatternPermissionRule, (mode, operations, patterns))

template <class Rule>
struct RulePermissions {
  std::optional<PermissionMode> default_;  // `default`
  std::vector<Rule> rules;
  friend bool operator==(const RulePermissions&, const RulePermissions&) = default;
};
using FsRulePermissions = RulePermissions<FsPermissionRule>;
using PatternRulePermissions = RulePermissions<PatternPermissionRule>;
VELKOR_RECORD(FsRulePermissions, (default_, rules), codec::key("default_", "default"))
VELKOR_RECORD(PatternRulePermissions, (default_, rules), codec::key("default_", "default"))

// One mode, or a rule set. Whatever fails inside fails as "data did not match any variant of
// untagged enum FsPermissions".
struct FsPermissions {
  std::variant<PermissionMode, FsRulePermissions> value;
  friend bool operator==(const FsPermissions&, const FsPermissions&) = default;
};
VELKOR_UNION(FsPermissions, codec::untagged)

struct PatternPermissions {
  std::variant<PermissionMode, PatternRulePermissions> value;
  friend bool operator==(const PatternPermissions&, const PatternPermissions&) = default;
};
VELKOR_UNION(PatternPermissions, codec::untagged)

// A scope that is absent (or null) is not configured. Unknown keys are skipped.
struct Permissions {
  std::optional<FsPermissions> fs;
  std::optional<PatternPermissions> network;
  std::optional<PatternPermissions> child_process;
  std::optional<PatternPermissions> process;
  std::optional<PatternPermissions> env;
  std::optional<PatternPermissions> binding;
  friend bool operator==(const Permissions&, const Permissions&) = default;
};
VELKOR_RECORD(Permissions, (fs, network, child_process, process, env, binding), codec::camel_case)

// The list, or ["*"] when it is absent.
std::vector<std::string> operation_wildcard_if_omitted(const std::optional<std::vector<std::string>>& list);
// The list, or ["**"] when it is absent.
std::vector<std::string> resource_wildcard_if_omitted(const std::optional<std::vector<std::string>>& list);

// The policy of the VM configure request: every scope present; one not configured is allow, or for
// the network the default egress scope.
sidecar::PermissionsPolicy permissions_policy(const std::optional<Permissions>& permissions);

// Deny by default, and allow every operation on the hosts of `kDefaultNetworkEgressHosts`.
sidecar::PatternPermissionScope default_network_egress_scope();

}  // namespace velkor::config
