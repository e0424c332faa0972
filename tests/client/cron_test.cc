// The VM's cron jobs against the scriptable sidecar: registration (replacing, the limit of 1024, ids,
// what validation refuses, cancelling and disposing), a job due at once, and runs fired by a driver
// of the test's own when the test says: exec jobs with their programs' start refused, held in a long
// run or cut short by the end of the event stream; the overlap policies; a queued firing that comes
// as the run ends; cancelling and replacing a job during its run; session jobs' requests in order;
// and, under the timer driver on a fast clock, a job every second whose command takes ten.
#include "client/cron/cron.h"

#include "client/processes.h"
#include "client/sessions/acp_event_pump.h"
#include "client/sessions/sessions.h"
#include "client/vm_state.h"
#include "runtime/block_on.h"
#include "runtime/cancel.h"
#include "runtime/spawn.h"
#include "testing/cron_clocks.h"
#include "testing/eventually.h"
#include "testing/programs_vm.h"
#include "testing/scripted_acp.h"
#include "testing/scripted_vm.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace velkor::client {
namespace {

using namespace std::chrono;
using runtime::Task;
using testing::VirtualClock;

const Instant kStart = Instant{sys_days{year{2030} / January / 1}.time_since_epoch() + 8h};

// A driver that fires when the test says: it keeps each job's entry under its handle ("handle-" and
// the id) and logs what the manager asks of it.
class ManualDriver final : public config::ScheduleDriver {
 public:
  std::string schedule(config::ScheduleEntry entry) override {
    std::function<void(const config::ScheduleEntry&)> hook;
    {
      // The lock covers only the log, the hook's copy and the map. The hook is called after its
      // release, because the mutex is not recursive and a hook that reached back into the driver
      // would deadlock.
      std::lock_guard lock(mutex_);
      log_.push_back("schedule " + entry.id);
      hook = on_schedule_;
      // The handle depends on the id alone, so a replaced job gets the same handle again. The old
      // timer must be cancelled before the new one is armed: in the opposite order the cancel
      // would erase the new entry.
      entries_.insert_or_assign("handle-" + entry.id, entry);
    }
    if (hook) hook(entry);
    return "handle-" + entry.id;
  }
  void cancel(const std::string& handle) override {
    std::lock_guard lock(mutex_);
    // The request is logged even if the handle is unknown, so a needless cancel from the manager
    // shows up in the tests' exact comparisons of the log.
    log_.push_back("cancel " + handle);
    entries_.erase(handle);
  }
  void dispose() override {
    std::lock_guard lock(mutex_);
    log_.push_back("dispose");
    entries_.clear();
  }

  // One firing of the job armed under `id`, run on `loop` as a timer task would; none when the job
  // is not armed.
  std::optional<runtime::JoinHandle<void>> fire(const std::string& id, const runtime::LoopRef& loop) {
    std::function<Task<void>()> callback;
    {
      std::lock_guard lock(mutex_);
      const auto it = entries_.find("handle-" + id);
      if (it == entries_.end()) return std::nullopt;
      // The callback is copied out, so the run starts without the lock held, and a cancel or
      // replacement arriving from here on does not touch the firing already under way.
      callback = it->second.callback;
    }
    return runtime::spawn(loop, callback());
  }
  void on_schedule(std::function<void(const config::ScheduleEntry&)> hook) {
    std::lock_guard lock(mutex_);
    on_schedule_ = std::move(hook);
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, config::ScheduleEntry> entries_;
  std::vector<std::string> log_;
  std::function<void(const config::ScheduleEntry&)> on_schedule_;
};

// The events of a VM's cron jobs as lines ("fire j", "complete j 1500", "error j TEXT"), collected by
// a task of their own.
class Heard {
 public:
  // The collecting task shares ownership of the state with this object, while the accessors below
  // read it from the test's thread under the state's mutex.
  Heard(runtime::LoopRef loop, runtime::broadcast::Receiver<CronEvent> events)
      : state_(std::make_shared<State>()), task_(runtime::spawn(std::move(loop), collect(state_, std::move(events)))) {}
  std::vector<std::string> lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
  }
  std::vector<CronEvent> events() const {
    std::lock_guard lock(state_->mutex);
    return state_->events;
  }
  // Counts by prefix over a copy of the lines. An empty prefix matches every line, which is how
  // tests wait for a total number of events whatever their kind.
  std::size_t count(std::string_view prefix) const {
    const auto all = lines();
    return static_cast<std::size_t>(
        std::ranges::count_if(all, [&](const std::string& l) { return l.starts_with(prefix); }));
  }
  // Waits for at least n lines, not exactly n, so a test that must rule out extra events compares
  // lines() or count() afterwards.
  bool wait(std::string_view prefix, std::size_t n) const {
    return testing::eventually([&] { return count(prefix) >= n; });
  }
  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

