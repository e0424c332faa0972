// `Velkor::provided_commands`: one request under the VM's scope, answered by the commands the VM
// provides, by package.
#include "client/registry.h"
#include "client/velkor.h"
#include "codec/debug_form.h"

#include <fmt/format.h>

namespace velkor::client {

namespace {

using Commands = std::map<std::string, std::vector<std::string>>;

// Holds the VM's state for as long as it runs, whatever becomes of the handle.
runtime::Task<ClientResult<Commands>> ask_provided_commands(std::shared_ptr<VelkorInner> vm) {
  auto answer = co_await vm->transport->request_wire(wire_vm_ownership(vm->connection_id, vm->session_id, vm->vm_id),
                                                     sidecar::RequestPayload{sidecar::GetProvidedCommandsRequest{}});
  if (!answer) co_return std::unexpected(ClientError::from_transport(answer.error()));
  if (auto* provided = std::get_if<sidecar::ProvidedCommandsResponse>(&answer->value)) {
    Commands out;
    for (sidecar::PackageCommands& package : provided->packages)
      out.insert_or_assign(std::move(package.package_name), std::move(package.commands));  // the last one wins
    co_return out;
  }
  if (const auto* rejected = std::get_if<sidecar::RejectedResponse>(&answer->value))
    co_return std::unexpected(ClientError::rejected(*rejected));
  co_return std::unexpected(ClientError(
      client_error::Sidecar{fmt::format("unexpected provided_commands response: {}", debug::to_string(*answer))}));
}

}  // namespace

runtime::Task<ClientResult<Commands>> Velkor::provided_commands() const { return ask_provided_commands(inner_); }

}  // namespace velkor::client
