#include "client/cron/schedule_driver.h"

#include "runtime/cancel.h"
#include "runtime/spawn.h"
#include "runtime/timer.h"
#include "support/thread_annotations.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

namespace velkor::client {

using runtime::CancellationToken;
using runtime::Task;

CronClocks CronClocks::real() {
  return {
      .wall = [] { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); },
      .wake_at = [](std::chrono::nanoseconds delay) { return std::chrono::steady_clock::now() + delay; }};
}

// What the driver and its timer tasks share: the token of each armed job under its handle. A token
// leaves the map before it is cancelled (by a new arming under its id, `cancel` or `dispose`) or when
// its task ends, so a task whose token is not cancelled is still the one armed under its id.
struct TimerScheduleDriver::Shared {
  Shared(runtime::LoopRef l, CronClocks c) : loop(std::move(l)), clocks(std::move(c)) {}
  const runtime::LoopRef loop;
  const CronClocks clocks;
  mutable Mutex mutex;
  std::unordered_map<std::string, CancellationToken> tokens GUARDED_BY(mutex);
  bool disposed GUARDED_BY(mutex) = false;

  void forget(const std::string& id, const CancellationToken& token) {
    MutexLock lock(mutex);
    if (const auto it = tokens.find(id); it != tokens.end() && it->second == token) tokens.erase(it);
  }
};

namespace {

// When a job is due next and when its timer wakes for it; none when it is not due again. `served` is
// the due time of the run that has just ended, none at the first arming.
struct Arming {
  Instant due;
  std::chrono::steady_clock::time_point wake;
};
std::optional<Arming> next_arming(const TimerScheduleDriver::Shared& shared, const PreparedSchedule& parsed,
                                  std::optional<Instant> served) {
  const Instant now = shared.clocks.wall();
  std::optional<Instant> due = parsed.next_run(served ? std::max(now, *served) : now);
  if (!due && !served)
    if (const auto* once = std::get_if<ParsedSchedule::Once>(&parsed.schedule().value))
      due = once->at;  // passed since its validation
  if (!due) return std::nullopt;
  return Arming{*due, shared.clocks.wake_at(std::max(std::chrono::nanoseconds::zero(), *due - now))};
}

// One armed job: sleeps to its due time, runs it, and for a cron expression arms again from the end
// of the run, as long as the job's token is the one under its id.
Task<void> timer_task(std::shared_ptr<TimerScheduleDriver::Shared> shared, config::ScheduleEntry entry,
                      CancellationToken token, PreparedSchedule parsed, Arming arming) {
  for (;;) {
    co_await runtime::sleep_until(arming.wake, token);
    if (token.is_cancelled()) co_return;  // also when both came at once
    co_await entry.callback();
    if (!parsed.recurring()) break;
    // Cancelled or armed again under the same id meanwhile: that arming goes on, this one ends.
    if (token.is_cancelled()) co_return;
    auto next = next_arming(*shared, parsed, arming.due);
    if (!next) break;
    arming = *next;
  }
  shared->forget(entry.id, token);
}

}  // namespace

TimerScheduleDriver::TimerScheduleDriver(runtime::LoopRef loop, CronClocks clocks)
    : shared_(std::make_shared<Shared>(std::move(loop), std::move(clocks))) {}

TimerScheduleDriver::~TimerScheduleDriver() = default;

std::string TimerScheduleDriver::schedule(config::ScheduleEntry entry) {
  std::string handle = entry.id;
  CancellationToken token;
  std::optional<CancellationToken> replaced;
  {
    MutexLock lock(shared_->mutex);
    if (shared_->disposed) return handle;
    if (auto node = shared_->tokens.extract(handle)) replaced = std::move(node.mapped());
    shared_->tokens.emplace(handle, token);
  }
  if (replaced) replaced->cancel();
  auto parsed = parse_schedule(entry.schedule);
  std::optional<PreparedSchedule> prepared;
  if (parsed) prepared.emplace(std::move(*parsed));
  std::optional<Arming> arming = prepared ? next_arming(*shared_, *prepared, std::nullopt) : std::nullopt;
  if (!arming) {
    shared_->forget(handle, token);
    return handle;
  }
  try {
    runtime::spawn(shared_->loop, timer_task(shared_, std::move(entry), token, std::move(*prepared), *arming)).detach();
  } catch (...) {  // out of memory: the job is not armed
    shared_->forget(handle, token);
  }
  return handle;
}

void TimerScheduleDriver::cancel(const std::string& handle) {
  std::optional<CancellationToken> token;
  {
    MutexLock lock(shared_->mutex);
    if (auto node = shared_->tokens.extract(handle)) token = std::move(node.mapped());
  }
  if (token) token->cancel();
}

void TimerScheduleDriver::dispose() {
  std::unordered_map<std::string, CancellationToken> tokens;
  {
    MutexLock lock(shared_->mutex);
    shared_->disposed = true;
    tokens = std::exchange(shared_->tokens, {});
  }
  for (const auto& [_, token] : tokens) token.cancel();
}

bool TimerScheduleDriver::armed(const std::string& handle) const {
  MutexLock lock(shared_->mutex);
  return shared_->tokens.contains(handle);
}

}  // namespace velkor::client
