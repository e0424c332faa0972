// Shells against scripted guest programs: ids and start requests, input in order, resizes, closes,
// exits and the ring of exit codes, failed starts, and the VM's shut-down.
#include "client/vm_state.h"
#include "client/shells.h"
#include "client/velkor.h"

#include "runtime/yield.h"
#include "support/log.h"
#include "testing/scripted_programs.h"
#include "testing/programs_vm.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace velkor::client {
namespace {

using runtime::Task;
using velkor::testing::ScriptedPrograms;

class ShellsTest : public velkor::testing::ProgramsVmTest {
 protected:
  // A shell with its two streams, subscribed before its task has run.
  struct Opened {
    std::string id;
    ByteStream out, err;
  };
  Opened open(OpenShellOptions options = {}) {
    return on_loop([&] {
      std::string id = client::Shells(vm_).open_shell(std::move(options));
      return Opened{id, client::Shells(vm_).on_shell_data(id).value(), client::Shells(vm_).on_shell_stderr(id).value()};
    });
  }
  // Every chunk until the stream ends.
  std::string read_all(ByteStream stream) {
    return run([](ByteStream s) -> Task<std::string> {
      std::string out;
      while (auto chunk = co_await s.next()) out += chunk->view();
      co_return out;
    }(std::move(stream)));
  }
  ClientResult<std::int32_t> wait(const std::string& id) { return run(client::Shells(vm_).wait_shell(id)); }

};

TEST_F(ShellsTest, AShellStartsShWithTheTerminalInItsEnvironment) {
  programs_->define("sh", "argv; request; exit 0");
  programs_->define("bash", "argv; request; exit 0");
  struct Case {
    OpenShellOptions options;
    std::string env;
  };
  Case cases[] = {
      {{}, "VELKOR_EXEC_TTY=1"},
      {{.cols = 80, .rows = 24}, "COLUMNS=80,LINES=24,VELKOR_EXEC_TTY=1"},
      {{.env = {{"VELKOR_EXEC_TTY", "0"}, {"LINES", "9"}, {"A", "b"}}, .cols = 0},
       "A=b,COLUMNS=0,LINES=9,VELKOR_EXEC_TTY=1"},
  };
  int n = 0;
  for (auto& c : cases) {
    auto shell = open(std::move(c.options));
    EXPECT_EQ(shell.id, fmt::format("shell-{}", ++n));
    const std::string out = read_all(std::move(shell.out));
    EXPECT_TRUE(out.starts_with("sh\nprocess_id=shell-")) << out;
    EXPECT_TRUE(out.ends_with("\ncwd=(none)\nenv=" + c.env + "\n")) << out;
    EXPECT_EQ(wait(shell.id).value(), 0);
  }
  auto other = open({.command = "bash", .args = {"-l", "x"}, .cwd = "/w"});
  const std::string out = read_all(std::move(other.out));
  EXPECT_TRUE(out.starts_with("bash\n-l\nx\nprocess_id=shell-")) << out;
  EXPECT_NE(out.find("\ncwd=/w\n"), std::string::npos);
}

TEST_F(ShellsTest, WritesGoOutInCallOrderAlsoThoseMadeBeforeTheStart) {
  programs_->define("sh", "echo; exit 0");
  auto shell = open();
  std::string expected;
  on_loop([&] {
    // The shell's task has not even sent its start request yet: all of these wait for the gate.
    for (int i = 0; i < 300; ++i) {
      const std::string line = std::to_string(i) + "\n";
      expected += line;
      EXPECT_TRUE(client::Shells(vm_).write_shell(shell.id, SharedBytes(Bytes(std::string_view(line)))));
    }
    return 0;
  });
  ASSERT_TRUE(programs_->wait_log([&](const auto& log) { return log.size() == 301; }));
  {
    const log::Capture logs;
    ASSERT_TRUE(run(client::Shells(vm_).write_shell_awaited(shell.id, SharedBytes(Bytes(std::string_view("end\n"))))));
    std::vector<std::string> steps;
    for (const auto& e : logs.events())
      if (e.message.starts_with("write_shell_awaited: ")) {
        EXPECT_EQ(e.level, log::Level::Debug);
        ASSERT_EQ(e.fields.size(), 1u);
        EXPECT_EQ(e.fields[0], (std::pair<std::string, std::string>{"shell_id", shell.id}));
        steps.push_back(e.message.substr(21));
      }
    EXPECT_EQ(steps, (std::vector<std::string>{"waiting for spawn gate", "issuing wire write", "wire write acked"}));
  }
  const std::string sent = expected + "end\n";
  std::string arrived;
  for (const auto& line : programs_->log())
    if (line.starts_with("stdin ")) arrived += line.substr(line.find(' ', 6) + 1);
  EXPECT_EQ(arrived, sent);
  ASSERT_TRUE(client::Shells(vm_).resize_shell(shell.id, 100, 40));
  ASSERT_TRUE(programs_->wait_log([](const auto& log) { return log.back().starts_with("resize ") && log.back().ends_with(" 100x40"); }));
  ASSERT_TRUE(client::Shells(vm_).close_shell(shell.id));
  EXPECT_EQ(client::Shells(vm_).close_shell(shell.id).error().text(), "shell not found: shell-1");
  EXPECT_EQ(client::Shells(vm_).write_shell(shell.id, {}).error().text(), "shell not found: shell-1");
  EXPECT_EQ(client::Shells(vm_).resize_shell(shell.id, 1, 1).error().text(), "shell not found: shell-1");
  EXPECT_EQ(run(client::Shells(vm_).write_shell_awaited(shell.id, {})).error().text(), "shell not found: shell-1");
  EXPECT_EQ(client::Shells(vm_).on_shell_data(shell.id).error().text(), "shell not found: shell-1");
  ASSERT_TRUE(programs_->wait_log([](const auto& log) { return log.back().ends_with(" SIGTERM"); }));
}

TEST_F(ShellsTest, AStartTheSidecarDoesNotConfirmIsNoLiveShell) {
  const log::Capture logs;
  struct Case {
    std::string steps;
    std::string error;
  };
  const Case cases[] = {
      {"reject EACCES denied", "kernel error [EACCES]: denied"},
      {"unexpected", "sidecar error: Execute: unexpected response StdinClosedResponse"},
  };
  for (const auto& c : cases) {
    programs_->define("sh", c.steps);
    // Opened and written in one go, before the shell's task has sent its start request.
    auto shell = on_loop([&] {
      std::string id = client::Shells(vm_).open_shell({});
      EXPECT_TRUE(client::Shells(vm_).write_shell(id, SharedBytes(Bytes(std::string_view("queued")))));
      return Opened{id, client::Shells(vm_).on_shell_data(id).value(), client::Shells(vm_).on_shell_stderr(id).value()};
    });
    EXPECT_EQ(read_all(std::move(shell.out)), "") << "its streams end";
    EXPECT_EQ(read_all(std::move(shell.err)), "");
    EXPECT_EQ(wait(shell.id).error().text(), "shell not found: " + shell.id);
    EXPECT_EQ(client::Shells(vm_).write_shell(shell.id, {}).error().text(), "shell not found: " + shell.id);
  }
  ASSERT_TRUE(programs_->wait_log([](const auto& log) {
    return std::count_if(log.begin(), log.end(), [](const auto& l) { return l.starts_with("stdin ") && l.ends_with(" queued"); }) == 2;
  })) << "what was queued is still sent, once";
  std::vector<std::string> warned;
  for (const auto& e : logs.events())
    if (e.message == "open_shell spawn failed") warned.push_back(e.fields.at(0).second + " / " + e.fields.at(1).second);
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0], "kernel error [EACCES]: denied / shell-1");
  EXPECT_TRUE(warned[1].starts_with(cases[1].error)) << warned[1];
}

