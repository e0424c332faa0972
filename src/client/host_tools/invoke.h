// A VM's host tools at work: the registry the bring-up keeps for each VM that has toolkits, and the
// sidecar's "host_callback" requests that run them.
//
// The bring-up announces each toolkit to the sidecar (`announce_host_tools`), then enters the VM's
// registry in `vm_tools()` and registers the callback of `host_callback_callback` on its transport
// (`register_host_tools`); the shut-down takes the entry out (`withdraw_host_tools`), after which
// the VM's invocations find no tool. A VM without toolkits does none of this.
//
// An invocation is a `HostCallbackRequest`, whose input is one JSON text:
//   - a command invocation: {"type": "command", "command", "args" (optional), "cwd"}, or those four
//     values as an array; a guest program ran `velkor` or `velkor-<toolkit>`
//     (client/host_tools/tool_command.h). A tool call checks the binding policy, builds the input
//     from the arguments, validates it against the tool's schema (client/host_tools/input_schema.h)
//     and calls the handler under the tool's time-out (30 s when it names none);
//   - a direct invocation: anything else, the callback key naming the tool ("<toolkit>:<tool>") and
//     the input being the tool's own; it checks the binding policy but not the schema, and the
//     handler runs under the request's `timeout_ms`.
// Every request gets exactly one answer, with the request's invocation id and exactly one of a
// result (compact JSON, keys in ascending order) and an error text:
//   "Invalid host callback input: <why>"           the input is not one JSON value
//   "Unknown tool \"<callback key>\""              no registry for the scope's VM (a session or
//                                                  connection scope has none), or no such tool
//   "Unknown host callback command \"<command>\"", "No toolkit ...", "No tool ...", the argument
//                                                  texts: the command line's own
//   "EACCES: blocked by binding.invoke policy for <tool key or callback key>"
//   "ToolInputSchemaViolation at <path>: expected <what>, got <what>"
//   "Tool \"<key>\" timed out after <ms>ms"        the configured or requested time, as given;
//                                                  the wait lasts at least 1 ms
//   "Tool \"<key>\" failed: <why>"                 the handler threw
//   the handler's own error text, unchanged
// Nothing is logged, and no failure goes further than the answer.
//
// Threads: the transport runs each request on a task of its own, so invocations of one VM or of
// many run at once and a handler may run several times at once. A registry is built once and never
// changed; an invocation holds it until it ends. A time-out destroys the handler's task where it
// waits; that is the only cancellation.
#pragma once

