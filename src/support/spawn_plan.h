// The start of a child process as this library makes it: `posix_spawn` with an empty signal mask and
// every signal at its default disposition (the host's own masks and handlers never reach the child),
// and whatever descriptors the caller arranges in `actions`.
#pragma once

#include <spawn.h>

#include <csignal>
#include <cstring>

namespace velkor {

class SpawnPlan {
 public:
  // `extra_flags` join the signal flags (POSIX_SPAWN_SETSID, say).
  explicit SpawnPlan(short extra_flags = 0) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    sigset_t none, all;
    sigemptyset(&none);
    // sigfillset leaves out the C library's internal signals, which posix_spawn would then leave
    // ignored in the child; every bit set means every signal goes back to its default.
    std::memset(&all, 0xff, sizeof all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setflags(&attr_, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags));
  }
  ~SpawnPlan() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;

  posix_spawn_file_actions_t* actions() { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace velkor
