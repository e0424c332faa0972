/*
 * Compares rfc3339_utc_ms with known texts, from the smallest 64-bit millisecond count to the
 * largest.
 */
#include "support/clock.h"

#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace velkor::clock {
namespace {

TEST(Rfc3339UtcMs, FormatsCalendarDatesOnBothSidesOfTheEpoch) {
  struct Case {
    std::int64_t unix_ms;
    std::string_view text;
  };
  // Times before the epoch round down: -1 is second -1 plus 999 ms, so it prints as 23:59:59.999
  // of the day before. At the 64-bit limits the year takes as many digits as it needs, and a minus
  // sign when negative.
  const std::vector<Case> cases = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {1'798'534'901'123, "2026-12-29T09:01:41.123Z"},
      {951'782'400'000, "2000-02-29T00:00:00.000Z"},   // leap day of a 400-year
      {1'709'210'096'789, "2024-02-29T12:34:56.789Z"},
      {4'107'542'400'000, "2100-03-01T00:00:00.000Z"},  // 2100 has no leap day
      {-2'203'891'200'000, "1900-03-01T00:00:00.000Z"},
      {-62'135'596'800'000, "0001-01-01T00:00:00.000Z"},
      {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
      {std::numeric_limits<std::int64_t>::max(), "292278994-08-17T07:12:55.807Z"},
      {std::numeric_limits<std::int64_t>::min(), "-292275055-05-16T16:47:04.192Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(rfc3339_utc_ms(c.unix_ms), c.text) << c.unix_ms;
}

}  // namespace
}  // namespace velkor::clock
