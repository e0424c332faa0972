#include "client/shells.h"

#include "client/error.h"
#include "client/sidecar_call.h"
#include "client/vm_state.h"
#include "support/log.h"
#include "support/uuid.h"

#include <fmt/format.h>

namespace velkor::client {

using runtime::Task;
using sidecar::RequestPayload;
using sidecar_client::SharedWireEvent;

namespace {
constexpr const char* kTarget = "velkor::client::shells";
using Vm = std::shared_ptr<VelkorInner>;

ClientError not_found(const std::string& id) { return ClientError(client_error::ShellNotFound{id}); }

}  // namespace

Task<void> wait_for_spawn(runtime::watch::Receiver<bool> gate) {
  while (!gate.get())
    if (!co_await gate.changed()) co_return;
}

// --- the shell's task -------------------------------------------------------------------------------

namespace {

struct ShellTask {
  Vm vm;
  std::string id;
  std::uint64_t key;
  sidecar::ExecuteRequest start;
  sidecar_client::WireEvents events;
  runtime::broadcast::Sender<Chunk> stdout_tx;
  runtime::broadcast::Sender<Chunk> stderr_tx;
  runtime::watch::Sender<bool> spawn_gate;
  runtime::watch::Sender<std::optional<std::int32_t>> exit_code;
};

void finish(VelkorInner& vm, const std::string& id, std::uint64_t key) {
  vm.tracked_tasks.erase(key);
  vm.shells.erase(id);
}

Task<void> run_shell(ShellTask t) {
  const std::string process_id = t.start.process_id;
  // Only a started process makes a live shell; any other outcome is a failed start.
  auto started = co_await ask_vm<sidecar::ProcessStartedResponse>(t.vm, RequestPayload{std::move(t.start)},
                                                                  {"Execute: unexpected response "});
  if (!started) {
    VLOG_WARN(kTarget, "open_shell spawn failed", {"error", started.error().text()}, {"shell_id", t.id});
    finish(*t.vm, t.id, t.key);
    co_return;
  }
  t.spawn_gate.set(true);
  for (;;) {
    auto item = co_await t.events.recv();
    if (std::holds_alternative<sidecar_client::EventsClosed>(item)) break;
    const auto* event = std::get_if<SharedWireEvent>(&item);
    if (event == nullptr) continue;  // lost events: a process's own queue loses none
    const auto& payload = (*event)->payload.value;
    if (const auto* output = std::get_if<sidecar::ProcessOutputEvent>(&payload)) {
      if (output->process_id != process_id) continue;
      auto chunk = SharedBytes::shared(std::shared_ptr<const Bytes>(*event, &output->chunk));
      (output->channel == sidecar::OutputChannel::Stderr ? t.stderr_tx : t.stdout_tx).send(std::move(chunk));
    } else if (const auto* exit = std::get_if<sidecar::ProcessExitedEvent>(&payload)) {
      if (exit->process_id != process_id) continue;
      // The ring first, then the watch, then the entry goes: a waiter finds the code at every moment.
      t.vm->shells.record_exit(t.id, exit->exit_code);
      t.exit_code.set(exit->exit_code);
      break;
    }
  }
  finish(*t.vm, t.id, t.key);
}

// --- an ACP terminal's shell ------------------------------------------------------------------------

struct TerminalTask {
  Vm vm;
  std::string id;
  std::uint64_t key;
  sidecar::ExecuteRequest start;
  sidecar_client::WireEvents events;
  std::shared_ptr<AcpTerminalOutput> output;
  runtime::watch::Sender<bool> spawn_gate;
  runtime::watch::Sender<std::optional<std::int32_t>> exit_code;
};

Task<void> run_terminal(TerminalTask t) {
  const std::string process_id = t.start.process_id;
  auto started = co_await ask_vm<sidecar::ProcessStartedResponse>(t.vm, RequestPayload{std::move(t.start)},
                                                                  {"Execute: unexpected response "});
  if (!started) {
    VLOG_WARN(kTarget, "acp_open_terminal spawn failed", {"error", started.error().text()}, {"shell_id", t.id});
    finish(*t.vm, t.id, t.key);
    t.exit_code.set(1);
    co_return;
  }
  t.spawn_gate.set(true);
  std::int32_t code = 1;  // the events ended before the exit
  for (;;) {
    auto item = co_await t.events.recv();
    if (std::holds_alternative<sidecar_client::EventsClosed>(item)) break;
    const auto* event = std::get_if<SharedWireEvent>(&item);
    if (event == nullptr) continue;
    const auto& payload = (*event)->payload.value;
    if (const auto* out = std::get_if<sidecar::ProcessOutputEvent>(&payload)) {
      if (out->process_id == process_id) append_acp_terminal_output(*t.output, out->channel, out->chunk.span());
    } else if (const auto* exit = std::get_if<sidecar::ProcessExitedEvent>(&payload)) {
      if (exit->process_id != process_id) continue;
      code = exit->exit_code;
      break;
    }
  }
  finish(*t.vm, t.id, t.key);
  t.output->finish();  // what a read after the exit sees is complete
  t.exit_code.set(code);
}

// A shell's wire id and a receiver of its gate.
struct WireHandle {
  std::string process_id;
  runtime::watch::Receiver<bool> gate;
  std::shared_ptr<ShellWrites> writes;
};

std::optional<WireHandle> wire_handle(const VelkorInner& vm, const std::string& id) {
  const auto entry = vm.shells.find(id);
  if (!entry) return std::nullopt;
  return WireHandle{entry->process_id, entry->spawn_gate.subscribe(), entry->writes};
}

// One request once the gate is open; a transport failure is logged, any answer ignored.
Task<void> send_after_gate(Vm vm, runtime::watch::Receiver<bool> gate, RequestPayload payload, const char* failure) {
  co_await wait_for_spawn(std::move(gate));
  auto answer = co_await vm->transport->request_wire(vm_scope(*vm), std::move(payload));
  if (!answer) VLOG_WARN(kTarget, failure, {"error", answer.error().text()});
}

// The queued input and sizes of one shell, in order, once its gate is open. A gate that closes without
// opening (no live shell) lets them go and fail.
Task<void> drain_writes(Vm vm, std::string process_id, runtime::watch::Receiver<bool> gate,
                        std::shared_ptr<ShellWrites> writes) {
  struct Done {  // the queue may be served again when this task ends, however it ends
    ShellWrites& w;
    bool finished = false;
    ~Done() {
      if (finished) return;
      MutexLock lock(w.mutex);
      w.sending = false;
    }
  } done{*writes};
  co_await wait_for_spawn(std::move(gate));
  for (;;) {
    std::optional<ShellInput> next;
    {
      MutexLock lock(writes->mutex);
      if (writes->pending.empty()) {
        writes->sending = false;
        done.finished = true;
        co_return;
      }
      next = std::move(writes->pending.front());
      writes->pending.pop_front();
    }
    ClientResult<void> sent;
    if (auto* data = std::get_if<SharedBytes>(&next->what)) {
      if (next->done) VLOG_DEBUG(kTarget, "write_shell_awaited: issuing wire write", {"shell_id", next->shell_id});
      sent = co_await write_stdin(vm, process_id, std::move(*data));
      const bool answered = sent || std::holds_alternative<client_error::Kernel>(sent.error().kind());
      if (next->done && answered)
        VLOG_DEBUG(kTarget, "write_shell_awaited: wire write acked", {"shell_id", next->shell_id});
      if (!sent && !next->done) VLOG_WARN(kTarget, "write_shell failed", {"error", sent.error().text()});
    } else {
      const auto size = std::get<ShellInput::Size>(next->what);
      auto answer = co_await vm->transport->request_wire(
          vm_scope(*vm), RequestPayload{sidecar::ResizePtyRequest{process_id, size.cols, size.rows}});
      if (!answer) VLOG_WARN(kTarget, "resize_shell failed", {"error", answer.error().text()});
    }
    if (next->done) (void)next->done->send(std::move(sent));
  }
}

}  // namespace

// --- the handle's operations ------------------------------------------------------------------------

std::string Shells::open_shell(OpenShellOptions options) const {
  const Vm& vm = vm_;
  const std::uint64_t n = vm->next_shell_id.fetch_add(1) + 1;
  std::string id = fmt::format("shell-{}", n);
  auto entry = std::make_shared<ShellEntry>();
  entry->process_id = fmt::format("shell-{}", random_uuid_v4());
  entry->stdout_tx = runtime::broadcast::channel<Chunk>(kShellOutputChunks).first;
  entry->stderr_tx = runtime::broadcast::channel<Chunk>(kShellOutputChunks).first;
  entry->spawn_gate = runtime::watch::channel<bool>(false).first;
  entry->exit_code = runtime::watch::channel<std::optional<std::int32_t>>(std::nullopt).first;
  entry->task_key = n;
  const auto loop = task_loop(*vm);
  if (options.on_stderr) (void)install_output_callback(entry->stderr_tx, std::move(options.on_stderr), loop);
  vm->shells.insert(id, entry);

  sidecar::ExecuteRequest start;
  start.process_id = entry->process_id;
  start.command = options.command.value_or("sh");
  start.args = std::move(options.args);
  start.env = std::move(options.env);
  start.env["VELKOR_EXEC_TTY"] = "1";
  if (options.cols) start.env["COLUMNS"] = std::to_string(*options.cols);
  if (options.rows) start.env["LINES"] = std::to_string(*options.rows);
  start.cwd = std::move(options.cwd);
  // Subscribed before the start request can go out: nothing the shell says is missed.
  auto events = vm->transport->subscribe_process_events(entry->process_id);
  auto task = runtime::spawn(loop, run_shell(ShellTask{vm, id, n, std::move(start), std::move(events), entry->stdout_tx,
                                                       entry->stderr_tx, entry->spawn_gate, entry->exit_code}));
  vm->tracked_tasks.insert(n, task.abort_handle());
  if (task.ended()) vm->tracked_tasks.erase(n);  // it was over before it was written down
  task.detach();
  return id;
}

std::string Shells::acp_open_terminal(OpenShellOptions options, std::shared_ptr<AcpTerminalOutput> output,
                                      runtime::watch::Sender<std::optional<std::int32_t>> exit) const {
  const Vm& vm = vm_;
  const std::uint64_t n = vm->next_shell_id.fetch_add(1) + 1;
  std::string id = fmt::format("shell-{}", n);
  auto entry = std::make_shared<ShellEntry>();
  entry->process_id = fmt::format("shell-{}", random_uuid_v4());
  entry->stdout_tx = runtime::broadcast::channel<Chunk>(kShellOutputChunks).first;  // never fed
  entry->stderr_tx = runtime::broadcast::channel<Chunk>(kShellOutputChunks).first;
  entry->spawn_gate = runtime::watch::channel<bool>(false).first;
  entry->exit_code = exit;
  entry->task_key = n;
  vm->shells.insert(id, entry);

  sidecar::ExecuteRequest start;
  start.process_id = entry->process_id;
  start.command = options.command.value_or("sh");
  start.args = std::move(options.args);
  start.env = std::move(options.env);
  start.cwd = std::move(options.cwd);
  auto events = vm->transport->subscribe_process_events(entry->process_id);
  const auto loop = task_loop(*vm);
  auto task = runtime::spawn(loop, run_terminal(TerminalTask{vm, id, n, std::move(start), std::move(events),
                                                             std::move(output), entry->spawn_gate, std::move(exit)}));
  vm->tracked_tasks.insert(n, task.abort_handle());
  if (task.ended()) vm->tracked_tasks.erase(n);
  task.detach();
  return id;
}

ClientResult<void> Shells::acp_kill_terminal_shell(const std::string& id) const {
  auto handle = wire_handle(*vm_, id);
  if (!handle) return std::unexpected(not_found(id));
  runtime::spawn(task_loop(*vm_),
                 send_after_gate(vm_, std::move(handle->gate),
                                 RequestPayload{sidecar::KillProcessRequest{handle->process_id, "SIGTERM"}},
                                 "acp_kill_terminal_shell failed"))
      .detach();
  return {};
}

namespace {
// Queues `input` behind what the shell has been given before, and starts its sender when none runs.
void enqueue(const Vm& vm, WireHandle handle, ShellInput input) {
  bool start = false;
  {
    MutexLock lock(handle.writes->mutex);
    handle.writes->pending.push_back(std::move(input));
    start = !std::exchange(handle.writes->sending, true);
  }
  if (start)
    runtime::spawn(task_loop(*vm), drain_writes(vm, std::move(handle.process_id), std::move(handle.gate),
                                                std::move(handle.writes)))
        .detach();
}
}  // namespace

ClientResult<void> Shells::write_shell(const std::string& id, SharedBytes data) const {
  auto handle = wire_handle(*vm_, id);
  if (!handle) return std::unexpected(not_found(id));
  enqueue(vm_, std::move(*handle), ShellInput{std::move(data), std::nullopt});
  return {};
}

namespace {
Task<ClientResult<void>> write_awaited(Vm vm, std::string id, SharedBytes data) {
  auto handle = wire_handle(*vm, id);
  if (!handle) co_return std::unexpected(not_found(id));
  // In line with the writes and resizes before it, and answered once it has gone.
  auto [done, outcome] = runtime::oneshot<ClientResult<void>>();
  VLOG_DEBUG(kTarget, "write_shell_awaited: waiting for spawn gate", {"shell_id", id});
  enqueue(vm, std::move(*handle), ShellInput{std::move(data), std::move(done), id});
  auto sent = co_await outcome.recv();
  if (!sent) co_return std::unexpected(ClientError(client_error::Sidecar{"shell input was not sent"}));
  co_return std::move(*sent);
}
}  // namespace

Task<ClientResult<void>> Shells::write_shell_awaited(std::string id, SharedBytes data) const {
  return write_awaited(vm_, std::move(id), std::move(data));
}

ClientResult<void> Shells::resize_shell(const std::string& id, std::uint16_t cols, std::uint16_t rows) const {
  auto handle = wire_handle(*vm_, id);
  if (!handle) return std::unexpected(not_found(id));
  enqueue(vm_, std::move(*handle), ShellInput{ShellInput::Size{cols, rows}, std::nullopt});
  return {};
}

ClientResult<void> Shells::close_shell(const std::string& id) const {
  auto handle = wire_handle(*vm_, id);
  if (!handle) return std::unexpected(not_found(id));
  vm_->shells.erase(id);
  runtime::spawn(task_loop(*vm_),
                 send_after_gate(vm_, std::move(handle->gate),
                                 RequestPayload{sidecar::KillProcessRequest{handle->process_id, "SIGTERM"}},
                                 "close_shell kill failed"))
      .detach();
  return {};
}

namespace {
Task<ClientResult<std::int32_t>> wait_for_exit(Vm vm, std::string id,
                                               runtime::watch::Receiver<std::optional<std::int32_t>> exit) {
  for (bool open = true; open;) {
    if (const auto code = exit.get()) co_return *code;
    open = co_await exit.changed();
  }
  if (const auto code = exit.get()) co_return *code;
  if (const auto code = vm->shells.exited(id)) co_return *code;
  co_return std::unexpected(not_found(id));
}

Task<ClientResult<std::int32_t>> answered(ClientResult<std::int32_t> outcome) { co_return outcome; }
}  // namespace

Task<ClientResult<std::int32_t>> Shells::wait_shell(std::string id) const {
  // Looked up now, not when the task first runs: a close in between takes the shell out of the map
  // but must not take its exit from a waiter that found it live. The waiter holds the watch alone,
  // not the entry.
  if (const auto entry = vm_->shells.find(id)) return wait_for_exit(vm_, std::move(id), entry->exit_code.subscribe());
  if (const auto code = vm_->shells.exited(id)) return answered(*code);
  return answered(std::unexpected(not_found(id)));
}

ClientResult<ByteStream> Shells::on_shell_data(const std::string& id) const {
  const auto entry = vm_->shells.find(id);
  if (!entry) return std::unexpected(not_found(id));
  return ByteStream(entry->stdout_tx.subscribe());
}

ClientResult<ByteStream> Shells::on_shell_stderr(const std::string& id) const {
  const auto entry = vm_->shells.find(id);
  if (!entry) return std::unexpected(not_found(id));
  return ByteStream(entry->stderr_tx.subscribe());
}

}  // namespace velkor::client
