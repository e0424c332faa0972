// The timer driver on clocks of the test's own: when jobs fire, that a job never fires during its own
// run, re-arming after the run (from the due time served when the wall clock has stepped back), the
// one-shot that has passed by its arming, re-scheduling an id, cancelling and disposing.
#include "client/cron/schedule_driver.h"

#include "runtime/block_on.h"
#include "runtime/cancel.h"
#include "runtime/runtime.h"
#include "testing/cron_clocks.h"
#include "testing/eventually.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velkor::client {
namespace {

using namespace std::chrono;
using runtime::Task;
using testing::VirtualClock;

// Seconds may carry a fraction: utc(10, 0, 0.5) is 10:00:00.500 on the one day these tests use.
Instant utc(int hours, int minutes, double seconds) {
  return Instant{sys_days{year{2030} / January / 1}.time_since_epoch() + hours * 1h + minutes * 1min +
                 nanoseconds(static_cast<std::int64_t>(seconds * 1e9))};
}

// "HH:MM:SS.mmm" of the day, for comparisons that show what they compare.
std::string hms(Instant t) {
  // Milliseconds since that day's midnight; anything finer is cut off, not rounded.
  const auto ms = duration_cast<milliseconds>(t - floor<days>(t)).count();
  char out[16];
  std::snprintf(out, sizeof out, "%02lld:%02lld:%02lld.%03lld", static_cast<long long>(ms / 3'600'000),
                static_cast<long long>(ms / 60'000 % 60), static_cast<long long>(ms / 1000 % 60),
                static_cast<long long>(ms % 1000));
  return out;
}

// What a job's runs saw: the wall time at each start, and how many ran at once at most.
struct Runs {
  // Guards the three fields below. The runs write them on the driver's loop while the test's own
  // thread polls, so reading `most` directly needs this lock as well.
  std::mutex mutex;
  std::vector<Instant> started;
  int running = 0;
  int most = 0;

  std::size_t count() {
    std::lock_guard lock(mutex);
    return started.size();
  }
  std::vector<std::string> times() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const Instant t : started) out.push_back(hms(t));
    return out;
  }
  int now_running() {
    std::lock_guard lock(mutex);
    return running;
  }
};

// One run: recorded, then `body` with the run's number (from 1).
Task<void> run_once(std::shared_ptr<Runs> runs, VirtualClock* clock, std::function<Task<void>(std::size_t)> body) {
  std::size_t n = 0;
  {
    // The lock ends with this block, before the body is awaited. Were it held while a body waits
    // for its gate, the test's polling of count() would block and the gate would never be opened.
    std::lock_guard lock(runs->mutex);
    runs->started.push_back(clock->now());
    n = runs->started.size();
    // Counts this run before taking the maximum, so two overlapping runs would leave 2 in `most`.
    runs->most = std::max(runs->most, ++runs->running);
  }
  if (body) co_await body(n);
  std::lock_guard lock(runs->mutex);
  --runs->running;
}

// The body of jobs whose start is all that matters.
Task<void> nothing(std::size_t) { co_return; }

// Until `gate` is cancelled.
Task<void> wait_for(runtime::CancellationToken gate) { co_await gate.cancelled(); }

// All drivers work on loop 1, while the test's thread schedules, polls and opens gates. Clocks and
// captured variables are locals of the tests and are gone before TearDown runs, so a test has to
// wait for tasks() to reach 0 before it returns.
class TimerDriverTest : public ::testing::Test {
 protected:
  // Cron fields are matched in local time; with UTC they agree with the instants that utc()
  // builds.
  void SetUp() override { ::setenv("TZ", "UTC", 1); }
  void TearDown() override {
    // The drivers go while the loop they were built on still runs, then the runtime stops.
    drivers_.clear();
    rt_->shutdown();
  }

