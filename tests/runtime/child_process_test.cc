/*
 * Starts real programs through ChildProcess and checks what the parent sees of them: output, exit
 * status, start errors, and that no process is left behind. The usual path is spawn, write,
 * close_stdin, read until the end, then wait. An ExitStatus holds the exit code and then the
 * signal, with -1 as the code when a signal ended the child. Later tests drop the child object or
 * shut the runtime down instead of waiting, and then ask the kernel whether the process is gone.
 */
#include "runtime/child_process.h"

#include "runtime/cancel.h"
#include "runtime/spawn.h"
#include "runtime/timer.h"
#include "test_util.h"

#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <string>

namespace velkor::runtime {
namespace {

using testing::RuntimeTest;
using namespace std::chrono_literals;

class ChildProcessTest : public RuntimeTest {};

// Only a view: the characters must stay alive until the write that uses them has finished.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads the child's whole output.
Task<std::string> read_all(ChildProcess* child) {
  std::string out;
  std::uint8_t buf[4096];
  for (;;) {
    auto r = co_await child->read_some(buf);
    // An error ends the reading just as the end of output does, so the caller gets what had
    // arrived and cannot tell the two apart.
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
    // cat copies until its input ends, so without this the shell would not reach echo and read_all
    // would wait for ever.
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
    // Both /proc/self paths name the program that opens them, ls and then grep. They show what the
    // shell was given, since descriptors, blocked signals and ignored signals pass on to its
    // children.
    auto child = ChildProcess::spawn("/bin/sh", {"-c", "ls /proc/self/fd | sort -n | tr '\\n' ' '; grep -E '^Sig(Blk|Ign)' /proc/self/status"});
    EXPECT_TRUE(child) << child.error().text();
    co_return co_await read_all(child->get());
  }());
  // The mask belongs to the test thread and would otherwise stay in force for the tests that
  // follow.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // 0, 1, 2, and 3 for the directory that ls itself opened.
  EXPECT_EQ(out.substr(0, 8), "0 1 2 3 ");
  // The mask is printed as 16 hex digits with one bit for each signal, so all zeros means that
  // none is blocked.
  EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
  EXPECT_NE(out.find("SigIgn:\t0000000000000000"), std::string::npos) << out;
}

TEST_F(ChildProcessTest, WritingToADeadChildFailsWithoutSigpipe) {
  auto result = run([]() -> Task<std::pair<bool, ExitStatus>> {
    auto child = ChildProcess::spawn("true", {});
    EXPECT_TRUE(child);
    auto& c = **child;
    // Waiting first makes sure the child has ended, so the write meets a closed peer. A SIGPIPE
    // with its default action would kill the whole test program here.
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
    // Read before the reset, because the object that knows the pid is destroyed there.
    pid_t pid = (*child)->pid();
    child->reset();
    // Reaped by the loop: the pid stops existing (no zombie is left behind).
    for (int i = 0; i < 20000 && ::kill(pid, 0) == 0; ++i) co_await sleep_for(1ms);
    co_return pid;
  }());
  // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still exists, so a
  // failure here means the child was reaped and not merely killed.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(ChildProcessTest, ChildrenOfTasksDestroyedByTheClosingLoopAreReapedBeforeShutdownReturns) {
  std::atomic<int> started{0};
  // Sized up front, so the pointers given to the tasks stay valid, and each task writes its own
  // element.
  std::vector<pid_t> pids(3);
  CancellationToken never;
  for (std::size_t i = 0; i < pids.size(); ++i)
    spawn(loop(i), [](CancellationToken never, pid_t* pid, std::atomic<int>* started) -> Task<void> {
      auto child = ChildProcess::spawn("sleep", {"1000"});
      EXPECT_TRUE(child);
      if (!child) co_return;
      *pid = (*child)->pid();
      // Counted after the pid is stored, so once the count reaches 3 every pid can be read.
      started->fetch_add(1);
      co_await never.cancelled();  // the closing loop destroys the frame here, with the child
    }(never, &pids[i], &started)).detach();
  ASSERT_TRUE(testing::eventually([&] { return started.load() == static_cast<int>(pids.size()); }));
  rt_->shutdown();
  for (pid_t pid : pids) {
    // waitid would return 0 for a child still running or waiting to be reaped; -1 with ECHILD
    // means this process has no such child. WNOHANG keeps a surviving child from blocking the
    // test.
    siginfo_t info{};
    // Gone, not a zombie: there is nothing left of it to wait for.
    EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT), -1) << pid;
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST(ReapWithin, GivesUpOnAChildThatHasNotEndedAndReapsOneThatHas) {
  pid_t pid = 0;
  char sleep_arg[] = "sleep", forever[] = "1000";
  char* argv[] = {sleep_arg, forever, nullptr};
  ASSERT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(pidfd, 0);
  // Runs on another thread so that a reap_within that ignores its limit cannot block the test
  // before the kill below.
  auto first = std::async(std::launch::async, [pidfd] { return detail::reap_within(pidfd, 20ms); });
  const bool returned = first.wait_for(20s) == std::future_status::ready;
  ::kill(pid, SIGKILL);  // also lets a reaper that waits for ever go
  EXPECT_TRUE(returned);
  // An empty result means the time ran out with the child still running, and the child must stay
  // reapable for the next call.
  EXPECT_EQ(first.get(), std::nullopt);
  EXPECT_EQ(detail::reap_within(pidfd, 20s), (ExitStatus{-1, SIGKILL}));
  ::close(pidfd);
}

TEST_F(ChildProcessTest, AMissingProgramIsAnError) {
  auto error = run([]() -> Task<std::string> {
    auto child = ChildProcess::spawn("/nonexistent/velkor-test-program", {});
    co_return child ? std::string("started") : child.error().text();
  }());
  // The text joins the program's path with the system's message for ENOENT, so the failed start is
  // reported to the parent and not as a child that exits at once.
  EXPECT_EQ(error, "spawn /nonexistent/velkor-test-program: No such file or directory");
}

}  // namespace
}  // namespace velkor::runtime
