#include "velkor-actor-plugin/actions/vars.h"

namespace velkor::actions {

std::string Vars::live_id(std::string_view session_id) const {
  const auto it = live_ids.find(std::string(session_id));
  return it != live_ids.end() ? it->second : std::string(session_id);
}

void Vars::clear() {
  for (auto& [_, task] : std::exchange(captures, {})) task.abort();
  for (auto& [_, task] : std::exchange(permission_pumps, {})) task.abort();
  for (auto& task : std::exchange(tasks, {})) task.abort();
  if (auto pump = std::exchange(cron_pump, std::nullopt)) pump->abort();
  live_ids.clear();
}

}  // namespace velkor::actions
