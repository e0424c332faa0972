#include "client/provided_commands.h"

#include "client/sidecar_call.h"
#include "client/vm_state.h"

namespace velkor::client {

namespace {

using Commands = std::map<std::string, std::vector<std::string>>;

// Holds the VM's state for as long as it runs, whatever becomes of the handle.
runtime::Task<ClientResult<Commands>> ask_provided_commands(std::shared_ptr<VelkorInner> vm) {
  auto provided = co_await ask_vm<sidecar::ProvidedCommandsResponse>(
      std::move(vm), sidecar::RequestPayload{sidecar::GetProvidedCommandsRequest{}},
      {"unexpected provided_commands response: "});
  if (!provided) co_return std::unexpected(std::move(provided.error()));
  Commands out;
  for (sidecar::PackageCommands& package : provided->packages)
    out.insert_or_assign(std::move(package.package_name), std::move(package.commands));  // the last one wins
  co_return out;
}

}  // namespace

runtime::Task<ClientResult<Commands>> Packages::provided_commands() const { return ask_provided_commands(vm_); }

}  // namespace velkor::client
