// The VM's record of the processes the client spawned, and the first-seen times of the process table.
//
// Part of the VM's state (client/vm_state.h), below the families that read it: the spawned
// processes (client/processes.h) register, prune and signal through it, the process table
// (client/process_table.h) merges it with the sidecar's snapshot.
//
// An entry stays after its process exited, so that its code can still be read, until room is needed:
// at most 1024 entries per VM. Lookups take the map's own lock for one step; registration and
// pruning are serialised by `registration`, which is taken first, before the lock of the first-seen
// times, never the other way round. No lock is held across a wait.
#pragma once

#include "support/thread_annotations.h"
#include "client/byte_stream.h"
#include "runtime/broadcast.h"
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
#include <vector>

namespace velkor::client {

inline constexpr std::size_t kProcessRegistryLimit = 1024;
inline constexpr std::size_t kProcessOutputChunks = 1024;
inline constexpr std::uint64_t kFirstLocalPid = 1'000'000;
inline constexpr std::size_t kObservedTimesLimit = 4096;

// The writes and the close of one process's standard input, sent in order by one task at a time.
struct StdinQueue {
  Mutex mutex;
  std::deque<std::optional<SharedBytes>> pending GUARDED_BY(mutex);  // none: the close
  bool sending GUARDED_BY(mutex) = false;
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

class ProcessRegistry {
 public:
  std::shared_ptr<ProcessEntry> find(std::uint32_t pid) const;
  // Every entry, in pid order.
  std::vector<std::pair<std::uint32_t, std::shared_ptr<ProcessEntry>>> entries() const;
  std::size_t size() const;
  void insert(std::uint32_t pid, std::shared_ptr<ProcessEntry> entry);
  std::shared_ptr<ProcessEntry> erase(std::uint32_t pid);
  std::vector<std::shared_ptr<ProcessEntry>> take_all();

  Mutex registration ACQUIRED_BEFORE(mutex_);

 private:
  mutable Mutex mutex_;
  std::map<std::uint32_t, std::shared_ptr<ProcessEntry>> entries_ GUARDED_BY(mutex_);
};

// Of the (pid, exited) pairs, the exited pids to remove so that `keep` remain, lowest pids first;
// fewer when not enough have exited, none when there are no more than `keep`.
std::vector<std::uint32_t> exited_pids_to_prune(std::vector<std::pair<std::uint32_t, bool>> pairs, std::size_t keep);

// Empties the registry and aborts every entry's output-callback tasks (the VM's shut-down).
void drain_process_output_tasks(ProcessRegistry& registry);

// The two first-seen maps of a VM (process starts and exits as the process table first saw them),
// under one lock. Each holds at most 4096 keys; past that the keys that sort first (bytewise) are
// dropped, so a new key that sorts before all others is dropped again at once and reads as "now".
class ObservedTimes {
 public:
  double start_time(const std::string& key, double now) EXCLUDES(mutex_);
  double exit_time(const std::string& key, double now) EXCLUDES(mutex_);
  // Forgets a pruned process: its exit key and its start keys.
  void forget(const std::string& process_id, std::uint32_t local_pid, std::optional<std::uint32_t> guest_pid);
  std::size_t start_count() const;
  std::size_t exit_count() const;

 private:
  static double observe(std::map<std::string, double>& map, const std::string& key, double now);
  mutable Mutex mutex_;
  std::map<std::string, double> starts_ GUARDED_BY(mutex_);
  std::map<std::string, double> exits_ GUARDED_BY(mutex_);
};

// Drops the keys that sort first until at most `max` remain.
void prune_string_f64_map(std::map<std::string, double>& map, std::size_t max);

}  // namespace velkor::client
