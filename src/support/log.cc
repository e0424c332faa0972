#include "support/log.h"

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include "support/clock.h"
#include "support/thread_annotations.h"
#include "support/utf8.h"

namespace velkor::log {

namespace detail {
constinit std::atomic<std::uint8_t> max_level{0};
// Constant-initialised and trivially destructible, as the rest of the routing state below.
constinit Mutex routing_mutex;
}  // namespace detail

namespace {

// The routing state. All of it is constant-initialised and trivially destructible, so loading the
// library runs no constructor and exiting the process runs no destructor that a late logger could
// race with.
static_assert(std::is_trivially_destructible_v<Mutex>);
using detail::routing_mutex;
// Installed once, then kept (and never freed) for the life of the process.
constinit std::atomic<const Filter*> stderr_filter{nullptr};
// The newest live Capture; written under routing_mutex, read without it only as a hint.
constinit std::atomic<Capture*> newest_capture{nullptr};

constexpr std::string_view level_names[] = {"OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<Level> parse_level(std::string_view s) noexcept {
  for (std::size_t i = 0; i < std::size(level_names); ++i) {
    const std::string_view name = level_names[i];
    if (s.size() != name.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < s.size() && same; ++k) {
      const char c = s[k] >= 'a' && s[k] <= 'z' ? static_cast<char>(s[k] - 'a' + 'A') : s[k];
      same = c == name[k];
    }
    if (same) return static_cast<Level>(i);
  }
  return std::nullopt;
}

bool target_matches(std::string_view directive, std::string_view target) noexcept {
  return target.starts_with(directive) &&
         (target.size() == directive.size() || target.substr(directive.size()).starts_with("::"));
}

// Appends valid UTF-8 `text`, escaping control characters (C0, DEL, C1) JSON-style, and also '"'
// and '\' when `quoted`.
void append_escaped(std::string& out, std::string_view text, bool quoted) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    unsigned code = 0x100;  // the control character to escape, if any
    if (c < 0x20 || c == 0x7F) {
      code = c;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      code = static_cast<unsigned char>(text[++i]);  // U+0080..U+009F
    }
    switch (code) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case 0x100:
        if (quoted && (c == '"' || c == '\\')) out += '\\';
        out += static_cast<char>(c);
        break;
      default: fmt::format_to(std::back_inserter(out), "\\u{:04x}", code); break;
    }
  }
}

bool needs_quotes(std::string_view value) noexcept {
  if (value.empty()) return true;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c <= 0x20 || c == '"' || c == '=' || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) <= 0x9F) return true;
  }
  return false;
}

// Appends `text` repaired to UTF-8 (see append_escaped), quoted when `as_value` and it needs quotes.
void append_text(std::string& out, std::string_view text, bool as_value) {
  std::string repaired;
  if (!utf8::is_valid(text)) {
    repaired = utf8::lossy(text);
    text = repaired;
  }
  const bool quoted = as_value && needs_quotes(text);
  if (quoted) out += '"';
  append_escaped(out, text, quoted);
  if (quoted) out += '"';
}

