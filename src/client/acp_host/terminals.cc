#include "client/acp_host/terminals.h"

#include "client/shells.h"
#include "support/base64.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace velkor::client {

namespace json = boost::json;
using runtime::Task;

std::optional<HostAcpTerminal> AcpTerminalsState::find(const std::string& id) const {
  MutexLock lock(mutex_);
  const auto it = terminals_.find(id);
  if (it == terminals_.end()) return std::nullopt;
  return it->second;
}

bool AcpTerminalsState::insert(const std::string& id, HostAcpTerminal terminal) {
  MutexLock lock(mutex_);
  return terminals_.emplace(id, std::move(terminal)).second;
}

std::optional<HostAcpTerminal> AcpTerminalsState::erase(const std::string& id) {
  MutexLock lock(mutex_);
  const auto it = terminals_.find(id);
  if (it == terminals_.end()) return std::nullopt;
  HostAcpTerminal out = std::move(it->second);
  terminals_.erase(it);
  return out;
}

std::vector<HostAcpTerminal> AcpTerminalsState::take_all() {
  std::vector<HostAcpTerminal> out;
  MutexLock lock(mutex_);
  out.reserve(terminals_.size());
  for (auto& [id, terminal] : terminals_) out.push_back(std::move(terminal));
  terminals_.clear();
  return out;
}

namespace {

AcpDispatchError not_found(const std::string& id) {
  return AcpDispatchError::invalid_params(fmt::format("ACP terminal not found: {}", id));
}

AcpResult<AcpTerminalsState*> terminals_of(const VelkorInner& vm) {
  auto* state = vm.families.find<AcpTerminalsState>();
  if (state == nullptr) return std::unexpected(AcpDispatchError{kJsonRpcInternalError, "VM is no longer available", {}});
  return state;
}

AcpResult<HostAcpTerminal> terminal_of(const VelkorInner& vm, const std::string& id) {
  AcpTerminalsState* terminals = TRY(terminals_of(vm));
  auto found = terminals->find(id);
  if (!found) return std::unexpected(not_found(id));
  return std::move(*found);
}

AcpResult<std::optional<std::vector<std::string>>> read_args(const json::object& params, std::string_view method) {
  const json::value* given = params.if_contains("args");
  if (given == nullptr || given->is_null()) return std::nullopt;
  const auto wrong = [&] {
    return std::unexpected(
        AcpDispatchError::invalid_params(fmt::format("{} requires args to be an array of strings when provided", method)));
  };
  const json::array* items = given->if_array();
  if (items == nullptr) return wrong();
  std::vector<std::string> out;
  out.reserve(items->size());
  for (const json::value& item : *items) {
    if (!item.is_string()) return wrong();
    out.emplace_back(item.get_string());
  }
  return out;
}

AcpResult<std::map<std::string, std::string>> read_env(const json::object& params, std::string_view method) {
  std::map<std::string, std::string> out;
  const json::value* given = params.if_contains("env");
  if (given == nullptr || given->is_null()) return out;
  if (const json::object* members = given->if_object()) {
    for (const auto& member : *members) {
      if (!member.value().is_string())
        return std::unexpected(
            AcpDispatchError::invalid_params(fmt::format("{} requires env values to be strings", method)));
      out.insert_or_assign(std::string(member.key()), std::string(member.value().get_string()));
    }
    return out;
  }
  if (const json::array* entries = given->if_array()) {
    for (const json::value& entry : *entries) {
      const json::object* pair = entry.if_object();
      const json::value* name = pair != nullptr ? pair->if_contains("name") : nullptr;
      const json::value* value = pair != nullptr ? pair->if_contains("value") : nullptr;
      if (name == nullptr || value == nullptr || !name->is_string() || !value->is_string())
        return std::unexpected(AcpDispatchError::invalid_params(
            fmt::format("{} requires env entries to be {{ name, value }} objects", method)));
      out.insert_or_assign(std::string(name->get_string()), std::string(value->get_string()));
    }
    return out;
  }
  return std::unexpected(
      AcpDispatchError::invalid_params(fmt::format("{} requires env to be an object or name/value array", method)));
}

std::uint16_t size_of(double given) {
  if (!(given > 0)) return 0;
  if (given >= 65535.0) return 65535;
  return static_cast<std::uint16_t>(given);
}

json::value exit_status(std::int32_t code) { return json::object{{"exitCode", code}, {"signal", nullptr}}; }

}  // namespace

std::uint64_t acp_terminal_output_limit(std::optional<double> given) {
  if (!given) return kAcpTerminalDefaultOutputLimit;
  if (!(*given > 0)) return 0;
  if (*given >= static_cast<double>(kAcpTerminalMaxOutputLimit)) return kAcpTerminalMaxOutputLimit;
  return static_cast<std::uint64_t>(*given);
}

AcpResult<std::string> acp_terminal_shell_id(const VelkorInner& vm, const std::string& terminal_id) {
  HostAcpTerminal terminal = TRY(terminal_of(vm, terminal_id));
  return std::move(terminal.shell_id);
}