#include "client/error.h"
#include "client/host_tools/tool_command.h"
#include "client/host_tools_config.h"
#include "client/permissions.h"
#include "client/registry.h"
#include "runtime/task.h"
#include "sidecar-client/transport.h"
#include "sidecar-protocol/events.h"
#include "sidecar-protocol/protocol.h"

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velkor::client {

struct VelkorInner;

// The host tools of one VM, as its bring-up announced them.
struct VmHostToolRegistry {
  std::vector<config::ToolKit> toolkits;
  std::optional<config::Permissions> permissions;  // only `binding` is read
  std::unordered_map<std::string, config::HostTool> index;  // by tool key; of two tools of one key, the later
};

// The VMs with host tools, by (transport serial, VM id). A VM of another sidecar process with the
// same id has an entry of its own.
Registry<std::shared_ptr<const VmHostToolRegistry>>& vm_tools();

// The registry of a toolkit list: a copy of the list and of the permissions, and every tool under
// its key, in list order.
std::shared_ptr<const VmHostToolRegistry> make_host_tool_registry(std::vector<config::ToolKit> toolkits,
                                                                  std::optional<config::Permissions> permissions);

// The announcement of one toolkit: its commands "velkor-<name>" and "velkor", and each tool's
// description, schema (compact JSON) and time-out, without examples; of two tools of one name, the
// later.
ClientResult<sidecar::RegisterHostCallbacksRequest> host_callbacks_request(const config::ToolKit& toolkit);

// Announces each toolkit in list order under `scope`, one request at a time. "unexpected
// register_host_callbacks response" for an answer of another kind; a refusal is its kernel error.
runtime::Task<ClientResult<void>> announce_host_tools(std::shared_ptr<sidecar_client::SidecarTransport> transport,
                                                      sidecar::OwnershipScope scope,
                                                      std::shared_ptr<const VmHostToolRegistry> registry);

// What a VM with toolkits keeps of them in its state (client/family_states.h).
struct HostToolsState {
  std::shared_ptr<const VmHostToolRegistry> registry;
};

// Enters the registry of the VM's `HostToolsState` (an entry already there stays) and registers the
// "host_callback" callback on its transport. For the bring-up, once the toolkits are announced; a VM
// without that state is left alone.
void register_host_tools(const VelkorInner& vm);
// Takes the VM's registry out, that very entry; a missing one is no error. For the shut-down.
void withdraw_host_tools(const VelkorInner& vm);

// How long a configured millisecond lasts while a handler is waited for: a millisecond, except where
// a test shortens it. Times in the answers are always the configured ones.
struct HostToolClock {
  std::chrono::nanoseconds per_ms{std::chrono::milliseconds(1)};
  // The wait for `ms` configured milliseconds, at least one; none when the clock cannot hold it.
  std::optional<std::chrono::nanoseconds> wait(std::uint64_t ms) const;
};

// The "host_callback" callback of `transport`: finds registries among that transport's entries alone.
std::shared_ptr<const sidecar_client::WireCallback> host_callback_callback(
    const std::shared_ptr<sidecar_client::SidecarTransport>& transport, HostToolClock clock = {});

// One invocation that came through the transport with `serial` under `scope`.
runtime::Task<sidecar::HostCallbackResultResponse> run_host_callback(std::uint64_t serial,
                                                                     sidecar::HostCallbackRequest request,
                                                                     sidecar::OwnershipScope scope,
                                                                     HostToolClock clock = {});

// The input of a command invocation.
struct HostCommandCallbackInput {
  std::string type;
  std::string command;
  std::optional<std::vector<std::string>> args;
  std::string cwd;
  friend bool operator==(const HostCommandCallbackInput&, const HostCommandCallbackInput&) = default;
};

// The command input that `text` holds, read strictly (a repeated key, a missing one or one of the
// wrong kind, or a "type" other than "command" make it none); `parsed` is the text already parsed.
std::optional<HostCommandCallbackInput> parse_host_command_callback_input(std::string_view text,
                                                                          const boost::json::value& parsed);

// The VM whose scope a tool call came under, for "--json-file": a reader of its files through the
// VM routers of the transport with `serial` ("VM is no longer available" when it has gone).
GuestFileReader vm_file_reader(std::uint64_t serial, const sidecar::OwnershipScope& scope);

// One tool of `toolkit` called from the command line: its key looked up in the registry ("No tool
// ..."), the binding policy, the input from the arguments, the schema, the handler under its
// time-out.
runtime::Task<HostToolOutcome> invoke_host_tool(std::shared_ptr<const VmHostToolRegistry> registry,
                                                const config::ToolKit& toolkit, std::string tool,
                                                std::vector<std::string> args, std::string cwd,
                                                GuestFileReader read_file, HostToolClock clock = {});

// The binding policy for the operation "invoke" of a tool key: allow without permissions or without
// a binding section; a plain mode as it is; a rule set's default (deny when it has none), then the
// mode of the last rule that applies to "invoke" (operations absent, or holding "invoke" or "*")
// and matches the key (patterns absent, or one of them matching).
config::PermissionMode tool_permission_mode(const std::optional<config::Permissions>& permissions, std::string_view key);

// One binding pattern against a key, byte by byte: "*" and "**" match any run of characters, except
// that a single "*" followed by more pattern never crosses a ":" ("web:*" and "*" match "a:b", "w*h"
// does not match "web:search", "w**h" does).
bool binding_pattern_matches(std::string_view pattern, std::string_view key);

// The result of a tool as the answer carries it: its compact JSON.
std::expected<std::string, std::string> host_callback_json_result(const boost::json::value& value);

}  // namespace velkor::client
