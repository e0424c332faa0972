// Interactive shells in the VM.
//
// `Velkor::open_shell` registers a shell ("shell-{n}", n counting from 1 per VM) and returns its id at
// once; a task of its own starts the program (by default "sh", with VELKOR_EXEC_TTY=1 and the size in
// COLUMNS and LINES when given), opens the shell's spawn gate when the sidecar has started it,
// publishes its output on two broadcasts of 1024 chunks and ends at its exit, which the last 2048
// exits of the VM keep for `wait_shell`. Input, resizes and the close wait for the gate.
//
// A start that the sidecar does not confirm with a started process (a transport failure, a rejection,
// any other answer) is no live shell: it is logged ("open_shell spawn failed") and the shell goes
// without an exit code, so its streams end, waiting for it fails and what was queued for it is sent
// and fails. The writes of `write_shell` go out in call order, those made before the gate opened too.
// Nothing the shell says is lost on its way from the sidecar (its task reads its own queue of
// events, as a spawned process's does).
#pragma once

#include "client/byte_stream.h"
#include "client/processes.h"
#include "runtime/broadcast.h"
#include "runtime/spawn.h"
#include "runtime/task.h"
#include "runtime/watch.h"
#include "support/shared_bytes.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velkor::client {

inline constexpr std::size_t kExitedShellsKept = 2048;
inline constexpr std::size_t kShellOutputChunks = 1024;

struct OpenShellOptions {
  std::optional<std::string> command;  // none: "sh"
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> cwd;  // none: the start request names none
  OutputCallback on_stderr;        // standard error only
  std::optional<std::uint16_t> cols;
  std::optional<std::uint16_t> rows;
};

// The writes of `write_shell` to one shell, sent in order by one task at a time once the gate is open.
struct ShellWrites {
  std::mutex mutex;
  std::deque<SharedBytes> pending;
  bool sending = false;
};

struct ShellEntry {
  runtime::broadcast::Sender<Chunk> stdout_tx;
  runtime::broadcast::Sender<Chunk> stderr_tx;
  std::string process_id;  // "shell-{uuid}"
  runtime::watch::Sender<bool> spawn_gate;
  runtime::watch::Sender<std::optional<std::int32_t>> exit_code;
  std::uint64_t task_key = 0;  // its task in the tracked tasks
  std::shared_ptr<ShellWrites> writes = std::make_shared<ShellWrites>();
};

// The live shells of a VM and the exit codes of the last 2048 that exited. Each map step and each
// ring step takes its own lock, never across a wait.
class ShellRegistry {
 public:
  std::shared_ptr<ShellEntry> find(const std::string& id) const;
  void insert(const std::string& id, std::shared_ptr<ShellEntry> entry);
  std::shared_ptr<ShellEntry> erase(const std::string& id);
  std::vector<std::pair<std::string, std::shared_ptr<ShellEntry>>> take_all();
  // The exit ring: pushes (dropping the oldest past 2048) and finds the newest code of an id.
  void record_exit(const std::string& id, std::int32_t code);
  std::optional<std::int32_t> exited(const std::string& id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ShellEntry>> live_;
  mutable std::mutex ring_mutex_;
  std::deque<std::pair<std::string, std::int32_t>> ring_;
};

// Tasks the VM's shut-down deals with, by key.
class TrackedTasks {
 public:
  void insert(std::uint64_t key, runtime::AbortHandle task);
  void erase(std::uint64_t key);
  std::optional<runtime::AbortHandle> take(std::uint64_t key);

 private:
  std::mutex mutex_;
  std::map<std::uint64_t, runtime::AbortHandle> tasks_;
};

struct VelkorInner;
// The VM's shut-down: every shell leaves the map and its task is aborted at once; its streams end and
// it has no exit code.
void close_shells_at_shutdown(VelkorInner& vm);

// Until the gate holds true, or can no longer change (every sending side gone); callers go on either way.
runtime::Task<void> wait_for_spawn(runtime::watch::Receiver<bool> gate);

}  // namespace velkor::client