Task<AcpResult<json::value>> handle_acp_create_terminal(Velkor vm, json::object params) {
  constexpr std::string_view kMethod = "terminal/create";
  OpenShellOptions options;
  options.command = CO_TRY(require_acp_string(params, "command", kMethod));
  options.args = CO_TRY(read_args(params, kMethod)).value_or(std::vector<std::string>{});
  options.env = CO_TRY(read_env(params, kMethod));
  options.cwd = CO_TRY(optional_acp_string(params, "cwd", kMethod));
  (void)CO_TRY(optional_acp_number(params, "cols", kMethod));
  (void)CO_TRY(optional_acp_number(params, "rows", kMethod));
  const std::uint64_t limit = acp_terminal_output_limit(CO_TRY(optional_acp_number(params, "outputByteLimit", kMethod)));
  AcpTerminalsState* terminals = CO_TRY(terminals_of(vm.inner()));

  std::string id = terminals->next_id();
  auto output = std::make_shared<AcpTerminalOutput>(limit);
  auto [exit_tx, exit_rx] = runtime::watch::channel<std::optional<std::int32_t>>(std::nullopt);
  std::string shell_id = Shells(vm).acp_open_terminal(std::move(options), output, std::move(exit_tx));
  if (!terminals->insert(id, HostAcpTerminal{std::move(shell_id), std::move(output), std::move(exit_rx)}))
    co_return std::unexpected(
        AcpDispatchError{kJsonRpcInternalError, fmt::format("ACP terminal id collision: {}", id), {}});
  co_return json::object{{"terminalId", id}};
}

Task<AcpResult<json::value>> handle_acp_read_terminal(Velkor vm, json::object params) {
  const std::string id = CO_TRY(require_acp_string(params, "terminalId", "terminal/output"));
  const HostAcpTerminal terminal = CO_TRY(terminal_of(vm.inner(), id));
  auto [output, truncated] = terminal.output->copy();
  json::object out;
  if (const auto code = terminal.exit_status.get()) out.emplace("exitStatus", exit_status(*code));
  out.emplace("output", std::move(output));
  out.emplace("truncated", truncated);
  co_return out;
}

Task<AcpResult<json::value>> handle_acp_write_terminal(Velkor vm, json::object params) {
  constexpr std::string_view kMethod = "terminal/write";
  const std::string id = CO_TRY(require_acp_string(params, "terminalId", kMethod));
  const std::string shell_id = CO_TRY(acp_terminal_shell_id(vm.inner(), id));
  std::string data = CO_TRY(require_acp_string(params, "data", kMethod));
  const std::optional<std::string> encoding = CO_TRY(optional_acp_string(params, "encoding", kMethod));
  SharedBytes bytes;
  if (encoding == "base64") {
    auto decoded = base64::decode(data);
    if (!decoded)
      co_return std::unexpected(AcpDispatchError::invalid_params(
          fmt::format("{} data is not valid base64: {}", kMethod, decoded.error().text())));
    bytes = SharedBytes(std::move(*decoded));
  } else {
    bytes = SharedBytes(Bytes(data));
  }
  if (auto written = Shells(vm).write_shell(shell_id, std::move(bytes)); !written)
    co_return std::unexpected(AcpDispatchError::from(written.error()));
  co_return json::value(nullptr);
}

Task<AcpResult<json::value>> handle_acp_resize_terminal(Velkor vm, json::object params) {
  constexpr std::string_view kMethod = "terminal/resize";
  const std::string id = CO_TRY(require_acp_string(params, "terminalId", kMethod));
  const std::string shell_id = CO_TRY(acp_terminal_shell_id(vm.inner(), id));
  const std::optional<double> cols = CO_TRY(optional_acp_number(params, "cols", kMethod));
  const std::optional<double> rows = CO_TRY(optional_acp_number(params, "rows", kMethod));
  if (!cols || !rows)
    co_return std::unexpected(
        AcpDispatchError::invalid_params(fmt::format("{} requires numeric cols and rows", kMethod)));
  if (auto resized = Shells(vm).resize_shell(shell_id, size_of(*cols), size_of(*rows)); !resized)
    co_return std::unexpected(AcpDispatchError::from(resized.error()));
  co_return json::value(nullptr);
}

Task<AcpResult<json::value>> handle_acp_kill_terminal(Velkor vm, json::object params) {
  const std::string id = CO_TRY(require_acp_string(params, "terminalId", "terminal/kill"));
  const std::string shell_id = CO_TRY(acp_terminal_shell_id(vm.inner(), id));
  if (auto killed = Shells(vm).acp_kill_terminal_shell(shell_id); !killed)
    co_return std::unexpected(AcpDispatchError::from(killed.error()));
  co_return json::value(nullptr);
}

Task<AcpResult<json::value>> handle_acp_release_terminal(Velkor vm, json::object params) {
  const std::string id = CO_TRY(require_acp_string(params, "terminalId", "terminal/release"));
  AcpTerminalsState* terminals = CO_TRY(terminals_of(vm.inner()));
  auto released = terminals->erase(id);
  if (!released) co_return std::unexpected(not_found(id));
  // A shell that has gone already refuses both with "shell not found", which changes nothing here.
  const Shells shells(vm);
  if (!released->exit_status.get()) {
    const ClientResult<void> killed = shells.acp_kill_terminal_shell(released->shell_id);
    (void)killed;
  }
  const ClientResult<void> closed = shells.close_shell(released->shell_id);
  (void)closed;
  co_return json::value(nullptr);
}

Task<AcpResult<json::value>> handle_acp_wait_for_terminal_exit(Velkor vm, json::object params) {
  const std::string id = CO_TRY(require_acp_string(params, "terminalId", "terminal/wait_for_exit"));
  runtime::watch::Receiver<std::optional<std::int32_t>> exit = CO_TRY(terminal_of(vm.inner(), id)).exit_status;
  vm = Velkor();  // the wait holds no VM: a shut-down ends it
  for (;;) {
    if (const auto code = exit.get()) co_return exit_status(*code);
    if (!co_await exit.changed()) break;
  }
  if (const auto code = exit.get()) co_return exit_status(*code);
  co_return exit_status(1);  // no code will come
}

void close_acp_terminals_at_shutdown(VelkorInner& vm) {
  if (auto* terminals = vm.families.find<AcpTerminalsState>()) (void)terminals->take_all();
}

}  // namespace velkor::client
