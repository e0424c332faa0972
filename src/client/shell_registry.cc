#include "client/shell_registry.h"

namespace velkor::client {

std::shared_ptr<ShellEntry> ShellRegistry::find(const std::string& id) const {
  MutexLock lock(mutex_);
  const auto it = live_.find(id);
  return it != live_.end() ? it->second : nullptr;
}

void ShellRegistry::insert(const std::string& id, std::shared_ptr<ShellEntry> entry) {
  MutexLock lock(mutex_);
  live_[id] = std::move(entry);
}

std::shared_ptr<ShellEntry> ShellRegistry::erase(const std::string& id) {
  MutexLock lock(mutex_);
  const auto it = live_.find(id);
  if (it == live_.end()) return nullptr;
  auto entry = std::move(it->second);
  live_.erase(it);
  return entry;
}

std::vector<std::pair<std::string, std::shared_ptr<ShellEntry>>> ShellRegistry::take_all() {
  std::map<std::string, std::shared_ptr<ShellEntry>> all;
  {
    MutexLock lock(mutex_);
    all.swap(live_);
  }
  return {std::make_move_iterator(all.begin()), std::make_move_iterator(all.end())};
}

void ShellRegistry::record_exit(const std::string& id, std::int32_t code) {
  MutexLock lock(ring_mutex_);
  ring_.emplace_back(id, code);
  while (ring_.size() > kExitedShellsKept) ring_.pop_front();
}

std::optional<std::int32_t> ShellRegistry::exited(const std::string& id) const {
  MutexLock lock(ring_mutex_);
  for (auto it = ring_.rbegin(); it != ring_.rend(); ++it)
    if (it->first == id) return it->second;
  return std::nullopt;
}

void TrackedTasks::insert(std::uint64_t key, runtime::AbortHandle task) {
  MutexLock lock(mutex_);
  tasks_[key] = std::move(task);
}

void TrackedTasks::erase(std::uint64_t key) {
  MutexLock lock(mutex_);
  tasks_.erase(key);
}

std::optional<runtime::AbortHandle> TrackedTasks::take(std::uint64_t key) {
  MutexLock lock(mutex_);
  const auto it = tasks_.find(key);
  if (it == tasks_.end()) return std::nullopt;
  auto task = std::move(it->second);
  tasks_.erase(it);
  return task;
}

void close_shells_at_shutdown(ShellRegistry& shells, TrackedTasks& tasks) {
  for (auto& [id, entry] : shells.take_all())
    if (auto task = tasks.take(entry->task_key)) task->abort();
}

}  // namespace velkor::client
