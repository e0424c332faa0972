// Levelled, structured logging to standard error, off unless asked for.
//
// We run inside the host's process, so logging costs nothing until someone turns it on: with no sink
// installed, `enabled()` is one relaxed atomic load and the VLOG_* macros evaluate none of their
// arguments. A developer turns it on with the environment variable VELKOR_PLUGIN_LOG, whose value is a
// filter (see `Filter`), read once by `init_from_env()`. Passing events become one line each on
// standard error:
//   2026-12-29T09:01:41.123Z WARN  velkor::runtime: message key=value key2="value with spaces"
// No raw control character and no invalid UTF-8 reaches the terminal: such text is escaped or
// repaired, and values that would be ambiguous unquoted are written as JSON strings.
//
// The routing is process-wide and lives only in constant-initialised globals: no constructors run
// at load, nothing is registered to run at exit, no signal handler is installed. The stderr sink,
// once installed, stays for the life of the process. Tests route events into a `Capture` instead.
// Everything here is thread-safe.
#pragma once

#include "support/thread_annotations.h"

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkor::log {

// Off filters everything; an event's level is never Off.
enum class Level : std::uint8_t { Off, Error, Warn, Info, Debug, Trace };

// Which events pass, built from directive text: comma-separated directives, each `LEVEL` or
// `TARGET=LEVEL`, with LEVEL one of off, error, warn, info, debug, trace in any case and white space
// around each part ignored. A bare level sets the default (Off when there is none, so "" lets
// nothing through); a directive that cannot be read is skipped; of several directives for one
// target the last wins. An event passes when its level is at or below the level of the longest
// directive target matching its own target; "a::b" matches "a::b" and "a::b::c" but not "a::bc".
class Filter {
 public:
  static Filter parse(std::string_view directives);

  bool enabled(Level level, std::string_view target) const noexcept;
  // The most verbose level any target can pass.
  Level max_level() const noexcept;

 private:
  Level default_ = Level::Off;
  std::vector<std::pair<std::string, Level>> targets_;  // longest first, each target once
};

struct Field {
  std::string_view key;
  std::string value;
};

// Installs a sink writing passing events to standard error, one line each. A line never waits for
// room: what standard error cannot take at once (a full pipe nobody drains) is dropped. Returns false
// and keeps the installed one if there already is one.
bool install_stderr_sink(Filter filter);

// Installs the stderr sink with the filter in VELKOR_PLUGIN_LOG, when that is set and valid UTF-8;
// otherwise does nothing. Only reads the environment.
void init_from_env();

namespace detail {
// The most verbose level that the current routing can pass, as a Level; Off when nothing is routed.
extern constinit std::atomic<std::uint8_t> max_level;
// Guards the routing of events to the captures.
extern constinit Mutex routing_mutex;
bool enabled_slow(Level level, std::string_view target) noexcept;
}  // namespace detail

// Whether an event would be routed anywhere now.
inline bool enabled(Level level, std::string_view target) noexcept {
  const auto max = detail::max_level.load(std::memory_order_relaxed);
  return static_cast<std::uint8_t>(level) <= max && level != Level::Off && detail::enabled_slow(level, target);
}

// Routes the event, if it passes the current routing's filter.
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

// The line written for an event, newline included, timestamped with `unix_ms`.
std::string format_line(std::int64_t unix_ms, Level level, std::string_view target, std::string_view message,
                        std::span<const Field> fields);

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

// While alive, receives every event that passes its own filter, instead of the stderr sink (and of
// any older Capture). Destroying it gives the routing back to what it was. Captures may be created
// and destroyed in any order, on any thread.
class Capture {
 public:
  explicit Capture(Filter filter = Filter::parse("trace"));
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // A copy of the events received so far, in the order they were routed.
  std::vector<Event> events() const;

 private:
  friend struct Router;

  Filter filter_;
  Capture* older_ GUARDED_BY(detail::routing_mutex) = nullptr;
  std::vector<Event> events_ GUARDED_BY(detail::routing_mutex);
};

}  // namespace velkor::log

// VLOG_INFO(target, message, {"key", value}...): emits when enabled; when not, evaluates nothing
// but the target.
#define VELKOR_LOG_AT(level, target, message, ...)                                   \
  do {                                                                               \
    const ::std::string_view velkor_log_target_ = (target);                          \
    if (::velkor::log::enabled((level), velkor_log_target_))                         \
      ::velkor::log::emit((level), velkor_log_target_, (message), {__VA_ARGS__});    \
  } while (false)

#define VLOG_ERROR(target, message, ...) VELKOR_LOG_AT(::velkor::log::Level::Error, target, message, __VA_ARGS__)
#define VLOG_WARN(target, message, ...) VELKOR_LOG_AT(::velkor::log::Level::Warn, target, message, __VA_ARGS__)
#define VLOG_INFO(target, message, ...) VELKOR_LOG_AT(::velkor::log::Level::Info, target, message, __VA_ARGS__)
#define VLOG_DEBUG(target, message, ...) VELKOR_LOG_AT(::velkor::log::Level::Debug, target, message, __VA_ARGS__)
#define VLOG_TRACE(target, message, ...) VELKOR_LOG_AT(::velkor::log::Level::Trace, target, message, __VA_ARGS__)