 private:
  // The two vectors grow together under the mutex, so lines[i] and events[i] describe the same
  // event.
  struct State {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<CronEvent> events;
    bool closed = false;
  };
  // Static, with its arguments by value: the coroutine frame owns the state and the receiver and
  // does not depend on the Heard object.
  static Task<void> collect(std::shared_ptr<State> state, runtime::broadcast::Receiver<CronEvent> events) {
    for (;;) {
      auto received = co_await events.recv();
      // The closed channel is the one way out of the loop. Anything else that is not an event is
      // passed over and leaves no line.
      if (std::holds_alternative<runtime::broadcast::Closed>(received)) break;
      const auto* event = std::get_if<CronEvent>(&received);
      if (event == nullptr) continue;
      std::string line = std::visit(
          [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            // The last branch takes whatever is neither a fire nor a complete event and reads its
            // `error` member, so a new kind of event without one fails to compile here.
            if constexpr (std::is_same_v<E, CronFireEvent>) return "fire " + e.job_id;
            else if constexpr (std::is_same_v<E, CronCompleteEvent>)
              return fmt::format("complete {} {}", e.job_id, e.duration_ms);
            else return "error " + e.job_id + " " + e.error;
          },
          *event);
      // Taken only once the event is in hand. The mutex is not held across the co_await, where it
      // would block the test's thread for as long as no event came.
      std::lock_guard lock(state->mutex);
      state->lines.push_back(std::move(line));
      state->events.push_back(*event);
    }
    std::lock_guard lock(state->mutex);
    // Set after the last event was stored, so whoever sees closed() return true also sees every
    // line that was collected.
    state->closed = true;
  }
  // Must be declared before task_: members are initialised in order of declaration, and the task
  // is started with a copy of this pointer.
  std::shared_ptr<State> state_;
  runtime::AbortOnDrop task_;
};

// Waits on the test's thread, through `loop`, until the task of `handle` has ended.
void join(runtime::JoinHandle<void> handle, const runtime::LoopRef& loop) {
  // The handle goes in as a parameter, not a capture, so the coroutine's frame owns it. The tests
  // join through another loop than the one the run is on.
  runtime::block_on(loop, [](runtime::JoinHandle<void> h) -> Task<void> { co_await h.join(); }(std::move(handle)));
}

CronAction exec(std::string command, std::vector<std::string> args = {}) {
  return CronAction{CronExecAction{std::move(command), std::move(args)}};
}

// The wire ids of the Executes of `command` in a programs log, in order.
std::vector<std::string> executed(const std::vector<std::string>& log, const std::string& command) {
  std::vector<std::string> ids;
  for (const auto& line : log) {
    std::smatch m;
    // The whole line must match, so "long" does not match a program called "longer", while
    // arguments may follow: "execute p1 report a b" gives "p1" for "report". The command goes into
    // the pattern unescaped, so it must hold no regex characters with a special meaning.
    if (std::regex_match(line, m, std::regex("execute (\\S+) " + command + "( .*)?"))) ids.push_back(m[1]);
  }
  return ids;
}

// Keeps the manager on a hand-driven timer and a hand-driven clock, so nothing fires and no time
// passes unless the test asks for it.
class CronTest : public testing::ProgramsVmTest {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ProgramsVmTest::SetUp();
    driver_ = std::make_shared<ManualDriver>();
    // The manager lives in the VM's shared state and this is only a pointer to it. Its clock
    // function captures the fixture, which therefore has to outlive any run that asks for the
    // time.
    manager_ = &vm_.shared()->families.emplace<CronManager>(driver_, [this] { return clock_.now(); });
    // Subscribed before any job exists, so no event of a test comes before the collector is
    // listening.
    heard_ = std::make_unique<Heard>(env_->runtime().loop(1), Cron(vm_).cron_events());
  }
  void TearDown() override {
    // Disposing comes first, while the loops and the collector are still there. One test has
    // already disposed the manager itself by now, so a second dispose must do no harm.
    manager_->dispose();
    heard_.reset();
    ProgramsVmTest::TearDown();
  }

  ClientResult<CronJobHandle> schedule(std::optional<std::string> id, std::string text, CronAction action,
                                       std::optional<CronOverlap> overlap = std::nullopt) {
    return Cron(vm_).schedule_cron({std::move(id), std::move(text), std::move(action), overlap});
  }
  // Fires the job on the VM's loop without waiting for its run.
  void fire(const std::string& id) { ASSERT_TRUE(driver_->fire(id, env_->runtime().loop(1))) << id; }
  // Fires it and waits for the run (or its refusal) to end.
  void fire_and_wait(const std::string& id) {
    // The ASSERT below leaves only this helper, not the test that called it. A refused firing ends
    // at once, whereas one that really runs a waiting program would keep the join from returning.
    auto run = driver_->fire(id, env_->runtime().loop(1));
    ASSERT_TRUE(run) << id;
    join(std::move(*run), env_->runtime().loop(0));
  }
  // Returns a snapshot: later changes to the job do not show in it, so tests ask again after each
  // step. It is empty once the job is cancelled.
  std::optional<CronJobInfo> info(const std::string& id) {
    for (auto& job : Cron(vm_).list_cron_jobs())
      if (job.id == id) return job;
    return std::nullopt;
  }
  // Ends the run of the process with wire id `id` (a program waiting for a kill).
  void end_process(const std::string& id) { Processes(vm_).kill_wire_process(id, "SIGTERM"); }
  // Tells that the program's start was requested at least n times. It says nothing about the
  // events, which reach the collector separately, so tests wait on heard_ as well before they
  // compare lines.
  bool executes(const std::string& command, std::size_t n) {
    return programs_->wait_log([&](const auto& log) { return executed(log, command).size() >= n; });
  }
  std::vector<std::string> execute_ids(const std::string& command) { return executed(programs_->log(), command); }

  // Stands still until a test advances it, which is why runs that do not touch it report a
  // duration of exactly 0.
  VirtualClock clock_{kStart, VirtualClock::Waits::Never};
  std::shared_ptr<ManualDriver> driver_;
  CronManager* manager_ = nullptr;
  std::unique_ptr<Heard> heard_;
};

