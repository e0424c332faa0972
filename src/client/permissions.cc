/*
 * Turns an actor's optional permission settings into the complete policy the sidecar receives.
 * `permissions_policy` hands each scope, with its fallback, to `wire_scope`, which answers with
 * the fallback, a single mode or a converted rule set. No state is kept between calls.
 */
#include "client/permissions.h"

namespace velkor::config {
namespace {

sidecar::PermissionMode wire(PermissionMode mode) {
  return mode == PermissionMode::Deny ? sidecar::PermissionMode::Deny : sidecar::PermissionMode::Allow;
}

// A configured scope on the wire; `unset` is what a scope that is not configured becomes.
template <class Wire, class Configured>
Wire wire_scope(const std::optional<Configured>& configured, Wire unset) {
  // The fallback is used whole or not at all: a configured network scope replaces the default
  // hosts and is not merged with them.
  if (!configured) return unset;
  if (const auto* mode = std::get_if<PermissionMode>(&configured->value)) return {sidecar::Mode{wire(*mode)}};
  const auto& set = std::get<1>(configured->value);
  // Alternative 1 is the rule set of whichever wire scope is being built, so one body serves both
  // paths and patterns.
  std::variant_alternative_t<1, decltype(Wire::value)> out;
  // A rule set without a default chooses no mode here; the field stays as constructed.
  if (set.default_) out.default_ = wire(*set.default_);
  for (const auto& rule : set.rules) {
    auto& converted = out.rules.emplace_back();
    converted.mode = wire(rule.mode);
    converted.operations = operation_wildcard_if_omitted(rule.operations);
    if constexpr (requires { rule.paths; }) converted.paths = resource_wildcard_if_omitted(rule.paths);
    else converted.patterns = resource_wildcard_if_omitted(rule.patterns);
  }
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
  // Every scope of `none` is unset, so missing permissions and a record with no scope configured
  // give the same policy.
  const Permissions none;
  const Permissions& p = permissions ? *permissions : none;
  const sidecar::Mode allow{sidecar::PermissionMode::Allow};
  return {
      .fs = wire_scope(p.fs, sidecar::FsPermissionScope{allow}),
      .network = wire_scope(p.network, default_network_egress_scope()),
      .child_process = wire_scope(p.child_process, sidecar::PatternPermissionScope{allow}),
      .process = wire_scope(p.process, sidecar::PatternPermissionScope{allow}),
      .env = wire_scope(p.env, sidecar::PatternPermissionScope{allow}),
      .binding = wire_scope(p.binding, sidecar::PatternPermissionScope{allow}),
  };
}

}  // namespace velkor::config
