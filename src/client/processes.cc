/*
 * Starts guest processes through the VM's transport, follows their events and answers questions
 * about them by local pid. A spawn registers a ProcessEntry and detaches `run_spawn`, which shares
 * the entry's senders: what the task publishes or sets, readers find through the registry.
 * Commands run to completion skip the registry and do their own event loop in `exec_argv`. Signals
 * and standard input leave from detached tasks, so their callers never wait for the sidecar. In
 * both paths the event subscription has to come before the start request.
 */
#include "client/processes.h"

#include "client/command_line.h"
#include "client/error.h"
#include "client/sidecar_call.h"
#include "client/vm_state.h"
#include "codec/bare.h"
#include "runtime/select.h"
#include "runtime/timer.h"
#include "support/clock.h"
#include "support/log.h"
#include "support/utf8.h"
#include "support/uuid.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace velkor::client {

using runtime::Task;
using sidecar::RequestPayload;
using sidecar_client::EventsClosed;
using sidecar_client::EventsLost;
using sidecar_client::SharedWireEvent;
using sidecar_client::WireEvents;

namespace {
constexpr const char* kTarget = "velkor::client::processes";
using Vm = std::shared_ptr<VelkorInner>;

Error sidecar_error(std::string text) { return ClientError(client_error::Sidecar{std::move(text)}).into_error(); }

// Nobody awaits a detached task, so it must own everything it uses. That is why the coroutines
// below take the `Vm` pointer by value: their frames keep the VM's state alive until they end.
template <class T>
void detach(const VelkorInner& vm, Task<T> task) {
  runtime::spawn(task_loop(vm), std::move(task)).detach();
}

// The entry's start time: wall-clock milliseconds, 0 before the epoch.
std::int64_t started_now() { return std::max<std::int64_t>(clock::now_unix_ms(), 0); }

// One chunk of a wire event's output, sharing the event's bytes.
Chunk chunk_of(const SharedWireEvent& event, const sidecar::ProcessOutputEvent& output) {
  // The aliasing constructor of shared_ptr: the pointer addresses the chunk while the ownership is
  // the whole event's. `output` must therefore lie inside `event`, and a reader that holds on to
  // one chunk holds the entire event in memory.
  return SharedBytes::shared(std::shared_ptr<const Bytes>(event, &output.chunk));
}

}  // namespace

namespace {

// With the registration lock held: makes room for `incoming` new entries by dropping the exited
// ones with the lowest pids, and their first-seen times.
void prune_exited_processes_locked(VelkorInner& vm, std::size_t incoming) REQUIRES(vm.processes.registration) {
  const auto entries = vm.processes.entries();
  // The test keeps the unsigned subtraction from wrapping. With the limit of 1024, one newcomer
  // gives a keep of 1023, so a full registry has to give up one entry; zero newcomers give 1024.
  const std::size_t keep = incoming > kProcessRegistryLimit ? 0 : kProcessRegistryLimit - incoming;
  if (entries.size() <= keep) return;
  std::vector<std::pair<std::uint32_t, bool>> pairs;
  pairs.reserve(entries.size());
  for (const auto& [pid, entry] : entries) pairs.emplace_back(pid, entry->exit_code.get().has_value());
  for (const std::uint32_t pid : exited_pids_to_prune(std::move(pairs), keep)) {
    // The erased entry is still needed here: its wire id and guest pid, together with the local
    // pid, tell which first-seen times to forget.
    if (auto entry = vm.processes.erase(pid)) vm.observed_times.forget(entry->process_id, pid, entry->guest_pid.get());
  }
}

// Takes the registration lock itself, so the caller must not hold it. With no newcomer to make
// room for, entries go only while the registry is over its limit; an exit alone does not remove
// one, and its code stays readable.
void prune_after_exit(VelkorInner& vm) {
  MutexLock lock(vm.processes.registration);
  prune_exited_processes_locked(vm, 0);
}

// Failures are dropped along with answers. The frame holds `vm` until the request has been
// answered.
Task<void> send_ignoring(Vm vm, RequestPayload payload) {
  (void)co_await vm->transport->request_wire(vm_scope(*vm), std::move(payload));
}

// A request whose answer nobody reads: sent from a task of its own.
void send_detached(Vm vm, RequestPayload payload) {
  // The reference is taken before `vm` is moved: the order in which the two arguments of `detach`
  // are evaluated is not fixed, so `*vm` written there could read an emptied pointer.
  const VelkorInner& state = *vm;
  detach(state, send_ignoring(std::move(vm), std::move(payload)));
}

// "proc-{n}-{uuid}" from the VM's `next_exec_id`.
std::string next_exec_process_id(VelkorInner& vm) {
  // This counter is not the one spawned pids come from, yet both kinds of id have the form
  // "proc-{number}-{uuid}". When the two numbers coincide, the uuid still tells the processes
  // apart.
  return fmt::format("proc-{}-{}", vm.next_exec_id.fetch_add(1), random_uuid_v4());
}

// Works from the wire id alone, without looking at the registry or at whether the process still
// runs.
void kill_unregistered(Vm vm, std::string process_id, std::string signal = "SIGKILL") {
  send_detached(std::move(vm), RequestPayload{sidecar::KillProcessRequest{std::move(process_id), std::move(signal)}});
}

}  // namespace

