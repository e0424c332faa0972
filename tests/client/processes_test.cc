// Spawned processes and commands run to completion, against scripted guest programs: the registry and
// its bound, what a process says and how it ends, standard input, signals, capture and deadlines.
#include "client/vm_state.h"
#include "client/processes.h"
#include "client/velkor.h"

#include "runtime/block_on.h"
#include "runtime/runtime.h"
#include "support/log.h"
#include "testing/scripted_programs.h"
#include "testing/scripted_sidecar.h"
#include "testing/programs_vm.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace velkor::client {
namespace {

using runtime::Task;
using velkor::testing::ScriptedPrograms;
using velkor::testing::ScriptedSidecar;

class ProcessesTest : public velkor::testing::ProgramsVmTest {
 protected:
  std::uint32_t spawn(std::string command, SpawnOptions options = {}) {
    return on_loop([&] { return client::Processes(vm_).spawn(command, {}, std::move(options)); }).value();
  }
  std::int32_t wait(std::uint32_t pid) {
    auto code = run(client::Processes(vm_).wait_process(pid));
    EXPECT_TRUE(code) << (code ? "" : code.error().text());
    return code.value_or(-999);
  }
  Result<ExecResult> exec(std::string line, ExecOptions options = {}) { return run(client::Processes(vm_).exec(std::move(line), std::move(options))); }
  // Every chunk of a stream until it ends or `until` holds for what came so far.
  std::string read_all(ByteStream stream, std::function<bool(const std::string&)> until = nullptr) {
    return run([](ByteStream s, std::function<bool(const std::string&)> until) -> Task<std::string> {
      std::string out;
      while (!until || !until(out)) {
        auto chunk = co_await s.next();
        if (!chunk) break;
        out += chunk->view();
      }
      co_return out;
    }(std::move(stream), std::move(until)));
  }
  std::vector<std::string> log_lines(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& l : programs_->log())
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }

};

const std::regex kWireId("proc-(\\d+)-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

TEST_F(ProcessesTest, ASpawnIsNumberedFromOneMillionAndItsOutputAndExitArriveInOrder) {
  programs_->define("greet", "request; out one; err two; out three; exit 3");
  auto spawned = on_loop([&] {
    SpawnOptions options;
    options.env = {{"B", "2"}, {"A", "1"}};
    options.cwd = "/srv";
    return client::Processes(vm_).spawn_with_output("greet", {"x", "y"}, std::move(options));
  });
  ASSERT_TRUE(spawned);
  EXPECT_EQ(spawned->pid, 1'000'000u);
  const std::string out = read_all(std::move(spawned->stdout_stream), [](const std::string& s) { return s.ends_with("three"); });
  EXPECT_EQ(read_all(std::move(spawned->stderr_stream), [](const std::string& s) { return s == "two"; }), "two");
  EXPECT_EQ(wait(spawned->pid), 3);
  EXPECT_EQ(wait(spawned->pid), 3) << "a second waiter after the exit gets the same code at once";

  const std::string id = client::Processes(vm_).lookup_process_id(spawned->pid).value();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(id, m, kWireId)) << id;
  EXPECT_EQ(m[1], "1000000");
  EXPECT_EQ(out, fmt::format("process_id={}\ncwd=/srv\nenv=A=1,B=2\none" "three", id));
  EXPECT_EQ(log_lines("execute"), (std::vector<std::string>{"execute " + id + " greet x y"}));

  const auto info = client::Processes(vm_).get_process(spawned->pid).value();
  EXPECT_EQ(info.command, "greet");
  EXPECT_EQ(info.args, (std::vector<std::string>{"x", "y"}));
  EXPECT_FALSE(info.running);
  EXPECT_EQ(info.exit_code, 3);
  EXPECT_GT(info.started_at, 1'600'000'000'000);

  programs_->define("quiet", "request; exit 0");
  const auto second = spawn("quiet");
  EXPECT_EQ(second, 1'000'001u);
  EXPECT_EQ(wait(second), 0);
  std::smatch e;
  const std::string exec_id = client::Processes(vm_).next_process_id();
  ASSERT_TRUE(std::regex_match(exec_id, e, kWireId));
  EXPECT_EQ(e[1], "1") << "commands run to completion count on their own, from 1";
  EXPECT_EQ(client::Processes(vm_).list_processes().size(), 2u);
}