TEST_F(ShellsTest, WaitingFindsTheExitWhileRunningAfterACloseAndInTheRing) {
  programs_->define("sh", "out hi; err oops; wait-kill");
  auto shell = open();
  // A waiter from before the close gets the code; one after the close, before the exit, does not.
  auto waiting = run([](Velkor vm, std::string id) -> Task<runtime::JoinHandle<ClientResult<std::int32_t>>> {
    auto handle = runtime::spawn_here(client::Shells(vm).wait_shell(id));
    co_await runtime::yield_now();  // behind the waiter, which finds the shell and waits
    EXPECT_TRUE(client::Shells(vm).close_shell(id));
    co_return handle;
  }(vm_, shell.id));
  const auto joined = run([](runtime::JoinHandle<ClientResult<std::int32_t>> h) -> Task<ClientResult<std::int32_t>> {
    auto j = co_await h.join();
    co_return std::move(j.value());
  }(std::move(waiting)));
  EXPECT_EQ(joined.value(), 143);
  EXPECT_EQ(read_all(std::move(shell.out)), "hi");
  EXPECT_EQ(read_all(std::move(shell.err)), "oops");
  EXPECT_EQ(wait(shell.id).value(), 143) << "from the ring";

  // The ring keeps 2048: after 2048 more exits the first is forgotten.
  programs_->define("sh", "exit 7");
  std::vector<std::string> ids;
  for (int i = 0; i < 2048; ++i) ids.push_back(on_loop([&] { return client::Shells(vm_).open_shell({}); }));
  for (const auto& id : ids) ASSERT_EQ(wait(id).value(), 7) << id;
  EXPECT_EQ(wait(shell.id).error().text(), "shell not found: shell-1");
  EXPECT_EQ(wait(ids.front()).value(), 7);
}

