/*
 * Tests the logging path from a directive string to a written line: a Filter decides what passes,
 * the VLOG macros ask before building their fields, and an event goes to the newest live Capture
 * or, with none, to the stderr sink. Sinks are state of the whole process. A Capture gives its
 * place back when destroyed, but the stderr sink stays, so tests that install it do so in a
 * death-test child, which reports through its exit code and its stderr.
 */
#include "support/log.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velkor::log {
namespace {

using namespace std::string_view_literals;
using testing::HasSubstr;
using testing::Not;

TEST(Filter, PassesByTheLongestMatchingDirective) {
  struct Case {
    std::string_view directives;
    Level level;
    std::string_view target;
    bool expected;
  };
  // A target matches a directive if it equals it or continues after it with `::`. velkor::runtimex
  // merely shares leading letters with velkor::runtime, so the bare warn applies to it: Warn
  // passes and Trace does not.
  const std::string_view scoped = "warn,velkor::runtime=trace";
  // velkor::runtime::loop matches both directives; the longer one decides, so Debug is refused
  // although velkor=debug would let it through.
  const std::string_view nested = "velkor::runtime=error,velkor=debug";
  // A malformed directive is dropped alone and the rest of the string still applies: `a=loud,info`
  // acts as `info`.
  const std::vector<Case> cases = {
      {"", Level::Error, "velkor", false},  // no default filter
      {"off", Level::Error, "velkor", false},
      {"info", Level::Error, "velkor", true},
      {"info", Level::Info, "velkor", true},
      {"info", Level::Debug, "velkor", false},
      {"trace", Level::Off, "velkor", false},  // an event is never Off
      {"TRACE", Level::Trace, "x", true},
      {"WaRn", Level::Warn, "x", true},
      {"WaRn", Level::Info, "x", false},
      {scoped, Level::Trace, "velkor::runtime", true},
      {scoped, Level::Trace, "velkor::runtime::loop", true},
      {scoped, Level::Trace, "velkor::runtimex", false},
      {scoped, Level::Warn, "velkor::runtimex", true},
      {scoped, Level::Trace, "velkor", false},
      {nested, Level::Debug, "velkor::runtime::loop", false},
      {nested, Level::Error, "velkor::runtime::loop", true},
      {nested, Level::Debug, "velkor::ipc", true},
      {nested, Level::Error, "other", false},
      {"a=error,a=trace", Level::Trace, "a", true},  // last wins
      {"a=trace,a=error", Level::Trace, "a", false},
      {"error,debug", Level::Debug, "x", true},
      {"trace,noisy=off", Level::Error, "noisy::part", false},
      {"trace,noisy=off", Level::Error, "quiet", true},
      {" a = Debug ,\tinfo\n", Level::Debug, "a", true},
      {" a = Debug ,\tinfo\n", Level::Debug, "b", false},
      {" a = Debug ,\tinfo\n", Level::Info, "b", true},
      {"info,,", Level::Info, "x", true},
      // skipped directives
      {"a=loud,info", Level::Info, "a", true},
      {"a=loud,info", Level::Debug, "a", false},
      {"=debug,error", Level::Debug, "x", false},
      {"a=b=debug,error", Level::Debug, "a", false},
      {"a=b=debug,error", Level::Debug, "a=b", false},
      {"verbose", Level::Error, "x", false},
      {"inf", Level::Error, "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.directives << "\" level " << static_cast<int>(c.level) << " target "
                                    << c.target);
    EXPECT_EQ(Filter::parse(c.directives).enabled(c.level, c.target), c.expected);
  }
}

TEST(Filter, MaxLevelIsTheMostVerboseDirective) {
  // The maximum is taken over the directives that survive: in `a=debug,a=error` the second
  // replaces the first, which leaves Error, not Debug.
  const std::vector<std::pair<std::string_view, Level>> cases = {
      {"", Level::Off}, {"info", Level::Info}, {"error,a=trace", Level::Trace},
      {"trace,a=off", Level::Trace}, {"a=warn", Level::Warn}, {"a=debug,a=error", Level::Error},
  };
  for (const auto& [directives, max] : cases) EXPECT_EQ(Filter::parse(directives).max_level(), max) << directives;
}

TEST(Log, EvaluatesNothingAndRoutesNowhereUntilASinkIsThere) {
  int evaluated = 0;
  auto value = [&] {
    ++evaluated;
    return std::string("v");
  };
  EXPECT_FALSE(enabled(Level::Error, "velkor::test"));
  // The macro has to test level and target before it touches its fields, so a disabled event costs
  // no string building.
  VLOG_ERROR("velkor::test", "dropped", {"k", value()});
  EXPECT_EQ(evaluated, 0);
  {
    Capture capture(Filter::parse("velkor::test=info"));
    VLOG_DEBUG("velkor::test", "filtered out", {"k", value()});
    VLOG_INFO("velkor::other", "filtered out", {"k", value()});
    EXPECT_EQ(evaluated, 0);
    VLOG_INFO("velkor::test::part", "kept", {"k", value()});
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(capture.events().size(), 1u);
  }
  EXPECT_FALSE(enabled(Level::Error, "velkor::test"));
}

TEST(Capture, RecordsEventsWithTheirFields) {
  Capture capture;
  VLOG_WARN("velkor::runtime", "task failed", {"error", "boom"}, {"attempt", std::to_string(3)});
  VLOG_TRACE("velkor::ipc", "tick");
  // Calls emit directly instead of through a macro; the count of two below shows that an Off event
  // is dropped on this path too.
  emit(Level::Off, "velkor", "never an event");
  const std::vector<Event> events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, Level::Warn);
  EXPECT_EQ(events[0].target, "velkor::runtime");
  EXPECT_EQ(events[0].message, "task failed");
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(events[0].fields, (Fields{{"error", "boom"}, {"attempt", "3"}}));
  EXPECT_EQ(events[1].level, Level::Trace);
  EXPECT_EQ(events[1].message, "tick");
  EXPECT_TRUE(events[1].fields.empty());
}

