#include "velkor-actor-plugin/actions/router.h"

namespace velkor::actions {

runtime::Task<void> dispatch(std::string name, SharedBytes args, ActionContext cx) {
  return ActionRouter::dispatch(std::move(name), std::move(args), cx);
}

}  // namespace velkor::actions