// One line to standard error, without raising SIGPIPE if its reader has gone (the host may not
// ignore it), without ever waiting for a reader to make room, and leaving errno as it was. Standard
// error's open file description is the host's too, so its flags stay as they are: each write is at
// most PIPE_BUF bytes, made only once poll has said there is room, which a pipe then takes without
// waiting. What finds no room is dropped.
void write_stderr(std::string_view line) noexcept {
  const int saved_errno = errno;
  sigset_t pipe_signal, old_mask, pending;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
  sigemptyset(&pending);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  while (!line.empty()) {
    pollfd room{STDERR_FILENO, POLLOUT, 0};
    const int ready = ::poll(&room, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (room.revents & POLLOUT) == 0) break;
    const ssize_t r = ::write(STDERR_FILENO, line.data(), std::min<std::size_t>(line.size(), PIPE_BUF));
    if (r > 0) {
      line.remove_prefix(static_cast<std::size_t>(r));
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      if (r < 0 && errno == EPIPE && !was_pending) {
        const timespec zero{};
        while (sigtimedwait(&pipe_signal, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
      break;
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = saved_errno;
}

}  // namespace

// The only code that touches a Capture's routing members.
struct Router {
  // Under routing_mutex.
  static void recompute_max_level() noexcept {
    Level max = Level::Off;
    if (const Capture* c = newest_capture.load(std::memory_order_relaxed)) {
      max = c->filter_.max_level();
    } else if (const Filter* f = stderr_filter.load(std::memory_order_relaxed)) {
      max = f->max_level();
    }
    detail::max_level.store(static_cast<std::uint8_t>(max), std::memory_order_relaxed);
  }

  static void link(Capture& c) noexcept {
    MutexLock lock(routing_mutex);
    c.older_ = newest_capture.load(std::memory_order_relaxed);
    newest_capture.store(&c, std::memory_order_relaxed);
    recompute_max_level();
  }

  static void unlink(Capture& c) noexcept {
    MutexLock lock(routing_mutex);
    Capture* newest = newest_capture.load(std::memory_order_relaxed);
    if (newest == &c) {
      newest_capture.store(c.older_, std::memory_order_relaxed);
    } else {
      for (Capture* p = newest; p != nullptr; p = p->older_) {
        if (p->older_ == &c) {
          p->older_ = c.older_;
          break;
        }
      }
    }
    recompute_max_level();
  }

  // Whether a Capture takes the event; sets `passes` to whether its filter lets it through.
  static bool captured(Level level, std::string_view target, bool& passes) noexcept {
    if (newest_capture.load(std::memory_order_relaxed) == nullptr) return false;
    MutexLock lock(routing_mutex);
    const Capture* c = newest_capture.load(std::memory_order_relaxed);
    if (c == nullptr) return false;
    passes = c->filter_.enabled(level, target);
    return true;
  }

  static bool deliver(Level level, std::string_view target, std::string_view message,
                      std::initializer_list<Field> fields) {
    if (newest_capture.load(std::memory_order_relaxed) == nullptr) return false;
    MutexLock lock(routing_mutex);
    Capture* c = newest_capture.load(std::memory_order_relaxed);
    if (c == nullptr) return false;
    if (c->filter_.enabled(level, target)) {
      Event event{level, std::string(target), std::string(message), {}};
      event.fields.reserve(fields.size());
      for (const Field& f : fields) event.fields.emplace_back(f.key, f.value);
      c->events_.push_back(std::move(event));
    }
    return true;
  }

  static std::vector<Event> events(const Capture& c) {
    MutexLock lock(routing_mutex);
    return c.events_;
  }
};

Filter Filter::parse(std::string_view directives) {
  Filter filter;
  std::map<std::string, Level, std::less<>> targets;
  while (true) {
    const std::size_t comma = directives.find(',');
    const std::string_view part = trim(directives.substr(0, comma));
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (std::optional<Level> level = parse_level(part)) filter.default_ = *level;
    } else if (part.find('=', eq + 1) == std::string_view::npos) {
      const std::string_view target = trim(part.substr(0, eq));
      const std::optional<Level> level = parse_level(trim(part.substr(eq + 1)));
      if (!target.empty() && level) targets.insert_or_assign(std::string(target), *level);
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  filter.targets_.reserve(targets.size());
  for (auto& [target, level] : targets) filter.targets_.emplace_back(target, level);
  // Two targets of one length cannot both match, so the order among them does not matter.
  std::sort(filter.targets_.begin(), filter.targets_.end(),
            [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  if (level == Level::Off) return false;
  Level limit = default_;
  for (const auto& [directive, directive_level] : targets_) {
    if (target_matches(directive, target)) {
      limit = directive_level;
      break;
    }
  }
  return level <= limit;
}

Level Filter::max_level() const noexcept {
  Level max = default_;
  for (const auto& [target, level] : targets_) max = std::max(max, level);
  return max;
}

bool install_stderr_sink(Filter filter) {
  auto owned = std::make_unique<const Filter>(std::move(filter));
  MutexLock lock(routing_mutex);
  if (stderr_filter.load(std::memory_order_relaxed) != nullptr) return false;
  stderr_filter.store(owned.release(), std::memory_order_release);
  Router::recompute_max_level();
  return true;
}

void init_from_env() {
  const char* value = std::getenv("VELKOR_PLUGIN_LOG");  // NOLINT(concurrency-mt-unsafe): nothing here sets it
  if (value == nullptr || !utf8::is_valid(std::string_view(value))) return;
  install_stderr_sink(Filter::parse(value));
}

bool detail::enabled_slow(Level level, std::string_view target) noexcept {
  bool passes = false;
  if (Router::captured(level, target, passes)) return passes;
  const Filter* filter = stderr_filter.load(std::memory_order_acquire);
  return filter != nullptr && filter->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (level == Level::Off || Router::deliver(level, target, message, fields)) return;
  const Filter* filter = stderr_filter.load(std::memory_order_acquire);
  if (filter == nullptr || !filter->enabled(level, target)) return;
  write_stderr(format_line(clock::now_unix_ms(), level, target, message, std::span(fields.begin(), fields.size())));
}

std::string format_line(std::int64_t unix_ms, Level level, std::string_view target, std::string_view message,
                        std::span<const Field> fields) {
  std::string line = clock::rfc3339_utc_ms(unix_ms);
  const auto index = static_cast<std::size_t>(level);
  fmt::format_to(std::back_inserter(line), " {:<5} ", index < std::size(level_names) ? level_names[index] : "?");
  append_text(line, target, false);
  line += ": ";
  append_text(line, message, false);
  for (const Field& field : fields) {
    line += ' ';
    append_text(line, field.key, false);
    line += '=';
    append_text(line, field.value, true);
  }
  line += '\n';
  return line;
}

Capture::Capture(Filter filter) : filter_(std::move(filter)) { Router::link(*this); }

Capture::~Capture() { Router::unlink(*this); }

std::vector<Event> Capture::events() const { return Router::events(*this); }

}  // namespace velkor::log
