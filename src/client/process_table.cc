/*
 * Merges the sidecar's process snapshot with the client's own registry rows into one table sorted
 * by pid, arranges such rows into a forest by parent pid, and writes the forest as nested CBOR
 * maps. Nodes refer to their children by index, not by pointer. Building and writing both walk the
 * tree with an explicit stack, so a long chain of processes does not deepen the call stack. The
 * state carried from one merge to the next is the caller's `ObservedTimes`, which lets a process
 * keep its first-seen times.
 */
#include "client/process_table.h"

#include "client/error.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

namespace velkor::client {

double epoch_ms_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch reads as 0, not as a negative time.
  if (since.count() < 0) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  const auto seconds = ns / 1'000'000'000;
  const auto rest = ns % 1'000'000'000;
  // Seconds and remainder are converted separately because a present-day nanosecond count is too
  // large for a double to hold exactly. 1,500,000,000 ns gives (1 + 0.5) * 1000 = 1500 ms.
  return (static_cast<double>(seconds) + static_cast<double>(rest) / 1e9) * 1000.0;
}

// --- the merge --------------------------------------------------------------------------------------

std::vector<ProcessInfo> merge_process_table(const std::vector<sidecar::ProcessSnapshotEntry>& snapshot,
                                             const std::vector<RegistryRow>& first, const std::vector<RegistryRow>& second,
                                             ObservedTimes& times, double now) {
  // The keys and pointers refer into `first`, which must stay unchanged during the merge.
  std::map<std::string_view, const RegistryRow*> by_process_id;
  std::map<std::uint32_t, std::uint32_t> guest_to_local;
  for (const RegistryRow& r : first) {
    by_process_id[r.process_id] = &r;
    if (r.guest_pid) guest_to_local[*r.guest_pid] = r.local_pid;
  }
  // Translates a sidecar pid to the pid the client gave out; a pid without a mapping passes
  // through unchanged. Parent, group and session ids go through it too, so links between rows
  // still match after the translation.
  const auto local = [&](std::uint32_t pid) {
    const auto it = guest_to_local.find(pid);
    return it != guest_to_local.end() ? it->second : pid;
  };

  std::vector<ProcessInfo> rows;
  rows.reserve(snapshot.size() + second.size());
  std::unordered_set<std::uint32_t> seen;
  for (const sidecar::ProcessSnapshotEntry& e : snapshot) {
    ProcessInfo row;
    row.pid = local(e.pid);
    row.ppid = local(e.ppid);
    row.pgid = local(e.pgid);
    row.sid = local(e.sid);
    row.driver = e.driver;
    row.cwd = e.cwd;
    // The key takes the sidecar's pid as reported, not the translated `row.pid`.
    row.start_time = times.start_time(fmt::format("{}:{}", e.process_id, e.pid), now);
    const auto own = by_process_id.find(e.process_id);
    if (own != by_process_id.end()) {
      const RegistryRow& r = *own->second;
      // For a process the client spawned, the registry decides the status, command and arguments;
      // the snapshot's exit code is used only while the registry has none.
      row.status = r.exit_code ? ProcessStatus::Exited : ProcessStatus::Running;
      row.exit_code = r.exit_code ? r.exit_code : e.exit_code;
      if (r.exit_code) row.exit_time = times.exit_time(r.process_id, now);
      row.command = r.command;
      row.args = r.args;
    } else {
      // Processes the client did not spawn get no exit time, even when exited.
      row.status = e.status == sidecar::ProcessSnapshotStatus::Exited ? ProcessStatus::Exited : ProcessStatus::Running;
      row.exit_code = e.exit_code;
      row.command = e.command;
      row.args = e.args;
    }
    seen.insert(row.pid);
    rows.push_back(std::move(row));
  }
  for (const RegistryRow& r : second) {
    // `seen` holds translated pids. If local pid 1000000 maps to guest pid 42, the snapshot's row
    // 42 was added as 1000000, and the registry row is skipped here instead of appearing twice.
    if (seen.contains(r.local_pid)) continue;
    ProcessInfo row;
    row.pid = r.local_pid;
    // With no snapshot row to supply them, the parent is 0 and the process counts as its own group
    // and session leader.
    row.ppid = 0;
    row.pgid = r.local_pid;
    row.sid = r.local_pid;
    row.command = r.command;
    row.args = r.args;
    row.status = r.exit_code ? ProcessStatus::Exited : ProcessStatus::Running;
    row.exit_code = r.exit_code;
    row.start_time = times.start_time(fmt::format("{}:{}", r.process_id, r.local_pid), now);
    if (r.exit_code) row.exit_time = times.exit_time(r.process_id, now);
    rows.push_back(std::move(row));
  }
  // Stable by pid: equal pids keep their order.
  std::vector<std::pair<std::uint32_t, std::size_t>> order;
  order.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) order.emplace_back(rows[i].pid, i);
  // The index breaks ties: pids 7, 3, 7 sort as (3,1), (7,0), (7,2).
  std::sort(order.begin(), order.end());
  std::vector<ProcessInfo> sorted;
  sorted.reserve(rows.size());
  for (const auto& [_, i] : order) sorted.push_back(std::move(rows[i]));
  return sorted;
}

