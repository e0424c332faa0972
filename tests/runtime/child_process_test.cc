#include "runtime/child_process.h"

#include "runtime/timer.h"
#include "test_util.h"

#include <signal.h>

#include <string>

namespace velkor::runtime {
namespace {

using testing::RuntimeTest;
using namespace std::chrono_literals;

class ChildProcessTest : public RuntimeTest {};

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads the child's whole output.
Task<std::string> read_all(ChildProcess* child) {
  std::string out;
  std::uint8_t buf[4096];
  for (;;) {
    auto r = co_await child->read_some(buf);
    if (r.error || r.bytes == 0) co_return out;
    out.append(reinterpret_cast<char*>(buf), r.bytes);
  }
}

TEST_F(ChildProcessTest, TalksOverOneSocketAndReportsTheExitCode) {
  auto result = run([]() -> Task<std::pair<std::string, ExitStatus>> {
    auto child = ChildProcess::spawn("sh", {"-c", "cat; echo done; exit 3"});
    EXPECT_TRUE(child) << child.error().text();
    auto& c = **child;
    auto w = co_await c.write_all(as_bytes("hello\n"));
    EXPECT_FALSE(w.error);
    c.close_stdin();
    auto out = co_await read_all(&c);
    auto status = co_await c.wait();
    co_return std::pair{out, status.value()};
  }());
  EXPECT_EQ(result.first, "hello\ndone\n");
  EXPECT_EQ(result.second, (ExitStatus{3, 0}));
}

TEST_F(ChildProcessTest, StartsWithACleanSignalStateAndOnlyTheStandardDescriptors) {
  // Even with signals blocked and ignored in the parent's thread, the child starts clean.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto out = run([]() -> Task<std::string> {
    auto child = ChildProcess::spawn("/bin/sh", {"-c", "ls /proc/self/fd | sort -n | tr '\\n' ' '; grep -E '^Sig(Blk|Ign)' /proc/self/status"});
    EXPECT_TRUE(child) << child.error().text();
    co_return co_await read_all(child->get());
  }());
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // 0, 1, 2, and 3 for the directory that ls itself opened.
  EXPECT_EQ(out.substr(0, 8), "0 1 2 3 ");
  EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
  EXPECT_NE(out.find("SigIgn:\t0000000000000000"), std::string::npos) << out;
}

TEST_F(ChildProcessTest, WritingToADeadChildFailsWithoutSigpipe) {
  auto result = run([]() -> Task<std::pair<bool, ExitStatus>> {
    auto child = ChildProcess::spawn("true", {});
    EXPECT_TRUE(child);
    auto& c = **child;
    auto status = co_await c.wait();
    std::string big(1 << 20, 'x');
    auto w = co_await c.write_all(as_bytes(big));
    co_return std::pair{static_cast<bool>(w.error), status.value()};
  }());
  EXPECT_TRUE(result.first);
  EXPECT_EQ(result.second, (ExitStatus{0, 0}));
}

TEST_F(ChildProcessTest, KillEndsAChildThatIsReportedAsSignalled) {
  auto status = run([]() -> Task<ExitStatus> {
    auto child = ChildProcess::spawn("sleep", {"1000"});
    EXPECT_TRUE(child);
    (*child)->kill();
    auto s = co_await (*child)->wait();
    co_return s.value();
  }());
  EXPECT_EQ(status, (ExitStatus{-1, SIGKILL}));
}

TEST_F(ChildProcessTest, DroppingAChildKillsAndReapsIt) {
  auto pid = run([]() -> Task<pid_t> {
    auto child = ChildProcess::spawn("sleep", {"1000"});
    EXPECT_TRUE(child);
    pid_t pid = (*child)->pid();
    child->reset();
    // Reaped by the loop: the pid stops existing (no zombie is left behind).
    for (int i = 0; i < 20000 && ::kill(pid, 0) == 0; ++i) co_await sleep_for(1ms);
    co_return pid;
  }());
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(ChildProcessTest, AMissingProgramIsAnError) {
  auto error = run([]() -> Task<std::string> {
    auto child = ChildProcess::spawn("/nonexistent/velkor-test-program", {});
    co_return child ? std::string("started") : child.error().text();
  }());
  EXPECT_EQ(error, "spawn /nonexistent/velkor-test-program: No such file or directory");
}

}  // namespace
}  // namespace velkor::runtime
