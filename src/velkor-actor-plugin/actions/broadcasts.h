// What the output of spawned processes and shells needs on its way to the actor's clients: the one
// operation that publishes a broadcast, the broadcast payloads, and the pumps.
//
// A spawned process or a shell has three pumps in the action state's tasks: one per output stream,
// each sending every chunk as one broadcast ("processOutput"; "shellData", "shellStderr"), and one
// for its exit ("processExit"; "shellExit"). The exit goes out after the output that came before it:
// the exit pump waits until both output pumps have broadcast every chunk published before the exit
// (or have ended), and so does the reply of `waitProcess` and `waitShell`. The exit pump and the wait
// take the process or shell as it is when they are made, in the action that makes them, not when their
// task first runs: a close or a prune in between does not take the exit from them.
//
// The action families start pumps and wait behind them through this file alone, so that no family
// calls another.
#pragma once

#include "support/thread_annotations.h"
#include "client/byte_stream.h"
#include "client/velkor.h"
#include "codec/json_compat.h"
#include "codec/record.h"
#include "runtime/task.h"
#include "runtime/watch.h"
#include "support/log.h"
#include "support/result.h"
#include "support/shared_bytes.h"
#include "velkor-actor-plugin/actions/reply.h"
#include "velkor-actor-plugin/actions/vars.h"
#include "velkor-actor-plugin/host_ctx.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::actions {

inline constexpr const char* kBroadcastTarget = "velkor_actor_plugin::actions";

// Encodes `payload` as a broadcast and hands it to the host under `name`; a payload that cannot be
// encoded is logged and dropped.
template <class T>
void broadcast_event(const plugin::HostCtx& host, std::string_view name, const T& payload) {
  auto encoded = cbor::encode_broadcast(payload);
  if (!encoded) {
    VLOG_WARN(kBroadcastTarget, "failed to encode shell event broadcast", {"error", encoded.error().text()});
    return;
  }
  host.broadcast(name, std::move(*encoded));
}

// The payload of "processOutput": one chunk exactly as the process wrote it.
struct ProcessOutputEvent {
  std::uint32_t pid = 0;
  std::string stream;  // "stdout" or "stderr"
  SharedBytes data;
};
VELKOR_RECORD(ProcessOutputEvent, (pid, stream, data))

// The payload of "processExit".
struct ProcessExitEvent {
  std::uint32_t pid = 0;
  std::int32_t exit_code = 0;
};
VELKOR_RECORD(ProcessExitEvent, (pid, exit_code), codec::camel_case)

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
  mutable Mutex mutex_;
  std::array<std::uint64_t, 2> position_ GUARDED_BY(mutex_){};
  std::array<bool, 2> ended_ GUARDED_BY(mutex_){};
  runtime::watch::Sender<std::uint64_t> changes_;  // bumped on every change, to wake the waiters
};

// Waits, behind the pumps of `pid` when the action state knows them, until the process's output
// that came before its exit has been broadcast.
runtime::Task<void> output_delivered(client::Velkor vm, std::uint32_t pid, std::shared_ptr<const OutputProgress> progress);

// Starts the two output pumps (for the streams that are there) and the exit pump of a spawned
// process, in that order, into `vars.tasks`.
void spawn_process_output_pumps(const plugin::HostCtx& host, const client::Velkor& vm, std::uint32_t pid,
                                std::optional<client::ByteStream> stdout_stream,
                                std::optional<client::ByteStream> stderr_stream, Vars& vars);

// The same for a shell: "shellData", "shellStderr" and "shellExit".
void spawn_shell_output_pumps(const plugin::HostCtx& host, const client::Velkor& vm, const std::string& shell_id,
                              client::ByteStream stdout_stream, client::ByteStream stderr_stream, Vars& vars);

// The exit code of a process, once its output before the exit has been broadcast (`waitProcess`);
// the process is looked up at the call.
runtime::Task<Result<ExitCode>> process_exit_after_output(client::Velkor vm, std::uint32_t pid,
                                                          std::shared_ptr<const OutputProgress> progress);
// The same for a shell (`waitShell`), also looked up at the call.
runtime::Task<Result<ExitCode>> shell_exit_after_output(const client::Velkor& vm, std::string shell_id,
                                                        std::shared_ptr<const OutputProgress> progress);

}  // namespace velkor::actions