// --- the forest -------------------------------------------------------------------------------------

ProcessForest build_process_forest(std::vector<ProcessInfo> rows) {
  const std::size_t n = rows.size();
  std::unordered_set<std::uint32_t> pids;
  pids.reserve(n);
  for (const ProcessInfo& r : rows) pids.insert(r.pid);
  std::unordered_map<std::uint32_t, std::vector<std::size_t>> children_of;
  std::vector<std::size_t> roots;
  for (std::size_t i = 0; i < n; ++i) {
    // A row whose parent pid is not in the table becomes a root.
    if (pids.contains(rows[i].ppid)) children_of[rows[i].ppid].push_back(i);
    else roots.push_back(i);
  }

  // A row is claimed when the first row built with its parent's pid takes it as a child, so it hangs
  // there and nowhere else, however many rows share that pid.
  std::vector<bool> claimed(n, false);
  ProcessForest forest;
  forest.nodes.reserve(n);
  struct Frame {
    std::size_t node;
    std::vector<std::size_t> pending;  // rows still to build under this node, in order
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  // Adds the node and claims its children before any of them is built. Given a root with pid 5 and
  // a second row with pid 5 and parent 5, the second becomes the child of the first; being
  // claimed, it does not find itself again when opened.
  const auto open = [&](std::size_t row) {
    const std::size_t node = forest.nodes.size();
    const std::uint32_t pid = rows[row].pid;
    forest.nodes.push_back({std::move(rows[row]), {}});
    claimed[row] = true;
    Frame frame{node, {}};
    if (const auto it = children_of.find(pid); it != children_of.end()) {
      for (const std::size_t c : it->second)
        if (!claimed[c]) {
          claimed[c] = true;
          frame.pending.push_back(c);
        }
    }
    stack.push_back(std::move(frame));
    return node;
  };
  for (const std::size_t root : roots) {
    forest.roots.push_back(open(root));
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next == top.pending.size()) {
        stack.pop_back();
        continue;
      }
      const std::size_t parent = top.node;
      const std::size_t child = top.pending[top.next++];
      const std::size_t node = open(child);  // may move `top`: not used after this
      forest.nodes[parent].children.push_back(node);
    }
  }
  return forest;
}

namespace {

// Writes keys and values only; the caller opens and closes the map around them. A missing exit
// code or exit time is written as null, not left out.
void write_row_entries(cbor::Writer& w, const ProcessInfo& r) {
  w.text("pid");
  w.unsigned_int(r.pid);
  w.text("ppid");
  w.unsigned_int(r.ppid);
  w.text("pgid");
  w.unsigned_int(r.pgid);
  w.text("sid");
  w.unsigned_int(r.sid);
  w.text("driver");
  w.text(r.driver);
  w.text("command");
  w.text(r.command);
  w.text("args");
  w.array(r.args.size());
  for (const auto& a : r.args) w.text(a);
  w.text("cwd");
  w.text(r.cwd);
  w.text("status");
  w.text(codec::enum_name(r.status));
  w.text("exitCode");
  if (r.exit_code) w.signed_int(*r.exit_code);
  else w.null();
  w.text("startTime");
  w.float64(r.start_time);
  w.text("exitTime");
  if (r.exit_time) w.float64(*r.exit_time);
  else w.null();
}

// These CBOR bytes frame a map whose entry count is not declared, so each map opened must be
// closed by its own break.
constexpr std::uint8_t kIndefiniteMap = 0xBF;
constexpr std::uint8_t kBreak = 0xFF;

}  // namespace

// Each node's map stays open while its children are written as elements of its last entry, and the
// break follows the last child. A root with one child gives: map start, root entries, array of 1,
// map start, child entries, array of 0, break, break.
void write_process_forest(cbor::Writer& w, const ProcessForest& forest) {
  struct Frame {
    std::size_t node;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  const auto open = [&](std::size_t node) {
    const auto& n = forest.nodes[node];
    w.out().push_back(kIndefiniteMap);
    write_row_entries(w, n.row);
    w.text("children");
    w.array(n.children.size());
    stack.push_back({node});
  };
  w.array(forest.roots.size());
  for (const std::size_t root : forest.roots) {
    open(root);
    while (!stack.empty()) {
      Frame& top = stack.back();
      // This refers into the forest, not the stack, so it stays valid when `open` grows the stack.
      const auto& children = forest.nodes[top.node].children;
      if (top.next == children.size()) {
        w.out().push_back(kBreak);
        stack.pop_back();
        continue;
      }
      open(children[top.next++]);
    }
  }
}

}  // namespace velkor::client
