// Any process table a sidecar may send, merged with a registry that shares some of its ids and pids:
// the merge keeps every row and sorts them by pid; the forest holds each row at most once, only rows
// that reach a root, every child under a row with its parent's pid; its encoding is one whole item
// with one map per node, however deep.
#include "client/process_table.h"
#include "testing/cbor_shape.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace {

using velkor::client::ProcessInfo;
using velkor::client::RegistryRow;

void check(bool ok) {
  if (!ok) std::abort();
}

// Small numbers, so that pids, parents and ids collide often.
struct Input {
  std::span<const std::uint8_t> b;
  std::size_t at = 0;
  std::uint8_t next() { return at < b.size() ? b[at++] : 0; }
  bool more() const { return at < b.size(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{{data, std::min<std::size_t>(size, 4096)}};
  std::vector<velkor::sidecar::ProcessSnapshotEntry> snapshot;
  std::vector<RegistryRow> registry;
  const std::size_t own = in.next() % 8;
  for (std::size_t i = 0; i < own; ++i) {
    RegistryRow r;
    r.local_pid = 1'000'000 + in.next() % 16;
    r.process_id = "p" + std::to_string(in.next() % 8);
    const std::uint8_t flags = in.next();
    if (flags & 1) r.exit_code = flags >> 4;
    if (flags & 2) r.guest_pid = in.next() % 32;
    registry.push_back(std::move(r));
  }
  while (in.more()) {
    velkor::sidecar::ProcessSnapshotEntry e;
    e.process_id = "p" + std::to_string(in.next() % 12);
    e.pid = in.next() % 32;
    e.ppid = in.next() % 33;
    e.pgid = e.sid = e.pid;
    const std::uint8_t s = in.next();
    e.status = static_cast<velkor::sidecar::ProcessSnapshotStatus>(s % 3);
    if (s & 4) e.exit_code = s >> 3;
    snapshot.push_back(std::move(e));
  }

  velkor::client::ObservedTimes times;
  const auto rows = velkor::client::merge_process_table(snapshot, registry, registry, times, 1.0);
  check(rows.size() >= snapshot.size() && rows.size() <= snapshot.size() + registry.size());
  for (std::size_t i = 1; i < rows.size(); ++i) check(rows[i - 1].pid <= rows[i].pid);
  check(times.start_count() <= velkor::client::kObservedTimesLimit);

  const auto forest = velkor::client::build_process_forest(rows);
  check(forest.nodes.size() <= rows.size());
  std::vector<int> parents(forest.nodes.size(), 0);
  for (const auto& node : forest.nodes)
    for (const std::size_t c : node.children) {
      check(c < forest.nodes.size());
      check(forest.nodes[c].row.ppid == node.row.pid);
      ++parents[c];
    }
  for (const std::size_t r : forest.roots) ++parents[r];
  for (const int p : parents) check(p == 1);  // each node hangs in exactly one place

  velkor::Bytes out;
  velkor::cbor::Writer writer(out);
  velkor::client::write_process_forest(writer, forest);
  const auto shape = velkor::testing::cbor_shape(out.span());
  check(shape.whole && shape.maps == forest.nodes.size());
  return 0;
}
