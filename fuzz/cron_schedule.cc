// Any text parses or is refused with itself in the message. For a cron expression, the next fire
// time from instants around daylight-saving changes is later than the instant, a whole second, and
// the first match of the plain scan over the candidates before it (as far as that scan looks).
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/cron/schedule.h"
#include "testing/cron_linear_scan.h"

namespace {

using namespace std::chrono;
using velkor::client::Instant;

// How many candidates the plain scan looks at for each instant.
constexpr std::int64_t kScan = 400;

Instant at_unix(std::int64_t s, std::int64_t ms = 0) { return Instant{seconds(s)} + milliseconds(ms); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TZ", "Europe/Berlin", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::client;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Instant now = at_unix(1'900'000'000, 123);
  const auto parsed = parse_schedule(text);
  const auto validated = validate_schedule(text, now);
  if (!parsed) {
    if (parsed.error().text() != "invalid schedule: " + std::string(text)) std::abort();
    if (validated || validated.error().text() != parsed.error().text()) std::abort();
    return 0;
  }
  const auto next = resolve_next_run(*parsed, now);
  if (!parsed->recurring()) {
    if (validated.has_value() != next.has_value()) std::abort();
    if (validated && *validated != next) std::abort();
    if (!validated && validated.error().text() != "schedule is in the past: " + std::string(text)) std::abort();
    return 0;
  }
  if (!validated || *validated != next) std::abort();
  const CronExpr& e = std::get<ParsedSchedule::Cron>(parsed->value).expr;
  const bool by_minutes = e.seconds == std::vector<std::uint32_t>{0};
  // Just before and after the spring and autumn changes of 2025, an ordinary instant, the epoch.
  const Instant instants[] = {at_unix(1'743'296'370, 250), at_unix(1'761'438'600), at_unix(1'761'440'399, 999), now,
                              at_unix(0)};
  for (const Instant after : instants) {
    const auto ours = e.next_after(after);
    const auto plain = velkor::testing::cron_linear_next_after(e, after, kScan);
    if (ours) {
      if (*ours <= after || floor<seconds>(*ours) != *ours) std::abort();
      const auto local = cctz::convert(cctz::time_point<cctz::seconds>(floor<seconds>(*ours).time_since_epoch()),
                                       cctz::local_time_zone());
      if (!velkor::testing::cron_matches(e, local)) std::abort();
    }
    if (plain) {
      if (ours != plain) std::abort();
    } else if (ours) {
      // Not among the scanned candidates: later than all of them.
      const std::int64_t step = by_minutes ? 60 : 1;
      const std::int64_t s = floor<seconds>(after).time_since_epoch().count();
      const std::int64_t first = (s >= 0 ? s / step : (s - step + 1) / step) * step + step;
      if (*ours < Instant{seconds(first + kScan * step)}) std::abort();
    }
  }
  return 0;
}
