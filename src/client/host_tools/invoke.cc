#include "client/host_tools/invoke.h"

#include "client/guest_fs.h"
#include "client/host_tools/catalogue.h"
#include "client/host_tools/input_schema.h"
#include "client/sidecar_call.h"
#include "client/vm_state.h"
#include "codec/json.h"
#include "runtime/timer.h"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>
#include <variant>

namespace velkor::client {

VELKOR_RECORD(HostCommandCallbackInput, (type, command, args, cwd))

namespace {

namespace bj = boost::json;
using runtime::Task;
using sidecar::HostCallbackRequest;
using sidecar::HostCallbackResultResponse;
using sidecar::OwnershipScope;
using sidecar::SidecarResponsePayload;

std::string_view scope_vm_id(const OwnershipScope& scope) {
  const auto* vm = std::get_if<sidecar::VmOwnership>(&scope.value);
  return vm != nullptr ? std::string_view(vm->vm_id) : std::string_view();
}

std::string timed_out(std::string_view key, std::uint64_t ms) { return fmt::format("Tool \"{}\" timed out after {}ms", key, ms); }

// The handler with its input, raced against the wait; `reported_ms` is the time the answer names.
Task<HostToolOutcome> call_handler(config::HostToolHandler handler, bj::value input, std::string key,
                                   std::uint64_t reported_ms, std::optional<std::chrono::nanoseconds> wait) {
  std::string why;
  try {
    if (!handler || !*handler) co_return std::unexpected(fmt::format("Tool \"{}\" failed: it has no handler", key));
    Task<HostToolOutcome> work = (*handler)(std::move(input));
    if (!wait) co_return co_await std::move(work);
    auto done = co_await runtime::timeout(*wait, std::move(work));
    if (!done) co_return std::unexpected(timed_out(key, reported_ms));
    co_return std::move(*done);
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "unknown exception";
  }
  co_return std::unexpected(fmt::format("Tool \"{}\" failed: {}", key, why));
}

bool denied(const VmHostToolRegistry& registry, std::string_view key) {
  return tool_permission_mode(registry.permissions, key) == config::PermissionMode::Deny;
}

std::string blocked(std::string_view key) { return fmt::format("EACCES: blocked by binding.invoke policy for {}", key); }

Task<HostToolOutcome> run_host_command_callback(std::shared_ptr<const VmHostToolRegistry> registry,
                                                HostCommandCallbackInput input, std::uint64_t serial,
                                                OwnershipScope scope, HostToolClock clock) {
  auto dispatched = dispatch_host_command(registry->toolkits, input.command, std::move(input.args).value_or(std::vector<std::string>{}));
  if (!dispatched) co_return std::unexpected(std::move(dispatched).error());
  if (auto* payload = std::get_if<bj::value>(&*dispatched)) co_return std::move(*payload);
  HostToolCall& call = std::get<HostToolCall>(*dispatched);
  co_return co_await invoke_host_tool(registry, *call.toolkit, std::move(call.tool), std::move(call.args), std::move(input.cwd),
                                      vm_file_reader(serial, scope), clock);
}

Task<HostToolOutcome> run_direct(std::shared_ptr<const VmHostToolRegistry> registry, std::string key, bj::value input,
                                 std::uint64_t timeout_ms, HostToolClock clock) {
  const auto tool = registry->index.find(key);
  if (tool == registry->index.end()) co_return std::unexpected(fmt::format("Unknown tool \"{}\"", key));
  // The sidecar's copy of the binding policy would refuse it too: no tool runs that the policy denies.
  if (denied(*registry, key)) co_return std::unexpected(blocked(key));
  co_return co_await call_handler(tool->second.handler, std::move(input), key, timeout_ms, clock.wait(timeout_ms));
}

Task<std::expected<std::string, std::string>> read_vm_file(std::uint64_t serial, std::string vm_id, std::string path) {
  const std::optional<std::weak_ptr<VelkorInner>> entry = vm_permission_routers().find(serial, vm_id);
  std::shared_ptr<VelkorInner> vm = entry ? entry->lock() : nullptr;
  if (!vm) co_return std::unexpected(std::string("VM is no longer available"));
  auto bytes = co_await GuestFs(Velkor(std::move(vm))).read_file(std::move(path));
  if (!bytes) co_return std::unexpected(bytes.error().text());
  co_return std::string(bytes->view());
}

Task<sidecar_client::TransportResult<SidecarResponsePayload>> serve(std::uint64_t serial, HostToolClock clock,
                                                                    sidecar::SidecarRequestPayload payload,
                                                                    OwnershipScope scope) {
  if (auto* request = std::get_if<HostCallbackRequest>(&payload.value))
    co_return SidecarResponsePayload{co_await run_host_callback(serial, std::move(*request), std::move(scope), clock)};
  if (auto* envelope = std::get_if<sidecar::ExtEnvelope>(&payload.value))
    co_return SidecarResponsePayload{sidecar::ExtEnvelope{std::move(envelope->namespace_), Bytes("host-callback received an extension request")}};
  co_return SidecarResponsePayload{HostCallbackResultResponse{"unknown", std::nullopt, "host-callback received a non-tool request"}};
}

}  // namespace

Registry<std::shared_ptr<const VmHostToolRegistry>>& vm_tools() {
  // Never destroyed: callbacks may run on loop threads while the process exits.
  static auto* registry = new Registry<std::shared_ptr<const VmHostToolRegistry>>();
  return *registry;
}

std::shared_ptr<const VmHostToolRegistry> make_host_tool_registry(std::vector<config::ToolKit> toolkits,
                                                                  std::optional<config::Permissions> permissions) {
  auto registry = std::make_shared<VmHostToolRegistry>();
  for (const config::ToolKit& toolkit : toolkits)
    for (const config::HostTool& tool : toolkit.tools) registry->index.insert_or_assign(tool_key(toolkit.name, tool.name), tool);
  registry->toolkits = std::move(toolkits);
  registry->permissions = std::move(permissions);
  return registry;
}

ClientResult<sidecar::RegisterHostCallbacksRequest> host_callbacks_request(const config::ToolKit& toolkit) {
  sidecar::RegisterHostCallbacksRequest request;
  request.name = toolkit.name;
  request.description = toolkit.description;
  request.command_aliases = {fmt::format("velkor-{}", toolkit.name)};
  request.registry_command_aliases = {"velkor"};
  for (const config::HostTool& tool : toolkit.tools) {
    auto schema = json_utf8(tool.input_schema, "host callback input schema");
    if (!schema) return std::unexpected(std::move(schema).error());
    request.callbacks.insert_or_assign(tool.name, sidecar::RegisteredHostCallbackDefinition{tool.description, std::move(*schema), tool.timeout_ms, {}});
  }
  return request;
}

Task<ClientResult<void>> announce_host_tools(std::shared_ptr<sidecar_client::SidecarTransport> transport,
                                             OwnershipScope scope, std::shared_ptr<const VmHostToolRegistry> registry) {
  for (const config::ToolKit& toolkit : registry->toolkits) {
    auto request = host_callbacks_request(toolkit);
    if (!request) co_return std::unexpected(std::move(request).error());
    auto answer = co_await ask<sidecar::HostCallbacksRegisteredResponse>(
        transport, scope, sidecar::RequestPayload{std::move(*request)}, Unexpected{"unexpected register_host_callbacks response", false});
    if (!answer) co_return std::unexpected(std::move(answer).error());
  }
  co_return ClientResult<void>{};
}

void register_host_tools(const VelkorInner& vm) {
  const HostToolsState* state = vm.families.find<HostToolsState>();
  if (state == nullptr) return;
  vm_tools().insert(vm.transport->serial(), vm.vm_id, state->registry, vm.transport->loop());
  vm.transport->register_wire_callback("host_callback", host_callback_callback(vm.transport));
}

void withdraw_host_tools(const VelkorInner& vm) {
  const HostToolsState* state = vm.families.find<HostToolsState>();
  if (state == nullptr) return;
  // This VM's entry; never one that another VM of the same id on the same transport left.
  auto removed = vm_tools().remove_if(vm.transport->serial(), vm.vm_id, [&](const auto& entry) { return entry == state->registry; });
  removed.reset();  // outside the registry's lock
}

std::optional<std::chrono::nanoseconds> HostToolClock::wait(std::uint64_t ms) const {
  // A wait the clock cannot hold is no wait at all.
  const std::uint64_t at_least = std::max<std::uint64_t>(ms, 1);
  const auto per = static_cast<std::uint64_t>(std::max<std::int64_t>(per_ms.count(), 1));
  constexpr auto kLongest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 4);
  if (at_least > kLongest / per) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(at_least * per));
}