TEST_F(CronTest, SchedulingKeepsTheTextAsGivenAndRegistersNothingItRefuses) {
  // 64 << 10 is 65,536 digits: a text of that size must come back as an ordinary refusal, echoed
  // in full.
  const std::string huge(64 << 10, '9');
  const std::pair<std::string, std::string> refused[] = {
      {"* * * *", "invalid schedule: * * * *"},
      {" 5/15 * * * * ", "invalid schedule:  5/15 * * * * "},
      {"2030-13-01", "invalid schedule: 2030-13-01"},
      {"2000-01-01T00:00:00Z", "schedule is in the past: 2000-01-01T00:00:00Z"},
      {"2030-01-01T08:00:00.000Z", "schedule is in the past: 2030-01-01T08:00:00.000Z"},  // the current millisecond
      {huge, "invalid schedule: " + huge},
  };
  for (const auto& [text, error] : refused) {
    const auto scheduled = schedule("j", text, exec("true"));
    ASSERT_FALSE(scheduled) << text.substr(0, 40);
    const std::string got = scheduled.error().text();
    // Size, first 64 characters and full equality are checked apart, the last as a plain bool, so
    // a mismatch on the huge text does not print all of it.
    EXPECT_EQ(got.size(), error.size()) << text.substr(0, 40);
    EXPECT_EQ(got.substr(0, 64), error.substr(0, 64));
    EXPECT_TRUE(got == error) << "the whole text is echoed";
  }
  EXPECT_TRUE(Cron(vm_).list_cron_jobs().empty());
  // A refused text must not get as far as the driver, or a timer would be left armed for a job
  // nobody can list.
  EXPECT_TRUE(driver_->log().empty());

  // One millisecond after the clock's time is the earliest that passes. The same text ending in
  // .000Z, equal to the current time, was refused above.
  ASSERT_TRUE(schedule("soon", "2030-01-01T08:00:00.001Z", exec("true")));
  ASSERT_TRUE(schedule("spaced", "  */5 * * * * ", exec("true"), CronOverlap::Queue));
  const auto spaced = info("spaced");
  ASSERT_TRUE(spaced);
  // The blanks around the text are accepted in parsing but not trimmed from what is listed.
  EXPECT_EQ(spaced->schedule, "  */5 * * * * ");
  EXPECT_EQ(spaced->overlap, CronOverlap::Queue);
  EXPECT_EQ(spaced->next_run, kStart + 5min);
  EXPECT_EQ(spaced->last_run, std::nullopt);
  // No policy was given for this one, so this pins the default.
  EXPECT_EQ(info("soon")->overlap, CronOverlap::Allow);
}

TEST_F(CronTest, IdsAreTakenAsGivenOrMadeFresh) {
  const auto first = schedule(std::nullopt, "* * * * *", exec("true"));
  const auto second = schedule(std::nullopt, "* * * * *", exec("true"));
  ASSERT_TRUE(first && second);
  // The shape of a random (version 4) UUID in lower case: the third group starts with 4, the
  // fourth with 8, 9, a or b, 36 characters in all.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(first->id, uuid)) << first->id;
  EXPECT_NE(first->id, second->id);
  EXPECT_EQ(first->manager.get(), manager_);

  // Ids from the caller are not checked for length: a mebibyte and no characters at all are both
  // taken. Only a missing id makes the manager create one.
  const std::string mib(1 << 20, 'x');
  ASSERT_TRUE(schedule(mib, "* * * * *", exec("true")));
  ASSERT_TRUE(schedule("", "* * * * *", exec("true")));
  std::set<std::size_t> sizes;
  for (const auto& job : Cron(vm_).list_cron_jobs()) sizes.insert(job.id.size());
  // Four jobs but three sizes, since the two generated ids are both 36 characters long and a set
  // keeps one of them. The count of four is checked separately.
  EXPECT_EQ(sizes, (std::set<std::size_t>{0, 36, std::size_t{1} << 20}));
  EXPECT_EQ(Cron(vm_).list_cron_jobs().size(), 4u);
}

TEST_F(CronTest, AJobOfAnIdAlreadyThereReplacesItAndStartsCountingAgain) {
  programs_->define("true", "exit 0");
  ASSERT_TRUE(schedule("j", "* * * * *", exec("true")));
  // The run brings the count to 1 first, otherwise the zero expected after the replacement would
  // prove nothing.
  fire_and_wait("j");
  EXPECT_EQ(info("j")->run_count, 1u);
  ASSERT_TRUE(schedule("j", "0 12 * * *", exec("true"), CronOverlap::Skip));
  EXPECT_EQ(driver_->log(), (std::vector<std::string>{"schedule j", "cancel handle-j", "schedule j"}))
      << "the old timer goes before the new one is armed, by the handle the driver gave";
  const auto jobs = Cron(vm_).list_cron_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].schedule, "0 12 * * *");
  EXPECT_EQ(jobs[0].overlap, CronOverlap::Skip);
  // The replacement has a state of its own, so neither the count nor the time of the earlier run
  // carries over.
  EXPECT_EQ(jobs[0].run_count, 0u);
  EXPECT_EQ(jobs[0].last_run, std::nullopt);
}