TEST_F(ProcessesTest, AProcessThatCannotStartStillHasItsPidItsErrorTextAndExitOne) {
  const log::Capture logs;
  struct Case {
    std::string steps;
    std::string stderr_text;
  };
  const Case cases[] = {
      {"reject EACCES permission\\x20denied", "kernel error [EACCES]: permission denied\n"},
      {"unexpected", "sidecar error: Execute: unexpected response StdinClosedResponse"},
  };
  for (const auto& c : cases) {
    programs_->define("broken", c.steps);
    auto spawned = on_loop([&] { return client::Processes(vm_).spawn_with_output("broken", {}, {}); }).value();
    const std::string text = read_all(std::move(spawned.stderr_stream), [](const std::string& s) { return s.ends_with("\n"); });
    EXPECT_TRUE(text.starts_with(c.stderr_text)) << text;
    EXPECT_EQ(wait(spawned.pid), 1);
    EXPECT_FALSE(client::Processes(vm_).get_process(spawned.pid)->running);
  }
  int logged = 0;
  for (const auto& e : logs.events()) {
    if (e.message != "spawn: Execute request failed") continue;
    ++logged;
    EXPECT_EQ(e.level, log::Level::Error);
    ASSERT_EQ(e.fields.size(), 3u);
    EXPECT_EQ(e.fields[0].first, "error");
    EXPECT_EQ(e.fields[1], (std::pair<std::string, std::string>{"pid", std::to_string(1'000'000 + logged - 1)}));
    EXPECT_EQ(e.fields[2].first, "process_id");
  }
  EXPECT_EQ(logged, 2);
}

TEST_F(ProcessesTest, AnEventStreamThatEndsBeforeTheExitIsNoSuccess) {
  programs_->define("doomed", "out started; die");
  const auto pid = spawn("doomed");
  EXPECT_EQ(wait(pid), 1) << "an unknown fate is not exit code 0";
}

TEST_F(ProcessesTest, EventsOfOtherProcessesAndAfterTheExitChangeNothing) {
  programs_->define("noisy", "as proc-9-other; out foreign; exit 5; as self; out mine; exit 2; out late; exit 9");
  auto spawned = on_loop([&] { return client::Processes(vm_).spawn_with_output("noisy", {}, {}); }).value();
  EXPECT_EQ(wait(spawned.pid), 2);
  auto exec_result = exec("noisy");
  ASSERT_TRUE(exec_result);
  EXPECT_EQ(exec_result->exit_code, 2);
  EXPECT_EQ(exec_result->stdout_text, "mine");
}