std::shared_ptr<const sidecar_client::WireCallback> host_callback_callback(
    const std::shared_ptr<sidecar_client::SidecarTransport>& transport, HostToolClock clock) {
  return std::make_shared<const sidecar_client::WireCallback>(
      [serial = transport->serial(), clock](sidecar::SidecarRequestPayload payload, OwnershipScope scope) {
        return serve(serial, clock, std::move(payload), std::move(scope));
      });
}

Task<HostCallbackResultResponse> run_host_callback(std::uint64_t serial, HostCallbackRequest request, OwnershipScope scope,
                                                   HostToolClock clock) {
  HostToolOutcome outcome = std::unexpected(std::string());
  auto input = json::parse(request.input);
  if (!input) {
    outcome = std::unexpected(fmt::format("Invalid host callback input: {}", input.error().text()));
  } else if (auto registry = vm_tools().find(serial, scope_vm_id(scope)); !registry) {
    outcome = std::unexpected(fmt::format("Unknown tool \"{}\"", request.callback_key));
  } else if (auto command = parse_host_command_callback_input(request.input, *input)) {
    outcome = co_await run_host_command_callback(std::move(*registry), std::move(*command), serial, std::move(scope), clock);
  } else {
    outcome = co_await run_direct(std::move(*registry), std::move(request.callback_key), std::move(*input), request.timeout_ms, clock);
  }
  HostCallbackResultResponse answer{std::move(request.invocation_id), std::nullopt, std::nullopt};
  if (!outcome) {
    answer.error = std::move(outcome).error();
  } else if (auto text = host_callback_json_result(*outcome)) {
    answer.result = std::move(*text);
  } else {
    answer.error = std::move(text).error();
  }
  co_return answer;
}

