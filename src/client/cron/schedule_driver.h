// Schedule drivers: what decides when a cron job fires.
//
// The VM's cron manager (client/cron/cron.h) keeps no time itself. It hands each job it registers to
// a `ScheduleDriver` as a `ScheduleEntry` (the job's id, its schedule text and a callback that makes
// one run of the job) and tells the driver when the job goes away. A driver calls the callback
// whenever it finds the job due, and may keep several of its runs going at once. The client
// configuration may bring a driver of its own (`VelkorConfig::schedule_driver`, shared, not copied);
// otherwise the bring-up makes a `TimerScheduleDriver` for the VM.
//
// `TimerScheduleDriver` keeps one cancellation token per job and runs one task per armed job on its
// loop: the task sleeps until the job's next due time, calls the callback and waits for that run to
// end, and then, for a cron expression, arms again from the later of the time the run ended and the
// due time it served; a wall clock that steps back never brings a served due time round again. So a
// job never fires while its own run goes on, and due times that pass during a long run are skipped.
// A one-shot time is armed once: when it has passed by the time the driver arms it (it was
// validated a moment earlier), it fires at once rather than never. Due times are computed on the
// wall clock; the wait is measured on the monotonic one, so a wall clock that changes during a wait
// moves no armed firing. Both clocks come from the driver's maker (`CronClocks`, the real ones by
// default), so a test can run minutes of schedule in milliseconds.
//
// Cancellation stops a sleeping timer at once and stops re-arming after a run, but never interrupts
// a run. `dispose` cancels everything, and a disposed driver arms nothing more.
#pragma once

#include "client/cron/schedule.h"
#include "runtime/loop.h"
#include "runtime/task.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace velkor::config {

// One job as the manager hands it to its driver.
struct ScheduleEntry {
  std::string id;
  std::string schedule;  // as validated at registration
  // Each call makes one run of the job; the driver awaits it to know when the run has ended.
  std::function<runtime::Task<void>()> callback;
};

// Shared by the manager and whoever made it; callable from any thread. The manager calls it under its
// registration lock, so none of these may call back into the manager, and none waits for a run.
class ScheduleDriver {
 public:
  virtual ~ScheduleDriver() = default;
  // Arms the job; the handle is what `cancel` takes. Never fails.
  virtual std::string schedule(ScheduleEntry entry) = 0;
  // The job of this handle fires no more; an unknown handle does nothing.
  virtual void cancel(const std::string& handle) = 0;
  // No job of this driver fires any more.
  virtual void dispose() = 0;
};

}  // namespace velkor::config

namespace velkor::client {

// The two clocks of a timer driver. `wall` is the current UTC time; `wake_at` is the point of the
// runtime's steady clock at which `delay` of the driver's time will have passed from now. Both are
// called from any thread.
struct CronClocks {
  std::function<Instant()> wall;
  std::function<std::chrono::steady_clock::time_point(std::chrono::nanoseconds delay)> wake_at;

  // The system's clocks.
  static CronClocks real();
};

class TimerScheduleDriver final : public config::ScheduleDriver {
 public:
  // Its timer tasks run on `loop`, whichever thread arms them.
  explicit TimerScheduleDriver(runtime::LoopRef loop, CronClocks clocks = CronClocks::real());
  ~TimerScheduleDriver() override;

  // The handle is the job's id; scheduling an id again first cancels the timer armed under it.
  std::string schedule(config::ScheduleEntry entry) override;
  void cancel(const std::string& handle) override;
  void dispose() override;

  // Whether a timer is armed, or a run is under way that will arm one, under `handle`.
  bool armed(const std::string& handle) const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace velkor::client
