// Guest processes: the ones the client spawns and keeps track of, and commands run to completion.
//
// A spawned process is registered under a local pid (32-bit, from the VM's `next_pid`, which starts
// at 1,000,000) and its pid is returned at once; a task of its own sends the start request, publishes
// the process's output on two broadcasts (1024 chunks each) and sets its exit code. The entry stays
// after the exit, so that its code can still be read, until room is needed: at most 1024 entries per
// VM, and a spawn past that prunes the exited ones with the lowest pids. A spawn fails only when all
// 1024 are still running.
//
// Nothing a process says is lost on its way from the sidecar: its task reads the events of its own
// wire id from a queue of its own (registered before the start request goes out), not from the
// bounded broadcast of all events. An event stream that ends before the exit gives the exit code 1:
// an unknown fate is no success. Standard input keeps the caller's order: the writes and the close
// of one process go out one after the other from one sender.
//
// A command run to completion (`exec`, `exec_argv`) is not registered: it sends its start request,
// feeds and closes standard input, collects both streams (16 MiB together at most) and returns at
// its exit event.
//
// The registry the processes are kept in is part of the VM's state (client/process_registry.h).
#pragma once

#include "client/byte_stream.h"
#include "client/error.h"
#include "client/process_io.h"
#include "client/process_registry.h"
#include "client/process_table.h"
#include "client/velkor.h"
#include "codec/record.h"
#include "runtime/broadcast.h"
#include "runtime/loop.h"
#include "runtime/spawn.h"
#include "runtime/task.h"
#include "sidecar-protocol/responses.h"
#include "support/bytes.h"
#include "support/result.h"
#include "support/shared_bytes.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velkor::client {

inline constexpr std::uint64_t kExecCaptureLimit = std::uint64_t{16} * 1024 * 1024;

struct SpawnOptions {
  std::map<std::string, std::string> env;
  std::optional<std::string> cwd;
  OutputCallback on_stdout;
  OutputCallback on_stderr;
  std::optional<bool> stream_stdin;  // carried along; standard input is the same whatever it says
};

// One tracked process as readers see it.
struct SpawnedProcessInfo {
  std::uint32_t pid = 0;
  std::string command;
  std::vector<std::string> args;
  bool running = true;
  std::optional<std::int32_t> exit_code;
  std::int64_t started_at = 0;
  friend bool operator==(const SpawnedProcessInfo&, const SpawnedProcessInfo&) = default;
};
VELKOR_RECORD(SpawnedProcessInfo, (pid, command, args, running, exit_code, started_at), codec::camel_case)

// A new process with its two output streams, subscribed before anything could be published.
struct SpawnedProcess {
  std::uint32_t pid = 0;
  ByteStream stdout_stream;
  ByteStream stderr_stream;
};

// The data written to a command's standard input once it has started: text or bytes, written as
// their bytes.
using StdinInput = std::variant<std::string, Bytes>;

struct ExecOptions {
  std::map<std::string, std::string> env;
  std::optional<std::string> cwd = std::string("/workspace");
  std::optional<StdinInput> stdin;
  OutputCallback on_stdout;
  OutputCallback on_stderr;
  // Milliseconds after the start; negative, infinite or not a number means no limit. At the deadline
  // the process is killed and the call still returns at its exit event, normally.
  std::optional<double> timeout_ms;
  std::optional<bool> capture;  // absent: on
};

struct ExecResult {
  std::int32_t exit_code = 0;
  std::string stdout_text;  // UTF-8, invalid sequences replaced by U+FFFD
  std::string stderr_text;
  friend bool operator==(const ExecResult&, const ExecResult&) = default;
};

// The capture limit failure: "exec {stream} capture is {size} bytes, limit is 16777216".
Error exec_output_limit_error(std::string_view stream, std::uint64_t size);
// Appends `chunk` to `buffer` and advances `total`, or fails with the limit error and changes neither.
Result<void> append_exec_output(Bytes& buffer, std::span<const std::uint8_t> chunk, std::uint64_t& total,
                                std::string_view stream);

// The VM's spawned processes, its commands run to completion and its process table, through a
// handle. Errors of the pid-taking operations: "Process not found: {pid}".
class Processes {
 public:
  explicit Processes(const Velkor& vm) : vm_(vm.shared()) {}

  // Returns at once; the process starts in a task of its own.
  Result<std::uint32_t> spawn(std::string command, std::vector<std::string> args, SpawnOptions options) const;
  // The same, with the process's two output streams made before its task can publish.
  Result<SpawnedProcess> spawn_with_output(std::string command, std::vector<std::string> args,
                                           SpawnOptions options) const;
  ClientResult<SpawnedProcessInfo> get_process(std::uint32_t pid) const;
  // Every tracked process, in pid order.
  std::vector<SpawnedProcessInfo> list_processes() const;
  // The exit code once there is one; fails when the process's entry and task are gone without one.
  runtime::Task<ClientResult<std::int32_t>> wait_process(std::uint32_t pid) const;
  // Chunks published from now on.
  ClientResult<ByteStream> on_process_stdout(std::uint32_t pid) const;
  ClientResult<ByteStream> on_process_stderr(std::uint32_t pid) const;
  // How many chunks each output stream has carried so far (`ByteStream::position` to compare); none
  // for an unknown pid. Once the process has exited, nothing more is published.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> process_output_sent(std::uint32_t pid) const;
  // Signals go out from tasks of their own; nothing is sent for a process that has exited.
  ClientResult<void> signal_process(std::uint32_t pid, std::string signal) const;
  ClientResult<void> kill_process(std::uint32_t pid) const;
  ClientResult<void> stop_process(std::uint32_t pid) const;
  // Writes and closes go out in the order of the calls, also after the exit; answers are dropped.
  ClientResult<void> write_process_stdin(std::uint32_t pid, SharedBytes data) const;
  ClientResult<void> close_process_stdin(std::uint32_t pid) const;
  ClientResult<std::string> lookup_process_id(std::uint32_t pid) const;
  // For processes that are not registered (commands run to completion). Never fails.
  void kill_wire_process(std::string process_id, std::string signal) const;
  // "proc-{n}-{uuid}" from the VM's `next_exec_id`.
  std::string next_process_id() const;
  runtime::Task<ClientResult<sidecar::ProcessStartedResponse>> send_execute(std::string process_id, std::string program,
                                                                           std::vector<std::string> args,
                                                                           std::map<std::string, std::string> env,
                                                                           std::optional<std::string> cwd) const;

  // Commands run to completion: the command line through `resolve_exec_command`, or a program and
  // its arguments.
  runtime::Task<Result<ExecResult>> exec(const std::string& command_line, ExecOptions options) const;
  runtime::Task<Result<ExecResult>> exec_argv(std::string program, std::vector<std::string> args,
                                              ExecOptions options) const;

  // The VM's whole process table (client/process_table.h), sorted by pid.
  runtime::Task<Result<std::vector<ProcessInfo>>> all_processes() const;

 private:
  std::shared_ptr<VelkorInner> vm_;
};

}  // namespace velkor::client
