// The VM's record of its interactive shells: the live ones, the exit codes of the last 2048 that
// exited, and the tasks the VM's shut-down aborts.
//
// Part of the VM's state (client/vm_state.h), below the shells family (client/shells.h), which opens,
// drives and waits for shells through it. Each map step and each ring step takes its own lock, never
// across a wait.
#pragma once

#include "support/thread_annotations.h"
#include "client/byte_stream.h"
#include "client/error.h"
#include "runtime/broadcast.h"
#include "runtime/oneshot.h"
#include "runtime/spawn.h"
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
#include <variant>
#include <vector>

namespace velkor::client {

inline constexpr std::size_t kExitedShellsKept = 2048;
inline constexpr std::size_t kShellOutputChunks = 1024;

// What goes to one shell's terminal, in the order of the calls: input, or a new size. One that its
// caller waits for carries the sender of its outcome.
struct ShellInput {
  struct Size {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
  };
  std::variant<SharedBytes, Size> what;
  std::optional<runtime::OneShotSender<ClientResult<void>>> done;
  std::string shell_id;  // of a write its caller waits for, for its debug lines
};

// The writes and resizes of one shell, sent in order by one task at a time once the gate is open.
struct ShellWrites {
  Mutex mutex;
  std::deque<ShellInput> pending GUARDED_BY(mutex);
  bool sending GUARDED_BY(mutex) = false;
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
  mutable Mutex mutex_;
  std::map<std::string, std::shared_ptr<ShellEntry>> live_ GUARDED_BY(mutex_);
  mutable Mutex ring_mutex_;
  std::deque<std::pair<std::string, std::int32_t>> ring_ GUARDED_BY(ring_mutex_);
};

// Tasks the VM's shut-down deals with, by key.
class TrackedTasks {
 public:
  void insert(std::uint64_t key, runtime::AbortHandle task);
  void erase(std::uint64_t key);
  std::optional<runtime::AbortHandle> take(std::uint64_t key);

 private:
  Mutex mutex_;
  std::map<std::uint64_t, runtime::AbortHandle> tasks_ GUARDED_BY(mutex_);
};

// The VM's shut-down: every shell leaves the map and its task is aborted at once; its streams end and
// it has no exit code.
void close_shells_at_shutdown(ShellRegistry& shells, TrackedTasks& tasks);

}  // namespace velkor::client