namespace {

// Sends the queued standard-input operations of one process in order, until the queue is empty.
Task<void> drain_stdin(Vm vm, std::string process_id, std::shared_ptr<StdinQueue> queue) {
  struct Done {  // the queue may be served again when this task ends, however it ends
    StdinQueue& q;
    bool finished = false;
    ~Done() {
      if (finished) return;
      MutexLock lock(q.mutex);
      q.sending = false;
    }
  } done{*queue};
  for (;;) {
    std::optional<SharedBytes> op;
    {
      MutexLock lock(queue->mutex);
      // The emptiness test and the clearing of `sending` share one lock with the push in
      // `enqueue_stdin`. An operation is thus either seen here, or finds `sending` false and
      // starts a new sender; none is left lying in the queue.
      if (queue->pending.empty()) {
        queue->sending = false;
        // Tells the destructor that the flag is already cleared. Once the lock is released a new
        // sender may have set it again, and clearing it a second time would let two senders run
        // side by side and mix up the order.
        done.finished = true;
        co_return;
      }
      op = std::move(queue->pending.front());
      queue->pending.pop_front();
    }
    // An empty `op` is the mark for closing the input. Each request is awaited before the next is
    // taken, which keeps the order; its failure does not stop the later ones. The mutex is not
    // held across the wait.
    if (op) (void)co_await write_stdin(vm, process_id, std::move(*op));
    else (void)co_await vm->transport->request_wire(vm_scope(*vm), RequestPayload{sidecar::CloseStdinRequest{process_id}});
  }
}

// Queues one operation, data or, as nullopt, the close, and starts a sender only if none is at
// work. Of three writes made in quick succession the first finds `sending` false and starts
// `drain_stdin`; while that one runs the other two merely join the queue.
void enqueue_stdin(const Vm& vm, std::string process_id, const std::shared_ptr<StdinQueue>& queue,
                   std::optional<SharedBytes> op) {
  bool start = false;
  {
    MutexLock lock(queue->mutex);
    queue->pending.push_back(std::move(op));
    start = !std::exchange(queue->sending, true);
  }
  // Done after the lock is released, because the sender takes the same mutex first thing.
  if (start) detach(*vm, drain_stdin(vm, std::move(process_id), queue));
}

// Sends one start request and waits for its answer. Success means that the process was started,
// not that it has ended; its output and exit come as events. The arguments are taken by value so
// that the coroutine's frame owns them across the wait.
Task<ClientResult<sidecar::ProcessStartedResponse>> send_execute(Vm vm, std::string process_id, std::string program,
                                                                 std::vector<std::string> args,
                                                                 std::map<std::string, std::string> env,
                                                                 std::optional<std::string> cwd) {
  sidecar::ExecuteRequest request;
  request.process_id = std::move(process_id);
  request.command = std::move(program);
  request.args = std::move(args);
  request.env = std::move(env);
  request.cwd = std::move(cwd);
  co_return co_await ask_vm<sidecar::ProcessStartedResponse>(std::move(vm), RequestPayload{std::move(request)},
                                                             {"Execute: unexpected response "});
}

// Everything `run_spawn` needs, moved into its frame as one value. The entry keeps senders of its
// own, so pruning the entry does not disturb the task, and the end of the task does not take the
// exit code from the entry.
struct SpawnTask {
  Vm vm;
  std::uint32_t pid;
  std::string process_id;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> cwd;
  WireEvents events;
  runtime::broadcast::Sender<Chunk> stdout_tx;
  runtime::broadcast::Sender<Chunk> stderr_tx;
  runtime::watch::Sender<std::optional<std::int32_t>> exit_code;
  runtime::watch::Sender<std::optional<std::uint32_t>> guest_pid;
};

// Starts the process and follows it to its exit.
Task<void> run_spawn(SpawnTask t) {
  auto started = co_await send_execute(t.vm, t.process_id, t.command, t.args, t.env, t.cwd);
  if (!started) {
    // A failed start looks to readers like a process that wrote the error to stderr and exited
    // with 1. The text goes out before the code is set, since nothing may be published after the
    // exit.
    t.stderr_tx.send(SharedBytes(Bytes(started.error().text() + "\n")));
    VLOG_ERROR(kTarget, "spawn: Execute request failed", {"error", started.error().debug()}, {"pid", std::to_string(t.pid)},
               {"process_id", t.process_id});
    t.exit_code.set(1);
    prune_after_exit(*t.vm);
    co_return;
  }
  // The answer may carry no pid; the watch then stays empty and the process is known by its local
  // pid and wire id only.
  if (started->pid) t.guest_pid.set(started->pid);
  for (;;) {
    auto item = co_await t.events.recv();
    if (auto* event = std::get_if<SharedWireEvent>(&item)) {
      const auto& payload = (*event)->payload.value;
      if (const auto* output = std::get_if<sidecar::ProcessOutputEvent>(&payload)) {
        if (output->process_id != t.process_id) continue;
        (output->channel == sidecar::OutputChannel::Stderr ? t.stderr_tx : t.stdout_tx).send(chunk_of(*event, *output));
      } else if (const auto* exit = std::get_if<sidecar::ProcessExitedEvent>(&payload)) {
        if (exit->process_id != t.process_id) continue;
        // Ends the loop, so the code is set once and no output is published after it.
        t.exit_code.set(exit->exit_code);
        break;
      }
    } else if (std::holds_alternative<EventsLost>(item)) {
      continue;
    } else {
      // The connection ended before the process said how it ended: not a success.
      t.exit_code.set(1);
      break;
    }
  }
  // Runs after the code is set, so this process already counts as exited and may itself be among
  // those dropped.
  prune_after_exit(*t.vm);
}

}  // namespace

