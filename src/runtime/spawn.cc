#include "runtime/spawn.h"

namespace velkor::runtime::detail {

void launch(const std::shared_ptr<TaskRecord>& record) {
  Loop& loop = record->loop();
  bool adopted = false;
  try {
    adopted = loop.adopt(record);
    if (adopted) loop.post([record] { record->start(); });
  } catch (...) {
    // Out of memory on the way: the task never runs, and its frame (which holds the record) goes now.
    if (adopted) loop.forget(record.get());
    record->abandon();
    throw;
  }
  // Closed: the task never runs. Its destruction runs on this thread.
  if (!adopted) record->abandon();
}

}  // namespace velkor::runtime::detail
