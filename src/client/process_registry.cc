/*
 * Keeps the spawned processes by pid and the times at which process starts and exits were first
 * seen, each behind its own lock. Lookups hand out shared pointers, so an entry taken from the
 * registry stays alive after it is erased there.
 */
#include "client/process_registry.h"

#include <fmt/format.h>

#include <algorithm>

namespace velkor::client {

std::shared_ptr<ProcessEntry> ProcessRegistry::find(std::uint32_t pid) const {
  MutexLock lock(mutex_);
  const auto it = entries_.find(pid);
  return it != entries_.end() ? it->second : nullptr;
}

std::vector<std::pair<std::uint32_t, std::shared_ptr<ProcessEntry>>> ProcessRegistry::entries() const {
  MutexLock lock(mutex_);
  // The copy is made under the lock; callers then walk it without holding the registry.
  return {entries_.begin(), entries_.end()};
}

std::size_t ProcessRegistry::size() const {
  MutexLock lock(mutex_);
  return entries_.size();
}

void ProcessRegistry::insert(std::uint32_t pid, std::shared_ptr<ProcessEntry> entry) {
  MutexLock lock(mutex_);
  // An entry already stored under this pid is replaced.
  entries_[pid] = std::move(entry);
}

std::shared_ptr<ProcessEntry> ProcessRegistry::erase(std::uint32_t pid) {
  MutexLock lock(mutex_);
  const auto it = entries_.find(pid);
  if (it == entries_.end()) return nullptr;
  auto entry = std::move(it->second);
  entries_.erase(it);
  return entry;
}

std::vector<std::shared_ptr<ProcessEntry>> ProcessRegistry::take_all() {
  std::map<std::uint32_t, std::shared_ptr<ProcessEntry>> all;
  {
    MutexLock lock(mutex_);
    // Swapping empties the registry in one step, so the lock is not held while the result is
    // built.
    all.swap(entries_);
  }
  std::vector<std::shared_ptr<ProcessEntry>> out;
  out.reserve(all.size());
  for (auto& [_, e] : all) out.push_back(std::move(e));
  return out;
}

// With pids 1, 3 and 4 exited, 2 running and `keep` 2, two must go: the result is 1 and 3.
std::vector<std::uint32_t> exited_pids_to_prune(std::vector<std::pair<std::uint32_t, bool>> pairs, std::size_t keep) {
  std::vector<std::uint32_t> out;
  // This check also keeps the unsigned subtraction below from wrapping.
  if (pairs.size() <= keep) return out;
  // Pids are unique in the registry.
  std::sort(pairs.begin(), pairs.end());
  const std::size_t wanted = pairs.size() - keep;
  for (const auto& [pid, exited] : pairs) {
    if (out.size() == wanted) break;
    if (exited) out.push_back(pid);
  }
  return out;
}

void drain_process_output_tasks(ProcessRegistry& registry) {
  std::vector<runtime::AbortHandle> tasks;
  for (auto& entry : registry.take_all())
    for (auto& handle : entry->output_tasks) tasks.push_back(std::move(handle));
  // The registry is already empty and its lock released when the first task is aborted.
  for (auto& task : tasks) task.abort();
}

// --- first-seen times -------------------------------------------------------------------------------

void prune_string_f64_map(std::map<std::string, double>& map, std::size_t max) {
  while (map.size() > max) map.erase(map.begin());
}

double ObservedTimes::start_time(const std::string& key, double now) {
  MutexLock lock(mutex_);
  return observe(starts_, key, now);
}

double ObservedTimes::exit_time(const std::string& key, double now) {
  MutexLock lock(mutex_);
  return observe(exits_, key, now);
}

// The first time stored for a key wins, and later calls ignore `now`. The caller must hold
// `mutex_`.
double ObservedTimes::observe(std::map<std::string, double>& map, const std::string& key, double now) {
  if (const auto it = map.find(key); it != map.end()) return it->second;
  map.emplace(key, now);
  prune_string_f64_map(map, kObservedTimesLimit);
  // Looked up again because pruning may have dropped the key just added.
  const auto it = map.find(key);
  return it != map.end() ? it->second : now;
}

void ObservedTimes::forget(const std::string& process_id, std::uint32_t local_pid, std::optional<std::uint32_t> guest_pid) {
  MutexLock lock(mutex_);
  exits_.erase(process_id);
  // These keys must match the ones `merge_process_table` builds: it uses the local pid for
  // registry rows and the sidecar's pid for snapshot rows, so one process can have two.
  starts_.erase(fmt::format("{}:{}", process_id, local_pid));
  if (guest_pid) starts_.erase(fmt::format("{}:{}", process_id, *guest_pid));
}

std::size_t ObservedTimes::start_count() const {
  MutexLock lock(mutex_);
  return starts_.size();
}

std::size_t ObservedTimes::exit_count() const {
  MutexLock lock(mutex_);
  return exits_.size();
}

}  // namespace velkor::client