TEST_F(CronTest, AtMost1024JobsWhileReplacingOneStillSucceeds) {
  // Fills the table exactly, j0 to j1023.
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(schedule("j" + std::to_string(i), "* * * * *", exec("true")));
  const auto refused = schedule("one-more", "* * * * *", exec("true"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "sidecar error: cron job limit exceeded: at most 1024 jobs can be scheduled per VM");
  // The limit applies to the number of jobs afterwards: replacing j7 leaves 1024, so it must pass
  // although a new id was just refused.
  EXPECT_TRUE(schedule("j7", "0 * * * *", exec("true")));
  EXPECT_EQ(Cron(vm_).list_cron_jobs().size(), 1024u);
  EXPECT_FALSE(info("one-more"));
  // Frees one place, 1024 to 1023, which the id refused before can now take.
  Cron(vm_).cancel_cron_job("j0");
  EXPECT_TRUE(schedule("one-more", "* * * * *", exec("true")));
}

TEST_F(CronTest, CancellingForgetsAJobAndDisposingForgetsEveryOneAndClosesTheEvents) {
  ASSERT_TRUE(schedule("a", "* * * * *", exec("true")));
  ASSERT_TRUE(schedule("b", "* * * * *", exec("true")));
  Cron(vm_).cancel_cron_job("a");
  // Cancelling again, or cancelling an unknown id, is silent and does not reach the driver: the
  // log below holds one cancel, not three.
  Cron(vm_).cancel_cron_job("a");
  Cron(vm_).cancel_cron_job("never-there");
  EXPECT_EQ(driver_->log(), (std::vector<std::string>{"schedule a", "schedule b", "cancel handle-a"}));
  ASSERT_EQ(Cron(vm_).list_cron_jobs().size(), 1u);

  // Disposing cancels each job still armed by its handle and then the driver as a whole. The log
  // becomes schedule a, schedule b, cancel handle-a, cancel handle-b, dispose, which puts b's
  // cancel at index 3.
  manager_->dispose();
  EXPECT_EQ(driver_->log().back(), "dispose");
  EXPECT_EQ(driver_->log().at(3), "cancel handle-b");
  EXPECT_TRUE(Cron(vm_).list_cron_jobs().empty());
  // Polled, because the collector learns of the closed channel on its own loop some time after
  // dispose() returns.
  EXPECT_TRUE(testing::eventually([&] { return heard_->closed(); }));
  EXPECT_TRUE(Cron(vm_).schedule_cron({"c", "* * * * *", exec("true"), {}})) << "the manager stays usable";
}

Task<void> just_return() { co_return; }

TEST_F(CronTest, AJobDueAtOnceFindsItsStateWhenItFires) {
  // The hook runs inside the driver's schedule() and blocks until the run is over. The manager
  // must therefore have registered the job before it calls the driver, and must hold no lock there
  // that the run needs, or this would never return.
  driver_->on_schedule([&](const config::ScheduleEntry& entry) {
    runtime::block_on(env_->runtime().loop(1), entry.callback());  // fired before the driver has even answered
  });
  ASSERT_TRUE(schedule("now", "2030-01-01T08:00:00.001Z", CronAction{CronCallbackAction{just_return}}));
  ASSERT_TRUE(heard_->wait("complete", 1));
  EXPECT_EQ(heard_->lines(), (std::vector<std::string>{"fire now", "complete now 0"}));
  // The count must survive the rest of schedule_cron(): storing the handle afterwards may not
  // reset the state the run has already updated.
  EXPECT_EQ(info("now")->run_count, 1u);
}

TEST_F(CronTest, AnExecJobRunsItsProgramAsGivenAndAnyExitCodeCompletesIt) {
  // Exits with 1 on purpose: a program that ran to an end counts as complete, and only a failure
  // to start or follow it is an error.
  programs_->define("report", "argv; err oops; exit 1");
  ASSERT_TRUE(schedule("j", "* * * * *", exec("report", {"a b", "$HOME"})));
  fire_and_wait("j");
  ASSERT_TRUE(heard_->wait("complete", 1));
  EXPECT_EQ(heard_->lines(), (std::vector<std::string>{"fire j", "complete j 0"}));
  EXPECT_EQ(executed(programs_->log(), "report").size(), 1u);
  // The arguments reach the program without a shell in between: $HOME stays literal. The log joins
  // arguments with blanks, so it does not show that "a b" is a single one.
  EXPECT_TRUE(programs_->log().at(0).ends_with(" report a b $HOME")) << programs_->log().at(0);
  const auto job = info("j");
  EXPECT_EQ(job->run_count, 1u);
  EXPECT_FALSE(job->running);
  EXPECT_EQ(job->last_run, kStart);
  // The clock did not move, so the run at 08:00 is followed by the next full minute, 08:01.
  EXPECT_EQ(job->next_run, kStart + 1min);
}

TEST_F(CronTest, ExecFailuresBecomeErrorEventsAndTheJobStays) {
  programs_->define("refused", "reject EPERM not allowed");
  // Starts properly and then takes the event stream down with it, so a program run after it would
  // have no stream to report on. Its case has to stay at the end of the list.
  programs_->define("cut-short", "out started; die");
  const std::pair<std::string, std::string> cases[] = {
      {"refused", "error j sidecar error: exec: Execute request failed"},
      {"missing", "error j sidecar error: exec: Execute request failed"},
      {"cut-short", "error j sidecar error: sidecar error: exec: event stream closed before process exit"},  // last
  };
  std::size_t n = 0;
  for (const auto& [program, error] : cases) {
    // Replaces the j of the case before, which is why the run count is 1 in each round and not 1,
    // 2, 3.
    ASSERT_TRUE(schedule("j", "* * * * *", exec(program)));
    fire_and_wait("j");
    // Each case adds two lines, the fire and the error. In the second case n is 4, so its lines
    // are at 2 and 3.
    n += 2;
    ASSERT_TRUE(heard_->wait("", n)) << program;
    EXPECT_EQ(heard_->lines().at(n - 2), "fire j");
    EXPECT_EQ(heard_->lines().at(n - 1), error);
    EXPECT_EQ(info("j")->run_count, 1u);
    EXPECT_FALSE(info("j")->running);
  }
}

TEST_F(CronTest, ASkipJobDropsFiringsDuringItsRunAndOfTwoAtOnceRunsOne) {
  programs_->define("long", "wait-kill");
  ASSERT_TRUE(schedule("j", "* * * * *", exec("long"), CronOverlap::Skip));
  fire("j");
  ASSERT_TRUE(executes("long", 1));
  // The request's arrival at the sidecar does not mean the collector has the fire event yet, so
  // both are awaited before the lines are compared.
  ASSERT_TRUE(heard_->wait("fire", 1));
  // Returns only because the firing is dropped. Had it started a run, the join would wait for a
  // program that ends only when killed.
  fire_and_wait("j");
  fire_and_wait("j");
  EXPECT_EQ(heard_->lines(), std::vector<std::string>{"fire j"});
  EXPECT_EQ(info("j")->run_count, 1u);
  end_process(execute_ids("long").at(0));
  ASSERT_TRUE(heard_->wait("complete", 1));

  // Two firings at the same moment, from two loops: one run.
  for (int round = 1; round <= 20; ++round) {
    auto a = driver_->fire("j", env_->runtime().loop(1));
    auto b = driver_->fire("j", env_->runtime().loop(0));
    // The run before the loop counts too: in round 1 the second Execute is awaited, in round 20
    // the twenty-first.
    ASSERT_TRUE(executes("long", 1 + round));
    // The program is still waiting for its kill, so a firing that has ended by now can only be the
    // one that was turned away.
    ASSERT_TRUE(testing::eventually([&] { return a->ended() || b->ended(); })) << "one of them was skipped";
    end_process(execute_ids("long").back());
    ASSERT_TRUE(heard_->wait("complete", 1 + round));
    EXPECT_EQ(heard_->count("fire"), 1u + round);
    EXPECT_EQ(execute_ids("long").size(), 1u + round);
  }
}

TEST_F(CronTest, AQueueJobRunsOnceMoreRightAfterARunDuringWhichItFired) {
  programs_->define("long", "wait-kill");
  ASSERT_TRUE(schedule("j", "* * * * *", exec("long"), CronOverlap::Queue));
  fire("j");
  ASSERT_TRUE(executes("long", 1));
  ASSERT_TRUE(heard_->wait("fire", 1));
  // Three firings during one run leave a single flag, not a counter: two runs in all, not four.
  for (int i = 0; i < 3; ++i) fire_and_wait("j");
  EXPECT_EQ(heard_->lines(), std::vector<std::string>{"fire j"});
  end_process(execute_ids("long").at(0));
  ASSERT_TRUE(executes("long", 2)) << "the owed run follows at once";
  ASSERT_TRUE(heard_->wait("fire", 2));
  end_process(execute_ids("long").at(1));
  ASSERT_TRUE(heard_->wait("complete", 2));
  // The order matters as much as the number: the first run completes before the owed one announces
  // itself.
  EXPECT_EQ(heard_->lines(), (std::vector<std::string>{"fire j", "complete j 0", "fire j", "complete j 0"}));
  EXPECT_EQ(info("j")->run_count, 2u);
  EXPECT_EQ(execute_ids("long").size(), 2u);
}

TEST_F(CronTest, AnAllowJobRunsAlongsideItself) {
  programs_->define("long", "wait-kill");
  ASSERT_TRUE(schedule("j", "* * * * *", exec("long")));
  fire("j");
  fire("j");
  ASSERT_TRUE(executes("long", 2));
  ASSERT_TRUE(heard_->wait("fire", 2));
  EXPECT_EQ(heard_->count("complete"), 0u);
  // With two runs going, the job is listed as running, and it must stop being so only after both
  // have ended.
  EXPECT_TRUE(info("j")->running);
  for (const auto& id : execute_ids("long")) end_process(id);
  ASSERT_TRUE(heard_->wait("complete", 2));
  EXPECT_EQ(info("j")->run_count, 2u);
  EXPECT_FALSE(info("j")->running);
}

// The flags of a queue job in the order that loses a firing unless it looks again: a firing finds the
// run going, the run ends without a flag to see, then the firing leaves its flag.
TEST(CronJobFlags, AFiringQueuedAsTheRunEndsMakesTheOwedRunItself) {
  CronJobState job("* * * * *", exec("true"), CronOverlap::Queue, std::nullopt);
  ASSERT_TRUE(job.try_start());
  ASSERT_FALSE(job.try_start());
  // Finds no flag and so reports nothing owed. From here on no run is going that could look at the
  // flag again.
  EXPECT_FALSE(job.finish());
  // Sets the flag, then looks whether a run is still there to take it. None is, so it takes the
  // flag back and returns true: the caller must make the run. It does not mark the job as running,
  // as the try_start() that succeeds next shows.
  EXPECT_TRUE(job.queue_behind()) << "nobody else is left to take the flag";
  EXPECT_FALSE(job.queued);

  // In the usual order the run takes the flag, once for any number of firings.
  ASSERT_TRUE(job.try_start());
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(job.try_start());
    // While the run is going the answer is false: the flag stays for that run and the firing has
    // nothing left to do.
    EXPECT_FALSE(job.queue_behind());
  }
  // The first call takes the flag the three firings left and reports one owed run. The second
  // finds it gone, so the owed run does not bring on another.
  EXPECT_TRUE(job.finish());
  EXPECT_FALSE(job.finish());

  CronJobState skip("* * * * *", exec("true"), CronOverlap::Skip, std::nullopt);
  EXPECT_TRUE(skip.try_start());
  EXPECT_FALSE(skip.try_start());
  CronJobState allow("* * * * *", exec("true"), CronOverlap::Allow, std::nullopt);
  EXPECT_TRUE(allow.try_start());
  // Under Allow a start is not refused for a run already going.
  EXPECT_TRUE(allow.try_start());
}

