#include "runtime/runtime.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

namespace velkor::runtime {

Result<std::unique_ptr<Runtime>> Runtime::create(RuntimeOptions options) {
  std::size_t n = options.loops;
  if (n == 0) n = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  std::unique_ptr<Runtime> rt(new Runtime());
  try {
    for (std::size_t i = 0; i < n; ++i) {
      rt->loops_.push_back(Loop::create(fmt::format("{}-{}", options.name, i)));
      rt->loads_.push_back(std::make_shared<std::atomic<std::size_t>>(0));
    }
    for (auto& loop : rt->loops_) loop->start();
  } catch (const std::exception& e) {
    rt->shutdown();
    return fail(e.what());
  }
  return rt;
}

Runtime::~Runtime() { shutdown(); }

Placement Runtime::place_actor() {
  std::size_t first = loops_.size() > 1 ? 1 : 0;
  std::size_t best = first;
  for (std::size_t i = first; i < loops_.size(); ++i) {
    if (loads_[i]->load(std::memory_order_relaxed) < loads_[best]->load(std::memory_order_relaxed)) best = i;
  }
  loads_[best]->fetch_add(1, std::memory_order_relaxed);
  return Placement(loops_[best], loads_[best]);
}

void Runtime::shutdown() {
  if (shut_down_.exchange(true)) return;
  // Called from one of our own loops (a host callback that we invoked, say): that thread cannot wait
  // for itself, so it closes its loop on its way out instead.
  Loop* self = Loop::current();
  for (auto& loop : loops_) loop->stop();
  for (auto& loop : loops_)
    if (loop.get() != self) loop->join();
  for (auto& loop : loops_) {
    if (loop.get() != self) loop->close();
    else loop->close_when_stopped();
  }
}

}  // namespace velkor::runtime
