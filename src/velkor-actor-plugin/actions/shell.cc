#include "velkor-actor-plugin/actions/shell.h"

#include "runtime/spawn.h"
#include "velkor-actor-plugin/actions/processes.h"

#include <limits>

namespace velkor::actions {

using runtime::Task;

void OutputProgress::delivered(int stream, std::uint64_t position) {
  {
    std::lock_guard lock(mutex_);
    position_[stream] = position;
  }
  changes_.set(position);
}

void OutputProgress::ended(int stream) {
  {
    std::lock_guard lock(mutex_);
    ended_[stream] = true;
  }
  changes_.set(std::numeric_limits<std::uint64_t>::max());
}

bool OutputProgress::reached(std::uint64_t stdout_sent, std::uint64_t stderr_sent) const {
  std::lock_guard lock(mutex_);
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
  constexpr auto kAll = std::numeric_limits<std::uint64_t>::max();
  const auto sent = vm.process_output_sent(pid).value_or(std::pair{kAll, kAll});
  co_await progress->caught_up(sent.first, sent.second);
}

namespace shell {
namespace {

// Marks its stream as ended when the pump ends, however it ends (an abort included).
struct PumpEnd {
  std::shared_ptr<OutputProgress> progress;
  int stream;
  ~PumpEnd() { progress->ended(stream); }
};

Task<void> output_pump(plugin::HostCtx host, std::uint32_t pid, int stream, client::ByteStream output,
                       std::shared_ptr<OutputProgress> progress) {
  const PumpEnd end{progress, stream};
  const char* name = stream == 0 ? "stdout" : "stderr";
  while (auto chunk = co_await output.next()) {
    broadcast_event(host, "processOutput", ProcessOutputEvent{pid, name, std::move(*chunk)});
    progress->delivered(stream, output.position());
  }
}

Task<void> exit_pump(plugin::HostCtx host, client::Velkor vm, std::uint32_t pid, std::shared_ptr<OutputProgress> progress) {
  const auto code = co_await vm.wait_process(pid);
  if (!code) co_return;
  co_await output_delivered(vm, pid, progress);
  broadcast_event(host, "processExit", ProcessExitEvent{pid, *code});
}

}  // namespace

void spawn_process_output_pumps(const plugin::HostCtx& host, const client::Velkor& vm, std::uint32_t pid,
                                std::optional<client::ByteStream> stdout_stream,
                                std::optional<client::ByteStream> stderr_stream, Vars& vars) {
  auto progress = std::make_shared<OutputProgress>();
  if (!stdout_stream) progress->ended(0);
  if (!stderr_stream) progress->ended(1);
  if (stdout_stream)
    vars.keep(runtime::spawn_here(output_pump(plugin::HostCtx(host), pid, 0, std::move(*stdout_stream), progress)).abort_handle());
  if (stderr_stream)
    vars.keep(runtime::spawn_here(output_pump(plugin::HostCtx(host), pid, 1, std::move(*stderr_stream), progress)).abort_handle());
  vars.keep(runtime::spawn_here(exit_pump(plugin::HostCtx(host), vm, pid, progress)).abort_handle());
  vars.keep_progress(pid, progress);
}

}  // namespace shell
}  // namespace velkor::actions
