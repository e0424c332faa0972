// The VM's whole process table and its forest.
//
// `Processes::all_processes` merges the sidecar's snapshot with the registry of spawned processes: the
// actor's own processes show their local pids, spawned command and arguments and the exit code the
// registry knows; pids, parent pids, groups and sessions that are guest pids of the actor's own
// processes are shown as their local pids; processes the snapshot no longer lists are added from the
// registry. Every row carries the time the table first saw it, the actor's exited processes also the
// time their exit was first seen. Rows are sorted by pid (stably).
//
// First-seen times live in the VM's `ObservedTimes` (client/process_registry.h).
//
// `build_process_forest` hangs each row under the first row built with its parent's pid; a row whose
// parents never reach a root (its own parent, a cycle) is left out. It, and the encoding of the
// forest, use no recursion: a chain of any depth costs heap, not stack.
#pragma once

#include "client/process_registry.h"
#include "codec/cbor_writer.h"
#include "codec/record.h"
#include "sidecar-protocol/responses.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::client {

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
