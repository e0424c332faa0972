#include "client/cron/schedule.h"

#include "support/white_space.h"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

namespace velkor::client {

namespace {

using namespace std::chrono;

constexpr std::int64_t kSecondsPerDay = 86'400;

ClientError invalid(std::string_view text) { return client_error::InvalidSchedule{std::string(text)}; }

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// --- calendar ----------------------------------------------------------------------------------

std::int64_t days_from_civil(std::int32_t y, std::uint32_t m, std::uint32_t d) {
  return sys_days{year{y} / month{m} / day{d}}.time_since_epoch().count();
}

year_month_day civil_from_days(std::int64_t n) { return year_month_day{sys_days{days{n}}}; }

std::uint32_t weekday_of(std::int64_t n) { return weekday{sys_days{days{n}}}.c_encoding(); }

// --- numbers, tokens and fields ------------------------------------------------------------------

// An unsigned decimal number of 32 bits: a leading "+" and leading zeros allowed, nothing else.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

bool same_letters(std::string_view a, std::string_view upper) {
  return a.size() == upper.size() && std::equal(a.begin(), a.end(), upper.begin(), [](char x, char y) {
           return (x >= 'a' && x <= 'z' ? static_cast<char>(x - 'a' + 'A') : x) == y;
         });
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

enum class Names { None, Months, Weekdays };

constexpr std::array<std::string_view, 12> kMonthNames = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::array<std::string_view, 7> kWeekdayNames = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

// A weekday: SUN..SAT (0-6) or a number 0-7. Seven stays seven here, so that a range may end at
// Sunday; the fields fold it to 0.
std::optional<std::uint32_t> parse_weekday_token(std::string_view token) {
  for (std::uint32_t i = 0; i < kWeekdayNames.size(); ++i)
    if (same_letters(token, kWeekdayNames[i])) return i;
  const auto n = parse_u32(token);
  if (!n || *n > 7) return std::nullopt;
  return n;
}

std::optional<std::uint32_t> parse_value_token(std::string_view token, Names names) {
  if (names == Names::Weekdays) return parse_weekday_token(token);
  if (names == Names::Months)
    for (std::uint32_t i = 0; i < kMonthNames.size(); ++i)
      if (same_letters(token, kMonthNames[i])) return i + 1;
  return parse_u32(token);
}

// A list field: "?", or items "*", v, a-b, "*/s", "a-b/s" separated by ",", each within lo..hi.
std::optional<std::vector<std::uint32_t>> parse_field(std::string_view text, std::uint32_t lo, std::uint32_t hi,
                                                      Names names = Names::None) {
  std::vector<std::uint32_t> values;
  if (text == "?") {
    for (std::uint32_t v = lo; v <= hi; ++v) values.push_back(v);
    return values;
  }
  std::size_t begin = 0;
  while (true) {
    const std::size_t comma = text.find(',', begin);
    const std::string_view item =
        text.substr(begin, comma == std::string_view::npos ? text.size() - begin : comma - begin);
    if (item.empty()) return std::nullopt;
    const std::size_t slash = item.find('/');
    const std::string_view range = item.substr(0, slash);
    std::uint64_t step = 1;
    if (slash != std::string_view::npos) {
      const auto s = parse_u32(item.substr(slash + 1));
      if (!s || *s == 0) return std::nullopt;
      step = *s;
    }
    std::uint32_t start = lo;
    std::uint32_t end = hi;
    if (range != "*") {
      const std::size_t dash = range.find('-');
      const auto a = parse_value_token(range.substr(0, dash), names);
      if (!a) return std::nullopt;
      start = end = *a;
      if (dash != std::string_view::npos) {
        const auto b = parse_value_token(range.substr(dash + 1), names);
        if (!b) return std::nullopt;
        end = *b;
      } else if (slash != std::string_view::npos) {
        return std::nullopt;  // 5/15
      }
    }
    if (start < lo || end > hi || start > end) return std::nullopt;
    for (std::uint64_t v = start; v <= end; v += step) values.push_back(static_cast<std::uint32_t>(v));
    if (comma == std::string_view::npos) break;
    begin = comma + 1;
  }
  std::ranges::sort(values);
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

bool parse_day_of_month(std::string_view text, CronExpr& e) {
  const std::string upper = ascii_upper(text);
  e.dom_restricted = text != "*" && text != "?";
  if (upper == "LW") {
    e.dom_last_weekday = true;
  } else if (upper == "L") {
    e.dom_last = true;
  } else if (upper.ends_with('W')) {
    const auto n = parse_u32(std::string_view(upper).substr(0, upper.size() - 1));
    if (!n || *n < 1 || *n > 31) return false;
    e.dom_nearest_weekday = n;
  } else {
    auto days = parse_field(upper, 1, 31);
    if (!days) return false;
    e.days_of_month = std::move(*days);
  }
  return true;
}

bool parse_day_of_week(std::string_view text, CronExpr& e) {
  const std::string upper = ascii_upper(text);
  const std::string_view u = upper;
  e.dow_restricted = text != "*" && text != "?";
  const auto sunday_is_0 = [](std::uint32_t d) { return d == 7 ? 0U : d; };
  if (const std::size_t hash = u.find('#'); hash != std::string_view::npos) {
    const auto d = parse_weekday_token(u.substr(0, hash));
    const auto n = parse_u32(u.substr(hash + 1));
    if (!d || !n || *n < 1 || *n > 5) return false;
    e.dow_nth = CronExpr::NthWeekday{sunday_is_0(*d), *n};
  } else if (u.ends_with('L')) {
    const auto d = parse_weekday_token(u.substr(0, u.size() - 1));
    if (!d) return false;
    e.dow_last = sunday_is_0(*d);
  } else if (u == "?" || u == "*") {
    e.days_of_week = {0, 1, 2, 3, 4, 5, 6};
  } else {
    auto days = parse_field(u, 0, 7, Names::Weekdays);
    if (!days) return false;
    for (auto& d : *days) d = sunday_is_0(d);
    std::ranges::sort(*days);
    days->erase(std::unique(days->begin(), days->end()), days->end());
    e.days_of_week = std::move(*days);
  }
  return true;
}

std::optional<CronExpr> parse_cron(std::string_view trimmed) {
  const std::vector<std::string_view> fields = text::split_white_space(trimmed);
  if (fields.size() < 5 || fields.size() > 7) return std::nullopt;
  const bool with_seconds = fields.size() >= 6;
  const std::size_t first = with_seconds ? 1 : 0;
  CronExpr e;
  if (with_seconds) {
    auto s = parse_field(fields[0], 0, 59);
    if (!s) return std::nullopt;
    e.seconds = std::move(*s);
  } else {
    e.seconds = {0};
  }
  auto minutes = parse_field(fields[first], 0, 59);
  auto hours = parse_field(fields[first + 1], 0, 23);
  if (!minutes || !hours || !parse_day_of_month(fields[first + 2], e)) return std::nullopt;
  auto months = parse_field(fields[first + 3], 1, 12, Names::Months);
  if (!months || !parse_day_of_week(fields[first + 4], e)) return std::nullopt;
  if (fields.size() == 7) {
    auto years = parse_field(fields[6], 1970, 2099);
    if (!years) return std::nullopt;
    e.years = std::move(*years);
  }
  e.minutes = std::move(*minutes);
  e.hours = std::move(*hours);
  e.months = std::move(*months);
  return e;
}

// --- one-shot times ----------------------------------------------------------------------------

// The parts of a text in the shape of a date or date-time:
//   YYYY-MM-DD [("T" | " ") hh:mm [:ss [.f+]] ["Z" | ("+" | "-") hh:mm]]
struct DateShape {
  std::int32_t year = 0;
  std::uint32_t month = 0, day = 0;
  bool has_time = false;
  std::uint32_t hour = 0, minute = 0;
  bool has_seconds = false;
  std::uint32_t second = 0;
  std::int64_t nanos = 0;  // the first nine digits of the fraction
  bool has_zone = false;
  std::int32_t offset_seconds = 0;  // east of UTC
  bool offset_in_range = true;
};

std::optional<DateShape> date_shape(std::string_view s) {
  std::size_t i = 0;
  const auto digits = [&](std::size_t n) -> std::optional<std::uint32_t> {
    if (s.size() - i < n) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    i += n;
    return v;
  };
  const auto literal = [&](char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  };
  DateShape d;
  const auto y = digits(4);
  if (!y || !literal('-')) return std::nullopt;
  const auto mo = digits(2);
  if (!mo || !literal('-')) return std::nullopt;
  const auto da = digits(2);
  if (!da) return std::nullopt;
  d.year = static_cast<std::int32_t>(*y);
  d.month = *mo;
  d.day = *da;
  if (i == s.size()) return d;
  if (!literal('T') && !literal(' ')) return std::nullopt;
  const auto h = digits(2);
  if (!h || !literal(':')) return std::nullopt;
  const auto mi = digits(2);
  if (!mi) return std::nullopt;
  d.has_time = true;
  d.hour = *h;
  d.minute = *mi;
  if (literal(':')) {
    const auto se = digits(2);
    if (!se) return std::nullopt;
    d.has_seconds = true;
    d.second = *se;
    if (literal('.')) {
      std::size_t n = 0;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++n)
        if (n < 9) d.nanos = d.nanos * 10 + (s[i] - '0');
      if (n == 0) return std::nullopt;
      for (; n < 9; ++n) d.nanos *= 10;
    }
  }
  if (i == s.size()) return d;
  if (literal('Z')) {
    d.has_zone = true;
  } else if (s[i] == '+' || s[i] == '-') {
    const bool west = s[i] == '-';
    ++i;
    const auto oh = digits(2);
    if (!oh || !literal(':')) return std::nullopt;
    const auto om = digits(2);
    if (!om) return std::nullopt;
    d.has_zone = true;
    d.offset_in_range = *oh <= 23 && *om <= 59;
    d.offset_seconds = static_cast<std::int32_t>(*oh * 3600 + *om * 60) * (west ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  return d;
}

bool valid_date(const DateShape& d) {
  return d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= last_day_of_month(d.year, d.month);
}

bool valid_time(const DateShape& d) { return d.hour <= 23 && d.minute <= 59 && d.second <= 60; }

Instant instant_of(std::int64_t unix_seconds, std::int64_t nanos) {
  const __int128 ns = static_cast<__int128>(unix_seconds) * 1'000'000'000 + nanos;
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  if (ns > max) return Instant::max();
  if (ns < min) return Instant::min();
  return Instant{nanoseconds{static_cast<std::int64_t>(ns)}};
}

std::int64_t civil_seconds(const DateShape& d) {
  return days_from_civil(d.year, d.month, d.day) * kSecondsPerDay + std::int64_t{d.hour} * 3600 +
         std::int64_t{d.minute} * 60 + d.second;
}

std::optional<Instant> parse_one_shot(const DateShape& d) {
  if (!valid_date(d)) return std::nullopt;
  if (!d.has_time) return instant_of(days_from_civil(d.year, d.month, d.day) * kSecondsPerDay, 0);
  if (!valid_time(d)) return std::nullopt;
  if (d.has_zone) {
    // RFC 3339 needs the seconds.
    if (!d.has_seconds || !d.offset_in_range) return std::nullopt;
    return instant_of(civil_seconds(d) - d.offset_seconds, d.nanos);
  }
  // Local time, in the zone's rules for that wall-clock time.
  const cctz::civil_second local = cctz::civil_second(1970, 1, 1) + civil_seconds(d);
  const cctz::time_zone::civil_lookup found = cctz::local_time_zone().lookup(local);
  if (found.kind == cctz::time_zone::civil_lookup::SKIPPED) return std::nullopt;
  // UNIQUE, or REPEATED, whose earlier instant is the one before the transition.
  return instant_of(found.pre.time_since_epoch().count(), d.nanos);
}

// --- the search ----------------------------------------------------------------------------------

std::optional<std::uint32_t> next_bit(std::uint64_t mask, std::uint32_t from) {
  if (from >= 64) return std::nullopt;
  const std::uint64_t rest = mask & (~std::uint64_t{0} << from);
  if (rest == 0) return std::nullopt;
  return static_cast<std::uint32_t>(std::countr_zero(rest));
}

std::uint64_t mask_of(const std::vector<std::uint32_t>& values, std::uint32_t lo, std::uint32_t hi) {
  std::uint64_t mask = 0;
  for (const std::uint32_t v : values)
    if (v >= lo && v <= hi) mask |= std::uint64_t{1} << v;
  return mask;
}

// An expression's fields as bit sets, and the search over local civil time, counted in seconds from
// 1970-01-01 00:00:00 of the local calendar.
class Matcher {
 public:
  Matcher(const CronExpr& e, const CronFieldMasks& masks)
      : e_(e),
        seconds_(masks.seconds),
        minutes_(masks.minutes),
        hours_(masks.hours),
        days_(masks.days_of_month),
        months_(masks.months),
        weekdays_(masks.days_of_week) {}

  // The first matching local time in from..to (both included).
  std::optional<std::int64_t> first_match(std::int64_t from, std::int64_t to) const {
    std::int64_t day = floor_div(from, kSecondsPerDay);
    std::int64_t second_of_day = from - day * kSecondsPerDay;
    const std::int64_t last_day = floor_div(to, kSecondsPerDay);
    while (day <= last_day) {
      const year_month_day date = civil_from_days(day);
      const auto y = static_cast<std::int32_t>(date.year());
      const auto m = static_cast<std::uint32_t>(date.month());
      if (e_.years && (y < 0 || !std::ranges::binary_search(*e_.years, static_cast<std::uint32_t>(y)))) {
        const auto next =
            y < 0 ? e_.years->begin() : std::ranges::upper_bound(*e_.years, static_cast<std::uint32_t>(y));
        if (next == e_.years->end()) return std::nullopt;
        day = days_from_civil(static_cast<std::int32_t>(*next), 1, 1);
        second_of_day = 0;
        continue;
      }
      if ((months_ >> m & 1) == 0) {
        const auto next = next_bit(months_, m + 1);
        day = next ? days_from_civil(y, *next, 1) : days_from_civil(y + 1, 1, 1);
        second_of_day = 0;
        continue;
      }
      if (day_matches(date, day)) {
        if (const auto t = first_time_of_day(static_cast<std::uint32_t>(second_of_day))) {
          const std::int64_t at = day * kSecondsPerDay + *t;
          if (at > to) return std::nullopt;
          return at;
        }
      }
      ++day;
      second_of_day = 0;
    }
    return std::nullopt;
  }

 private:
  bool day_matches(year_month_day date, std::int64_t day) const {
    const auto y = static_cast<std::int32_t>(date.year());
    const auto d = static_cast<std::uint32_t>(date.day());
    const std::uint32_t last = last_day_of_month(y, static_cast<std::uint32_t>(date.month()));
    const std::uint32_t w = weekday_of(day);
    const bool dom = (e_.dom_last && d == last) || (e_.dom_last_weekday && is_nearest_weekday(date, last)) ||
                     (e_.dom_nearest_weekday && is_nearest_weekday(date, *e_.dom_nearest_weekday)) ||
                     (days_ >> d & 1) != 0;
    const bool dow = (e_.dow_last && w == *e_.dow_last && d + 7 > last) ||
                     (e_.dow_nth && w == e_.dow_nth->weekday && (d - 1) / 7 + 1 == e_.dow_nth->occurrence) ||
                     (weekdays_ >> w & 1) != 0;
    if (e_.dom_restricted && e_.dow_restricted) return dom || dow;
    if (e_.dom_restricted) return dom;
    if (e_.dow_restricted) return dow;
    return true;
  }

  // The first matching time of day at or after `from` (seconds since midnight).
  std::optional<std::uint32_t> first_time_of_day(std::uint32_t from) const {
    const std::uint32_t h0 = from / 3600;
    const std::uint32_t m0 = from / 60 % 60;
    const std::uint32_t s0 = from % 60;
    for (auto h = next_bit(hours_, h0); h; h = next_bit(hours_, *h + 1)) {
      for (auto m = next_bit(minutes_, *h == h0 ? m0 : 0); m; m = next_bit(minutes_, *m + 1)) {
        if (const auto s = next_bit(seconds_, *h == h0 && *m == m0 ? s0 : 0)) return *h * 3600 + *m * 60 + *s;
      }
    }
    return std::nullopt;
  }

  const CronExpr& e_;
  std::uint64_t seconds_, minutes_, hours_, days_, months_, weekdays_;
};

cctz::time_point<cctz::seconds> time_point_of(std::int64_t unix_seconds) {
  return cctz::time_point<cctz::seconds>(cctz::seconds(unix_seconds));
}

std::int64_t seconds_of(const cctz::civil_second& c) { return c - cctz::civil_second(1970, 1, 1); }

std::int64_t unix_ms(Instant t) { return floor<milliseconds>(t).time_since_epoch().count(); }

}  // namespace

std::uint32_t last_day_of_month(std::int32_t y, std::uint32_t m) {
  return static_cast<std::uint32_t>(year_month_day_last{year{y} / month{m} / last}.day());
}

bool is_nearest_weekday(year_month_day date, std::uint32_t target) {
  const auto y = static_cast<std::int32_t>(date.year());
  const auto m = static_cast<std::uint32_t>(date.month());
  const std::uint32_t last = last_day_of_month(y, m);
  const std::uint32_t t = std::min(target, last);
  std::uint32_t nearest = t;
  switch (weekday_of(days_from_civil(y, m, t))) {
    case 6: nearest = t == 1 ? 3 : t - 1; break;
    case 0: nearest = target < last ? t + 1 : t - 2; break;
    default: break;
  }
  return static_cast<std::uint32_t>(date.day()) == nearest;
}

CronFieldMasks CronFieldMasks::of(const CronExpr& e) {
  return {.seconds = mask_of(e.seconds, 0, 59),
          .minutes = mask_of(e.minutes, 0, 59),
          .hours = mask_of(e.hours, 0, 23),
          .days_of_month = mask_of(e.days_of_month, 1, 31),
          .months = mask_of(e.months, 1, 12),
          .days_of_week = mask_of(e.days_of_week, 0, 6)};
}

namespace {

// The process's zone as cctz finds it (TZ; where TZ is unset or "localtime", LOCALTIME, else
// /etc/localtime), which each thread keeps for as long as those variables read the same, with the
// last stretch of time over which it found the zone's offset fixed and the answer of its last
// search. Finding the zone takes a lock
// that every thread shares and a look-up by name; cctz keeps every zone it has loaded under its name
// for the life of the process, so the same values always find the same zone.
class LocalZone {
 public:
  static LocalZone& current() {
    thread_local LocalZone zone;
    // NOLINTBEGIN(concurrency-mt-unsafe): nothing here sets them; cctz reads them the same way
    const char* tz = std::getenv("TZ");
    const bool system = tz == nullptr || std::strcmp(*tz == ':' ? tz + 1 : tz, "localtime") == 0;
    zone.refresh(tz, system ? std::getenv("LOCALTIME") : nullptr);
    // NOLINTEND(concurrency-mt-unsafe)
    return zone;
  }

  // What a search's answer depends on, besides the zone: the expression (but for a list of years)
  // and its first candidate.
  struct SearchKey {
    CronFieldMasks masks;
    bool by_minutes = false;
    bool dom_last = false, dom_last_weekday = false, dom_restricted = false, dow_restricted = false;
    std::optional<std::uint32_t> dom_nearest_weekday, dow_last;
    std::optional<CronExpr::NthWeekday> dow_nth;
    std::int64_t first = 0;
    friend bool operator==(const SearchKey&, const SearchKey&) = default;
  };
  // The answer of the last search in this zone: a job's bookkeeping and its timer each search once
  // after a run, from moments a few microseconds apart.
  const std::optional<Instant>* answered(const SearchKey& key) const {
    return last_ && last_->first == key ? &last_->second : nullptr;
  }
  void answer(const SearchKey& key, std::optional<Instant> at) { last_.emplace(key, at); }

  struct Offset {
    std::int64_t offset;  // seconds east of UTC
    std::int64_t change;  // the first UTC second with another offset; the largest value when none
  };
  // At `t`, in UTC seconds.
  Offset at(std::int64_t t) {
    if (!(stretch_from_ <= t && t < stretch_.change)) {
      stretch_.offset = zone_.lookup(time_point_of(t)).offset;
      stretch_.change = std::numeric_limits<std::int64_t>::max();
      if (cctz::time_zone::civil_transition transition; zone_.next_transition(time_point_of(t), &transition))
        stretch_.change = seconds_of(transition.from) - stretch_.offset;  // the wall-clock time it leaves
      stretch_from_ = t;
    }
    return stretch_;
  }

 private:
  static bool same(const std::optional<std::string>& kept, const char* now) {
    return kept ? now != nullptr && *kept == now : now == nullptr;
  }
  void refresh(const char* tz, const char* localtime) {
    if (found_ && same(tz_, tz) && same(localtime_, localtime)) return;
    found_ = false;  // until all of it is there
    tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    localtime_ = localtime ? std::optional<std::string>(localtime) : std::nullopt;
    zone_ = cctz::local_time_zone();
    stretch_from_ = 0;
    stretch_ = {.offset = 0, .change = 0};  // empty
    last_.reset();
    found_ = true;
  }

  bool found_ = false;
  std::optional<std::string> tz_, localtime_;
  cctz::time_zone zone_;
  std::int64_t stretch_from_ = 0;
  Offset stretch_{.offset = 0, .change = 0};
  std::optional<std::pair<SearchKey, std::optional<Instant>>> last_;
};

// The horizon's candidates are whole UTC minutes (or seconds) judged in local time. Between two
// transitions of the zone the offset is fixed, so local time runs with UTC and the first candidate
// that matches is the first matching local time in that stretch: one offset look-up per stretch,
// then a calendar search that skips the years, months and days that cannot match.
std::optional<Instant> first_match_after(const CronExpr& e, const CronFieldMasks& masks, bool by_minutes,
                                         std::int64_t first, LocalZone& zone) {
  const Matcher matcher(e, masks);
  const std::int64_t step = by_minutes ? 60 : 1;
  const std::int64_t count = by_minutes ? kCronMinuteCandidates : kCronSecondCandidates;
  const std::int64_t last = first + (count - 1) * step;
  for (std::int64_t t = first; t <= last;) {
    const auto [offset, change] = zone.at(t);
    const std::int64_t end = std::min(last, change - 1);
    // By minutes, an offset with seconds puts every candidate off second 0.
    if (!by_minutes || offset % 60 == 0) {
      if (const auto local = matcher.first_match(t + offset, end + offset)) {
        const std::int64_t at = *local - offset;
        if (at > floor<std::chrono::seconds>(Instant::max()).time_since_epoch().count()) return std::nullopt;
        return Instant{std::chrono::seconds{at}};
      }
    }
    if (change > last) break;
    t = floor_div(change + step - 1, step) * step;
  }
  return std::nullopt;
}

std::optional<Instant> search_after(const CronExpr& e, const CronFieldMasks& masks, Instant after) {
  const bool by_minutes = e.seconds.size() == 1 && e.seconds[0] == 0;
  const std::int64_t step = by_minutes ? 60 : 1;
  const std::int64_t after_seconds = floor<std::chrono::seconds>(after).time_since_epoch().count();
  const std::int64_t first = floor_div(after_seconds, step) * step + step;
  LocalZone& zone = LocalZone::current();
  if (e.years) return first_match_after(e, masks, by_minutes, first, zone);
  const LocalZone::SearchKey key{.masks = masks,
                                 .by_minutes = by_minutes,
                                 .dom_last = e.dom_last,
                                 .dom_last_weekday = e.dom_last_weekday,
                                 .dom_restricted = e.dom_restricted,
                                 .dow_restricted = e.dow_restricted,
                                 .dom_nearest_weekday = e.dom_nearest_weekday,
                                 .dow_last = e.dow_last,
                                 .dow_nth = e.dow_nth,
                                 .first = first};
  if (const auto* known = zone.answered(key)) return *known;
  const auto at = first_match_after(e, masks, by_minutes, first, zone);
  zone.answer(key, at);
  return at;
}

std::optional<Instant> once_after(Instant at, Instant now) {
  if (unix_ms(at) > unix_ms(now)) return at;
  return std::nullopt;
}

}  // namespace

std::optional<Instant> CronExpr::next_after(Instant after) const {
  return search_after(*this, CronFieldMasks::of(*this), after);
}

std::optional<Instant> PreparedSchedule::next_run(Instant now) const {
  if (const auto* cron = std::get_if<ParsedSchedule::Cron>(&schedule_.value))
    return search_after(cron->expr, masks_, now);
  return once_after(std::get<ParsedSchedule::Once>(schedule_.value).at, now);
}

ClientResult<ParsedSchedule> parse_schedule(std::string_view text) {
  const std::string_view trimmed = text::trim_white_space(text);
  if (const auto shape = date_shape(trimmed)) {
    if (auto at = parse_one_shot(*shape)) return ParsedSchedule{ParsedSchedule::Once{*at}};
    return std::unexpected(invalid(text));
  }
  if (auto e = parse_cron(trimmed)) return ParsedSchedule{ParsedSchedule::Cron{std::move(*e)}};
  return std::unexpected(invalid(text));
}

std::optional<Instant> resolve_next_run(const ParsedSchedule& schedule, Instant now) {
  if (const auto* cron = std::get_if<ParsedSchedule::Cron>(&schedule.value)) return cron->expr.next_after(now);
  return once_after(std::get<ParsedSchedule::Once>(schedule.value).at, now);
}

ClientResult<std::optional<Instant>> validate_schedule(std::string_view text, Instant now) {
  auto parsed = parse_schedule(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto next = resolve_next_run(*parsed, now);
  if (!next && !parsed->recurring()) return std::unexpected(ClientError(client_error::PastSchedule{std::string(text)}));
  return next;
}

}  // namespace velkor::client
