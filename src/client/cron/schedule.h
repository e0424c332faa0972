// A cron job's schedule: its text read as one point in time or as a cron expression, and the search
// for the next time it fires.
//
// A text in the shape of a date or date-time is a one-shot time (`ParsedSchedule::Once`) and never a
// cron expression:
//   "2030-01-01T09:30:00Z", "2030-01-01 09:30:00.5+02:00"   that instant (seconds required)
//   "2030-01-01T09:30", "2030-01-01 09:30:15.25"            local time; a time that occurs twice (the
//                                                            hour repeated in autumn) is the earlier
//                                                            instant, one skipped in spring is invalid
//   "2030-01-01"                                             midnight UTC of that day, not local
// A second written 60 (a leap second) reads as second 0 of the next minute.
//
// Anything else is a cron expression (`ParsedSchedule::Cron`) of five, six or seven fields separated
// by white space: [second] minute hour day-of-month month day-of-week [year]; five fields fire at
// second 0. Each field is "?" (any value) or a list of items separated by ",": "*", a value or a
// range a-b, the last two optionally with "/step" (a single value with a step is invalid). Values
// and steps are unsigned decimal numbers ("+" and leading zeros allowed); steps are added in 64
// bits, so a step past the range's end gives its start alone.
//   second, minute 0-59; hour 0-23; month 1-12 or JAN..DEC; year 1970-2099
//   day of month 1-31, or "L" (the last day), "LW" (the last Monday-to-Friday day), nW (the
//     Monday-to-Friday day nearest to the nth, within the month)
//   day of week 0-7 or SUN..SAT, 0 and 7 both Sunday ("1-7" Monday to Sunday, "7-1" invalid), or dL
//     (the last such weekday of the month) or d#n (its nth occurrence, n 1-5)
// Names and the letters L, W are read in any letter case. When both day fields are restricted
// (neither is "*" nor "?"), a day matches either; otherwise the restricted one decides.
//
// The expression matches local wall-clock time in the process's zone: TZ, else the system's, read
// at every search (each thread keeps the zone it found while the variable reads the same). The
// search steps through whole UTC minutes (whole seconds when the expression names a second other
// than 0) and judges each in the local time in force at that instant, so a local time skipped when
// daylight saving time begins never fires and one that occurs twice when it ends fires at both. It
// looks at most 2,196 days ahead by minutes and 732 days by seconds; a schedule with no match within
// that horizon has no next time, yet is valid.
//
// Every failure to parse is `InvalidSchedule` with the text exactly as given, surrounding white
// space included. Everything here is a pure function apart from reading the zone, and thread-safe.
#pragma once

#include "client/error.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velkor::client {

// A point in UTC time, with nanoseconds. A one-shot time beyond the range of this type (before
// 1677-09-21 or after 2262-04-11) is held as its minimum or maximum, which compare with every
// present time as the real instant would.
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// How many candidates the next-fire search tries: 2,196 days of minutes, 732 days of seconds.
inline constexpr std::int64_t kCronMinuteCandidates = 3'162'240;
inline constexpr std::int64_t kCronSecondCandidates = 63'244'800;

// A parsed cron expression. Every list is sorted ascending without duplicates.
struct CronExpr {
  struct NthWeekday {
    std::uint32_t weekday = 0;     // 0-6, Sunday 0
    std::uint32_t occurrence = 1;  // 1-5
    friend bool operator==(const NthWeekday&, const NthWeekday&) = default;
  };

  std::vector<std::uint32_t> seconds;        // 0-59; exactly {0} in five-field expressions
  std::vector<std::uint32_t> minutes;        // 0-59
  std::vector<std::uint32_t> hours;          // 0-23
  std::vector<std::uint32_t> days_of_month;  // 1-31; empty for "L", "LW" and nW
  std::vector<std::uint32_t> months;         // 1-12
  std::vector<std::uint32_t> days_of_week;   // 0-6, Sunday 0; empty for dL and d#n
  std::optional<std::vector<std::uint32_t>> years;  // 1970-2099; seven fields only
  bool dom_last = false;                                  // "L"
  bool dom_last_weekday = false;                          // "LW"
  std::optional<std::uint32_t> dom_nearest_weekday;       // nW: n
  std::optional<std::uint32_t> dow_last;                  // dL: d
  std::optional<NthWeekday> dow_nth;                      // d#n
  // False exactly when the field's text is "*" or "?".
  bool dom_restricted = false;
  bool dow_restricted = false;

  // The earliest whole second strictly after `after` whose local time matches, within the horizon;
  // absent when there is none.
  std::optional<Instant> next_after(Instant after) const;

  friend bool operator==(const CronExpr&, const CronExpr&) = default;
};

struct ParsedSchedule {
  struct Once {
    Instant at;
    friend bool operator==(const Once&, const Once&) = default;
  };
  struct Cron {
    CronExpr expr;
    friend bool operator==(const Cron&, const Cron&) = default;
  };

  std::variant<Once, Cron> value;

  bool recurring() const { return std::holds_alternative<Cron>(value); }
  friend bool operator==(const ParsedSchedule&, const ParsedSchedule&) = default;
};

ClientResult<ParsedSchedule> parse_schedule(std::string_view text);

// The next time a schedule fires after `now`. A one-shot time fires when it is later than now in
// whole milliseconds since the epoch; the current millisecond has passed.
std::optional<Instant> resolve_next_run(const ParsedSchedule& schedule, Instant now);

// A cron expression's lists as bit sets (bit v set for value v), what the search tests candidates
// against. Days of month and weekdays hold only their plain lists.
struct CronFieldMasks {
  std::uint64_t seconds = 0, minutes = 0, hours = 0, days_of_month = 0, months = 0, days_of_week = 0;

  static CronFieldMasks of(const CronExpr& e);
  friend bool operator==(const CronFieldMasks&, const CronFieldMasks&) = default;
};

// A parsed schedule kept for many searches, as a job's timer and its bookkeeping search once after
// each run: the expression's bit sets are made once, here. `next_run` answers exactly as
// `resolve_next_run` does. A plain value; thread-safe for concurrent searches.
class PreparedSchedule {
 public:
  explicit PreparedSchedule(ParsedSchedule schedule)
      : schedule_(std::move(schedule)),
        masks_(schedule_.recurring() ? CronFieldMasks::of(std::get<ParsedSchedule::Cron>(schedule_.value).expr)
                                     : CronFieldMasks{}) {}

  const ParsedSchedule& schedule() const { return schedule_; }
  bool recurring() const { return schedule_.recurring(); }
  std::optional<Instant> next_run(Instant now) const;

 private:
  ParsedSchedule schedule_;
  CronFieldMasks masks_;
};

// A schedule checked for registration: its first next time (absent for an expression with no match
// within the horizon), `InvalidSchedule` when it does not parse, `PastSchedule` with the text as
// given for a one-shot time that has passed.
ClientResult<std::optional<Instant>> validate_schedule(std::string_view text, Instant now);

// The number of the month's last day (`month` 1-12).
std::uint32_t last_day_of_month(std::int32_t year, std::uint32_t month);

// Whether `date` is the Monday-to-Friday day nearest to day `target` of its month (at most the
// month's last day), never leaving the month: a Saturday moves to the Friday before (to Monday the
// 3rd from the 1st), a Sunday to the Monday after (to the Friday before from the last day).
bool is_nearest_weekday(std::chrono::year_month_day date, std::uint32_t target);

}  // namespace velkor::client
