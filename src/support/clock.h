// The two clocks the system reads, and the one timestamp format it writes.
//
// Wall-clock time (`now_unix_ms`) is for timestamps that leave the process: log lines, messages to
// the host. Durations and deadlines use `steady_now`, which never jumps. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace velkor::clock {

// Milliseconds since 1970-01-01T00:00:00Z on the real-time clock, rounded down.
std::int64_t now_unix_ms() noexcept;

std::chrono::steady_clock::time_point steady_now() noexcept;

// RFC 3339 in UTC with milliseconds, e.g. "2026-12-29T09:01:41.123Z". Defined for every value:
// times before the epoch are rounded down, and years outside 0000..9999 get as many digits (and
// sign) as they need.
std::string rfc3339_utc_ms(std::int64_t unix_ms);

}  // namespace velkor::clock