// The wait is made, and the shell closed, in one go: the waiter's task has not run before the close,
// and still gets the exit that the close brings about.
TEST_F(ShellsTest, AWaitMadeBeforeACloseGetsTheExitEvenIfItHasNotRunYet) {
  programs_->define("sh", "wait-kill");
  auto waiting = on_loop([&] {
    std::string id = client::Shells(vm_).open_shell({});
    auto wait = client::Shells(vm_).wait_shell(id);
    EXPECT_TRUE(client::Shells(vm_).close_shell(id));
    return runtime::spawn_here(std::move(wait));
  });
  const auto code = run([](runtime::JoinHandle<ClientResult<std::int32_t>> h) -> Task<ClientResult<std::int32_t>> {
    auto j = co_await h.join();
    co_return std::move(j.value());
  }(std::move(waiting)));
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, 143);
}

TEST_F(ShellsTest, AnOutputCallbackSeesStandardErrorOnly) {
  programs_->define("sh", "out visible; err e1; err e2; exit 0");
  std::string seen;
  auto shell = open({.on_stderr = [&](const Chunk& c) { seen += c.view(); }});
  EXPECT_EQ(read_all(std::move(shell.err)), "e1e2");
  EXPECT_EQ(wait(shell.id).value(), 0);
  EXPECT_EQ(read_all(std::move(shell.out)), "visible");
  // The callback's task has ended with the stream; it saw what the stream saw.
  EXPECT_EQ(on_loop([&] { return seen; }), "e1e2");
}

TEST_F(ShellsTest, AtShutDownAShellEndsWithoutAnExitCode) {
  programs_->define("sh", "out up; wait-kill");
  auto shell = open();
  on_loop([&] {
    { auto& inner = const_cast<VelkorInner&>(vm_.inner()); close_shells_at_shutdown(inner.shells, inner.tracked_tasks); }
    return 0;
  });
  (void)read_all(std::move(shell.out));  // returns: the stream has ended
  EXPECT_EQ(wait(shell.id).error().text(), "shell not found: shell-1");
  EXPECT_EQ(on_loop([&] { return client::Shells(vm_).open_shell({}); }), "shell-2") << "the count goes on";
}

}  // namespace
}  // namespace velkor::client
