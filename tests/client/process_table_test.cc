// The VM's process table: the merge of a snapshot with the registry, the first-seen times and their
// bound, the forest and its encoding at any depth.
#include "client/process_table.h"

#include "codec/cbor_reader.h"
#include "codec/json_compat.h"
#include "testing/cbor_shape.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace velkor::client {
namespace {

using sidecar::ProcessSnapshotEntry;
using sidecar::ProcessSnapshotStatus;

ProcessSnapshotEntry snap(std::string process_id, std::uint32_t pid, std::uint32_t ppid, ProcessSnapshotStatus status,
                          std::optional<std::int32_t> exit_code = std::nullopt) {
  ProcessSnapshotEntry e;
  e.process_id = std::move(process_id);
  e.pid = pid;
  e.ppid = ppid;
  e.pgid = pid;
  e.sid = ppid;
  e.driver = "native";
  e.command = "snap-" + std::to_string(pid);
  e.args = {"from-snapshot"};
  e.cwd = "/w";
  e.status = status;
  e.exit_code = exit_code;
  return e;
}

RegistryRow own(std::uint32_t local, std::string process_id, std::optional<std::int32_t> exit_code,
                std::optional<std::uint32_t> guest) {
  return {local, std::move(process_id), "spawned-" + std::to_string(local), {"a", "b"}, exit_code, guest};
}

TEST(ProcessTable, MergesTheSnapshotWithTheRegistry) {
  const std::vector<RegistryRow> registry = {
      own(1'000'000, "proc-a", 3, 4000),              // exited; the snapshot still says Running
      own(1'000'001, "proc-b", std::nullopt, 4001),   // running; the snapshot says Exited with 9
      own(1'000'002, "proc-c", 0, std::nullopt),      // gone from the snapshot
      own(4003, "proc-d", std::nullopt, std::nullopt),  // its local pid is some snapshot row's pid
  };
  const std::vector<ProcessSnapshotEntry> snapshot = {
      snap("proc-a", 4000, 1, ProcessSnapshotStatus::Running),
      snap("proc-b", 4001, 4000, ProcessSnapshotStatus::Exited, 9),
      snap("guest-4002", 4002, 4000, ProcessSnapshotStatus::Stopped),
      snap("guest-4003", 4003, 4001, ProcessSnapshotStatus::Exited, 5),
  };
  ObservedTimes times;
  const auto rows = merge_process_table(snapshot, registry, registry, times, 1000.5);
  ASSERT_EQ(rows.size(), 5u);

  // Sorted by pid: the two foreign rows first, then the actor's own by their local pids.
  const auto& d = rows[0];
  EXPECT_EQ(d.pid, 4002u);
  EXPECT_EQ(d.ppid, 1'000'000u) << "a parent that is one of ours shows its local pid";
  EXPECT_EQ(d.status, ProcessStatus::Running) << "Stopped reads as running";
  EXPECT_EQ(d.command, "snap-4002");
  EXPECT_EQ(d.exit_time, std::nullopt);

  const auto& e = rows[1];
  EXPECT_EQ(e.pid, 4003u);
  EXPECT_EQ(e.ppid, 1'000'001u);
  EXPECT_EQ(e.status, ProcessStatus::Exited);
  EXPECT_EQ(e.exit_code, 5);
  EXPECT_EQ(e.exit_time, std::nullopt) << "foreign processes never carry an exit time";

  const auto& a = rows[2];
  EXPECT_EQ(a.pid, 1'000'000u);
  EXPECT_EQ(a.pgid, 1'000'000u);
  EXPECT_EQ(a.status, ProcessStatus::Exited) << "the registry's exit wins over the snapshot";
  EXPECT_EQ(a.exit_code, 3);
  EXPECT_EQ(a.exit_time, 1000.5);
  EXPECT_EQ(a.command, "spawned-1000000");
  EXPECT_EQ(a.args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(a.driver, "native");
  EXPECT_EQ(a.cwd, "/w");

  const auto& b = rows[3];
  EXPECT_EQ(b.status, ProcessStatus::Running) << "no exit known to the registry yet";
  EXPECT_EQ(b.exit_code, 9) << "then the snapshot's code shows";
  EXPECT_EQ(b.exit_time, std::nullopt);
  EXPECT_EQ(b.sid, 1'000'000u);

  const auto& c = rows[4];
  EXPECT_EQ(c.pid, 1'000'002u);
  EXPECT_EQ(c.ppid, 0u);
  EXPECT_EQ(c.pgid, 1'000'002u);
  EXPECT_EQ(c.sid, 1'000'002u);
  EXPECT_EQ(c.driver, "");
  EXPECT_EQ(c.cwd, "");
  EXPECT_EQ(c.status, ProcessStatus::Exited);

  // The keys: guest pid while listed, local pid when only the registry has it.
  EXPECT_EQ(times.start_time("proc-a:4000", 9), 1000.5);
  EXPECT_EQ(times.start_time("proc-c:1000002", 9), 1000.5);
  EXPECT_EQ(times.start_time("proc-d:4003", 9), 9) << "the registry row that collided was not added";
  EXPECT_EQ(times.exit_time("proc-a", 9), 1000.5);
  EXPECT_EQ(times.exit_time("proc-b", 9), 9) << "no exit time was taken for a running process";
}

TEST(ProcessTable, EmptyInEmptyOut) {
  ObservedTimes times;
  const auto rows = merge_process_table({}, {}, {}, times, 1);
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(build_process_forest(rows).roots.empty());
}

TEST(ProcessTable, FirstSeenTimesStayUntilPrunedAndTheBoundDropsTheKeysThatSortFirst) {
  ObservedTimes times;
  const std::vector<ProcessSnapshotEntry> first = {snap("guest-1", 1, 0, ProcessSnapshotStatus::Running)};
  const std::vector<ProcessSnapshotEntry> second = {snap("guest-1", 1, 0, ProcessSnapshotStatus::Running),
                                                    snap("guest-2", 2, 0, ProcessSnapshotStatus::Running)};
  EXPECT_EQ(merge_process_table(first, {}, {}, times, 10)[0].start_time, 10);
  const auto again = merge_process_table(second, {}, {}, times, 20);
  EXPECT_EQ(again[0].start_time, 10);
  EXPECT_EQ(again[1].start_time, 20);

  for (int i = 0; i < 4096; ++i) times.start_time(fmt::format("k{:05}", i), 30);
  EXPECT_EQ(times.start_count(), 4096u);
  EXPECT_EQ(times.start_time("a-first", 40), 40);
  EXPECT_EQ(times.start_time("a-first", 50), 50) << "a key that sorts first is dropped again at once";
  EXPECT_EQ(times.start_count(), 4096u);
  EXPECT_EQ(times.start_time("k00004", 60), 30) << "the others stay";
  EXPECT_EQ(times.start_time("z-last", 70), 70);
  EXPECT_EQ(times.start_time("z-last", 80), 70) << "a key that sorts last stays, and an early one went for it";

  std::map<std::string, double> map = {{"b", 1}, {"a", 2}, {"ab", 3}, {"c", 4}};
  prune_string_f64_map(map, 2);
  EXPECT_EQ(map, (std::map<std::string, double>{{"b", 1}, {"c", 4}})) << "a prefix sorts before the longer key";
}

ProcessInfo row(std::uint32_t pid, std::uint32_t ppid) {
  ProcessInfo r;
  r.pid = pid;
  r.ppid = ppid;
  r.command = "c" + std::to_string(pid);
  return r;
}

// The forest as "pid(children...)", roots separated by spaces.
std::string shape(const ProcessForest& f) {
  std::string out;
  std::vector<std::pair<std::size_t, std::size_t>> stack;  // node, next child
  for (const std::size_t root : f.roots) {
    if (!out.empty()) out += ' ';
    out += std::to_string(f.nodes[root].row.pid);
    stack.push_back({root, 0});
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      const auto& children = f.nodes[node].children;
      if (next == children.size()) {
        if (!children.empty()) out += ')';
        stack.pop_back();
        continue;
      }
      out += next == 0 ? "(" : ",";
      const std::size_t child = children[next++];
      out += std::to_string(f.nodes[child].row.pid);
      stack.push_back({child, 0});
    }
  }
  return out;
}

TEST(ProcessForest, KeepsRowOrderAndLeavesOutWhatNeverReachesARoot) {
  struct Case {
    std::vector<ProcessInfo> rows;
    std::string forest;
  };
  const Case cases[] = {
      {{row(1, 0), row(2, 1), row(3, 1), row(4, 2), row(5, 0)}, "1(2(4),3) 5"},
      {{row(1, 1)}, ""},                                         // its own parent
      {{row(1, 0), row(7, 8), row(8, 9), row(9, 7)}, "1"},       // a cycle
      {{row(1, 0), row(2, 0), row(2, 0), row(3, 2)}, "1 2(3) 2"},  // children under the first of a pid
      {{row(2, 2), row(2, 0), row(3, 2)}, "2(2,3)"},
      // A child of a pid that a child shares goes under the first row built with that pid, once.
      {{row(5, 0), row(5, 5), row(6, 5)}, "5(5,6)"},  // a self-parented row hangs under a root of its pid
  };
  for (const auto& c : cases) EXPECT_EQ(shape(build_process_forest(c.rows)), c.forest);
}

TEST(ProcessForest, AChainOfAHundredThousandBuildsAndEncodesWithoutRecursion) {
  std::vector<ProcessInfo> rows;
  constexpr std::uint32_t kDepth = 100'000;
  for (std::uint32_t pid = 1; pid <= kDepth; ++pid) rows.push_back(row(pid, pid - 1));
  const auto forest = build_process_forest(std::move(rows));
  ASSERT_EQ(forest.roots.size(), 1u);
  Bytes out;
  cbor::Writer writer(out);
  write_process_forest(writer, forest);
  const auto w = testing::cbor_shape(out.span());
  EXPECT_TRUE(w.whole);
  EXPECT_EQ(w.maps, kDepth);
  EXPECT_EQ(w.depth, kDepth);
}

TEST(ProcessForest, ANodeIsItsRowsTwelveKeysThenChildrenInAnIndefiniteMap) {
  ProcessInfo r = row(5, 0);
  r.args = {"x"};
  r.status = ProcessStatus::Exited;
  r.exit_code = -1;
  r.start_time = 1.5;
  std::vector<ProcessInfo> rows = {r, row(6, 5)};
  Bytes out;
  cbor::Writer writer(out);
  write_process_forest(writer, build_process_forest(rows));
  // The same row through the record encoder, without its map head, is what each node holds.
  auto expected_row = cbor::encode_json_compat(r).value();
  const auto child_row = cbor::encode_json_compat(row(6, 5)).value();
  std::string expected = "\x81\xbf";
  expected += std::string(expected_row.view().substr(1));
  expected += "\x68" "children" "\x81\xbf";
  expected += std::string(child_row.view().substr(1));
  expected += "\x68" "children" "\x80\xff\xff";
  EXPECT_EQ(out.view(), expected);
}

}  // namespace
}  // namespace velkor::client