// A firing that finds the job running while the run is ending: the run is owed all the same, made by
// whichever of the two last looks at the flag. Each round ends a run just as another firing comes.
Task<void> wait_for_gate(std::shared_ptr<std::mutex> mutex, std::shared_ptr<runtime::CancellationToken> gate) {
  runtime::CancellationToken token;
  {
    std::lock_guard lock(*mutex);
    // Copied under the lock, since the test puts a new token in place each round, and awaited
    // outside it, so that a waiting run does not hold the mutex. The copy is released when the
    // test cancels its own token.
    token = *gate;
  }
  co_await token.cancelled();
}

TEST_F(CronTest, AQueuedFiringIsNeverLostToARunEndingAtTheSameMoment) {
  auto mutex = std::make_shared<std::mutex>();
  auto gate = std::make_shared<runtime::CancellationToken>();
  // The lambda copies both shared pointers and hands them on, so every run's coroutine frame owns
  // what it waits on.
  ASSERT_TRUE(schedule("j", "* * * * *", CronAction{CronCallbackAction{[=] { return wait_for_gate(mutex, gate); }}},
                       CronOverlap::Queue));
  // Held directly, so the flags can be polled below without going through the manager and its map
  // each time.
  const auto job = manager_->find("j");
  // Listings meanwhile, as clients make them: the job map's lock is contended, as it may be.
  std::atomic<bool> done{false};
  std::thread lister([&] {
    while (!done.load()) (void)manager_->size();
  });
  for (int round = 0; round < 2000; ++round) {
    // Each round needs a fresh token: a cancelled one stays cancelled, and a run waiting on it
    // would end before the second firing could overlap it.
    runtime::CancellationToken release;
    {
      std::lock_guard lock(*mutex);
      *gate = release;
    }
    auto running = driver_->fire("j", env_->runtime().loop(0));
    // The release must wait until the run has really started, otherwise there is no ending run for
    // the second firing to meet.
    ASSERT_TRUE(testing::eventually([&] { return job->running.load(); }));
    release.cancel();
    // On the other loop, so it races with the end of the run. It may find the run going and leave
    // a flag, or find it over and run by itself. Either way the further run passes the gate at
    // once, as this round's token is already cancelled.
    auto late = driver_->fire("j", env_->runtime().loop(1));
    join(std::move(*running), env_->runtime().loop(1));
    join(std::move(*late), env_->runtime().loop(0));
    // Both flags must come down. A job that is queued but not running is exactly the lost firing
    // this test looks for.
    ASSERT_TRUE(testing::eventually([&] { return !job->running.load() && !job->queued.load(); }))
        << "round " << round << ": a queued firing was left with nobody to run it";
  }
  done = true;
  lister.join();
}

