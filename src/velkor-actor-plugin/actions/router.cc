#include "velkor-actor-plugin/actions/router.h"

namespace velkor::actions {

runtime::Task<void> dispatch(std::string name, SharedBytes args, ActionContext cx) {
  return ActionRouter::dispatch(std::move(name), std::move(args), cx);
}

bool is_awaited_action(std::string_view name) {
  const auto row = ActionRouter::find(name);
  return row && ActionRouter::built(*row) && ActionRouter::awaited(*row);
}

}  // namespace velkor::actions