  TimerScheduleDriver& driver(VirtualClock& clock) {
    // Held by pointer, so the reference returned stays good when a test asks for a second driver
    // and the vector grows.
    return *drivers_.emplace_back(std::make_unique<TimerScheduleDriver>(rt_->loop(1), clock.clocks()));
  }
  config::ScheduleEntry entry(std::string id, std::string schedule, const std::shared_ptr<Runs>& runs,
                              VirtualClock& clock, std::function<Task<void>(std::size_t)> body = nothing) {
    // Each firing copies the body into run_once's own frame. A body's captures therefore outlive
    // the entry, which may be cancelled or replaced while the run is still waiting.
    return {std::move(id), std::move(schedule),
            [runs, clock = &clock, body = std::move(body)] { return run_once(runs, clock, body); }};
  }
  // Runs `f` on the drivers' loop, so that no timer task runs before it returns.
  template <class F>
  void on_loop(F f) {
    // `f` is passed as a parameter, not captured, so it lives in the coroutine's frame. It runs
    // without a suspension, which keeps the loop's other tasks from starting in between.
    runtime::block_on(rt_->loop(1), [](F f) -> Task<void> {
      f();
      co_return;
    }(std::move(f)));
  }
  // The timer tasks (and runs) still under way.
  std::size_t tasks() { return rt_->loop(1)->task_count(); }

  std::unique_ptr<runtime::Runtime> rt_ = std::move(*runtime::Runtime::create({.loops = 2, .name = "cron-driver"}));
  std::vector<std::unique_ptr<TimerScheduleDriver>> drivers_;
};

TEST_F(TimerDriverTest, ARecurringJobFiresAtEachDueTimeAfterItsRunHasEnded) {
  VirtualClock clock(utc(0, 0, 30), VirtualClock::Waits::Jump);
  TimerScheduleDriver& d = driver(clock);
  auto runs = std::make_shared<Runs>();
  // Every minute; each run takes 90 s, the third cancels the job.
  d.schedule(entry("minutely", "0 * * * * *", runs, clock, [&](std::size_t n) -> Task<void> {
    clock.advance(90s);
    if (n == 3) d.cancel("minutely");
    co_return;
  }));
  // The count goes up when a run starts, so the task count is needed too, to know that the last
  // run has ended and nothing was armed after it.
  ASSERT_TRUE(testing::eventually([&] { return runs->count() == 3 && tasks() == 0; }));
  EXPECT_EQ(runs->times(), (std::vector<std::string>{"00:01:00.000", "00:03:00.000", "00:05:00.000"}))
      << "the due times that passed during a run are skipped";
  std::lock_guard lock(runs->mutex);
  EXPECT_EQ(runs->most, 1);
  EXPECT_FALSE(d.armed("minutely"));
}

TEST_F(TimerDriverTest, AWallClockSteppingBackNeverBringsAServedDueTimeRound) {
  VirtualClock clock(utc(10, 0, 0.5), VirtualClock::Waits::Jump);
  TimerScheduleDriver& d = driver(clock);
  auto runs = std::make_shared<Runs>();
  // The first run, for 10:00:01, leaves the clock at 09:59:59. Searching on from there would give
  // 10:00:00 and then 10:00:01 a second time; searching on from the due time already served gives
  // 10:00:02.
  d.schedule(entry("tick", "* * * * * *", runs, clock, [&](std::size_t n) -> Task<void> {
    if (n == 1) clock.advance(-2s);  // the clock is set back during the first run
    if (n == 3) d.cancel("tick");
    co_return;
  }));
  ASSERT_TRUE(testing::eventually([&] { return runs->count() == 3 && tasks() == 0; }));
  EXPECT_EQ(runs->times(), (std::vector<std::string>{"10:00:01.000", "10:00:02.000", "10:00:03.000"}));
}