TEST_F(ProcessesTest, TheRegistryHoldsAThousandAndTwentyFourAndPrunesTheOldestExited) {
  programs_->define("sleeper", "wait-kill");
  std::vector<std::uint32_t> pids;
  for (int i = 0; i < 1024; ++i) pids.push_back(spawn("sleeper"));
  EXPECT_EQ(pids.back(), 1'000'000u + 1023);
  const auto refused = on_loop([&] { return client::Processes(vm_).spawn("sleeper", {}, {}); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "sidecar error: process registry limit exceeded: at most 1024 processes can be tracked per VM");

  // Two exit; the next spawn takes the next pid and removes only the lower of them.
  ASSERT_TRUE(client::Processes(vm_).kill_process(pids[7]));
  ASSERT_TRUE(client::Processes(vm_).stop_process(pids[3]));
  EXPECT_EQ(wait(pids[7]), 137);
  EXPECT_EQ(wait(pids[3]), 143);
  EXPECT_EQ(client::Processes(vm_).list_processes().size(), 1024u) << "exited entries stay until room is needed";
  EXPECT_EQ(spawn("sleeper"), 1'000'000u + 1024);
  EXPECT_FALSE(client::Processes(vm_).get_process(pids[3]));
  EXPECT_EQ(client::Processes(vm_).get_process(pids[3]).error().text(), fmt::format("Process not found: {}", pids[3]));
  EXPECT_EQ(client::Processes(vm_).get_process(pids[7])->exit_code, 137);

  // A kill after the exit sends nothing; a write after it is still sent.
  const auto kills = log_lines("kill").size();
  ASSERT_TRUE(client::Processes(vm_).kill_process(pids[7]));
  ASSERT_TRUE(on_loop([&] { return client::Processes(vm_).write_process_stdin(pids[7], SharedBytes(Bytes(std::string_view("late")))); }));
  ASSERT_TRUE(programs_->wait_log([](const auto& log) { return log.back().starts_with("stdin ") && log.back().ends_with(" late"); }));
  EXPECT_EQ(log_lines("kill").size(), kills);

  // At the VM's shut-down the registry empties; the count goes on.
  drain_process_output_tasks(const_cast<VelkorInner&>(vm_.inner()).processes);
  EXPECT_TRUE(client::Processes(vm_).list_processes().empty());
  EXPECT_EQ(spawn("sleeper"), 1'000'000u + 1025);
}

TEST_F(ProcessesTest, AfterThePidsWrapOneStillRegisteredIsNeverHandedOutAgain) {
  programs_->define("sleeper", "wait-kill");
  const auto first = spawn("sleeper");
  ASSERT_EQ(first, 1'000'000u);
  // The counter comes round to the same low 32 bits.
  const_cast<VelkorInner&>(vm_.inner()).next_pid = (std::uint64_t{1} << 32) + 1'000'000;
  EXPECT_EQ(spawn("sleeper"), 1'000'001u);
}

TEST_F(ProcessesTest, EveryPidTakingOperationRefusesAnUnknownPid) {
  const std::string expected = "Process not found: 77";
  EXPECT_EQ(client::Processes(vm_).get_process(77).error().text(), expected);
  EXPECT_EQ(run(client::Processes(vm_).wait_process(77)).error().text(), expected);
  EXPECT_EQ(client::Processes(vm_).on_process_stdout(77).error().text(), expected);
  EXPECT_EQ(client::Processes(vm_).on_process_stderr(77).error().text(), expected);
  EXPECT_EQ(client::Processes(vm_).kill_process(77).error().text(), expected);
  EXPECT_EQ(client::Processes(vm_).stop_process(77).error().text(), expected);
  EXPECT_EQ(client::Processes(vm_).write_process_stdin(77, {}).error().text(), expected);
  EXPECT_EQ(client::Processes(vm_).close_process_stdin(77).error().text(), expected);
  EXPECT_EQ(client::Processes(vm_).lookup_process_id(77).error().text(), expected);
}

TEST_F(ProcessesTest, StandardInputArrivesInTheOrderOfTheCalls) {
  programs_->define("cat", "echo; exit 0");
  auto spawned = on_loop([&] { return client::Processes(vm_).spawn_with_output("cat", {}, {}); }).value();
  std::string expected;
  on_loop([&] {
    for (int i = 0; i < 300; ++i) {
      const std::string line = std::to_string(i) + "\n";
      expected += line;
      (void)client::Processes(vm_).write_process_stdin(spawned.pid, SharedBytes(Bytes(std::string_view(line))));
    }
    (void)client::Processes(vm_).close_process_stdin(spawned.pid);
    return 0;
  });
  EXPECT_EQ(read_all(std::move(spawned.stdout_stream), [&](const std::string& s) { return s.size() >= expected.size(); }),
            expected);
  EXPECT_EQ(wait(spawned.pid), 0);
  const auto log = programs_->log();
  ASSERT_EQ(log.size(), 302u);
  EXPECT_TRUE(log.back().starts_with("close "));
}

// A write larger than a frame holds goes as several requests, each within the frame, in order, and
// what is written after it follows it: the program sees its input whole.
TEST_F(ProcessesTest, AWriteLargerThanAFrameArrivesWholeAndInOrder) {
  constexpr std::uint64_t kFrame = 64 * 1024;
  vm_.inner().transport->set_max_frame_bytes(kFrame);
  programs_->define("cat", "echo; exit 0");
  auto spawned = on_loop([&] { return client::Processes(vm_).spawn_with_output("cat", {}, {}); }).value();
  std::string big(1'000'003, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  const std::string expected = big + "after";
  on_loop([&] {
    (void)client::Processes(vm_).write_process_stdin(spawned.pid, SharedBytes(Bytes(std::string_view(big))));
    (void)client::Processes(vm_).write_process_stdin(spawned.pid, SharedBytes(Bytes(std::string_view("after"))));
    (void)client::Processes(vm_).close_process_stdin(spawned.pid);
    return 0;
  });
  const std::string out =
      read_all(std::move(spawned.stdout_stream), [&](const std::string& s) { return s.ends_with("after"); });
  EXPECT_EQ(out.size(), expected.size());
  EXPECT_TRUE(out == expected) << "the bytes differ";
  EXPECT_EQ(wait(spawned.pid), 0);
  std::size_t writes = 0;
  for (const std::string& line : programs_->log()) {
    if (!line.starts_with("stdin ")) continue;
    ++writes;
    EXPECT_LT(line.size(), kFrame) << "each request fits the frame";
  }
  EXPECT_EQ(writes, 1'000'003 / client::stdin_piece_limit(vm_.inner(), "proc-1000000-00000000-0000-0000-0000-000000000000") + 2);
}

// Blocks the VM's loop from inside the first output callback until the sidecar has sent everything,
// so that every event waits in the process's queue: none may be lost there.
TEST_F(ProcessesTest, NothingIsLostWhileTheReaderIsBusy) {
  programs_->define("flood", "flood 10000 10; exit 7");
  auto watcher = vm_.inner().transport->subscribe_wire_events();
  std::mutex m;
  std::condition_variable cv;
  bool sent = false;
  std::atomic<bool> blocked{false};
  const auto hold = [&](const Chunk&) {
    if (blocked.exchange(true)) return;
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return sent; });
  };
  std::thread releaser([&] {
    // Events reach every subscriber at once: when the watcher has the exit, the command's queue holds
    // the whole flood, more than the 4096 a bounded subscriber keeps.
    bool exited = false;
    while (!exited) {
      auto item = watcher.try_recv();
      if (!item) {
        std::this_thread::yield();
        continue;
      }
      if (const auto* e = std::get_if<sidecar_client::SharedWireEvent>(&*item))
        exited = std::holds_alternative<sidecar::ProcessExitedEvent>((*e)->payload.value);
    }
    std::lock_guard lock(m);
    sent = true;
    cv.notify_all();
  });
  ExecOptions options;
  options.on_stdout = hold;
  const auto result = exec("flood", std::move(options));
  releaser.join();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->exit_code, 7);
  EXPECT_EQ(result->stdout_text.size(), 100'000u);
}