TEST(Capture, NewestTakesEventsAndDestroyingAnyRestoresTheRest) {
  auto a = std::make_unique<Capture>();
  auto b = std::make_unique<Capture>(Filter::parse("error"));
  VLOG_INFO("t", "1");  // b is newest and filters it out; a does not see it
  VLOG_ERROR("t", "2");
  // b is still the newest, so removing the older a must leave b receiving events through its own
  // error filter.
  a.reset();  // out of order
  VLOG_ERROR("t", "3");
  EXPECT_TRUE(enabled(Level::Error, "t"));
  EXPECT_FALSE(enabled(Level::Info, "t"));
  std::vector<Event> seen = b->events();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].message, "2");
  EXPECT_EQ(seen[1].message, "3");

  Capture c;
  // c is newer than b and must stay in place; its default filter takes the Debug event that b
  // would have refused.
  b.reset();
  VLOG_DEBUG("t", "4");
  ASSERT_EQ(c.events().size(), 1u);
}

TEST(Capture, TakesEventsFromManyThreadsWhileOthersComeAndGo) {
  constexpr int threads = 8, per_thread = 200;
  auto emit_from_threads = [&] {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([t] {
        for (int i = 0; i < per_thread; ++i) VLOG_INFO("velkor::test", "event", {"thread", std::to_string(t)});
      });
    for (auto& w : workers) w.join();
  };

  Capture capture;
  emit_from_threads();
  std::vector<Event> events = capture.events();
  ASSERT_EQ(events.size(), std::size_t{threads * per_thread});
  std::vector<int> per(threads);
  // Each event carries its thread's index as text, so the tally shows 200 from each of the eight
  // threads, with none lost or duplicated.
  for (const Event& e : events) ++per.at(std::stoi(e.fields.at(0).second));
  EXPECT_THAT(per, testing::Each(per_thread));

  // Captures come and go on another thread; whatever lands here arrives whole.
  std::atomic<bool> done{false};
  // Each short-lived Capture is the newest while it lives, and its `off` filter drops what is
  // logged then, so the outer one may miss events of the second round.
  std::thread churn([&] {
    while (!done.load()) Capture passing(Filter::parse("off"));
  });
  emit_from_threads();
  done = true;
  churn.join();
  // No other Capture is left after the join, so this event must arrive, and as the last one.
  VLOG_INFO("velkor::test", "last");
  events = capture.events();
  // At most 1600 events from each round plus the final one, 3201; the exact number depends on
  // timing.
  ASSERT_LE(events.size(), std::size_t{2 * threads * per_thread + 1});
  EXPECT_EQ(events.back().message, "last");
  for (const Event& e : events) ASSERT_EQ(e.target, "velkor::test");
}

