/*
 * Checks when schedules fire, which texts are refused and how clock changes are handled, first
 * against times written out by hand and then against a plain scan. Texts go through
 * parse_schedule; cron() takes the expression out, and fires() feeds each answer of next_after
 * back in as the next start. The zone comes from the TZ variable, which the whole process shares,
 * so it must be set before any local time is read, searched or shown. The random test compares
 * next_after, PreparedSchedule and the scan over the same inputs.
 */
#include "client/cron/schedule.h"

#include "testing/cron_linear_scan.h"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace velkor::client {
namespace {

using namespace std::chrono;
using testing::cron_linear_next_after;

// The process's zone for one test; each test sets its own.
void use_zone(const char* name) { ::setenv("TZ", name, 1); }

// Reads the text in the zone set at the time of the call, so use_zone has to come first.
Instant local(const std::string& text) {
  cctz::time_point<cctz::seconds> tp;
  EXPECT_TRUE(cctz::parse("%Y-%m-%d %H:%M:%S", text, cctz::local_time_zone(), &tp)) << text;
  return Instant{tp.time_since_epoch()};
}

// Independent of TZ, for expectations that must not move with the zone under test.
Instant utc(const std::string& text) {
  cctz::time_point<cctz::seconds> tp;
  EXPECT_TRUE(cctz::parse("%Y-%m-%d %H:%M:%S", text, cctz::utc_time_zone(), &tp)) << text;
  return Instant{tp.time_since_epoch()};
}

// A format with %z tells the two instants of a repeated hour apart, which otherwise print alike.
std::string shown(Instant t, const char* format = "%Y-%m-%d %H:%M:%S") {
  return cctz::format(format, t, cctz::local_time_zone());
}

// A text that does not parse, or is a one-shot, gives an empty expression and the test goes on.
// The error is read only when the expectation fails, because gtest evaluates the streamed message
// just then.
CronExpr cron(std::string_view text) {
  auto parsed = parse_schedule(text);
  EXPECT_TRUE(parsed) << text << ": " << parsed.error().text();
  if (!parsed || !parsed->recurring()) return {};
  return std::get<ParsedSchedule::Cron>(parsed->value).expr;
}

// The next `n` local fire times of a cron schedule after `from`; "none" where the search ends.
std::vector<std::string> fires(std::string_view schedule, const std::string& from, int n,
                               const char* format = "%Y-%m-%d %H:%M:%S") {
  const CronExpr e = cron(schedule);
  std::vector<std::string> out;
  Instant at = local(from);
  for (int i = 0; i < n; ++i) {
    // The answer is strictly later than `at`, so feeding it back moves on; an answer equal to its
    // start would repeat one time `n` times.
    const auto next = e.next_after(at);
    if (!next) {
      out.emplace_back("none");
      break;
    }
    out.push_back(shown(*next, format));
    at = *next;
  }
  return out;
}

// The length of `next` also decides how many times are asked for. A trailing "none" says that the
// search must end there.
struct FireCase {
  std::string_view schedule;
  std::string from;
  std::vector<std::string> next;
};

TEST(CronSchedule, FiresAtTheTimesItsFieldsName) {
  // In UTC no hour is missing or repeated, so these cases test the fields alone.
  use_zone("UTC");
  using V = std::vector<std::string>;
  const FireCase cases[] = {
      {"*/15 * * * *", "2025-01-01 10:07:30",
       V{"2025-01-01 10:15:00", "2025-01-01 10:30:00", "2025-01-01 10:45:00", "2025-01-01 11:00:00"}},
      {"0 0 12 * * MON-FRI", "2025-01-03 13:00:00", V{"2025-01-06 12:00:00", "2025-01-07 12:00:00"}},
      {"5-59/15 * * * *", "2025-01-01 10:00:00",
       V{"2025-01-01 10:05:00", "2025-01-01 10:20:00", "2025-01-01 10:35:00", "2025-01-01 10:50:00",
         "2025-01-01 11:05:00"}},
      {"10-20/100 * * * *", "2025-01-01 10:10:00", V{"2025-01-01 11:10:00", "2025-01-01 12:10:00"}},
      {"1-59/4294967295 * * * *", "2025-01-01 10:00:00", V{"2025-01-01 10:01:00", "2025-01-01 11:01:00"}},
      {"0 0 L * *", "2024-01-15 00:00:00",
       V{"2024-01-31 00:00:00", "2024-02-29 00:00:00", "2024-03-31 00:00:00", "2024-04-30 00:00:00",
         "2024-05-31 00:00:00"}},
      {"0 0 L * *", "2025-02-01 00:00:00", V{"2025-02-28 00:00:00"}},
      {"0 0 LW * *", "2025-05-01 00:00:00",
       V{"2025-05-30 00:00:00", "2025-06-30 00:00:00", "2025-07-31 00:00:00", "2025-08-29 00:00:00"}},
      // The 15th: a Wednesday, a Saturday (Friday the 14th), a Sunday (Monday the 16th).
      {"0 0 15W * *", "2025-01-01 00:00:00", V{"2025-01-15 00:00:00", "2025-02-14 00:00:00", "2025-03-14 00:00:00"}},
      {"0 0 15W 6 *", "2025-01-01 00:00:00", V{"2025-06-16 00:00:00"}},
      // The 1st a Saturday (Monday the 3rd), a Sunday (Monday the 2nd).
      {"0 0 1W 2 *", "2025-01-01 00:00:00", V{"2025-02-03 00:00:00"}},
      {"0 0 1W 6 *", "2025-01-01 00:00:00", V{"2025-06-02 00:00:00"}},
      // In a 30-day month the 30th is the target: a Wednesday, then a Sunday (back to Friday the 28th).
      {"0 0 31W 4,11 *", "2025-01-01 00:00:00", V{"2025-04-30 00:00:00", "2025-11-28 00:00:00"}},
      {"0 0 31W 8 *", "2025-01-01 00:00:00", V{"2025-08-29 00:00:00"}},
      {"0 0 * * 5L", "2025-01-01 00:00:00",
       V{"2025-01-31 00:00:00", "2025-02-28 00:00:00", "2025-03-28 00:00:00", "2025-04-25 00:00:00"}},
      {"0 0 * * FRIL", "2025-01-01 00:00:00", V{"2025-01-31 00:00:00"}},
      {"0 0 * * 5#3", "2025-01-01 00:00:00", V{"2025-01-17 00:00:00", "2025-02-21 00:00:00", "2025-03-21 00:00:00"}},
      {"0 0 * * 0#5", "2025-01-01 00:00:00", V{"2025-03-30 00:00:00", "2025-06-29 00:00:00"}},
      // Both day fields restricted: either.
      {"0 0 1 * 1", "2025-01-26 00:00:00", V{"2025-01-27 00:00:00", "2025-02-01 00:00:00", "2025-02-03 00:00:00"}},
      {"0 0 1 * *", "2025-01-26 00:00:00", V{"2025-02-01 00:00:00", "2025-03-01 00:00:00"}},
      {"0 0 ? * 1", "2025-01-26 00:00:00", V{"2025-01-27 00:00:00", "2025-02-03 00:00:00"}},
      {"0 0 1 jan fri", "2025-12-25 00:00:00", V{"2026-01-01 00:00:00", "2026-01-02 00:00:00", "2026-01-09 00:00:00"}},
      // Day of week 7 is Sunday, and a range may end at it.
      {"0 12 * * 1-7", "2025-01-04 00:00:00", V{"2025-01-04 12:00:00", "2025-01-05 12:00:00", "2025-01-06 12:00:00"}},
      {"0 12 * * 0-7", "2025-01-04 00:00:00", V{"2025-01-04 12:00:00", "2025-01-05 12:00:00", "2025-01-06 12:00:00"}},
      {"0 12 * * 5-7", "2025-01-01 00:00:00",
       V{"2025-01-03 12:00:00", "2025-01-04 12:00:00", "2025-01-05 12:00:00", "2025-01-10 12:00:00"}},
      {"0 12 * * 1-7/2", "2025-01-01 00:00:00",
       V{"2025-01-01 12:00:00", "2025-01-03 12:00:00", "2025-01-05 12:00:00", "2025-01-06 12:00:00"}},
      {"0 12 * * 7", "2025-01-01 00:00:00", V{"2025-01-05 12:00:00", "2025-01-12 12:00:00"}},
      // Seconds, and the horizons: 2,196 days by minutes, 732 by seconds.
      {"30 0 12 * * *", "2025-01-01 12:00:30", V{"2025-01-02 12:00:30"}},
      {"0 0 0 29 2 *", "2025-01-01 00:00:00", V{"2028-02-29 00:00:00"}},
      {"*/5 0 0 29 2 *", "2025-01-01 00:00:00", V{"none"}},
      {"*/5 0 0 29 2 *", "2027-06-01 00:00:00", V{"2028-02-29 00:00:00", "2028-02-29 00:00:05"}},
      {"* * * * * * 2099", "2025-01-01 00:00:00", V{"none"}},
      {"* * * * * * 2099", "2098-06-01 00:00:00", V{"2099-01-01 00:00:00", "2099-01-01 00:00:01"}},
      {"0 0 0 1 1 * 2098,2099", "2097-01-01 00:00:00", V{"2098-01-01 00:00:00", "2099-01-01 00:00:00", "none"}},
      {"0 0 31 2 *", "2025-01-01 00:00:00", V{"none"}},
      {"0 0 30 2 *", "2025-01-01 00:00:00", V{"none"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fires(c.schedule, c.from, static_cast<int>(c.next.size())), c.next) << c.schedule << " after " << c.from;
}

TEST(CronSchedule, LooksAheadExactlyToTheEndOfItsHorizon) {
  use_zone("UTC");
  // By minutes the last candidate is 2,196 days after the first, which is one minute after the
  // minute holding `after`; by seconds 732 days after the first, one second later.
  const CronExpr by_minutes = cron("0 0 0 1 1 * 2031");
  const Instant target = utc("2031-01-01 00:00:00");
  // From 2,196 days before, the target is still found, and 59 seconds later it is the same minute
  // with the same candidates. One nanosecond earlier falls into the minute before, and the target
  // is out of reach.
  EXPECT_EQ(by_minutes.next_after(target - days(2196)), target);
  EXPECT_EQ(by_minutes.next_after(target - days(2196) + seconds(59)), target);
  EXPECT_EQ(by_minutes.next_after(target - days(2196) - nanoseconds(1)), std::nullopt);
  const CronExpr by_seconds = cron("1 0 0 1 1 * 2031");
  const Instant target_s = utc("2031-01-01 00:00:01");
  // The same edge by seconds: 999 milliseconds stay within the second, and a nanosecond less
  // belongs to the one before.
  EXPECT_EQ(by_seconds.next_after(target_s - days(732)), target_s);
  EXPECT_EQ(by_seconds.next_after(target_s - days(732) + milliseconds(999)), target_s);
  EXPECT_EQ(by_seconds.next_after(target_s - days(732) - nanoseconds(1)), std::nullopt);
  // Strictly later, also from the instant itself and from within its second.
  EXPECT_EQ(by_seconds.next_after(target_s), std::nullopt);
  // A start inside a second gives the next whole one: from 00:00:01.500 the answer is 00:00:02. In
  // the line below, the five-field form goes from 00:00:01 to 00:01:00.
  EXPECT_EQ(cron("* * * * * *").next_after(target_s + milliseconds(500)), target_s + seconds(1));
  EXPECT_EQ(cron("* * * * *").next_after(target_s), target_s - seconds(1) + minutes(1));
}

TEST(CronSchedule, ReadsItsFieldsIntoSortedLists) {
  use_zone("UTC");
  using L = std::vector<std::uint32_t>;
  // A 7 is turned into 0 after a range and its step are worked out, and the list is then sorted
  // without duplicates. So "1-7/2" is 1, 3, 5, 7 and ends as {0, 1, 3, 5}, and in "fri,mon,7,0"
  // Sunday appears once.
  const std::pair<std::string_view, L> weekdays[] = {
      {"1-7", {0, 1, 2, 3, 4, 5, 6}}, {"0-7", {0, 1, 2, 3, 4, 5, 6}}, {"5-7", {0, 5, 6}},   {"1-7/2", {0, 1, 3, 5}},
      {"7", {0}},                     {"*/7", {0}},                   {"*/2", {0, 2, 4, 6}}, {"sun-SAT", {0, 1, 2, 3, 4, 5, 6}},
      {"fri,mon,7,0", {0, 1, 5}},     {"*", {0, 1, 2, 3, 4, 5, 6}},   {"?", {0, 1, 2, 3, 4, 5, 6}}};
  for (const auto& [field, days] : weekdays)
    EXPECT_EQ(cron(std::string("0 0 * * ") + std::string(field)).days_of_week, days) << field;

  // Many allowances in one text: blanks around and between fields, a plus sign, leading zeros,
  // names and "l" in either case. "02" is already in "1-3" and is kept once; "50-59/9" gives 50
  // and 59. With five fields the seconds become {0}.
  const CronExpr e = cron("  +05,1-3,02,50-59/9   0-23/6 l jan-Mar/2,dec ?  ");
  EXPECT_EQ(e.seconds, L{0});
  EXPECT_EQ(e.minutes, (L{1, 2, 3, 5, 50, 59}));
  EXPECT_EQ(e.hours, (L{0, 6, 12, 18}));
  EXPECT_TRUE(e.dom_last);
  // "L" sets its own flag and leaves the list empty, so an empty list does not mean that every day
  // matches; dom_restricted tells the two apart.
  EXPECT_TRUE(e.days_of_month.empty());
  EXPECT_TRUE(e.dom_restricted);
  EXPECT_EQ(e.months, (L{1, 3, 12}));
  EXPECT_FALSE(e.dow_restricted);
  EXPECT_EQ(e.years, std::nullopt);
  // Sunday written as 7 is also folded to 0 in the "L" and "#" forms.
  EXPECT_EQ(cron("0 0 0 * * 7L *").dow_last, 0U);
  EXPECT_EQ(cron("0 0 0 * * 7#2 2030-2099/30").dow_nth, (CronExpr::NthWeekday{0, 2}));
  // The years step from the start of the range: 2030, 2060, 2090; the next, 2120, is past its end.
  EXPECT_EQ(cron("0 0 0 * * 7#2 2030-2099/30").years, (L{2030, 2060, 2090}));
  EXPECT_EQ(cron("0 0 +15w * *").dom_nearest_weekday, 15U);
  EXPECT_TRUE(cron("0 0 lw * *").dom_last_weekday);
}

TEST(CronSchedule, RefusesMalformedTextsWithTheTextAsGiven) {
  // The zone matters for two of the texts: 02:30 and 02:59:59.999 on 2025-03-30 fall into the hour
  // that Berlin skips that night.
  use_zone("Europe/Berlin");
  // Several stand just outside a limit: minute 60, hour 24, weekday 8, the years 1969 and 2100,
  // and a step of 4294967296, one more than the largest accepted above. A range may not run
  // backwards, so "7-1" is refused although 7 means Sunday. "5/15" needs a range or a star before
  // its step.
  const std::string_view bad[] = {
      "", "   ", "* * * *", "* * * * * * * *", "1,,2 * * * *", "1, * * * *", ",1 * * * *", "5/15 * * * *",
      "*/0 * * * *", "*/+ * * * *", "*/- * * * *", "*/ * * * *", "*/1/2 * * * *", "-1 * * * *", "1-2-3 * * * *",
      "60 * * * *", "0 24 * * *", "5-1 * * * *", "0 0 0 * *", "0 0 32 * *", "0 0 * 0 *", "0 0 * 13 *",
      "0 0 1 JANUARY *", "0 0 * * 8", "0 12 * * 7-1", "0 12 * * 7/2", "0 0 * * 5#6", "0 0 * * 5#0", "0 0 * * #3",
      "0 0 * * 8L", "0 0 * * L", "0 0 * * 1,5L", "0 0 W * *", "0 0 32W * *", "0 0 0W * *", "0 0 L,15 * *",
      "0 0 0 1 1 * 1969", "0 0 0 1 1 * 2100", "1-59/4294967296 * * * *", "4294967296 * * * *", "0x1 * * * *",
      "1 2 3 4 5 \u0661", "2030-13-01", "2030-02-30", "2030-01-01T10:00Z", "2030-01-01T10:00+01:00",
      "2030-01-01T24:00:00Z", "2030-01-01T10:00:00+24:00", "2030-01-01T10:00:00.Z", "2030-01-01t10:00:00Z",
      "2030-01-01T10:00.5", "2030-1-01", "2025-03-30 02:30", "2025-03-30T02:59:59.999", "  0 0 * * 8  "};
  for (const std::string_view text : bad) {
    const auto parsed = parse_schedule(text);
    ASSERT_FALSE(parsed) << text;
    // The error repeats the text untrimmed, as the last entry with its blanks on both sides shows,
    // and validating must give the same message as parsing.
    EXPECT_EQ(parsed.error().text(), "invalid schedule: " + std::string(text));
    const auto validated = validate_schedule(text, system_clock::now());
    ASSERT_FALSE(validated) << text;
    EXPECT_EQ(validated.error().text(), "invalid schedule: " + std::string(text));
  }
  // A 64 KiB text is echoed whole.
  const std::string huge(64 << 10, '1');
  const auto refused = parse_schedule(huge);
  ASSERT_FALSE(refused);
  const std::string text = refused.error().text();
  // 18 is the length of "invalid schedule: " with its closing space, so nothing of the text was
  // cut or added.
  EXPECT_EQ(text.size(), huge.size() + 18);
  EXPECT_TRUE(text.starts_with("invalid schedule: 1111")) << text.substr(0, 40);
}

TEST(CronSchedule, ReadsOneShotTimes) {
  use_zone("Europe/Berlin");
  // Blanks at both ends are dropped, and a space may stand for the T. Digits past the ninth of a
  // fraction are cut, so .1234567891 counts as 123456789 nanoseconds. An offset is taken off to
  // reach UTC: 09:30 at -00:30 is 10:00. Second 60 becomes the next midnight.
  const std::pair<std::string_view, Instant> cases[] = {
      {"2030-01-01T00:00:00Z", utc("2030-01-01 00:00:00")},
      {" 2030-01-01 00:00:00Z\n", utc("2030-01-01 00:00:00")},
      {"2030-01-01T09:30:00.123456789+02:00", utc("2030-01-01 07:30:00") + nanoseconds(123456789)},
      {"2030-01-01T09:30:00.1234567891-00:30", utc("2030-01-01 10:00:00") + nanoseconds(123456789)},
      {"2030-06-30T23:59:60Z", utc("2030-07-01 00:00:00")},
      {"2030-01-01 09:30", utc("2030-01-01 08:30:00")},  // local, an hour east of UTC in winter
      {"2030-07-01T09:30:15", utc("2030-07-01 07:30:15")},
      {"2030-07-01T09:30:15.5", utc("2030-07-01 07:30:15") + milliseconds(500)},
      {"2030-01-01", utc("2030-01-01 00:00:00")},  // a bare date is midnight UTC, not local
      {"2024-02-29", utc("2024-02-29 00:00:00")},
      // The autumn night's repeated hour gives its earlier instant, the one in summer time.
      {"2025-10-26 02:30", utc("2025-10-26 00:30:00")},
      {"2025-10-26T02:30:00.250", utc("2025-10-26 00:30:00") + milliseconds(250)},
      // The spring night: the hour before the gap and the one after it.
      {"2025-03-30 01:59:59", utc("2025-03-30 00:59:59")},
      {"2025-03-30 03:00", utc("2025-03-30 01:00:00")},
      // Beyond the range of an instant, held at its ends.
      {"9999-12-31T23:59:59Z", Instant::max()},
      {"0001-01-01", Instant::min()},
  };
  for (const auto& [text, at] : cases) {
    const auto parsed = parse_schedule(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().text();
    // The whole ParsedSchedule is compared, so a text wrongly read as a cron expression fails here
    // as well.
    EXPECT_EQ(*parsed, ParsedSchedule{ParsedSchedule::Once{at}}) << text;
  }
}

TEST(CronSchedule, AOneShotTimeMustBeLaterThanNowInWholeMilliseconds) {
  use_zone("UTC");
  // Both sides are cut to milliseconds before they are compared. Now counts as .001, so .001999 is
  // refused although it is later in nanoseconds, and .002 is the first time accepted.
  const Instant now = utc("2026-05-01 12:00:00") + microseconds(1500);  // 12:00:00.001500
  const struct {
    std::string_view text;
    bool accepted;
  } cases[] = {
      {"2026-05-01T12:00:00.002Z", true}, {"2026-05-01T12:00:00.001999Z", false}, {"2026-05-01T12:00:00.001Z", false},
      {"2026-05-01T12:00:00Z", false},    {"2000-01-01T00:00:00Z", false},        {"0001-01-01", false},
      {"9999-12-31T23:59:59Z", true},
  };
  for (const auto& c : cases) {
    const auto validated = validate_schedule(c.text, now);
    const auto parsed = parse_schedule(c.text);
    // A time in the past still parses; it is validate_schedule that refuses it, and
    // resolve_next_run that gives nothing for it.
    ASSERT_TRUE(parsed) << c.text;
    if (c.accepted) {
      ASSERT_TRUE(validated) << c.text;
      EXPECT_EQ(*validated, std::get<ParsedSchedule::Once>(parsed->value).at) << c.text;
      EXPECT_EQ(resolve_next_run(*parsed, now), *validated) << c.text;
    } else {
      ASSERT_FALSE(validated) << c.text;
      EXPECT_EQ(validated.error().text(), "schedule is in the past: " + std::string(c.text));
      EXPECT_EQ(resolve_next_run(*parsed, now), std::nullopt) << c.text;
    }
    // The prepared form must agree with the direct call for accepted and refused times alike.
    EXPECT_EQ(PreparedSchedule(*parsed).next_run(now), resolve_next_run(*parsed, now)) << c.text;
  }
  // A cron expression without a next time within the horizon is valid all the same.
  const auto never = validate_schedule("0 0 30 2 *", now);
  ASSERT_TRUE(never);
  EXPECT_EQ(*never, std::nullopt);
  // The blanks round a cron text do no harm, and the answer is its next time after `now`.
  EXPECT_EQ(validate_schedule(" */15 * * * * ", now), utc("2026-05-01 12:15:00"));
}

TEST(CronSchedule, SkipsTheMissingHourInSpringAndFiresTwiceInTheRepeatedOne) {
  // The offset is part of what is compared, since a repeated local time is told from the first one
  // only by it.
  const char* with_offset = "%Y-%m-%d %H:%M:%S %z";
  using V = std::vector<std::string>;
  use_zone("Europe/Berlin");
  // On 30 March the clock goes from 02:00 to 03:00, so 02:30 does not exist and that day has no
  // firing at all; it is not moved to 03:30.
  EXPECT_EQ(fires("30 2 * * *", "2025-03-29 12:00:00", 2, with_offset),
            (V{"2025-03-31 02:30:00 +0200", "2025-04-01 02:30:00 +0200"}));
  // On 26 October 02:30 comes twice, first at +0200 and an hour later at +0100, and the job fires
  // at both.
  EXPECT_EQ(fires("30 2 * * *", "2025-10-25 12:00:00", 3, with_offset),
            (V{"2025-10-26 02:30:00 +0200", "2025-10-26 02:30:00 +0100", "2025-10-27 02:30:00 +0100"}));
  EXPECT_EQ(fires("0 30 2 * * *", "2025-10-25 12:00:00", 2, with_offset),
            (V{"2025-10-26 02:30:00 +0200", "2025-10-26 02:30:00 +0100"}));
  // The minutes at either side of each change.
  EXPECT_EQ(fires("0 2 * * *", "2025-03-29 12:00:00", 1, with_offset), (V{"2025-03-31 02:00:00 +0200"}));
  // 03:00 is the first minute after the gap and exists, so a job due then still fires on the day
  // of the change.
  EXPECT_EQ(fires("0 3 * * *", "2025-03-29 12:00:00", 1, with_offset), (V{"2025-03-30 03:00:00 +0200"}));
  EXPECT_EQ(fires("59 1 * * *", "2025-03-30 00:00:00", 1, with_offset), (V{"2025-03-30 01:59:00 +0100"}));
  EXPECT_EQ(fires("0 2 * * *", "2025-10-25 12:00:00", 3, with_offset),
            (V{"2025-10-26 02:00:00 +0200", "2025-10-26 02:00:00 +0100", "2025-10-27 02:00:00 +0100"}));
  // The repeated stretch runs from 02:00 up to but not including 03:00, so a job at 03:00 fires
  // once that day.
  EXPECT_EQ(fires("0 3 * * *", "2025-10-25 12:00:00", 2, with_offset),
            (V{"2025-10-26 03:00:00 +0100", "2025-10-27 03:00:00 +0100"}));
  EXPECT_EQ(fires("59 59 2 * * *", "2025-10-25 12:00:00", 2, with_offset),
            (V{"2025-10-26 02:59:59 +0200", "2025-10-26 02:59:59 +0100"}));
  use_zone("America/New_York");
  // New York changes on other dates than Berlin: 9 March and 2 November in 2025, with 01:30 in the
  // repeated hour.
  EXPECT_EQ(fires("30 2 * * *", "2025-03-08 12:00:00", 1, with_offset), (V{"2025-03-10 02:30:00 -0400"}));
  EXPECT_EQ(fires("30 1 * * *", "2025-11-01 12:00:00", 3, with_offset),
            (V{"2025-11-02 01:30:00 -0400", "2025-11-02 01:30:00 -0500", "2025-11-03 01:30:00 -0500"}));
  // An hourly job fires 23 times on the spring day and 25 on the autumn one.
  const CronExpr hourly = cron("0 * * * *");
  for (const auto& [day, count] : {std::pair{"2025-03-09", 23}, std::pair{"2025-11-02", 25}}) {
    int n = 0;
    // Starts one second before midnight, because the search is strictly later and would otherwise
    // miss the firing at midnight itself. The loop ends with the first time that shows another
    // date.
    for (auto at = hourly.next_after(local(std::string(day) + " 00:00:00") - seconds(1));
         at && shown(*at).starts_with(day); at = hourly.next_after(*at))
      ++n;
    EXPECT_EQ(n, count) << day;
  }
  // By minutes, an offset with seconds (Monrovia's until 1972) puts every candidate off second 0:
  // nothing fires until the change to whole minutes.
  use_zone("Africa/Monrovia");
  const Instant from = utc("1971-06-01 00:00:00");  // local 1971-05-31 23:15:30
  // Candidates lie on whole minutes of UTC, and with an offset of 44 minutes 30 seconds each of
  // them shows second 30 locally, never the 0 that five fields ask for. The search has to run on
  // to January 1972.
  const auto after_change = cron("* * * * *").next_after(from);
  ASSERT_TRUE(after_change);
  EXPECT_EQ(after_change, cron_linear_next_after(cron("* * * * *"), from));
  EXPECT_EQ(shown(*after_change, with_offset), "1972-01-07 00:45:00 +0000");
  // With a seconds field each second is a candidate, so the same zone gives an answer at once.
  // `from` itself shows second 30, and the strictly later match is one minute on.
  EXPECT_EQ(cron("30 * * * * *").next_after(from), from + seconds(60));  // local 23:16:30
  use_zone("America/New_York");
  // A local one-shot time in the skipped hour is invalid.
  EXPECT_FALSE(parse_schedule("2025-03-09 02:30"));
  EXPECT_TRUE(parse_schedule("2025-03-30 02:30"));  // an ordinary night here
}

TEST(CronSchedule, FollowsTheZoneAsTheEnvironmentChanges) {
  // One thread, one expression, one instant: each search reads the zone anew, whatever the one
  // before it found. A local noon is 11:00 UTC in Berlin's winter and 17:00 in New York's.
  const struct {
    const char* tz;         // unset when null
    const char* localtime;  // unset when null
    const char* fires_utc;
  } cases[] = {
      {"UTC", nullptr, "2025-01-15 12:00:00"},
      {"Europe/Berlin", nullptr, "2025-01-15 11:00:00"},
      {"America/New_York", nullptr, "2025-01-15 17:00:00"},
      {"Europe/Berlin", nullptr, "2025-01-15 11:00:00"},
      {":America/New_York", nullptr, "2025-01-15 17:00:00"},
      {"localtime", "/usr/share/zoneinfo/Europe/Berlin", "2025-01-15 11:00:00"},
      {"localtime", "/usr/share/zoneinfo/America/New_York", "2025-01-15 17:00:00"},
      {nullptr, "/usr/share/zoneinfo/Europe/Berlin", "2025-01-15 11:00:00"},
      {"UTC", "/usr/share/zoneinfo/Europe/Berlin", "2025-01-15 12:00:00"},
  };
  // Parsed once and used for every zone below, so the expression must hold its fields only and no
  // trace of a zone.
  const CronExpr noon = cron("0 12 * * *");
  const Instant from = utc("2025-01-15 06:00:00");
  for (const auto& c : cases) {
    // Berlin comes back after New York to show that an earlier zone is not remembered. A leading
    // colon in TZ is skipped. LOCALTIME counts only when TZ is "localtime" or unset, which is why
    // the last row stays at UTC.
    if (c.tz) ::setenv("TZ", c.tz, 1);
    else ::unsetenv("TZ");
    if (c.localtime) ::setenv("LOCALTIME", c.localtime, 1);
    else ::unsetenv("LOCALTIME");
    const auto next = noon.next_after(from);
    ASSERT_TRUE(next) << (c.tz ? c.tz : "(no TZ)");
    EXPECT_EQ(*next, utc(c.fires_utc)) << (c.tz ? c.tz : "(no TZ)") << " " << (c.localtime ? c.localtime : "");
  }
  ::unsetenv("LOCALTIME");
  use_zone("UTC");
}

// Random expressions and instants, ours against the plain scan, in three zones.
class RandomCron {
 public:
  explicit RandomCron(std::uint64_t seed) : random_(seed) {}

  // Four kinds in ten have a seconds field. The year comes only with kind 9, which has seconds
  // too, because a year is accepted solely as the seventh field.
  std::string expression() {
    const int kind = pick(0, 9);
    std::string s;
    const bool with_seconds = kind >= 6;
    if (with_seconds) s += list(0, 59, 3) + " ";
    s += list(0, 59, 2) + " " + list(0, 23, 1) + " " + day_of_month() + " " + month() + " " + day_of_week();
    if (kind == 9) s += " " + list(1970, 2099, 0);
    return s;
  }

  // About a third of the instants lie within two hours of a clock change, where the two searches
  // are most likely to differ. UTC has no changes, so an empty list falls through to the general
  // case.
  Instant instant(const std::vector<Instant>& near) {
    if (pick(0, 2) == 0 && !near.empty()) {
      return near[static_cast<std::size_t>(pick(0, static_cast<int>(near.size()) - 1))] + seconds(pick(-7200, 7200)) +
             milliseconds(pick(0, 999));
    }
    // Reaches from 1970 into 2093. The value is picked in thousands of seconds because pick()
    // works on int, and it is widened before the multiplication so that this cannot overflow.
    return Instant{seconds(std::int64_t{pick(0, 3'900'000)} * 1000 + pick(0, 999))} + milliseconds(pick(0, 999));
  }

  // Both ends are included, as the callers count on for the last index of an array.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random_); }

 private:
  // Dense fields for the lower levels keep most answers within the plain scan's reach.
  std::string list(int lo, int hi, int density) {
    // `density` is how many of the ten outcomes match everything. For minutes it is 2: 0 and 1
    // give "*" and "?", 2 to 4 a step of at most 20, 5 a range with a step, and the rest one to
    // four single values.
    const int r = pick(0, 9);
    if (r < density) return r % 2 == 0 ? "*" : "?";
    if (r < density + 3) return "*/" + std::to_string(pick(1, 1 + (hi - lo) / 3));
    if (r < density + 4) {
      // The end is drawn from `a` upwards, since the parser refuses a range that runs backwards.
      const int a = pick(lo, hi);
      return std::to_string(a) + "-" + std::to_string(pick(a, hi)) + "/" + std::to_string(pick(1, 4));
    }
    std::string out;
    for (int n = pick(1, 4); n > 0; --n) out += (out.empty() ? "" : ",") + std::to_string(pick(lo, hi));
    return out;
  }
  std::string day_of_month() {
    // Five of the twelve outcomes are special forms; the others, by way of `default`, use the
    // general list.
    switch (pick(0, 11)) {
      case 0: return "L";
      case 1: return "LW";
      case 2: return std::to_string(pick(1, 31)) + "W";
      case 3: return "?";
      case 4: return std::to_string(pick(1, 28)) + "-31";
      default: return list(1, 31, 3);
    }
  }
  std::string month() {
    static const char* names[] = {"jan", "FEB", "Mar", "apr", "MAY", "jun", "JUL", "aug", "sep", "OCT", "nov", "DEC"};
    // A named range ends at DEC, the last month, so it cannot run backwards whichever name comes
    // first.
    if (pick(0, 5) == 0) return std::string(names[pick(0, 11)]) + "-DEC";
    return list(1, 12, 5);
  }
  std::string day_of_week() {
    static const char* names[] = {"SUN", "mon", "Tue", "WED", "thu", "FRI", "sat"};
    switch (pick(0, 9)) {
      case 0:
      case 1: return std::to_string(pick(0, 7)) + "L";
      case 2:
      case 3: return std::to_string(pick(0, 7)) + "#" + std::to_string(pick(1, 5));
      // Ends at Saturday for the same reason; from "sat" itself it is a range of one day.
      case 4: return std::string(names[pick(0, 6)]) + "-" + names[6];
      case 5: {
        // 7 is allowed at both ends, so that ranges closing on Sunday as 7 are tried as well.
        const int a = pick(0, 7);
        return std::to_string(a) + "-" + std::to_string(pick(a, 7));
      }
      default: return list(0, 7, 4);
    }
  }

  std::mt19937_64 random_;
};

std::vector<Instant> transitions_of_zone(int from_year, int to_year) {
  std::vector<Instant> out;
  const cctz::time_zone zone = cctz::local_time_zone();
  auto tp = cctz::convert(cctz::civil_second(from_year, 1, 1), zone);
  cctz::time_zone::civil_transition t;
  while (zone.next_transition(tp, &t) && t.to.year() < to_year) {
    // `trans` is the instant of the change in both directions. In spring t.to is an ordinary local
    // time with one instant, the change itself; in autumn it is a repeated one, for which cctz
    // gives the change between its two instants. Going on from there finds the following change.
    tp = zone.lookup(t.to).trans;
    out.emplace_back(tp.time_since_epoch());
  }
  return out;
}

TEST(CronSchedule, FindsWhatThePlainScanFindsForRandomExpressions) {
  // The plain scan looks as far as our answer (up to a bound), and at least a stretch beyond `after`
  // where ours found nothing; past what it scanned ours must answer later or not at all.
  constexpr std::int64_t kScanAtLeast = 20'000;
  // Counted in candidates, not in seconds: 50,000 are nearly 35 days by minutes but less than 14
  // hours by seconds.
  constexpr std::int64_t kScanAtMost = 50'000;
  int compared = 0;
  int found = 0;
  std::uint64_t seed = 20250101;
  for (const char* zone : {"UTC", "Europe/Berlin", "America/New_York"}) {
    use_zone(zone);
    const std::vector<Instant> near = transitions_of_zone(1971, 2095);
    // The seed is fixed and goes up by one for each zone, so a failure can be repeated while the
    // zones get different expressions.
    RandomCron random(seed++);
    for (int i = 0; i < 150; ++i) {
      const std::string text = random.expression();
      const auto parsed = parse_schedule(text);
      ASSERT_TRUE(parsed) << text;
      const CronExpr& e = std::get<ParsedSchedule::Cron>(parsed->value).expr;
      const PreparedSchedule prepared(*parsed);
      // An expression whose only second is 0 is searched by minutes, whether it had five fields or
      // a seconds field that came to just 0. The steps counted here must match that choice.
      const std::int64_t step = e.seconds == std::vector<std::uint32_t>{0} ? 60 : 1;
      Instant after = random.instant(near);
      // Fire times in a row, each after the one before or some days after it.
      for (int k = 0; k < 6; ++k) {
        const auto ours = e.next_after(after);
        // The prepared schedule has to give the same answer at every start, including none.
        ASSERT_EQ(prepared.next_run(after), ours) << zone << " " << text;
        const std::int64_t s = floor<seconds>(after).time_since_epoch().count();
        // The first candidate is the next multiple of `step` strictly after the second holding
        // `after`: with step 60, second 125 gives 180. Division cuts towards zero, so negative
        // seconds are shifted first to round down: -1 gives 0.
        const Instant first{seconds((s >= 0 ? s / step : (s - step + 1) / step) * step + step)};
        // How many candidates the scan must visit to arrive at our answer, that one included: with
        // step 60, from 180 to 300 there are three.
        const std::int64_t reach = ours ? duration_cast<seconds>(*ours - first).count() / step + 1 : 0;
        const std::int64_t limit = std::clamp(reach, kScanAtLeast, kScanAtMost);
        const auto plain = cron_linear_next_after(e, after, limit);
        ++compared;
        const std::string where = std::string(zone) + " " + text + " after " + shown(after, "%Y-%m-%d %H:%M:%E*S %z");
        if (!plain) {
          // The scan saw nothing in `limit` candidates, so our answer must be none or lie at the
          // first one it did not look at, or later. The row ends here, as there is no confirmed
          // time to go on from.
          ASSERT_TRUE(!ours || *ours >= first + seconds(limit * step)) << where << ": " << shown(*ours);
          break;
        }
        ++found;
        // Both have an answer within the scanned stretch, so they must be the same instant, not
        // merely both exist.
        ASSERT_EQ(ours, plain) << where;
        after = *ours;
        // Half the time the start moves on by up to 40 days, so that a row also reaches other
        // months and the days round a clock change.
        if (random.pick(0, 1) == 0) after += seconds(random.pick(0, 40 * 86400));
      }
    }
  }
  // Most cases compare two instants, not two failures to find one.
  EXPECT_GT(found, compared * 3 / 4) << found << " of " << compared;
}

TEST(CronSchedule, SearchesFromManyThreadsAtOnce) {
  // Set before the threads start, as changing the environment while others read it is not allowed.
  // They share one expression and only read it.
  use_zone("Europe/Berlin");
  const CronExpr e = cron("0 30 2 * * *");
  const Instant from = local("2025-10-25 12:00:00");
  const auto first = e.next_after(from);
  ASSERT_TRUE(first);
  // Sized in advance, so the references that the threads hold stay valid, and each thread writes
  // to a slot of its own.
  std::vector<std::optional<Instant>> seen(8);
  {
    // The jthreads join when this block ends, so the slots are read only after every thread has
    // finished writing. Each slot then holds the last of that thread's 200 answers.
    std::vector<std::jthread> threads;
    for (auto& slot : seen)
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) slot = e.next_after(from);
      });
  }
  for (const auto& s : seen) EXPECT_EQ(s, first);
}

}  // namespace
}  // namespace velkor::client
