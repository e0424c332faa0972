// One next fire time for schedules of every form and for those that never fire within the horizon:
// our search, in UTC and in a zone with daylight saving time, against the plain scan of every
// candidate in UTC (the search it must agree with). Then, where Debian's python3 has croniter, the
// same schedules through croniter in UTC, printed by tests/client/cron_oracle.py.
//
// Each scan checks that it found what our search found in UTC for the same schedule (the search's
// benchmark runs first), and each search item that it found what its first item found.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "client/cron/schedule.h"
#include "testing/cron_linear_scan.h"

namespace {

using namespace std::chrono;
using velkor::client::CronExpr;
using velkor::client::Instant;

constexpr const char* kSchedules[] = {
    "*/15 * * * *",
    "0 0 12 * * MON-FRI",
    "0 12 * * 1-7",
    "0 12 * * 0-7",
    "5-59/15 * * * *",
    "10-20/100 * * * *",
    "0 0 L * *",
    "0 0 LW * *",
    "0 0 15W * *",
    "0 0 1W * *",
    "0 0 31W * *",
    "0 0 * * 5L",
    "0 0 * * 5#3",
    "0 0 1 * 1",
    "0 0 1 * *",
    "0 0 ? * 1",
    "0 0 1 jan fri",
    "30 2 * * *",
    "0 0 0 29 2 *",
    // Nothing within the horizon.
    "0 0 31 2 *",
    "0 0 30 2 *",
    "* * * * * * 2099",
    "*/5 0 0 29 2 *",
};

// 2025-06-01 12:00:07 UTC.
const Instant kAfter{seconds(1'748'779'207)};

CronExpr parsed(const char* text) {
  return std::get<velkor::client::ParsedSchedule::Cron>(velkor::client::parse_schedule(text)->value).expr;
}

// What our search found in UTC, by schedule.
std::map<std::string, std::optional<Instant>>& found_in_utc() {
  static std::map<std::string, std::optional<Instant>> found;
  return found;
}

void BM_NextAfter(benchmark::State& state, const char* schedule, const char* zone) {
  ::setenv("TZ", zone, 1);
  const CronExpr e = parsed(schedule);
  const std::optional<Instant> first = e.next_after(kAfter);
  if (std::string_view(zone) == "UTC") found_in_utc()[schedule] = first;
  for (auto _ : state) {
    const std::optional<Instant> next = e.next_after(kAfter);
    if (next != first) return state.SkipWithError("another next fire time");
    benchmark::DoNotOptimize(next);
  }
}

void BM_LinearScan(benchmark::State& state, const char* schedule) {
  ::setenv("TZ", "UTC", 1);
  const CronExpr e = parsed(schedule);
  const auto ours = found_in_utc().find(schedule);
  for (auto _ : state) {
    const std::optional<Instant> next = velkor::testing::cron_linear_next_after(e, kAfter);
    if (ours != found_in_utc().end() && next != ours->second) return state.SkipWithError("the scan disagrees with our search");
    benchmark::DoNotOptimize(next);
  }
}

// The script prints croniter's table, or why it cannot.
void croniter_times() {
  const char* python = "/usr/bin/python3";
  if (::access(python, X_OK) != 0) {
    std::printf("croniter: not measured, no %s\n", python);
    return;
  }
  std::fflush(stdout);
  const std::string command = std::string(python) + " " + CRON_ORACLE_SCRIPT + " bench";
  if (std::FILE* script = ::popen(command.c_str(), "w")) {
    for (const char* s : kSchedules) std::fprintf(script, "%s\n", s);
    ::pclose(script);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* s : kSchedules) {
    benchmark::RegisterBenchmark((std::string("next_after UTC           \"") + s + "\"").c_str(), BM_NextAfter, s,
                                 "UTC")
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("next_after Europe/Berlin \"") + s + "\"").c_str(), BM_NextAfter, s,
                                 "Europe/Berlin")
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("linear_scan UTC          \"") + s + "\"").c_str(), BM_LinearScan, s)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  croniter_times();
  return 0;
}
