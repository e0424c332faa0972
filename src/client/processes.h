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
// Locks: the registration lock is taken before the lock of the first-seen times (process_table.h),
// never the other way round; no lock is held across a wait.
#pragma once

#include "client/byte_stream.h"
#include "codec/record.h"
#include "runtime/broadcast.h"
#include "runtime/loop.h"
#include "runtime/spawn.h"
#include "runtime/watch.h"
#include "support/bytes.h"
#include "support/result.h"
#include "support/shared_bytes.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velkor::client {

inline constexpr std::size_t kProcessRegistryLimit = 1024;
inline constexpr std::size_t kProcessOutputChunks = 1024;
inline constexpr std::uint64_t kExecCaptureLimit = 16 * 1024 * 1024;
inline constexpr std::uint64_t kFirstLocalPid = 1'000'000;

// Receives each chunk of one output stream, in order, on the task that reads the stream.
using OutputCallback = std::function<void(const Chunk&)>;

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

// The writes and the close of one process's standard input, sent in order by one task at a time.
struct StdinQueue {
  std::mutex mutex;
  std::deque<std::optional<SharedBytes>> pending;  // none: the close
  bool sending = false;
};

struct ProcessEntry {
  std::string command;
  std::vector<std::string> args;
  std::string process_id;  // the wire id, "proc-{pid}-{uuid}"
  runtime::broadcast::Sender<Chunk> stdout_tx;
  runtime::broadcast::Sender<Chunk> stderr_tx;
  runtime::watch::Sender<std::optional<std::int32_t>> exit_code;
  runtime::watch::Sender<std::optional<std::uint32_t>> guest_pid;
  std::vector<runtime::AbortHandle> output_tasks;
  std::int64_t started_at = 0;
  std::shared_ptr<StdinQueue> stdin = std::make_shared<StdinQueue>();
};

// The VM's tracked processes. Lookups take the map's own lock for one step; registration and pruning
// are serialised by `registration`, which is taken first.
class ProcessRegistry {
 public:
  std::shared_ptr<ProcessEntry> find(std::uint32_t pid) const;
  // Every entry, in pid order.
  std::vector<std::pair<std::uint32_t, std::shared_ptr<ProcessEntry>>> entries() const;
  std::size_t size() const;
  void insert(std::uint32_t pid, std::shared_ptr<ProcessEntry> entry);
  std::shared_ptr<ProcessEntry> erase(std::uint32_t pid);
  std::vector<std::shared_ptr<ProcessEntry>> take_all();

  std::mutex registration;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint32_t, std::shared_ptr<ProcessEntry>> entries_;
};

// Of the (pid, exited) pairs, the exited pids to remove so that `keep` remain, lowest pids first;
// fewer when not enough have exited, none when there are no more than `keep`.
std::vector<std::uint32_t> exited_pids_to_prune(std::vector<std::pair<std::uint32_t, bool>> pairs, std::size_t keep);

// Starts a task on `loop` (by default the current one) that calls `callback` with every chunk
// published on `output` from now on, skipping what it falls behind on, until the broadcast closes.
runtime::AbortHandle install_output_callback(const runtime::broadcast::Sender<Chunk>& output, OutputCallback callback,
                                             runtime::LoopRef loop = {});

// Empties the registry and aborts every entry's output-callback tasks (the VM's shut-down).
void drain_process_output_tasks(ProcessRegistry& registry);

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

}  // namespace velkor::client