TEST_F(TimerDriverTest, AOneShotFiresOnceAlsoWhenItsTimeHasPassedByItsArming) {
  VirtualClock clock(utc(8, 0, 0), VirtualClock::Waits::Jump);
  TimerScheduleDriver& d = driver(clock);
  auto ahead = std::make_shared<Runs>();
  EXPECT_EQ(d.schedule(entry("ahead", "2030-01-01T08:00:01Z", ahead, clock)), "ahead");
  ASSERT_TRUE(testing::eventually([&] { return ahead->count() == 1 && tasks() == 0; }));
  EXPECT_EQ(ahead->times(), std::vector<std::string>{"08:00:01.000"});
  EXPECT_FALSE(d.armed("ahead"));
  d.cancel("ahead");  // ended already: nothing happens

  // Validated a moment before its time, armed a moment after it: it fires at once, once.
  auto passed = std::make_shared<Runs>();
  // The clock is now one millisecond past the due time below, so the recorded start is the moment
  // of arming, 08:00:05.000, not 08:00:04.999.
  clock.set(utc(8, 0, 5));
  d.schedule(entry("passed", "2030-01-01T08:00:04.999Z", passed, clock));
  ASSERT_TRUE(testing::eventually([&] { return passed->count() == 1 && tasks() == 0; }));
  EXPECT_EQ(passed->times(), std::vector<std::string>{"08:00:05.000"});
}

TEST_F(TimerDriverTest, NothingIsArmedForAScheduleThatDoesNotParseOrHasNoFurtherTime) {
  VirtualClock clock(utc(8, 0, 0), VirtualClock::Waits::Jump);
  TimerScheduleDriver& d = driver(clock);
  auto runs = std::make_shared<Runs>();
  // A year that is over, a date that does not exist and a text that is no schedule. In each case
  // the id still comes back, no task is started, and cancelling the unarmed id does no harm.
  for (const char* schedule : {"* * * * * * 2029", "0 0 31 2 *", "not a schedule"}) {
    EXPECT_EQ(d.schedule(entry("j", schedule, runs, clock)), "j");
    EXPECT_FALSE(d.armed("j")) << schedule;
    d.cancel("j");
  }
  EXPECT_EQ(tasks(), 0u);
  EXPECT_EQ(runs->count(), 0u);
}

TEST_F(TimerDriverTest, SchedulingAnIdAgainLeavesOnlyTheNewTimer) {
  VirtualClock clock(utc(8, 0, 0), VirtualClock::Waits::Jump);
  TimerScheduleDriver& d = driver(clock);
  auto first = std::make_shared<Runs>();
  auto second = std::make_shared<Runs>();
  // Both calls happen in one step of the loop. From the test's thread the first timer could fire
  // before the second call replaced it, since this clock does not make it wait in real time.
  on_loop([&] {
    d.schedule(entry("j", "* * * * * *", first, clock));
    d.schedule(entry("j", "* * * * * *", second, clock, [&](std::size_t n) -> Task<void> {
      if (n == 2) d.cancel("j");
      co_return;
    }));
  });
  ASSERT_TRUE(testing::eventually([&] { return second->count() == 2 && tasks() == 0; }));
  EXPECT_EQ(first->count(), 0u);
}

TEST_F(TimerDriverTest, CancellingStopsASleepingTimerAndNeverInterruptsARun) {
  // On this clock the timer's wait does not end by itself, so the task can finish only because the
  // cancel wakes it.
  VirtualClock asleep(utc(8, 0, 0), VirtualClock::Waits::Never);
  TimerScheduleDriver& sleeping = driver(asleep);
  auto never = std::make_shared<Runs>();
  sleeping.schedule(entry("j", "* * * * * *", never, asleep));
  EXPECT_TRUE(sleeping.armed("j"));
  EXPECT_EQ(tasks(), 1u);
  sleeping.cancel("j");
  EXPECT_TRUE(testing::eventually([&] { return tasks() == 0; })) << "the cancelled timer's task has ended";
  EXPECT_EQ(never->count(), 0u);

  VirtualClock clock(utc(8, 0, 0), VirtualClock::Waits::Jump);
  TimerScheduleDriver& d = driver(clock);
  auto runs = std::make_shared<Runs>();
  runtime::CancellationToken gate;
  bool finished = false;
  d.schedule(entry("j", "* * * * * *", runs, clock, [&](std::size_t) -> Task<void> {
    co_await wait_for(gate);
    finished = true;
  }));
  ASSERT_TRUE(testing::eventually([&] { return runs->count() == 1; }));
  // The run is held at its gate when the job is cancelled. `finished` can become true only if the
  // run is left to go on after the gate opens.
  d.cancel("j");
  gate.cancel();
  ASSERT_TRUE(testing::eventually([&] { return tasks() == 0; }));
  EXPECT_TRUE(finished);
  EXPECT_EQ(runs->count(), 1u) << "not armed again after its run";
  EXPECT_FALSE(d.armed("j"));
}

