// The shell actions, and what the output of spawned processes and shells needs on its way to the
// actor's clients: the one operation that publishes their broadcasts, and the pumps.
//
// A spawned process or a shell has three pumps in the action state's tasks: one per output stream,
// each sending every chunk as one broadcast ("processOutput"; "shellData", "shellStderr"), and one
// for its exit. The exit goes out after the output that came before it: the exit pump waits until
// both output pumps have broadcast every chunk published before the exit (or have ended), and so
// does the reply of `waitProcess` and `waitShell`.
#pragma once

#include "client/byte_stream.h"
#include "client/velkor.h"
#include "codec/json_compat.h"
#include "runtime/task.h"
#include "runtime/watch.h"
#include "support/log.h"
#include "velkor-actor-plugin/actions/action.h"
#include "velkor-actor-plugin/actions/arg_records.h"
#include "velkor-actor-plugin/actions/vars.h"
#include "velkor-actor-plugin/host_ctx.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

namespace velkor::actions {

// How far the output pumps of one process have got: for each stream, the broadcast position up to
// which every chunk has gone out, or that the pump has ended. Shared by the process's pumps and the
// tasks that wait behind them.
class OutputProgress {
 public:
  OutputProgress() : changes_(runtime::watch::channel<std::uint64_t>(0).first) {}
  // Stream 0 is standard output, 1 standard error.
  void delivered(int stream, std::uint64_t position);
  void ended(int stream);
  // Waits until each stream has delivered up to its `sent` position or ended.
  runtime::Task<void> caught_up(std::uint64_t stdout_sent, std::uint64_t stderr_sent) const;

 private:
  bool reached(std::uint64_t stdout_sent, std::uint64_t stderr_sent) const;
  mutable std::mutex mutex_;
  std::array<std::uint64_t, 2> position_{};
  std::array<bool, 2> ended_{};
  runtime::watch::Sender<std::uint64_t> changes_;  // bumped on every change, to wake the waiters
};

// Waits, behind the pumps of `pid` when the action state knows them, until the process's output
// that came before its exit has been broadcast.
runtime::Task<void> output_delivered(client::Velkor vm, std::uint32_t pid, std::shared_ptr<const OutputProgress> progress);

struct ShellIdReply {
  std::string shell_id;
};
VELKOR_RECORD(ShellIdReply, (shell_id), codec::camel_case)

// The payload of "shellData" and "shellStderr": one chunk exactly as the shell wrote it.
struct ShellDataEvent {
  std::string shell_id;
  SharedBytes data;
};
VELKOR_RECORD(ShellDataEvent, (shell_id, data), codec::camel_case)

struct ShellExitEvent {
  std::string shell_id;
  std::int32_t exit_code = 0;
};
VELKOR_RECORD(ShellExitEvent, (shell_id, exit_code), codec::camel_case)

namespace shell {

runtime::Task<Result<ShellIdReply>> open_shell(ActionContext cx, std::optional<OpenShellActionOptions> options);
runtime::Task<Result<void>> write_shell(ActionContext cx, std::string shell_id, WriteFileContent data);
runtime::Task<Result<void>> resize_shell(ActionContext cx, std::string shell_id, std::uint16_t cols, std::uint16_t rows);
runtime::Task<Result<void>> close_shell(ActionContext cx, std::string shell_id);
runtime::Task<void> wait_shell(ActionContext cx, std::string shell_id);

inline constexpr const char* kTarget = "velkor_actor_plugin::actions";

// Encodes `payload` as a broadcast and hands it to the host under `name`; a payload that cannot be
// encoded is logged and dropped.
template <class T>
void broadcast_event(const plugin::HostCtx& host, std::string_view name, const T& payload) {
  auto encoded = cbor::encode_broadcast(payload);
  if (!encoded) {
    VLOG_WARN(kTarget, "failed to encode shell event broadcast", {"error", encoded.error().text()});
    return;
  }
  host.broadcast(name, std::move(*encoded));
}

// Starts the two output pumps (for the streams that are there) and the exit pump of a spawned
// process, in that order, into `vars.tasks`.
void spawn_process_output_pumps(const plugin::HostCtx& host, const client::Velkor& vm, std::uint32_t pid,
                                std::optional<client::ByteStream> stdout_stream,
                                std::optional<client::ByteStream> stderr_stream, Vars& vars);

// The same for a shell: "shellData", "shellStderr" and "shellExit".
void spawn_shell_output_pumps(const plugin::HostCtx& host, const client::Velkor& vm, const std::string& shell_id,
                              client::ByteStream stdout_stream, client::ByteStream stderr_stream, Vars& vars);

}  // namespace shell
}  // namespace velkor::actions
