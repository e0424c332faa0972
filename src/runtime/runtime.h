// The plug-in's task runtime: one single-threaded loop per core, and where work is placed.
//
// A `Runtime` owns its loops from `create` until `shutdown` (also run by the destructor). Placement
// follows two rules:
// - an actor gets one loop for everything it owns (run loop, worker, pumps, VM client state), chosen
//   as the actor loop with the fewest actors right now;
// - sidecar transports live on loop 0, which takes no actor as long as there are other loops, so a
//   host that blocks inside one of its slots cannot stall a sidecar that many actors share.
//
// `shutdown` stops every loop, waits for the threads, then destroys every task still owned by a loop
// (parked ones too, so their guards run) and every queued handler. Called from one of the runtime's
// own loop threads, it cannot wait for that thread: that loop is closed by its thread as soon as the
// running handler returns, after `shutdown` has returned. Work handed to the runtime after that (a spawn, a post,
// a completion from a host thread) finds its loop closed and is dropped.
#pragma once

#include "runtime/loop.h"
#include "support/result.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace velkor::runtime {

struct RuntimeOptions {
  // Number of loops; 0 means one per core (at least 2, so that transports get a loop of their own).
  std::size_t loops = 0;
  std::string name = "velkor";
};

// An actor's claim on a loop; gives the claim back when destroyed. Any thread.
class Placement {
 public:
  Placement() = default;
  Placement(LoopRef loop, std::shared_ptr<std::atomic<std::size_t>> load)
      : loop_(std::move(loop)), load_(std::move(load)) {}
  Placement(Placement&&) noexcept = default;
  Placement& operator=(Placement&& o) noexcept {
    release();
    loop_ = std::move(o.loop_);
    load_ = std::move(o.load_);
    return *this;
  }
  ~Placement() { release(); }
  const LoopRef& loop() const { return loop_; }

 private:
  void release() {
    if (load_) load_->fetch_sub(1, std::memory_order_relaxed);
    load_.reset();
  }
  LoopRef loop_;
  std::shared_ptr<std::atomic<std::size_t>> load_;
};

class Runtime {
 public:
  static Result<std::unique_ptr<Runtime>> create(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  std::size_t loop_count() const { return loops_.size(); }
  const LoopRef& loop(std::size_t i) const { return loops_.at(i); }
  // The loop of the sidecar transports.
  const LoopRef& transport_loop() const { return loops_.front(); }
  // Claims the least loaded actor loop.
  Placement place_actor();

  // Idempotent. Any thread.
  void shutdown();
  bool is_shut_down() const { return shut_down_.load(); }

 private:
  Runtime() = default;
  std::vector<LoopRef> loops_;
  std::vector<std::shared_ptr<std::atomic<std::size_t>>> loads_;
  std::atomic<bool> shut_down_{false};
};

}  // namespace velkor::runtime
