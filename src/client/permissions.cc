#include "client/permissions.h"

namespace velkor::config {
namespace {

sidecar::PermissionMode wire(PermissionMode mode) {
  return mode == PermissionMode::Deny ? sidecar::PermissionMode::Deny : sidecar::PermissionMode::Allow;
}

sidecar::FsPermissionScope fs_scope(const std::optional<FsPermissions>& configured) {
  if (!configured) return {sidecar::Mode{sidecar::PermissionMode::Allow}};
  if (const auto* mode = std::get_if<PermissionMode>(&configured->value)) return {sidecar::Mode{wire(*mode)}};
  const auto& set = std::get<FsRulePermissions>(configured->value);
  sidecar::FsPermissionRuleSet out;
  if (set.default_) out.default_ = wire(*set.default_);
  for (const FsPermissionRule& rule : set.rules)
    out.rules.push_back({wire(rule.mode), operation_wildcard_if_omitted(rule.operations),
                         resource_wildcard_if_omitted(rule.paths)});
  return {std::move(out)};
}

sidecar::PatternPermissionScope pattern_scope(const std::optional<PatternPermissions>& configured,
                                              bool network) {
  if (!configured) {
    if (network) return default_network_egress_scope();
    return {sidecar::Mode{sidecar::PermissionMode::Allow}};
  }
  if (const auto* mode = std::get_if<PermissionMode>(&configured->value)) return {sidecar::Mode{wire(*mode)}};
  const auto& set = std::get<PatternRulePermissions>(configured->value);
  sidecar::PatternPermissionRuleSet out;
  if (set.default_) out.default_ = wire(*set.default_);
  for (const PatternPermissionRule& rule : set.rules)
    out.rules.push_back({wire(rule.mode), operation_wildcard_if_omitted(rule.operations),
                         resource_wildcard_if_omitted(rule.patterns)});
  return {std::move(out)};
}

}  // namespace

std::vector<std::string> operation_wildcard_if_omitted(const std::optional<std::vector<std::string>>& list) {
  return list ? *list : std::vector<std::string>{"*"};
}

std::vector<std::string> resource_wildcard_if_omitted(const std::optional<std::vector<std::string>>& list) {
  return list ? *list : std::vector<std::string>{"**"};
}

sidecar::PatternPermissionScope default_network_egress_scope() {
  sidecar::PatternPermissionRule allow_hosts{sidecar::PermissionMode::Allow, {"*"}, {}};
  for (std::string_view host : kDefaultNetworkEgressHosts) allow_hosts.patterns.emplace_back(host);
  return {sidecar::PatternPermissionRuleSet{sidecar::PermissionMode::Deny, {std::move(allow_hosts)}}};
}

sidecar::PermissionsPolicy permissions_policy(const std::optional<Permissions>& permissions) {
  const Permissions none;
  const Permissions& p = permissions ? *permissions : none;
  return {
      .fs = fs_scope(p.fs),
      .network = pattern_scope(p.network, true),
      .child_process = pattern_scope(p.child_process, false),
      .process = pattern_scope(p.process, false),
      .env = pattern_scope(p.env, false),
      .binding = pattern_scope(p.binding, false),
  };
}

}  // namespace velkor::config