TEST(FormatLine, EscapesAndQuotesSoTheLineStaysOneReadableLine) {
  struct Case {
    Level level;
    std::string_view message;
    std::vector<Field> fields;
    std::string_view tail;  // after "<time> "
  };
  // A value is quoted when it is empty or holds a space, `=`, a quote or a control character.
  // Backslashes are doubled only inside quotes, so C:\dir stays bare. A message gets no quotes,
  // but its control characters are escaped too, and invalid UTF-8 becomes U+FFFD. Literals such as
  // "\x9B" "2J" are split because a hex escape would otherwise take the 2 as another digit.
  const std::vector<Case> cases = {
      {Level::Info, "started", {}, "INFO  velkor::t: started"},
      {Level::Error, "m", {{"k", "v"}, {"n", "42"}}, "ERROR velkor::t: m k=v n=42"},
      {Level::Warn, "m", {{"path", "/srv/my data"}}, "WARN  velkor::t: m path=\"/srv/my data\""},
      {Level::Debug, "m", {{"said", "say \"hi\""}}, R"(DEBUG velkor::t: m said="say \"hi\"")"},
      {Level::Trace, "m", {{"kv", "a=b"}}, R"(TRACE velkor::t: m kv="a=b")"},
      {Level::Info, "m", {{"empty", ""}}, R"(INFO  velkor::t: m empty="")"},
      {Level::Info, "m", {{"dir", R"(C:\dir)"}}, R"(INFO  velkor::t: m dir=C:\dir)"},
      {Level::Info, "m", {{"dir", R"(C:\my dir)"}}, R"(INFO  velkor::t: m dir="C:\\my dir")"},
      {Level::Info, "m", {{"text", "a\nb\tc\r"}}, R"(INFO  velkor::t: m text="a\nb\tc\r")"},
      {Level::Info, "m", {{"esc", "\x1b[31mred"}}, R"(INFO  velkor::t: m esc="\u001b[31mred")"},
      {Level::Info, "m", {{"nul", std::string("a\0b"sv)}}, R"(INFO  velkor::t: m nul="a\u0000b")"},
      {Level::Info, "m", {{"del", "\x7f"}}, R"(INFO  velkor::t: m del="\u007f")"},
      {Level::Info, "m", {{"csi", "\xC2\x9B" "2J"}}, R"(INFO  velkor::t: m csi="\u009b2J")"},
      {Level::Info, "m", {{"word", "h\xC3\xA9llo\xC2\xA0"}}, "INFO  velkor::t: m word=h\xC3\xA9llo\xC2\xA0"},
      {Level::Info, "m", {{"bad", "a\xFF" "b"}}, "INFO  velkor::t: m bad=a\xEF\xBF\xBD" "b"},
      {Level::Info, "two\nlines \x1b[2J", {}, R"(INFO  velkor::t: two\nlines \u001b[2J)"},
      {Level::Info, "cut \xE2\x82", {{"key\n", "v"}}, "INFO  velkor::t: cut \xEF\xBF\xBD key\\n=v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    EXPECT_EQ(format_line(0, c.level, "velkor::t", c.message, c.fields),
              "1970-01-01T00:00:00.000Z " + std::string(c.tail) + "\n");
  }
}

// The stderr sink is installed for good, so these run in child processes.

TEST(StderrSinkDeathTest, WritesPassingEventsAsLinesAndInstallsOnce) {
  // The threadsafe style starts the test binary afresh for the child, so it begins with no sink
  // installed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 0 needs the first install to succeed and the second to be refused. The pattern is
  // anchored at both ends, so stderr must hold that one line; had the trace filter replaced the
  // first, the Debug event would show up as well.
  EXPECT_EXIT(
      {
        const bool first = install_stderr_sink(Filter::parse("info"));
        const bool second = install_stderr_sink(Filter::parse("trace"));
        VLOG_INFO("velkor::test", "hello", {"k", "v w"});
        VLOG_DEBUG("velkor::test", "hidden");
        std::_Exit(first && !second ? 0 : 1);
      },
      testing::ExitedWithCode(0),
      testing::AllOf(testing::ContainsRegex("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z "
                                            "INFO  velkor::test: hello k=\"v w\"\n$"),
                     Not(HasSubstr("hidden"))));
}

TEST(StderrSinkDeathTest, CaptureTakesPrecedence) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The Capture ends with its block, after which events reach the stderr sink again; an event it
  // took is not written as well.
  EXPECT_EXIT(
      {
        install_stderr_sink(Filter::parse("trace"));
        {
          Capture capture;
          VLOG_INFO("velkor::test", "captured");
        }
        VLOG_INFO("velkor::test", "written");
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), testing::AllOf(HasSubstr("written"), Not(HasSubstr("captured"))));
}