TEST_F(CronTest, ACallbackJobsRunLastsAsLongAsItsOperation) {
  // The operation advances the clock itself, which makes its duration exactly 1500. The coroutine
  // reads `this` through the closure, so the closure must stay alive as long as the run.
  auto slow = [this]() -> Task<void> {
    clock_.advance(1500ms);
    co_return;
  };
  ASSERT_TRUE(schedule("cb", "2030-01-01T08:00:01Z", CronAction{CronCallbackAction{slow}}));
  EXPECT_EQ(info("cb")->next_run, kStart + 1s);
  fire_and_wait("cb");
  ASSERT_TRUE(heard_->wait("complete", 1));
  EXPECT_EQ(heard_->lines(), (std::vector<std::string>{"fire cb", "complete cb 1500"}));
  const auto done = info("cb");
  ASSERT_TRUE(done) << "a one-shot stays registered after its run";
  EXPECT_EQ(done->run_count, 1u);
  // The start of the run, not its end, which was at 08:00:01.5.
  EXPECT_EQ(done->last_run, kStart);
  // By the end of the run the clock is past 08:00:01, the only time this job had, so nothing
  // remains to come.
  EXPECT_EQ(done->next_run, std::nullopt);
}

TEST_F(CronTest, AJobCancelledDuringItsRunFinishesItAndOwesNothing) {
  programs_->define("long", "wait-kill");
  ASSERT_TRUE(schedule("j", "* * * * *", exec("long"), CronOverlap::Queue));
  fire("j");
  ASSERT_TRUE(executes("long", 1));
  fire_and_wait("j");  // queued
  Cron(vm_).cancel_cron_job("j");
  // Cancelling takes the job off the list at once but does not stop the program, which still has
  // to be ended below and still reports its completion.
  EXPECT_FALSE(info("j"));
  end_process(execute_ids("long").at(0));
  ASSERT_TRUE(heard_->wait("complete", 1));
  EXPECT_EQ(heard_->lines(), (std::vector<std::string>{"fire j", "complete j 0"}));
  // A run owed to the queued firing would have started before any later one.
  programs_->define("probe", "exit 0");
  ASSERT_TRUE(schedule("probe", "* * * * *", exec("probe")));
  fire_and_wait("probe");
  EXPECT_EQ(execute_ids("probe").size(), 1u);
  EXPECT_EQ(execute_ids("long").size(), 1u);
}