Error exec_output_limit_error(std::string_view stream, std::uint64_t size) {
  return sidecar_error(fmt::format("exec {} capture is {} bytes, limit is {}", stream, size, kExecCaptureLimit));
}

// `total` may be shared by several buffers, as in `exec_argv`, so the limit holds for their sum,
// and so does the size in the error. With 10 MiB of stdout taken, a stderr chunk that brings
// stderr to 7 MiB fails as "exec stderr capture is 17825792 bytes". Exactly 16777216 bytes still
// pass.
Result<void> append_exec_output(Bytes& buffer, std::span<const std::uint8_t> chunk, std::uint64_t& total,
                                std::string_view stream) {
  std::uint64_t next = 0;
  // A sum that overflows is pinned to the largest value; wrapped round, it would be small and pass
  // the limit test.
  if (__builtin_add_overflow(total, chunk.size(), &next)) next = std::numeric_limits<std::uint64_t>::max();
  if (next > kExecCaptureLimit) return fail(exec_output_limit_error(stream, next));
  buffer.append(chunk);
  total = next;
  return {};
}

// --- the handle's operations ------------------------------------------------------------------------

Result<SpawnedProcess> Processes::spawn_with_output(std::string command, std::vector<std::string> args,
                                                 SpawnOptions options) const {
  const Vm& vm = vm_;
  // Held from the prune to the insert, so that the limit test, the choice of a free pid and the
  // registration are one step. Two spawns at once could otherwise both take the last place.
  MutexLock registration(vm->processes.registration);
  prune_exited_processes_locked(*vm, 1);
  if (vm->processes.size() >= kProcessRegistryLimit)
    return fail(sidecar_error(fmt::format("process registry limit exceeded: at most {} processes can be tracked per VM",
                                          kProcessRegistryLimit)));
  // Past 2^32 pids the low bits come round again; one still registered is skipped. The registry is
  // below its limit here, so a free pid comes within 1025 tries.
  std::uint32_t pid = 0;
  do pid = static_cast<std::uint32_t>(vm->next_pid.fetch_add(1));
  while (vm->processes.find(pid) != nullptr);
  const std::string process_id = fmt::format("proc-{}-{}", pid, random_uuid_v4());

  auto [stdout_tx, stdout_rx] = runtime::broadcast::channel<Chunk>(kProcessOutputChunks);
  auto [stderr_tx, stderr_rx] = runtime::broadcast::channel<Chunk>(kProcessOutputChunks);
  auto [exit_tx, exit_rx] = runtime::watch::channel<std::optional<std::int32_t>>(std::nullopt);
  auto [guest_tx, guest_rx] = runtime::watch::channel<std::optional<std::uint32_t>>(std::nullopt);
  auto entry = std::make_shared<ProcessEntry>();
  // The callbacks are installed before `run_spawn` is started, so they too miss no output. The
  // entry keeps what the installation returns.
  if (options.on_stdout) entry->output_tasks.push_back(install_output_callback(stdout_tx, std::move(options.on_stdout), task_loop(*vm)));
  if (options.on_stderr) entry->output_tasks.push_back(install_output_callback(stderr_tx, std::move(options.on_stderr), task_loop(*vm)));
  // Copied, not moved: the originals go to the spawn task below.
  entry->command = command;
  entry->args = args;
  entry->process_id = process_id;
  // The senders are copied as well. The entry's and the task's copies reach the same channels,
  // which is how a code set in `run_spawn` shows up in `entry->exit_code.get()`.
  entry->stdout_tx = stdout_tx;
  entry->stderr_tx = stderr_tx;
  entry->exit_code = exit_tx;
  entry->guest_pid = guest_tx;
  entry->started_at = started_now();
  vm->processes.insert(pid, std::move(entry));
  registration.unlock();

  // Both subscriptions exist before the task that publishes does: nothing it says can be missed.
  SpawnedProcess spawned{pid, ByteStream(std::move(stdout_rx)), ByteStream(std::move(stderr_rx))};
  auto events = vm->transport->subscribe_process_events(process_id);
  detach(*vm, run_spawn(SpawnTask{vm, pid, process_id, std::move(command), std::move(args), std::move(options.env),
                                          std::move(options.cwd), std::move(events), std::move(stdout_tx),
                                          std::move(stderr_tx), std::move(exit_tx), std::move(guest_tx)}));
  return spawned;
}

