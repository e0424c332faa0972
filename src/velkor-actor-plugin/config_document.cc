#include "velkor-actor-plugin/config_document.h"

#include "codec/json.h"
#include "support/log.h"
#include "support/white_space.h"

#include <string>

namespace velkor::plugin {

Result<VelkorConfigJson> VelkorConfigJson::deserialize(std::string_view text) {
  auto document = json::read<VelkorConfigJson>(text);
  if (!document) return document;
  // An empty token would authenticate nobody; absent means the default one.
  if (document->sidecar && document->sidecar->auth_token && document->sidecar->auth_token->empty())
    return fail("sidecar.authToken must not be empty");
  return document;
}

config::VelkorConfig VelkorConfigJson::to_velkor_config(std::string_view plugin_id) const {
  config::VelkorConfig out;
  config::SharedSidecarPool pool;
  if (sidecar) {
    pool.pool = sidecar->pool;
    pool.auth_token = sidecar->auth_token;
  } else {
    pool.pool = std::string(plugin_id);
  }
  out.sidecar = pool;
  if (!agent_configs.empty())
    VLOG_WARN("velkor_actor_plugin",
              "agentConfigs are not yet applied by the actor plugin; package agents will not be registered for sessions",
              {"count", std::to_string(agent_configs.size())});
  out.software = software;
  for (const PackageJson& package : packages) out.packages.push_back({package.package_path});
  out.packages_mount_at = packages_mount_at;
  out.additional_instructions = additional_instructions;
  out.allowed_node_builtins = allowed_node_builtins;
  out.permissions = permissions;
  out.limits = limits;
  out.loopback_exempt_ports = loopback_exempt_ports;
  for (const NativeMountJson& mount : mounts) out.mounts.emplace_back(config::NativeMount{mount.path, mount.plugin, mount.read_only});
  if (root_filesystem) out.root_filesystem = *root_filesystem;
  return out;
}

Result<std::shared_ptr<const VelkorConfigJson>> parse_config(std::string_view text) {
  if (text::is_blank(text)) return std::make_shared<const VelkorConfigJson>();
  auto document = VelkorConfigJson::deserialize(text);
  if (!document) return std::unexpected(std::move(document).error().context("velkor config JSON parse error"));
  return std::make_shared<const VelkorConfigJson>(std::move(*document));
}

config::RootFilesystemConfig actor_default_root_filesystem() {
  config::RootFilesystemConfig root;
  root.type = config::RootFilesystemKind::Native;
  root.native_plugin = config::MountPlugin{"js_bridge", boost::json::object{{"mountId", "velkor-actor-root"}}};
  return root;
}

config::VelkorConfig actor_client_config(const VelkorConfigJson& document, std::string_view plugin_id,
                                         std::string_view sidecar_binary_path) {
  config::VelkorConfig out = document.to_velkor_config(plugin_id);
  if (out.root_filesystem == config::RootFilesystemConfig{}) out.root_filesystem = actor_default_root_filesystem();
  out.sidecar_binary_path = std::string(sidecar_binary_path);
  return out;
}

}  // namespace velkor::plugin