TEST_F(ProcessesTest, ACommandRunToCompletionCapturesSixteenMebibytesInAll) {
  const std::string exactly = "flood 100 100000; flood 1 6777216 err; exit 4";  // 10,000,000 + 6,777,216
  programs_->define("exact", exactly);
  const auto whole = exec("exact");
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(whole->exit_code, 4);
  EXPECT_EQ(whole->stdout_text.size(), 10'000'000u);
  EXPECT_EQ(whole->stderr_text.size(), 6'777'216u);

  programs_->define("over", "flood 100 100000; flood 1 6777216 err; out x; out after; exit 0");
  std::string seen_after;
  ExecOptions options;
  options.on_stdout = [&](const Chunk& c) {
    if (c.size() < 10) seen_after += c.view();
  };
  const auto over = exec("over", std::move(options));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "sidecar error: exec stdout capture is 16777217 bytes, limit is 16777216");
  EXPECT_EQ(seen_after, "xafter") << "callbacks see every chunk after the capture failed";
  ASSERT_TRUE(programs_->wait_log([](const auto& log) { return log.back().starts_with("kill "); }));
  EXPECT_EQ(log_lines("kill").size(), 1u);
  EXPECT_TRUE(log_lines("kill")[0].ends_with(" SIGKILL"));

  ExecOptions off;
  off.capture = false;
  std::size_t streamed = 0;
  off.on_stdout = [&](const Chunk& c) { streamed += c.size(); };
  const auto quiet = exec("over", std::move(off));
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->stdout_text, "");
  EXPECT_EQ(streamed, 10'000'006u);
}

