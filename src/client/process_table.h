// The VM's whole process table and its forest.
//
// `Velkor::all_processes` merges the sidecar's snapshot with the registry of spawned processes: the
// actor's own processes show their local pids, spawned command and arguments and the exit code the
// registry knows; pids, parent pids, groups and sessions that are guest pids of the actor's own
// processes are shown as their local pids; processes the snapshot no longer lists are added from the
// registry. Every row carries the time the table first saw it, the actor's exited processes also the
// time their exit was first seen. Rows are sorted by pid (stably).
//
// First-seen times live in two maps of at most 4096 keys each; past that the keys that sort first
// (bytewise) are dropped, so a new key that sorts before all others is dropped again at once and reads
// as "now" on every call.
//
// `build_process_forest` hangs each row under the first row built with its parent's pid; a row whose
// parents never reach a root (its own parent, a cycle) is left out. It, and the encoding of the
// forest, use no recursion: a chain of any depth costs heap, not stack.
#pragma once

#include "codec/cbor_writer.h"
#include "codec/record.h"
#include "sidecar-protocol/responses.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::client {

inline constexpr std::size_t kObservedTimesLimit = 4096;

enum class ProcessStatus { Running, Exited };
VELKOR_ENUM(ProcessStatus, codec::lower_case, Running, Exited)

struct ProcessInfo {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::uint32_t pgid = 0;
  std::uint32_t sid = 0;
  std::string driver;
  std::string command;
  std::vector<std::string> args;
  std::string cwd;
  ProcessStatus status = ProcessStatus::Running;
  std::optional<std::int32_t> exit_code;
  double start_time = 0;
  std::optional<double> exit_time;
  friend bool operator==(const ProcessInfo&, const ProcessInfo&) = default;
};
VELKOR_RECORD(ProcessInfo, (pid, ppid, pgid, sid, driver, command, args, cwd, status, exit_code, start_time, exit_time),
              codec::camel_case)

// One node of the forest: its row, and its children as indices into the same forest's node list.
struct ProcessForest {
  struct Node {
    ProcessInfo row;
    std::vector<std::size_t> children;
  };
  std::vector<Node> nodes;
  std::vector<std::size_t> roots;
};

ProcessForest build_process_forest(std::vector<ProcessInfo> rows);

// The forest as the reply's array of root nodes: each node an indefinite-length map of the row's
// twelve keys and "children", closed by a break.
void write_process_forest(cbor::Writer& out, const ProcessForest& forest);

// Milliseconds since the Unix epoch, with a fraction; 0 before the epoch.
double epoch_ms_now();

// The two first-seen maps of a VM, under one lock.
class ObservedTimes {
 public:
  double start_time(const std::string& key, double now) { return observe(starts_, key, now); }
  double exit_time(const std::string& key, double now) { return observe(exits_, key, now); }
  // Forgets a pruned process: its exit key and its start keys.
  void forget(const std::string& process_id, std::uint32_t local_pid, std::optional<std::uint32_t> guest_pid);
  std::size_t start_count() const;
  std::size_t exit_count() const;

 private:
  double observe(std::map<std::string, double>& map, const std::string& key, double now);
  mutable std::mutex mutex_;
  std::map<std::string, double> starts_;
  std::map<std::string, double> exits_;
};

// Drops the keys that sort first until at most `max` remain.
void prune_string_f64_map(std::map<std::string, double>& map, std::size_t max);

// What the merge reads of one registry entry.
struct RegistryRow {
  std::uint32_t local_pid = 0;
  std::string process_id;
  std::string command;
  std::vector<std::string> args;
  std::optional<std::int32_t> exit_code;
  std::optional<std::uint32_t> guest_pid;
};

// The table from one snapshot and two readings of the registry (the second may hold more).
std::vector<ProcessInfo> merge_process_table(const std::vector<sidecar::ProcessSnapshotEntry>& snapshot,
                                             const std::vector<RegistryRow>& first, const std::vector<RegistryRow>& second,
                                             ObservedTimes& times, double now);

}  // namespace velkor::client
