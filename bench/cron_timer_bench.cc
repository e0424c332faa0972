// 1,000 callback jobs due every second, fired by the timer driver through the VM's cron manager,
// against 1,000 plain runtime timers that sleep to the same whole seconds, in the same run: how late
// each firing comes after its due time (p50, p99) and the process's CPU time per firing. Each takes a
// few seconds of real time, since the due times are real ones.
#include "client/cron/cron.h"
#include "client/cron/schedule_driver.h"
#include "client/vm_state.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "runtime/timer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono;
using velkor::runtime::Task;
namespace client = velkor::client;

constexpr int kJobs = 1000;
constexpr int kRounds = 3;  // firings of each

double cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

client::Instant wall_now() { return time_point_cast<nanoseconds>(system_clock::now()); }

// The lateness of every firing: its time past the whole second it was due at.
class Firings {
 public:
  explicit Firings(int expected) : expected_(expected), done_(promise_.get_future()) {}
  void fired() {
    const client::Instant now = wall_now();
    std::lock_guard lock(mutex_);
    lateness_ns_.push_back(duration_cast<nanoseconds>(now - floor<seconds>(now)).count());
    if (static_cast<int>(lateness_ns_.size()) == expected_) promise_.set_value();
  }
  void wait() { done_.wait(); }
  void report(benchmark::State& state, double cpu) {
    std::lock_guard lock(mutex_);
    std::sort(lateness_ns_.begin(), lateness_ns_.end());
    const auto at = [&](double q) {
      return static_cast<double>(
                 lateness_ns_[static_cast<std::size_t>(q * static_cast<double>(lateness_ns_.size() - 1))]) /
             1e6;
    };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
    state.counters["cpu_us_per_firing"] = cpu / static_cast<double>(lateness_ns_.size()) * 1e6;
  }

 private:
  const int expected_;
  std::mutex mutex_;
  std::vector<std::int64_t> lateness_ns_;
  std::promise<void> promise_;
  std::future<void> done_;
};

Task<void> record(std::shared_ptr<Firings> firings) {
  firings->fired();
  co_return;
}

// Sleeps to each of the next `rounds` whole seconds, as a timer task of the driver would.
Task<void> plain_timer(std::shared_ptr<Firings> firings, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    const client::Instant now = wall_now();
    const client::Instant due = floor<seconds>(now) + 1s;
    co_await velkor::runtime::sleep_for(due - now);
    firings->fired();
  }
}

// Starts at a moment a little past a whole second, as the jobs' first due time is a second ahead.
void settle() {
  const client::Instant now = wall_now();
  std::this_thread::sleep_until(system_clock::time_point(
      duration_cast<system_clock::duration>((floor<seconds>(now) + 1s + 100ms).time_since_epoch())));
}

std::optional<double> plain_cpu_per_firing;

void BM_PlainRuntimeTimers(benchmark::State& state) {
  auto rt = std::move(*velkor::runtime::Runtime::create({.loops = 2, .name = "plain-timers"}));
  for (auto _ : state) {
    auto firings = std::make_shared<Firings>(kJobs * kRounds);
    settle();
    for (int i = 0; i < kJobs; ++i) velkor::runtime::spawn(rt->loop(1), plain_timer(firings, kRounds)).detach();
    const double cpu = cpu_seconds();  // from here on, the firings alone (the first is most of a second away)
    firings->wait();
    const double used = cpu_seconds() - cpu;
    firings->report(state, used);
    plain_cpu_per_firing = used / (kJobs * kRounds);
  }
  rt->shutdown();
}

void BM_TimerDriverCallbackJobs(benchmark::State& state) {
  ::setenv("TZ", "UTC", 1);
  auto rt = std::move(*velkor::runtime::Runtime::create({.loops = 2, .name = "cron-timers"}));
  for (auto _ : state) {
    auto firings = std::make_shared<Firings>(kJobs * kRounds);
    auto inner = std::make_shared<client::VelkorInner>();
    auto driver = std::make_shared<client::TimerScheduleDriver>(rt->loop(1));
    client::CronManager& manager = inner->families.emplace<client::CronManager>(driver);
    const client::Velkor vm(inner);
    settle();
    // Each job fires once a second: the whole rounds are counted, and the jobs cancelled once done.
    for (int i = 0; i < kJobs; ++i) {
      auto scheduled = client::Cron(vm).schedule_cron(
          {"job-" + std::to_string(i),
           "* * * * * *",
           client::CronAction{client::CronCallbackAction{[firings] { return record(firings); }}},
           {}});
      if (!scheduled) state.SkipWithError(scheduled.error().text().c_str());
    }
    const double cpu = cpu_seconds();
    firings->wait();
    const double used = cpu_seconds() - cpu;
    manager.dispose();
    firings->report(state, used);
    if (plain_cpu_per_firing) state.counters["cpu_ratio"] = used / (kJobs * kRounds) / *plain_cpu_per_firing;
  }
  rt->shutdown();
}

BENCHMARK(BM_PlainRuntimeTimers)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimerDriverCallbackJobs)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
