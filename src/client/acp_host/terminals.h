// The terminal methods agents call on the host: a command run in a shell of the VM whose output the
// host keeps, bounded, for the agent to read, type into, resize, wait for, kill and release.
//
//   terminal/create                              {command, args?, env?, cwd?, cols?, rows?, outputByteLimit?}
//                                                -> {"terminalId": "acp-terminal-{n}"}
//   terminal/output (terminal/read)              {terminalId} -> {"exitStatus"?, "output", "truncated"}
//   terminal/write                               {terminalId, data, encoding?} -> null
//   terminal/resize                              {terminalId, cols, rows} -> null
//   terminal/kill                                {terminalId} -> null
//   terminal/release (terminal/close)            {terminalId} -> null
//   terminal/wait_for_exit (terminal/waitForExit) {terminalId} -> {"exitCode", "signal": null}
//
// A terminal is a shell of the VM (client/shells.h, `acp_open_terminal`) plus the record here: its
// shell's id, its output (client/terminal_output.h; "outputByteLimit" 1 MiB by default, at most
// 16 MiB) and a receiver of its exit code. Ids count from 1 per VM and are never reused. A record
// leaves the map only by its release, or all of them at the VM's shut-down, after which a wait
// still pending answers exit code 1, as it does for a command that could not start. "env" is an
// object of texts or an array of {name, value} objects (a repeated name keeps the last value); "cols"
// and "rows" are checked at creation and play no part there: the command has no terminal.
//
// Parameter errors are -32602 and name the canonical method; an unknown or released id is -32602
// "ACP terminal not found: {id}"; what the shells refuse is -32603 with their text.
#pragma once

#include "client/acp_host/host_method.h"
#include "client/terminal_output.h"
#include "client/velkor.h"
#include "client/vm_state.h"
#include "runtime/task.h"
#include "runtime/watch.h"
#include "support/thread_annotations.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velkor::client {

struct HostAcpTerminal {
  std::string shell_id;
  std::shared_ptr<AcpTerminalOutput> output;
  runtime::watch::Receiver<std::optional<std::int32_t>> exit_status;
};

// The VM's terminals, made by the bring-up among its family states. Each map step takes the lock for
// that step only.
class AcpTerminalsState {
 public:
  std::string next_id() { return "acp-terminal-" + std::to_string(next_.fetch_add(1) + 1); }
  std::optional<HostAcpTerminal> find(const std::string& id) const EXCLUDES(mutex_);
  bool insert(const std::string& id, HostAcpTerminal terminal) EXCLUDES(mutex_);  // false: the id is taken
  std::optional<HostAcpTerminal> erase(const std::string& id) EXCLUDES(mutex_);
  std::vector<HostAcpTerminal> take_all() EXCLUDES(mutex_);

 private:
  mutable Mutex mutex_;
  std::map<std::string, HostAcpTerminal> terminals_ GUARDED_BY(mutex_);
  std::atomic<std::uint64_t> next_{0};
};

runtime::Task<AcpResult<boost::json::value>> handle_acp_create_terminal(Velkor vm, boost::json::object params);
runtime::Task<AcpResult<boost::json::value>> handle_acp_read_terminal(Velkor vm, boost::json::object params);
runtime::Task<AcpResult<boost::json::value>> handle_acp_write_terminal(Velkor vm, boost::json::object params);
runtime::Task<AcpResult<boost::json::value>> handle_acp_resize_terminal(Velkor vm, boost::json::object params);
runtime::Task<AcpResult<boost::json::value>> handle_acp_kill_terminal(Velkor vm, boost::json::object params);
runtime::Task<AcpResult<boost::json::value>> handle_acp_release_terminal(Velkor vm, boost::json::object params);
runtime::Task<AcpResult<boost::json::value>> handle_acp_wait_for_terminal_exit(Velkor vm, boost::json::object params);

// "outputByteLimit" as a terminal keeps it: none gives 1 MiB; a number is truncated towards zero,
// negatives give 0, and nothing above 16 MiB is kept.
std::uint64_t acp_terminal_output_limit(std::optional<double> given);

// The shell id of a live terminal, or -32602 "ACP terminal not found: {id}".
AcpResult<std::string> acp_terminal_shell_id(const VelkorInner& vm, const std::string& terminal_id);

// The shut-down: every record leaves the map (the shells go with the VM's other shells).
void close_acp_terminals_at_shutdown(VelkorInner& vm);

}  // namespace velkor::client
