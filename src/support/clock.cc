/*
 * Reads the wall and steady clocks, and turns a millisecond count into UTC text with integer
 * arithmetic alone.
 */
#include "support/clock.h"

#include <fmt/format.h>

namespace velkor::clock {

std::int64_t now_unix_ms() noexcept {
  using namespace std::chrono;
  return floor<milliseconds>(system_clock::now()).time_since_epoch().count();
}

std::chrono::steady_clock::time_point steady_now() noexcept { return std::chrono::steady_clock::now(); }

std::string rfc3339_utc_ms(std::int64_t unix_ms) {
  constexpr std::int64_t ms_per_day = 86'400'000;
  std::int64_t days = unix_ms / ms_per_day;
  std::int64_t ms = unix_ms % ms_per_day;
  // Division truncates toward zero, so a negative remainder borrows a day: -1 becomes day -1 and
  // 86,399,999 ms, the last millisecond of 1969.
  if (ms < 0) {
    ms += ms_per_day;
    days -= 1;
  }
  // Days since the epoch to a proleptic Gregorian date (H. Hinnant's civil_from_days).
  const std::int64_t z = days + 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const std::int64_t doe = z - era * 146'097;
  // Years here start in March, which puts the leap day last. Day 0 gives yoe 369, doy 306 and mp
  // 10, hence 1 January 1970.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, month, day, ms / 3'600'000,
                     ms / 60'000 % 60, ms / 1000 % 60, ms % 1000);
}

}  // namespace velkor::clock