std::optional<HostCommandCallbackInput> parse_host_command_callback_input(std::string_view text, const bj::value& parsed) {
  // Only what could be a command is read again as the record, which refuses a key given twice.
  const bj::value* type = nullptr;
  if (const bj::object* object = parsed.if_object()) type = object->if_contains("type");
  else if (const bj::array* array = parsed.if_array(); array != nullptr && !array->empty()) type = &array->front();
  if (type == nullptr || !type->is_string() || type->get_string() != "command") return std::nullopt;
  auto input = json::read<HostCommandCallbackInput>(text);
  if (!input || input->type != "command") return std::nullopt;
  return std::move(*input);
}

GuestFileReader vm_file_reader(std::uint64_t serial, const OwnershipScope& scope) {
  return [serial, vm_id = std::string(scope_vm_id(scope))](std::string path) { return read_vm_file(serial, vm_id, std::move(path)); };
}

Task<HostToolOutcome> invoke_host_tool(std::shared_ptr<const VmHostToolRegistry> registry, const config::ToolKit& toolkit,
                                       std::string tool, std::vector<std::string> args, std::string cwd,
                                       GuestFileReader read_file, HostToolClock clock) {
  const std::string key = tool_key(toolkit.name, tool);
  const auto found = registry->index.find(key);
  if (found == registry->index.end())
    co_return std::unexpected(fmt::format("No tool \"{}\" in toolkit \"{}\". Available: {}", tool, toolkit.name, tool_names(toolkit)));
  if (denied(*registry, key)) co_return std::unexpected(blocked(key));
  const config::HostTool& chosen = found->second;
  HostToolOutcome input = co_await parse_host_tool_input(chosen.input_schema, args, cwd, std::move(read_file));
  if (!input) co_return input;
  if (const auto violation = validate_tool_input_at_path(chosen.input_schema, *input, "$"))
    co_return std::unexpected(violation->text());
  const std::uint64_t timeout_ms = chosen.timeout_ms.value_or(config::kDefaultHostToolTimeoutMs);
  co_return co_await call_handler(chosen.handler, std::move(*input), key, timeout_ms, clock.wait(timeout_ms));
}

config::PermissionMode tool_permission_mode(const std::optional<config::Permissions>& permissions, std::string_view key) {
  using config::PermissionMode;
  if (!permissions || !permissions->binding) return PermissionMode::Allow;
  if (const auto* mode = std::get_if<PermissionMode>(&permissions->binding->value)) return *mode;
  const auto& rules = std::get<config::PatternRulePermissions>(permissions->binding->value);
  PermissionMode mode = rules.default_.value_or(PermissionMode::Deny);
  for (const config::PatternPermissionRule& rule : rules.rules) {
    const bool applies = !rule.operations || std::any_of(rule.operations->begin(), rule.operations->end(),
                                                         [](const std::string& op) { return op == "invoke" || op == "*"; });
    const bool matches = !rule.patterns || std::any_of(rule.patterns->begin(), rule.patterns->end(),
                                                       [&](const std::string& p) { return binding_pattern_matches(p, key); });
    if (applies && matches) mode = rule.mode;
  }
  return mode;
}

bool binding_pattern_matches(std::string_view pattern, std::string_view key) {
  struct Star {
    std::size_t at;      // its position in the pattern
    std::size_t length;  // 1 for "*", 2 for "**"
    std::size_t key_at;  // the key position it takes next when the rest fails
  };
  std::optional<Star> star;
  std::size_t i = 0;
  std::size_t j = 0;
  auto star_length = [&](std::size_t at) { return at + 1 < pattern.size() && pattern[at + 1] == '*' ? 2 : 1; };
  while (j < key.size()) {
    if (i < pattern.size() && pattern[i] == '*') {
      star = Star{i, static_cast<std::size_t>(star_length(i)), j};
      i += star->length;
    } else if (i < pattern.size() && pattern[i] == key[j]) {
      ++i;
      ++j;
    } else if (star) {
      // A single star with more pattern after it stays within one part of the key.
      if (star->length == 1 && star->at + 1 < pattern.size() && key[star->key_at] == ':') return false;
      j = ++star->key_at;
      i = star->at + star->length;
    } else {
      return false;
    }
  }
  while (i < pattern.size() && pattern[i] == '*') i += static_cast<std::size_t>(star_length(i));
  return i == pattern.size();
}

std::expected<std::string, std::string> host_callback_json_result(const bj::value& value) { return json::write(value); }

}  // namespace velkor::client