TEST_F(CronTest, ARunOfAReplacedJobDoesItsBookkeepingOnTheNewOne) {
  programs_->define("long", "wait-kill");
  ASSERT_TRUE(schedule("j", "* * * * *", exec("long"), CronOverlap::Queue));
  fire("j");
  ASSERT_TRUE(executes("long", 1));
  // The replacement starts with flags of its own, not running and not queued, although the old run
  // is still going. The next firing therefore starts a run instead of queueing.
  ASSERT_TRUE(schedule("j", "0 * * * *", exec("long"), CronOverlap::Queue));
  fire("j");  // the new job's own run
  ASSERT_TRUE(executes("long", 2));
  fire_and_wait("j");  // queued on the new job
  // Moves the clock to 09:00, so a next run computed at the old run's end can be told apart from
  // one computed earlier.
  clock_.advance(1h);
  const std::string old_run = execute_ids("long").at(0);
  end_process(old_run);
  ASSERT_TRUE(executes("long", 3)) << "the old run's end takes the flag the new job holds";
  const auto job = info("j");
  // "0 * * * *" counted from 09:00 gives 10:00. Counted from 08:00 it would still say 09:00.
  EXPECT_EQ(job->next_run, kStart + 2h) << "from the old run's end, on the new job's schedule";
  for (const auto& id : execute_ids("long"))
    if (id != old_run) end_process(id);
  ASSERT_TRUE(heard_->wait("complete", 3));
  EXPECT_FALSE(info("j")->running);
  // Three programs ran: the old job's, the new job's own and the owed one. The first counted on
  // the state that was replaced, which leaves two.
  EXPECT_EQ(info("j")->run_count, 2u) << "the new job counts its own runs";
}

// --- session jobs ---------------------------------------------------------------------------------

class CronSessionTest : public ::testing::Test {
 public:
  // The ACP answers come from this object's own answer(), so each case can change what the sidecar
  // says by setting members.
  CronSessionTest()
      : vm_("cron-sessions", 1), acp_(vm_.sidecar(), [this](const acp::AcpRequest& r) { return answer(r); }) {
    ::setenv("TZ", "UTC", 1);
    vm_.vm().shared()->families.emplace<SessionsState>("");
    driver_ = std::make_shared<ManualDriver>();
    // No clock is passed here, unlike in the fixture above, so durations are not fixed and the
    // test compares only the beginning of a completion line.
    manager_ = &vm_.vm().shared()->families.emplace<CronManager>(driver_);
    // The pump is started from a coroutine on loop 1, with the VM passed by value into its frame.
    runtime::block_on(vm_.runtime().loop(1), [](Velkor vm) -> Task<void> {
      spawn_acp_event_pump(vm.shared());
      co_return;
    }(vm_.vm()));
    heard_ = std::make_unique<Heard>(vm_.runtime().loop(1), Cron(vm_.vm()).cron_events());
  }
  ~CronSessionTest() override {
    manager_->dispose();
    heard_.reset();
  }

  // Plays the agent's side for the four requests a session job makes. The members it reads are
  // changed by the test under acp_.locked(), since requests may arrive on another thread.
  std::optional<sidecar::ResponsePayload> answer(const acp::AcpRequest& request) {
    return std::visit(
        [&](const auto& r) -> std::optional<sidecar::ResponsePayload> {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, acp::AcpCreateSessionRequest>) {
            if (create_fails_) return sidecar::ResponsePayload{sidecar::RejectedResponse{"ENOENT", "no agent"}};
            return testing::ScriptedAcp::respond({acp::AcpSessionCreatedResponse{.session_id = "s1"}});
          } else if constexpr (std::is_same_v<R, acp::AcpGetSessionStateRequest>) {
            return testing::ScriptedAcp::respond({acp::AcpSessionStateResponse{
                .session_id = r.session_id, .agent_type = "mock", .process_id = "agent-1"}});
          } else if constexpr (std::is_same_v<R, acp::AcpSessionRequest>) {
            if (prompt_fails_) return sidecar::ResponsePayload{sidecar::RejectedResponse{"EIO", "agent gone"}};
            // The agent's JSON goes back as it stands, so an error inside it is still an answered
            // request, unlike the rejection above.
            return testing::ScriptedAcp::respond({acp::AcpSessionRpcResponse{r.session_id, rpc_answer_}});
          } else if constexpr (std::is_same_v<R, acp::AcpCloseSessionRequest>) {
            return testing::ScriptedAcp::respond({acp::AcpSessionClosedResponse{r.session_id}});
          } else {
            return std::nullopt;
          }
        },
        request.value);
  }
  // The ACP requests so far, by kind: "create TYPE", "state", "request METHOD", "close".
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (const auto& request : acp_.requests())
      out.push_back(std::visit(
          [](const auto& r) -> std::string {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, acp::AcpCreateSessionRequest>) return "create " + r.agent_type;
            else if constexpr (std::is_same_v<R, acp::AcpGetSessionStateRequest>) return "state";
            else if constexpr (std::is_same_v<R, acp::AcpSessionRequest>) return "request " + r.method;
            else if constexpr (std::is_same_v<R, acp::AcpCloseSessionRequest>) return "close";
            else return "other";
          },
          request.value));
    return out;
  }

  // Declared before acp_, which is built on this VM's sidecar. Members are destroyed in reverse,
  // so the VM also outlasts it.
  testing::ScriptedVm vm_;
  testing::ScriptedAcp acp_;
  std::shared_ptr<ManualDriver> driver_;
  CronManager* manager_ = nullptr;
  std::unique_ptr<Heard> heard_;
  bool create_fails_ = false;
  bool prompt_fails_ = false;
  std::string rpc_answer_ = R"({"jsonrpc":"2.0","id":1,"result":{"stopReason":"end_turn"}})";
};