Result<std::uint32_t> Processes::spawn(std::string command, std::vector<std::string> args, SpawnOptions options) const {
  // The two streams are dropped on return. Output still reaches the callbacks and whoever
  // subscribes later by pid.
  auto spawned = TRY(spawn_with_output(std::move(command), std::move(args), std::move(options)));
  return spawned.pid;
}

ClientResult<SpawnedProcessInfo> Processes::get_process(std::uint32_t pid) const {
  const auto entry = vm_->processes.find(pid);
  if (!entry) return std::unexpected(ClientError(client_error::ProcessNotFound{pid}));
  // Read once, so that `running` and the exit code in the answer agree even if the process exits
  // meanwhile.
  const auto code = entry->exit_code.get();
  return SpawnedProcessInfo{pid, entry->command, entry->args, !code.has_value(), code, entry->started_at};
}

std::vector<SpawnedProcessInfo> Processes::list_processes() const {
  std::vector<SpawnedProcessInfo> out;
  for (const auto& [pid, entry] : vm_->processes.entries()) {
    const auto code = entry->exit_code.get();
    out.push_back({pid, entry->command, entry->args, !code.has_value(), code, entry->started_at});
  }
  return out;
}

namespace {
Task<ClientResult<std::int32_t>> wait_for_exit(runtime::watch::Receiver<std::optional<std::int32_t>> exit,
                                               std::uint32_t pid) {
  for (;;) {
    // The value is looked at before waiting, so a process that has already exited answers at once.
    if (const auto code = exit.get()) co_return *code;
    if (!co_await exit.changed()) {
      // The code may have been set just before the last sender went away, so a closed watch is
      // read once more before it counts as a failure.
      if (const auto code = exit.get()) co_return *code;
      co_return std::unexpected(ClientError(client_error::Sidecar{
          fmt::format("wait_process: exit channel closed before process {} reported an exit code", pid)}));
    }
  }
}
}  // namespace

