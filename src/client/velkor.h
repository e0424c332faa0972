// `Velkor`: the client handle of one VM.
//
// `Velkor::create` brings a VM up in a sidecar (authenticating a new connection when the sidecar has
// none, opening a session, creating the VM from its configuration document, waiting at most 10 s
// for it to be ready, configuring it) and hands out a handle to the VM's state; copies of a handle
// share that state, which lives as long as the last of them. `shutdown` ends the VM: it asks the
// sidecar to dispose of it, withdraws it from the registries and counts it out of its sidecar,
// whose process goes with its last VM.
//
// A bring-up that fails leaves nothing behind: the JS-bridge handler it registered is removed again
// (that very entry), and a VM the sidecar created is disposed of by a task the loop owns, without
// waiting for the answer. The connection and the session stay, for the next bring-up.
//
// The state grows with the families of operations that use it (processes, shells, sessions, cron).
#pragma once

#include "client/config.h"
#include "client/error.h"
#include "client/guest_fs.h"
#include "client/http.h"
#include "client/process_table.h"
#include "client/processes.h"
#include "client/shells.h"
#include "client/sidecar.h"
#include "runtime/loop.h"
#include "runtime/task.h"
#include "sidecar-client/transport.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velkor::client {

inline constexpr std::chrono::milliseconds kVmReadyTimeout{10'000};

struct ProjectedAgent {
  std::string id;
  std::string acp_entrypoint;
  std::string adapter_entrypoint;
  friend bool operator==(const ProjectedAgent&, const ProjectedAgent&) = default;
};

struct VelkorInner {
  std::shared_ptr<sidecar_client::SidecarTransport> transport;
  std::string connection_id;
  std::string session_id;
  std::string vm_id;
  std::map<std::string, std::string> projected_commands;  // name to guest path
  std::vector<ProjectedAgent> projected_agents;
  std::shared_ptr<const config::VelkorConfig> config;
  std::shared_ptr<VelkorSidecar> sidecar;
  std::shared_ptr<const config::JsBridgeHandler> js_bridge;  // the registered entry, removed at shut-down

  std::atomic<std::uint64_t> next_session_request_id{1};
  std::atomic<std::uint64_t> next_exec_id{1};
  std::atomic<std::uint64_t> next_pid{1'000'000};
  std::atomic<std::uint64_t> next_shell_id{0};
  std::atomic<std::uint64_t> next_acp_terminal_id{0};

  ProcessRegistry processes;
  ObservedTimes observed_times;
  ShellRegistry shells;
  TrackedTasks tracked_tasks;

  std::mutex lease_mutex;
  bool sidecar_vm_lease = false;  // counted in its sidecar; taken out by the shut-down that counts it out
  std::atomic<bool> shut_down{false};
};

class Velkor {
 public:
  Velkor() = default;  // no VM
  explicit Velkor(std::shared_ptr<VelkorInner> inner) : inner_(std::move(inner)) {}

  // Brings a VM up. The sidecar's transport runs on `transport_loop` when this bring-up starts it.
  static runtime::Task<ClientResult<Velkor>> create(config::VelkorConfig config, runtime::LoopRef transport_loop);

  // Ends the VM; a second call does nothing. Always succeeds.
  runtime::Task<void> shutdown() const;

  // The VM's files (client/guest_fs.h). Each operation holds its own reference to the VM's state.
  runtime::Task<Result<sidecar::GuestFilesystemResultResponse>> guest_fs_call(
      sidecar::GuestFilesystemCallRequest request) const;
  // The scope of every guest request: the VM's connection, session and VM ids.
  sidecar::OwnershipScope fs_vm_scope() const;
  runtime::Task<Result<Bytes>> kernel_read_file(std::string path) const;
  runtime::Task<Result<Bytes>> read_file(std::string path) const;
  runtime::Task<Result<void>> kernel_write_file(std::string path, FileContent content) const;
  // Creates no missing parent.
  runtime::Task<Result<void>> write_file(std::string path, FileContent content) const;
  runtime::Task<Result<void>> kernel_mkdir(std::string path) const;
  // Every missing level from the root, each asked for with Exists first; a level that exists (of
  // whatever kind) is left as it is.
  runtime::Task<Result<void>> mkdirp(std::string path) const;
  runtime::Task<Result<void>> mkdir(std::string path, bool recursive) const;
  runtime::Task<Result<bool>> kernel_exists(std::string path) const;
  runtime::Task<Result<bool>> exists(std::string path) const;
  runtime::Task<Result<std::vector<std::string>>> kernel_readdir(std::string path) const;
  // The names as the sidecar lists them, "." and ".." included when it sends them.
  runtime::Task<Result<std::vector<std::string>>> readdir(std::string path) const;
  runtime::Task<Result<VirtualStat>> stat(std::string path) const;
  // The names without "." and "..", each with its own Lstat; one failure fails the listing.
  runtime::Task<Result<std::vector<VirtualDirEntry>>> acp_read_dir_with_types(std::string path) const;
  // One request; the excluded names are dropped with everything the sidecar lists below them.
  runtime::Task<Result<std::vector<DirEntry>>> readdir_recursive(std::string path, ReaddirRecursiveOptions options) const;
  runtime::Task<Result<void>> kernel_move_path(std::string from, std::string to) const;
  runtime::Task<Result<void>> move_path(std::string from, std::string to) const;
  runtime::Task<Result<void>> remove_path(std::string path, bool recursive) const;
  runtime::Task<std::vector<BatchReadResult>> read_files(std::vector<std::string> paths) const;
  // Each entry's parent levels are made as by mkdirp before it is written.
  runtime::Task<std::vector<BatchWriteResult>> write_files(std::vector<BatchWriteEntry> entries) const;

  // One HTTP request to a port of the VM (client/fetch.h), bounded by `fetch_buffer_limit`.
  runtime::Task<Result<HttpResponse>> fetch(std::uint16_t port, HttpRequest request) const;
  // The smaller of the transport's frame limit and 16 MiB.
  std::uint64_t fetch_buffer_limit() const;

  // The commands the VM provides, by package name; of a name reported twice the last list wins.
  runtime::Task<ClientResult<std::map<std::string, std::vector<std::string>>>> provided_commands() const;

  // Spawned processes (client/processes.h). `spawn` returns at once; the process starts in a task of
  // its own. Errors of the pid-taking operations: "Process not found: {pid}".
  Result<std::uint32_t> spawn(std::string command, std::vector<std::string> args, SpawnOptions options) const;
  // The same, with the process's two output streams made before its task can publish.
  Result<SpawnedProcess> spawn_with_output(std::string command, std::vector<std::string> args, SpawnOptions options) const;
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
  runtime::Task<Result<ExecResult>> exec(std::string command_line, ExecOptions options) const;
  runtime::Task<Result<ExecResult>> exec_argv(std::string program, std::vector<std::string> args,
                                              ExecOptions options) const;

  // Shells (client/shells.h). Every operation but `open_shell` and `wait_shell` fails with
  // "shell not found: {id}" for a shell that is not live; `wait_shell` also looks among the last 2048
  // exits. `write_shell`, `resize_shell` and `close_shell` return at once and send once the shell has
  // started; `write_shell_awaited` returns the sidecar's answer.
  std::string open_shell(OpenShellOptions options) const;
  ClientResult<void> write_shell(const std::string& id, SharedBytes data) const;
  runtime::Task<ClientResult<void>> write_shell_awaited(std::string id, SharedBytes data) const;
  ClientResult<void> resize_shell(const std::string& id, std::uint16_t cols, std::uint16_t rows) const;
  ClientResult<void> close_shell(const std::string& id) const;
  runtime::Task<ClientResult<std::int32_t>> wait_shell(std::string id) const;
  ClientResult<ByteStream> on_shell_data(const std::string& id) const;
  ClientResult<ByteStream> on_shell_stderr(const std::string& id) const;

  // The VM's whole process table (client/process_table.h), sorted by pid.
  runtime::Task<Result<std::vector<ProcessInfo>>> all_processes() const;

  explicit operator bool() const { return inner_ != nullptr; }
  const VelkorInner& inner() const { return *inner_; }
  const std::shared_ptr<VelkorInner>& shared() const { return inner_; }

 private:
  std::shared_ptr<VelkorInner> inner_;
};

// The package descriptors of the configure request: one per configured package, its path unchanged.
std::vector<sidecar::PackageDescriptor> build_package_descriptors(const config::VelkorConfig& config);

}  // namespace velkor::client
