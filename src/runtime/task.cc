/*
 * Queues and cancels budget-spent awaits here, where WakeCell is a complete type.
 */
#include "runtime/task.h"

#include "runtime/wake.h"

namespace velkor::runtime::detail {

std::shared_ptr<WakeCell> requeue(std::coroutine_handle<> h) {
  if (Loop::current() == nullptr) return nullptr;
  auto cell = WakeCell::make(h);
  // Passes a copy; the returned cell lets the awaiter disarm this wake-up.
  WakeCell::wake(cell);
  return cell;
}

void disarm(WakeCell& cell) noexcept { cell.disarm(); }

}  // namespace velkor::runtime::detail