TEST_F(TimerDriverTest, ARecurringJobTakesTheIdOfAOneShotWhoseRunGoesOn) {
  VirtualClock clock(utc(8, 0, 0), VirtualClock::Waits::Jump);
  TimerScheduleDriver& d = driver(clock);
  auto once = std::make_shared<Runs>();
  auto recurring = std::make_shared<Runs>();
  runtime::CancellationToken gate;
  // A one-shot's run that stays open after its firing, so that the id is taken over while the old
  // run is still under way.
  d.schedule(entry("j", "2030-01-01T08:00:01Z", once, clock, [&](std::size_t) { return wait_for(gate); }));
  ASSERT_TRUE(testing::eventually([&] { return once->count() == 1; }));
  runtime::CancellationToken more;
  d.schedule(entry("j", "* * * * * *", recurring, clock, [&](std::size_t n) -> Task<void> {
    if (n == 2) co_await wait_for(more);  // the one-shot's run ends while this one waits
    if (n == 4) d.cancel("j");
  }));
  ASSERT_TRUE(testing::eventually([&] { return recurring->count() == 2; }));
  gate.cancel();
  // tasks() cannot serve here, because the recurring job's second run is still counted while it
  // waits for `more`.
  ASSERT_TRUE(testing::eventually([&] { return once->now_running() == 0; }));
  EXPECT_TRUE(d.armed("j")) << "the one-shot's end leaves the new job's token";
  more.cancel();
  // The third and fourth runs show that the recurring job was really armed again after the
  // one-shot had ended.
  ASSERT_TRUE(testing::eventually([&] { return recurring->count() == 4 && tasks() == 0; }));
}

TEST_F(TimerDriverTest, DisposeStopsEveryJobAndArmsNoMore) {
  VirtualClock clock(utc(8, 0, 0), VirtualClock::Waits::Jump);
  TimerScheduleDriver& d = driver(clock);
  auto busy = std::make_shared<Runs>();
  auto idle = std::make_shared<Runs>();
  runtime::CancellationToken gate;
  d.schedule(entry("busy", "* * * * * *", busy, clock, [&](std::size_t) { return wait_for(gate); }));
  ASSERT_TRUE(testing::eventually([&] { return busy->count() == 1; }));
  VirtualClock asleep(utc(8, 0, 0), VirtualClock::Waits::Never);
  TimerScheduleDriver& other = driver(asleep);
  for (const char* id : {"a", "b", "c"}) other.schedule(entry(id, "* * * * * *", idle, asleep));
  // One run held at its gate and three sleeping timers.
  EXPECT_EQ(tasks(), 4u);

  d.dispose();
  other.dispose();
  gate.cancel();
  ASSERT_TRUE(testing::eventually([&] { return tasks() == 0; }));
  EXPECT_EQ(busy->count(), 1u) << "the run in progress finished and was not armed again";
  EXPECT_EQ(idle->count(), 0u);
  // A disposed driver takes the call but arms nothing, even for a time that lies ahead.
  d.schedule(entry("late", "2030-01-01T08:00:01Z", idle, clock));
  EXPECT_FALSE(d.armed("late"));
  EXPECT_EQ(tasks(), 0u);
}

}  // namespace
}  // namespace velkor::client