TEST_F(CronSessionTest, ASessionJobCreatesPromptsAndAlwaysClosesItsSession) {
  struct Case {
    std::string name;
    std::function<void(CronSessionTest&)> setup;
    std::vector<std::string> requests;
    std::string outcome;
  };
  // The second "state" follows an answered prompt. A refused prompt skips it but still closes the
  // session, and a refused creation leaves no session to close.
  const std::vector<std::string> all = {"create mock", "state", "request session/prompt", "state", "close"};
  const Case cases[] = {
      {"answered", [](CronSessionTest&) {}, all, "complete"},
      {"a JSON-RPC error answer",
       [](CronSessionTest& t) { t.rpc_answer_ = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"no"}})"; },
       all, "complete"},
      {"the prompt request refused",
       [](CronSessionTest& t) { t.prompt_fails_ = true; },
       {"create mock", "state", "request session/prompt", "close"},
       "error s sidecar error: kernel error [EIO]: agent gone"},
      {"the creation refused",
       [](CronSessionTest& t) { t.create_fails_ = true; },
       {"create mock"},
       "error s sidecar error: kernel error [ENOENT]: no agent"},
  };
  // Where the current case begins in the ever-growing request log. The cases send 5, 5, 4 and 1
  // requests, so they start at 0, 5, 10 and 14.
  std::size_t before = 0;
  std::size_t heard = 0;
  for (const auto& c : cases) {
    acp_.locked([&] {
      // Back to the defaults before the case's own change, so that no refusal or answer leaks in
      // from the case before.
      rpc_answer_ = R"({"jsonrpc":"2.0","id":1,"result":{"stopReason":"end_turn"}})";
      prompt_fails_ = create_fails_ = false;
      c.setup(*this);
    });
    ASSERT_TRUE(Cron(vm_.vm()).schedule_cron(
        {"s", "* * * * *", CronAction{CronSessionAction{"mock", "hello", std::nullopt}}, {}}));
    auto fired = driver_->fire("s", vm_.runtime().loop(1));
    ASSERT_TRUE(fired);
    join(std::move(*fired), vm_.runtime().loop(0));
    heard += 2;
    ASSERT_TRUE(heard_->wait("", heard)) << c.name;
    EXPECT_TRUE(heard_->lines().at(heard - 1).starts_with(c.outcome))
        << c.name << ": " << heard_->lines().at(heard - 1);
    // The close goes out from a task of its own.
    if (c.requests.back() == "close")
      ASSERT_TRUE(testing::eventually([&] { return requests().size() == before + c.requests.size(); }));
    // Read after the close has been awaited, since the run's own end does not guarantee that it
    // was sent. Without that wait the close could land in the next case's part of the log.
    const auto sent = requests();
    EXPECT_EQ(std::vector<std::string>(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end()), c.requests)
        << c.name;
    before = sent.size();
  }
}

// --- the timer driver ---------------------------------------------------------------------------

using CronTimerTest = testing::ProgramsVmTest;

TEST_F(CronTimerTest, AJobEverySecondWhoseCommandTakesTenRunsOneAtATime) {
  ::setenv("TZ", "UTC", 1);
  static const testing::FastClock clock(kStart, 100);  // ten seconds are 100 ms; it outlives every task
  auto driver = std::make_shared<TimerScheduleDriver>(env_->runtime().loop(1), clock.clocks());
  // The clock function needs no capture because the clock is static.
  CronManager& manager = vm_.shared()->families.emplace<CronManager>(driver, [] { return clock.now(); });
  const Heard heard(env_->runtime().loop(1), Cron(vm_).cron_events());
  programs_->define("ten", "sleep 100; exit 0");
  // Six fields, the first being seconds. No overlap policy is given, so the default Allow applies,
  // and that would permit runs side by side: it is the timer driver that keeps them one at a time,
  // by not firing again during a run.
  ASSERT_TRUE(Cron(vm_).schedule_cron({"j", "* * * * * *", exec("ten"), {}}));
  ASSERT_TRUE(heard.wait("complete", 3));
  // Stops the job before the events are read. A run may be cut off here, so the list can end with
  // a fire that has no completion.
  manager.dispose();

  const auto events = heard.events();
  // The epoch, earlier than any run, so the first comparison holds.
  Instant ended{};
  // Goes through the events in pairs. The bound i + 1 leaves out a last fire without its partner:
  // of 7 events, 0 to 5 are checked.
  for (std::size_t i = 0; i + 1 < events.size(); i += 2) {
    const auto* fire = std::get_if<CronFireEvent>(&events[i]);
    const auto* complete = std::get_if<CronCompleteEvent>(&events[i + 1]);
    ASSERT_TRUE(fire && complete) << "each run's events come before the next run's: " << i;
    EXPECT_GT(fire->time, ended) << "a run starts after the one before it has ended";
    // The program's 100 ms at a hundredfold speed are 10,000 ms on this clock. Only a lower bound
    // is checked, because any delay is magnified as well.
    EXPECT_GE(complete->duration_ms, 10'000);
    ended = complete->time;
  }
}

}  // namespace
}  // namespace velkor::client
