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

namespace {
// Inserts, first dropping the entries whose pumps are all gone whenever the map has doubled since
// that was last done.
template <class Map>
void keep_in(Map& map, std::size_t& swept_at, typename Map::key_type key, typename Map::mapped_type value) {
  if (map.size() >= 2 * swept_at + 64) {
    std::erase_if(map, [](const auto& entry) { return entry.second.expired(); });
    swept_at = map.size();
  }
  map[std::move(key)] = std::move(value);
}
}  // namespace

void Vars::keep_progress(std::uint32_t pid, std::weak_ptr<const OutputProgress> progress) {
  keep_in(process_progress, progress_swept_at_, pid, std::move(progress));
}

void Vars::keep_progress(const std::string& shell_id, std::weak_ptr<const OutputProgress> progress) {
  keep_in(shell_progress, shell_progress_swept_at_, shell_id, std::move(progress));
}

void Vars::clear() {
  for (auto& [_, task] : std::exchange(captures, {})) task.abort();
  for (auto& [_, task] : std::exchange(permission_pumps, {})) task.abort();
  for (auto& task : std::exchange(tasks, {})) task.abort();
  if (auto pump = std::exchange(cron_pump, std::nullopt)) pump->abort();
  live_ids.clear();
  capture_progress.clear();
  process_progress.clear();
  shell_progress.clear();
  tasks_swept_at_ = progress_swept_at_ = shell_progress_swept_at_ = 0;
}

}  // namespace velkor::actions