// Exit codes of the child below.
enum PipeSinkExit { kPipeSinkOk = 0, kLoggingHung = 1, kFlagsChanged = 2, kLongLineCut = 3 };

// The child fills the pipe in pages, then byte by byte until not one more fits, and makes it fd 2
// in blocking mode. A thread then logs while nobody reads; if it is not done in 20 seconds, the
// exit code says logging hung. The descriptor flags are compared because O_NONBLOCK belongs to the
// open file description, which other processes may share, so the sink must not switch it on. Last,
// the pipe is drained and one long line must come through complete.
TEST(StderrSinkDeathTest, NeverWaitsOnAFullPipeAndLeavesTheDescriptorAlone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int p[2];
        if (::pipe(p) != 0) std::_Exit(100);
        // Filled while its write end is non-blocking, which it no longer is once it becomes fd 2.
        ::fcntl(p[1], F_SETFL, O_NONBLOCK);
        char page[PIPE_BUF] = {};
        while (::write(p[1], page, sizeof page) > 0) {
        }
        while (::write(p[1], page, 1) > 0) {
        }
        ::fcntl(p[1], F_SETFL, 0);
        const int saved = ::dup(STDERR_FILENO);
        ::dup2(p[1], STDERR_FILENO);
        const int flags = ::fcntl(STDERR_FILENO, F_GETFL);
        install_stderr_sink(Filter::parse("info"));
        const std::string long_value(3 * PIPE_BUF, 'x');

        std::atomic<bool> done{false};
        std::thread logger([&] {
          for (int i = 0; i < 20; ++i) VLOG_INFO("velkor::test", "into a full pipe", {"i", std::to_string(i)});
          // A pipe write of at most PIPE_BUF bytes is atomic; this one is over three times that
          // and could go in parts, a case the short lines do not reach.
          VLOG_INFO("velkor::test", "long", {"v", long_value});
          done = true;
        });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        if (!done.load()) std::_Exit(kLoggingHung);
        logger.join();
        const bool flags_kept = ::fcntl(STDERR_FILENO, F_GETFL) == flags && (flags & O_NONBLOCK) == 0;

        // Drained, the pipe takes a line longer than PIPE_BUF whole.
        ::fcntl(p[0], F_SETFL, O_NONBLOCK);
        while (::read(p[0], page, sizeof page) > 0) {
        }
        VLOG_INFO("velkor::test", "long", {"v", long_value});
        std::string written;
        for (ssize_t n; (n = ::read(p[0], page, sizeof page)) > 0;) written.append(page, static_cast<std::size_t>(n));
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        if (!flags_kept) std::_Exit(kFlagsChanged);
        const bool whole = written.size() > long_value.size() && written.ends_with(" v=" + long_value + "\n");
        std::_Exit(whole ? kPipeSinkOk : kLongLineCut);
      },
      testing::ExitedWithCode(kPipeSinkOk), "");
}

TEST(InitFromEnvDeathTest, InstallsTheFilterOnlyFromValidUtf8) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* value;  // nullptr: unset
    bool warn_enabled;
  };
  const std::vector<Case> cases = {
      {nullptr, false}, {"", false}, {"warn", true}, {"error,velkor=warn", true}, {"\xFFwarn", false},
  };
  // Each case needs its own child, since the environment and an installed sink last for the whole
  // process.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // The exit code carries the answer, 1 for enabled. A value with an invalid byte enables
    // nothing, though `warn` follows it.
    EXPECT_EXIT(
        {
          if (c.value) setenv("VELKOR_PLUGIN_LOG", c.value, 1);
          else unsetenv("VELKOR_PLUGIN_LOG");
          init_from_env();
          std::_Exit(enabled(Level::Warn, "velkor::test") ? 1 : 0);
        },
        testing::ExitedWithCode(c.warn_enabled ? 1 : 0), "");
  }
}

}  // namespace
}  // namespace velkor::log
