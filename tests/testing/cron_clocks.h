// Clocks for timer drivers under test (client/cron/schedule_driver.h), so that minutes of schedule
// pass in milliseconds.
//
// `VirtualClock`: a wall clock that moves only when told (`set`, `advance`) or, in jump mode, when a
// timer is armed: the wait ends at once and the wall clock jumps to its end, so a driver with one job
// fires due after due as fast as it can. Meant for one job at a time. Its other mode never ends a wait.
// `FastClock`: real time sped up by a factor, both clocks together.
#pragma once

#include "client/cron/schedule_driver.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace velkor::testing {

class VirtualClock {
 public:
  enum class Waits { Jump, Never };
  VirtualClock(client::Instant start, Waits waits) : wall_(start), waits_(waits) {}

  client::Instant now() const {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  void set(client::Instant t) {
    std::lock_guard lock(mutex_);
    wall_ = t;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    wall_ += d;
  }
  // The clock must outlive every driver made with these.
  client::CronClocks clocks() {
    return {.wall = [this] { return now(); },
            .wake_at =
                [this](std::chrono::nanoseconds delay) {
                  if (waits_ == Waits::Never) return std::chrono::steady_clock::now() + std::chrono::hours(1);
                  advance(delay);
                  return std::chrono::steady_clock::now();
                }};
  }

 private:
  mutable std::mutex mutex_;
  client::Instant wall_;
  const Waits waits_;
};

class FastClock {
 public:
  FastClock(client::Instant start, double factor)
      : start_wall_(start), start_steady_(std::chrono::steady_clock::now()), factor_(factor) {}

  client::Instant now() const {
    const auto real = std::chrono::steady_clock::now() - start_steady_;
    return start_wall_ + std::chrono::nanoseconds(static_cast<std::int64_t>(
                             static_cast<double>(std::chrono::nanoseconds(real).count()) * factor_));
  }
  client::CronClocks clocks() const {
    return {
        .wall = [this] { return now(); },
        .wake_at =
            [this](std::chrono::nanoseconds delay) {
              // A microsecond late rather than early: the wall clock reads the due time once it wakes.
              return std::chrono::steady_clock::now() + std::chrono::microseconds(1) +
                     std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(delay.count()) / factor_));
            }};
  }

 private:
  const client::Instant start_wall_;
  const std::chrono::steady_clock::time_point start_steady_;
  const double factor_;
};

}  // namespace velkor::testing