// An ordinary function that returns a task: the pid is looked up at the call, not at the first
// await. If the entry is pruned afterwards, the waiter still gets the code.
Task<ClientResult<std::int32_t>> Processes::wait_process(std::uint32_t pid) const {
  const auto entry = vm_->processes.find(pid);
  if (!entry) {
    // The pid is passed as a parameter, not captured: a parameter is copied into the coroutine's
    // frame, while captures would die with the temporary lambda before the task is awaited.
    return []([[maybe_unused]] std::uint32_t p) -> Task<ClientResult<std::int32_t>> {
      co_return std::unexpected(ClientError(client_error::ProcessNotFound{p}));
    }(pid);
  }
  // The waiter holds the watch alone, not the entry: the watch closes once the entry and the spawn
  // task are gone.
  return wait_for_exit(entry->exit_code.subscribe(), pid);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> Processes::process_output_sent(std::uint32_t pid) const {
  const auto entry = vm_->processes.find(pid);
  if (!entry) return std::nullopt;
  return std::pair{entry->stdout_tx.sent(), entry->stderr_tx.sent()};
}

ClientResult<ByteStream> Processes::on_process_stdout(std::uint32_t pid) const {
  const auto entry = vm_->processes.find(pid);
  if (!entry) return std::unexpected(ClientError(client_error::ProcessNotFound{pid}));
  // The entry's sender outlives the spawn task, so this succeeds for an exited process as long as
  // its entry remains.
  return ByteStream(entry->stdout_tx.subscribe());
}

ClientResult<ByteStream> Processes::on_process_stderr(std::uint32_t pid) const {
  const auto entry = vm_->processes.find(pid);
  if (!entry) return std::unexpected(ClientError(client_error::ProcessNotFound{pid}));
  return ByteStream(entry->stderr_tx.subscribe());
}

// Success means only that the pid is known. Whether the signal arrived is not reported, as the
// answer is not read.
ClientResult<void> Processes::signal_process(std::uint32_t pid, std::string signal) const {
  const auto entry = vm_->processes.find(pid);
  if (!entry) return std::unexpected(ClientError(client_error::ProcessNotFound{pid}));
  // An exited process is no error, so killing one twice is harmless to the caller.
  if (entry->exit_code.get()) return {};
  send_detached(vm_, RequestPayload{sidecar::KillProcessRequest{entry->process_id, std::move(signal)}});
  return {};
}

ClientResult<void> Processes::kill_process(std::uint32_t pid) const { return signal_process(pid, "SIGKILL"); }
ClientResult<void> Processes::stop_process(std::uint32_t pid) const { return signal_process(pid, "SIGTERM"); }

ClientResult<std::string> Processes::lookup_process_id(std::uint32_t pid) const {
  const auto entry = vm_->processes.find(pid);
  if (!entry) return std::unexpected(ClientError(client_error::ProcessNotFound{pid}));
  return entry->process_id;
}

ClientResult<void> Processes::write_process_stdin(std::uint32_t pid, SharedBytes data) const {
  const auto entry = vm_->processes.find(pid);
  if (!entry) return std::unexpected(ClientError(client_error::ProcessNotFound{pid}));
  // The sender task shares the queue, not the entry, so input already queued still goes out if the
  // entry is pruned.
  enqueue_stdin(vm_, entry->process_id, entry->stdin, std::move(data));
  return {};
}

ClientResult<void> Processes::close_process_stdin(std::uint32_t pid) const {
  const auto entry = vm_->processes.find(pid);
  if (!entry) return std::unexpected(ClientError(client_error::ProcessNotFound{pid}));
  // The close takes its place behind the writes queued before it, so it cannot cut them off.
  enqueue_stdin(vm_, entry->process_id, entry->stdin, std::nullopt);
  return {};
}

void Processes::kill_wire_process(std::string process_id, std::string signal) const {
  kill_unregistered(vm_, std::move(process_id), std::move(signal));
}

std::string Processes::next_process_id() const { return next_exec_process_id(*vm_); }

Task<ClientResult<sidecar::ProcessStartedResponse>> Processes::send_execute(std::string process_id, std::string program,
                                                                         std::vector<std::string> args,
                                                                         std::map<std::string, std::string> env,
                                                                         std::optional<std::string> cwd) const {
  // The `client::` is needed: inside the class the bare name finds this member, which hides the
  // free function.
  return client::send_execute(vm_, std::move(process_id), std::move(program), std::move(args), std::move(env),
                              std::move(cwd));
}

// --- commands run to completion ---------------------------------------------------------------------

namespace {

// The deadline `timeout_ms` after now, when it is a time at all and the clock can hold it.
std::optional<runtime::Clock::time_point> deadline_after(std::optional<double> timeout_ms) {
  // Zero is a valid limit and gives a deadline of now; 1500 gives one 1.5 seconds ahead.
  if (!timeout_ms || !std::isfinite(*timeout_ms) || *timeout_ms < 0) return std::nullopt;
  const auto now = runtime::Clock::now();
  // How many milliseconds the clock can still count. The comparison is made in floating point,
  // before the cast to the clock's integer ticks, which a value beyond their range would overflow.
  const double room_ms = std::chrono::duration<double, std::milli>(runtime::Clock::time_point::max() - now).count();
  if (*timeout_ms >= room_ms) return std::nullopt;  // later than the clock reaches: no deadline
  return now + std::chrono::duration_cast<runtime::Clock::duration>(std::chrono::duration<double, std::milli>(*timeout_ms));
}

// Runs one command in a fixed order: subscribe, start, write the input, close it, then read events
// until the exit. A timeout or a full capture only sends a kill; the loop goes on until the exit
// event or the end of the stream.
Task<Result<ExecResult>> exec_argv(Vm vm, std::string program, std::vector<std::string> args, ExecOptions options) {
  const std::string process_id = next_exec_process_id(*vm);
  // A short command may print and exit before the answer to its start request has been handled;
  // subscribed this early, the queue already holds those events.
  auto events = vm->transport->subscribe_process_events(process_id);
  const auto scope = vm_scope(*vm);
  auto started = co_await send_execute(vm, process_id, std::move(program), std::move(args), std::move(options.env),
                                       std::move(options.cwd));
  if (!started) co_return fail(started.error().into_error().context("exec: Execute request failed"));
  if (options.stdin) {
    SharedBytes data = std::visit(
        [](auto& d) {
          if constexpr (std::is_same_v<std::decay_t<decltype(d)>, Bytes>) return SharedBytes(std::move(d));
          else return SharedBytes(Bytes(std::string_view(d)));
        },
        *options.stdin);
    // Text input was copied into `data`, so the original is let go here and not kept in the frame
    // until the exit.
    options.stdin.reset();
    (void)co_await write_stdin(vm, process_id, std::move(data));
  }
  (void)co_await vm->transport->request_wire(scope, RequestPayload{sidecar::CloseStdinRequest{process_id}});
  OutputCallback on_stdout = std::move(options.on_stdout);
  OutputCallback on_stderr = std::move(options.on_stderr);
  // Computed after the input has been written and closed, so the time those requests took does not
  // count against the limit.
  const auto deadline = deadline_after(options.timeout_ms);
  const bool capture = options.capture.value_or(true);
  bool timed_out = false;
  // Indexed by `err`: 0 is stdout, 1 is stderr. Both count towards the one `total`.
  Bytes captured[2];
  std::uint64_t total = 0;
  std::optional<Error> capture_error;

  for (;;) {
    sidecar_client::WireEventItem item;
    // Once the time is up the loop waits for events alone. The passed deadline would otherwise win
    // again and again, each time with another kill.
    if (deadline && !timed_out) {
      auto first = co_await runtime::first_of(events.recv(), runtime::sleep_until(*deadline));
      if (first.index() == 1) {
        timed_out = true;
        // The exit code returned later is the one the exit event reports; the result carries no
        // mark of the timeout.
        kill_unregistered(vm, process_id);
        continue;
      }
      item = std::get<0>(std::move(first));
    } else {
      item = co_await events.recv();
    }
    // Without an exit event there is no code to return, so the call fails, where a spawned process
    // gets the code 1.
    if (std::holds_alternative<EventsClosed>(item))
      co_return fail(sidecar_error("exec: event stream closed before process exit"));
    const auto* event = std::get_if<SharedWireEvent>(&item);
    if (event == nullptr) continue;  // lost events: the queue of one process loses none
    const auto& payload = (*event)->payload.value;
    if (const auto* output = std::get_if<sidecar::ProcessOutputEvent>(&payload)) {
      if (output->process_id != process_id) continue;
      const bool err = output->channel == sidecar::OutputChannel::Stderr;
      // Callbacks get every chunk of the process, also with capture off and after the capture
      // limit has been hit.
      if (const OutputCallback& callback = err ? on_stderr : on_stdout) callback(chunk_of(*event, *output));
      // After the first overflow nothing more is collected, so the kill is sent once and the first
      // error is kept.
      if (capture && !capture_error) {
        auto appended = append_exec_output(captured[err], output->chunk.span(), total, err ? "stderr" : "stdout");
        if (!appended) {
          kill_unregistered(vm, process_id);
          capture_error = std::move(appended.error());
        }
      }
    } else if (const auto* exit = std::get_if<sidecar::ProcessExitedEvent>(&payload)) {
      if (exit->process_id != process_id) continue;
      // Held back until the exit event, so that the caller hears of the overflow when the process
      // has ended.
      if (capture_error) co_return fail(std::move(*capture_error));
      // Decoded only now, as a whole: a character whose bytes were split between two chunks, C3 in
      // one and A9 in the next, comes out as one letter and not as two replacements.
      co_return ExecResult{exit->exit_code, utf8::lossy(captured[0].span()), utf8::lossy(captured[1].span())};
    }
  }
}

}  // namespace

Task<Result<ExecResult>> Processes::exec_argv(std::string program, std::vector<std::string> args, ExecOptions options) const {
  return client::exec_argv(vm_, std::move(program), std::move(args), std::move(options));
}

Task<Result<ExecResult>> Processes::exec(const std::string& command_line, ExecOptions options) const {
  // Resolved before the function returns, so the task never refers to the caller's `command_line`.
  // A line that cannot be resolved sends nothing and gives a task that yields the error.
  auto resolved = resolve_exec_command(command_line);
  if (!resolved) {
    return [](Error e) -> Task<Result<ExecResult>> { co_return fail(std::move(e)); }(std::move(resolved.error()));
  }
  return client::exec_argv(vm_, std::move(resolved->program), std::move(resolved->args), std::move(options));
}

// --- the process table ------------------------------------------------------------------------------

namespace {
// Copies what the merge needs, so that it works on fixed values while processes go on starting and
// exiting.
std::vector<RegistryRow> registry_rows(const ProcessRegistry& registry) {
  std::vector<RegistryRow> rows;
  for (const auto& [pid, entry] : registry.entries())
    rows.push_back({pid, entry->process_id, entry->command, entry->args, entry->exit_code.get(), entry->guest_pid.get()});
  return rows;
}
}  // namespace

namespace {
runtime::Task<Result<std::vector<ProcessInfo>>> all_processes(std::shared_ptr<VelkorInner> vm) {
  auto snapshot = sort_answer<sidecar::ProcessSnapshotResponse>(
      co_await vm->transport->request_wire(vm_scope(*vm), sidecar::RequestPayload{sidecar::GetProcessSnapshotRequest{}}),
      {"all_processes: unexpected response "});
  if (!snapshot) {
    Error error = snapshot.error().as_error();
    // Only a failure of the transport gets this context; other failures are passed on with their
    // own text.
    if (snapshot.error().stage == CallFailure::Stage::Transport)
      error.context("all_processes: GetProcessSnapshot request failed");
    co_return fail(std::move(error));
  }
  // Read after the answer has come, so a process spawned while the request was under way is in the
  // registry rows even if the snapshot lacks it.
  const auto first = registry_rows(vm->processes);
  const double now = epoch_ms_now();
  // Entries may have been added, and codes or guest pids set, since the first reading; the merge
  // is given both.
  const auto second = registry_rows(vm->processes);
  co_return merge_process_table(snapshot->processes, first, second, vm->observed_times, now);
}
}  // namespace

runtime::Task<Result<std::vector<ProcessInfo>>> Processes::all_processes() const { return client::all_processes(vm_); }

}  // namespace velkor::client
