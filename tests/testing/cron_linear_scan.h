// The next-fire search done the plain way, as the yardstick for the library's: every candidate of
// the horizon in turn (whole UTC minutes, or seconds when the expression names a second other than
// 0), converted to local time with the offset in force at that instant and matched field by field.
// Written from the rules alone, sharing nothing with the library but the expression's fields.
#pragma once

#include "client/cron/schedule.h"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace velkor::testing {

namespace cron_scan {

inline bool has(const std::vector<std::uint32_t>& list, std::int64_t v) {
  return v >= 0 && std::find(list.begin(), list.end(), static_cast<std::uint32_t>(v)) != list.end();
}

inline int weekday_number(const cctz::civil_day& d) {
  switch (cctz::get_weekday(d)) {
    case cctz::weekday::sunday: return 0;
    case cctz::weekday::monday: return 1;
    case cctz::weekday::tuesday: return 2;
    case cctz::weekday::wednesday: return 3;
    case cctz::weekday::thursday: return 4;
    case cctz::weekday::friday: return 5;
    case cctz::weekday::saturday: return 6;
  }
  return -1;
}

inline int last_day(const cctz::civil_day& d) {
  return static_cast<int>((cctz::civil_day(cctz::civil_month(d) + 1) - 1).day());
}

// The Monday-to-Friday day nearest to day `n` of d's month, never leaving it.
inline int nearest_weekday(const cctz::civil_day& d, int n) {
  const int last = last_day(d);
  const int t = std::min(n, last);
  const int w = weekday_number(cctz::civil_day(d.year(), d.month(), t));
  if (w == 6) return t == 1 ? 3 : t - 1;
  if (w == 0) return n < last ? t + 1 : t - 2;
  return t;
}

}  // namespace cron_scan

inline bool cron_matches(const client::CronExpr& e, const cctz::civil_second& local) {
  using namespace cron_scan;
  const cctz::civil_day date(local);
  if (!has(e.seconds, local.second()) || !has(e.minutes, local.minute()) || !has(e.hours, local.hour()) ||
      !has(e.months, local.month()))
    return false;
  if (e.years && !has(*e.years, local.year())) return false;
  const int day = local.day();
  const int w = weekday_number(date);
  const bool dom = (e.dom_last && day == last_day(date)) ||
                   (e.dom_last_weekday && day == nearest_weekday(date, last_day(date))) ||
                   (e.dom_nearest_weekday && day == nearest_weekday(date, static_cast<int>(*e.dom_nearest_weekday))) ||
                   has(e.days_of_month, day);
  const bool dow =
      (e.dow_last && w == static_cast<int>(*e.dow_last) && cctz::civil_day(date + 7).month() != date.month()) ||
      (e.dow_nth && w == static_cast<int>(e.dow_nth->weekday) &&
       (day - 1) / 7 + 1 == static_cast<int>(e.dow_nth->occurrence)) ||
      has(e.days_of_week, w);
  if (e.dom_restricted && e.dow_restricted) return dom || dow;
  if (e.dom_restricted) return dom;
  if (e.dow_restricted) return dow;
  return true;
}

// The first match among the first `limit` candidates after `after` (at most the whole horizon), in
// the process's zone.
inline std::optional<client::Instant> cron_linear_next_after(const client::CronExpr& e, client::Instant after,
                                                             std::int64_t limit = -1) {
  using namespace std::chrono;
  const bool by_minutes = e.seconds == std::vector<std::uint32_t>{0};
  const std::int64_t step = by_minutes ? 60 : 1;
  const std::int64_t horizon = by_minutes ? 2196LL * 24 * 60 : 732LL * 24 * 60 * 60;
  const std::int64_t count = limit < 0 ? horizon : std::min(limit, horizon);
  const std::int64_t s = floor<seconds>(after).time_since_epoch().count();
  const std::int64_t first = (s >= 0 ? s / step : (s - step + 1) / step) * step + step;
  const cctz::time_zone zone = cctz::local_time_zone();
  for (std::int64_t k = 0; k < count; ++k) {
    const cctz::time_point<cctz::seconds> at(cctz::seconds(first + k * step));
    if (cron_matches(e, cctz::convert(at, zone))) return client::Instant{at.time_since_epoch()};
  }
  return std::nullopt;
}

}  // namespace velkor::testing
