#include "velkor-actor-plugin/actions/broadcasts.h"

#include "client/processes.h"
#include "client/shells.h"
#include "runtime/spawn.h"

#include <limits>

namespace velkor::actions {

using runtime::Task;

namespace {
constexpr auto kAll = std::numeric_limits<std::uint64_t>::max();
}  // namespace

void OutputProgress::delivered(int stream, std::uint64_t position) {
  {
    MutexLock lock(mutex_);
    position_[stream] = position;
  }
  changes_.set(position);
}

void OutputProgress::ended(int stream) {
  {
    MutexLock lock(mutex_);
    ended_[stream] = true;
  }
  changes_.set(kAll);
}

bool OutputProgress::reached(std::uint64_t stdout_sent, std::uint64_t stderr_sent) const {
  MutexLock lock(mutex_);
  return (ended_[0] || position_[0] >= stdout_sent) && (ended_[1] || position_[1] >= stderr_sent);
}

Task<void> OutputProgress::caught_up(std::uint64_t stdout_sent, std::uint64_t stderr_sent) const {
  auto changes = changes_.subscribe();  // made before looking, so no change in between is missed
  while (!reached(stdout_sent, stderr_sent))
    if (!co_await changes.changed()) co_return;
}

Task<void> output_delivered(client::Velkor vm, std::uint32_t pid, std::shared_ptr<const OutputProgress> progress) {
  if (!progress) co_return;
  // Nothing is published after the exit, so what has been sent now is all that came before it. An
  // entry that is gone already leaves its pumps to end, once they have sent what they hold.
  const auto sent = client::Processes(vm).process_output_sent(pid).value_or(std::pair{kAll, kAll});
  co_await progress->caught_up(sent.first, sent.second);
}

namespace {

// Marks its stream as ended when the pump ends, however it ends (an abort included).
struct PumpEnd {
  std::shared_ptr<OutputProgress> progress;
  int stream;
  ~PumpEnd() { progress->ended(stream); }
};

// A shell's streams close right after its exit (its entry and task go together), so what it wrote
// before the exit has been broadcast once both output pumps have ended.
Task<void> shell_output_delivered(std::shared_ptr<const OutputProgress> progress) {
  if (progress) co_await progress->caught_up(kAll, kAll);
}

Task<void> shell_output_pump(plugin::HostCtx host, std::string shell_id, int stream, client::ByteStream output,
                             std::shared_ptr<OutputProgress> progress) {
  const PumpEnd end{progress, stream};
  const char* name = stream == 0 ? "shellData" : "shellStderr";
  while (auto chunk = co_await output.next()) {
    broadcast_event(host, name, ShellDataEvent{shell_id, std::move(*chunk)});
    progress->delivered(stream, output.position());
  }
}

Task<void> shell_exit_pump(plugin::HostCtx host, std::string shell_id, Task<client::ClientResult<std::int32_t>> exit,
                           std::shared_ptr<OutputProgress> progress) {
  const auto code = co_await std::move(exit);
  if (!code) co_return;
  co_await shell_output_delivered(progress);
  broadcast_event(host, "shellExit", ShellExitEvent{shell_id, *code});
}

Task<void> process_output_pump(plugin::HostCtx host, std::uint32_t pid, int stream, client::ByteStream output,
                               std::shared_ptr<OutputProgress> progress) {
  const PumpEnd end{progress, stream};
  const char* name = stream == 0 ? "stdout" : "stderr";
  while (auto chunk = co_await output.next()) {
    broadcast_event(host, "processOutput", ProcessOutputEvent{pid, name, std::move(*chunk)});
    progress->delivered(stream, output.position());
  }
}

Task<void> process_exit_pump(plugin::HostCtx host, client::Velkor vm, std::uint32_t pid,
                             Task<client::ClientResult<std::int32_t>> exit, std::shared_ptr<OutputProgress> progress) {
  const auto code = co_await std::move(exit);
  if (!code) co_return;
  co_await output_delivered(vm, pid, progress);
  broadcast_event(host, "processExit", ProcessExitEvent{pid, *code});
}

Task<Result<ExitCode>> process_exit_then_output(client::Velkor vm, std::uint32_t pid,
                                                Task<client::ClientResult<std::int32_t>> exit,
                                                std::shared_ptr<const OutputProgress> progress) {
  const auto code = co_await std::move(exit);
  if (!code) co_return fail(code.error().into_error());
  // The reply follows the broadcasts of what the process wrote before it exited.
  co_await output_delivered(vm, pid, std::move(progress));
  co_return ExitCode{*code};
}

Task<Result<ExitCode>> shell_exit_then_output(Task<client::ClientResult<std::int32_t>> exit,
                                              std::shared_ptr<const OutputProgress> progress) {
  const auto code = co_await std::move(exit);
  if (!code) co_return fail(code.error().into_error());
  co_await shell_output_delivered(std::move(progress));
  co_return ExitCode{*code};
}

}  // namespace

void spawn_process_output_pumps(const plugin::HostCtx& host, const client::Velkor& vm, std::uint32_t pid,
                                std::optional<client::ByteStream> stdout_stream,
                                std::optional<client::ByteStream> stderr_stream, Vars& vars) {
  auto progress = std::make_shared<OutputProgress>();
  if (!stdout_stream) progress->ended(0);
  if (!stderr_stream) progress->ended(1);
  if (stdout_stream)
    vars.keep(runtime::spawn_here(process_output_pump(plugin::HostCtx(host), pid, 0, std::move(*stdout_stream), progress))
                  .abort_handle());
  if (stderr_stream)
    vars.keep(runtime::spawn_here(process_output_pump(plugin::HostCtx(host), pid, 1, std::move(*stderr_stream), progress))
                  .abort_handle());
  // Waited for from now, not from the pump's first run: the process may be pruned in between.
  auto exit = client::Processes(vm).wait_process(pid);
  vars.keep(
      runtime::spawn_here(process_exit_pump(plugin::HostCtx(host), vm, pid, std::move(exit), progress)).abort_handle());
  vars.keep_progress(pid, progress);
}

void spawn_shell_output_pumps(const plugin::HostCtx& host, const client::Velkor& vm, const std::string& shell_id,
                              client::ByteStream stdout_stream, client::ByteStream stderr_stream, Vars& vars) {
  auto progress = std::make_shared<OutputProgress>();
  vars.keep(runtime::spawn_here(shell_output_pump(plugin::HostCtx(host), shell_id, 0, std::move(stdout_stream), progress))
                .abort_handle());
  vars.keep(runtime::spawn_here(shell_output_pump(plugin::HostCtx(host), shell_id, 1, std::move(stderr_stream), progress))
                .abort_handle());
  // Waited for from now, not from the pump's first run: the shell may be closed in between.
  auto exit = client::Shells(vm).wait_shell(shell_id);
  vars.keep(
      runtime::spawn_here(shell_exit_pump(plugin::HostCtx(host), shell_id, std::move(exit), progress)).abort_handle());
  vars.keep_progress(shell_id, progress);
}

Task<Result<ExitCode>> process_exit_after_output(client::Velkor vm, std::uint32_t pid,
                                                 std::shared_ptr<const OutputProgress> progress) {
  auto exit = client::Processes(vm).wait_process(pid);
  return process_exit_then_output(std::move(vm), pid, std::move(exit), std::move(progress));
}

Task<Result<ExitCode>> shell_exit_after_output(const client::Velkor& vm, std::string shell_id,
                                               std::shared_ptr<const OutputProgress> progress) {
  return shell_exit_then_output(client::Shells(vm).wait_shell(std::move(shell_id)), std::move(progress));
}

}  // namespace velkor::actions