TEST_F(ProcessesTest, ExecResolvesTheLineFeedsStandardInputAndKeepsToItsDeadline) {
  programs_->define("sh", "argv; exit 0");
  programs_->define("prog", "argv; request; exit 0");
  EXPECT_EQ(exec("echo hi; ls")->stdout_text, "sh\n-c\necho hi; ls\n");
  EXPECT_EQ(exec("cd /tmp")->stdout_text, "sh\n-c\ncd /tmp\n");
  const auto split = exec("  prog  a b ")->stdout_text;
  EXPECT_TRUE(split.starts_with("prog\na\nb\nprocess_id=proc-")) << split;
  EXPECT_NE(split.find("cwd=/workspace\n"), std::string::npos) << "the default working directory";
  ExecOptions no_cwd;
  no_cwd.cwd.reset();
  EXPECT_NE(exec("prog", std::move(no_cwd))->stdout_text.find("cwd=(none)\n"), std::string::npos);
  EXPECT_EQ(exec("   ").error().text(), "exec: command must not be empty");

  // Standard input: written, then closed; closed right away when there is none.
  programs_->define("cat", "echo; exit 0");
  ExecOptions with_input;
  with_input.stdin = StdinInput(std::string("fed\n"));
  EXPECT_EQ(exec("cat", std::move(with_input))->stdout_text, "fed\n");
  EXPECT_EQ(exec("cat")->stdout_text, "");
  ExecOptions empty_input;
  empty_input.stdin = StdinInput(Bytes());
  EXPECT_EQ(exec("cat", std::move(empty_input))->stdout_text, "");
  const auto requests = programs_->log();
  std::vector<std::string> kinds;
  for (const auto& l : requests) kinds.push_back(l.substr(0, l.find(' ')));
  EXPECT_EQ(std::vector<std::string>(kinds.end() - 8, kinds.end()),
            (std::vector<std::string>{"execute", "stdin", "close", "execute", "close", "execute", "stdin", "close"}));
  EXPECT_TRUE(requests[requests.size() - 7].ends_with(" fed\n"));

  // A deadline kills the process once; the call still returns its exit normally.
  programs_->define("sleeper", "out before; wait-kill");
  for (const double ms : {0.0, 30.0}) {
    ExecOptions timed;
    timed.timeout_ms = ms;
    const auto kills = log_lines("kill").size();
    const auto r = exec("sleeper", std::move(timed));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->exit_code, 137);
    EXPECT_EQ(r->stdout_text, "before");
    EXPECT_EQ(log_lines("kill").size(), kills + 1);
  }
  programs_->define("brief", "out done; exit 0");
  for (const double ms : {-1.0, std::numeric_limits<double>::infinity(), std::nan(""), 1e300}) {
    ExecOptions untimed;
    untimed.timeout_ms = ms;
    EXPECT_EQ(exec("brief", std::move(untimed))->stdout_text, "done") << ms;
  }

  programs_->define("bad-utf8", "out a\\xff\\xfeb; exit 0");
  EXPECT_EQ(exec("bad-utf8")->stdout_text, "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
}

TEST_F(ProcessesTest, ExecFailsWhenItsStartFailsOrTheStreamEnds) {
  programs_->define("refused", "reject EPERM no");
  EXPECT_EQ(exec("refused").error().text(), "exec: Execute request failed: kernel error [EPERM]: no");
  EXPECT_EQ(exec("missing").error().text(), "exec: Execute request failed: kernel error [ENOENT]: no such program: missing");
  programs_->define("doomed", "out some; die");
  EXPECT_EQ(exec("doomed").error().text(), "sidecar error: exec: event stream closed before process exit");
  EXPECT_EQ(run(client::Processes(vm_).all_processes()).error().text(),
            "all_processes: GetProcessSnapshot request failed: sidecar error: sidecar transport closed");
}

TEST_F(ProcessesTest, TheTableListsTheSidecarsRowsAndOursUnderTheirLocalPids) {
  programs_->define("parent", "row 9 4000 running child; out ready; wait-kill");
  auto spawned = on_loop([&] { return client::Processes(vm_).spawn_with_output("parent", {}, {}); }).value();
  const auto pid = spawned.pid;
  EXPECT_EQ(read_all(std::move(spawned.stdout_stream), [](const std::string& s) { return s == "ready"; }), "ready");
  auto rows = run(client::Processes(vm_).all_processes());
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].pid, 9u);
  EXPECT_EQ((*rows)[0].ppid, pid) << "the parent's guest pid shows as its local pid";
  EXPECT_EQ((*rows)[1].pid, pid);
  EXPECT_EQ((*rows)[1].command, "parent");
  EXPECT_EQ(programs_->log().back(), "snapshot");
}

}  // namespace
}  // namespace velkor::client
