#include "velkor-actor-plugin/actions/vars.h"

namespace velkor::actions {

std::string Vars::live_id(std::string_view session_id) const {
  const auto it = live_ids.find(std::string(session_id));
  return it != live_ids.end() ? it->second : std::string(session_id);
}

void Vars::keep(runtime::AbortHandle task) {
  if (tasks.size() >= 2 * tasks_swept_at_ + 64) {
    std::erase_if(tasks, [](const runtime::AbortHandle& t) { return t.ended(); });
    tasks_swept_at_ = tasks.size();
  }
  tasks.push_back(std::move(task));
}

void Vars::keep_progress(std::uint32_t pid, std::weak_ptr<const OutputProgress> progress) {
  if (process_progress.size() >= 2 * progress_swept_at_ + 64) {
    std::erase_if(process_progress, [](const auto& entry) { return entry.second.expired(); });
    progress_swept_at_ = process_progress.size();
  }
  process_progress[pid] = std::move(progress);
}

void Vars::clear() {
  for (auto& [_, task] : std::exchange(captures, {})) task.abort();
  for (auto& [_, task] : std::exchange(permission_pumps, {})) task.abort();
  for (auto& task : std::exchange(tasks, {})) task.abort();
  if (auto pump = std::exchange(cron_pump, std::nullopt)) pump->abort();
  live_ids.clear();
  process_progress.clear();
  tasks_swept_at_ = progress_swept_at_ = 0;
}

}  // namespace velkor::actions
