// Terminals agents run through the host, against scripted guest programs: the kept output (its bound,
// its cut at a character start, characters split across chunks), the seven methods with their
// parameter errors, kills, releases and waits, starts that fail, event streams that end early, the
// shell counter shared with interactive shells, two sidecars handing out one VM id, and the shut-down.
#include "client/acp_host/acp_host.h"
#include "client/acp_host/terminals.h"
#include "client/registry.h"
#include "client/shells.h"
#include "client/terminal_output.h"
#include "client/vm_state.h"

#include "codec/json.h"
#include "runtime/spawn.h"
#include "support/log.h"
#include "testing/eventually.h"
#include "testing/programs_vm.h"
#include "testing/scripted_programs.h"
#include "testing/scripted_vm.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velkor::client {
namespace {

using runtime::Task;
using sidecar::OutputChannel;
using sidecar::OwnershipScope;
using sidecar::VmOwnership;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(AcpTerminalOutput, KeepsTheEndWithinItsLimitCutAtACharacterStart) {
  struct Case {
    std::uint64_t limit;
    std::vector<std::string> chunks;
    std::string kept;
    bool truncated;
  };
  const Case cases[] = {
      {10, {"hello"}, "hello", false},
      {4, {"hello\n"}, "llo\n", true},
      // 13 bytes, the cut at byte 9 inside "é" (bytes 8 and 9): the next character start is byte 10.
      {4, {"abcdefgh\xC3\xA9xyz"}, "xyz", true},
      {0, {"", "a"}, "", true},
      {0, {""}, "", false},
      {3, {"ab", "cd", "ef"}, "def", true},
  };
  for (const Case& c : cases) {
    AcpTerminalOutput output(c.limit);
    for (const auto& chunk : c.chunks) append_acp_terminal_output(output, OutputChannel::Stdout, bytes_of(chunk));
    const auto copy = output.copy();
    EXPECT_EQ(copy.output, c.kept) << c.limit;
    EXPECT_EQ(copy.truncated, c.truncated) << c.limit;
  }
}

TEST(AcpTerminalOutput, ACharacterSplitAcrossChunksOfOneChannelStaysWhole) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::vector<std::pair<OutputChannel, std::string>> chunks;
    std::string kept;  // after the exit
  };
  const auto out = OutputChannel::Stdout;
  const auto err = OutputChannel::Stderr;
  const Case cases[] = {
      {{{out, "caf\xC3"}, {out, "\xA9!"}}, "caf\xC3\xA9!"},
      {{{out, "\xF0\x9F"}, {out, "\x98"}, {out, "\x80"}}, "\xF0\x9F\x98\x80"},
      // Each channel holds its own unfinished bytes.
      {{{out, "\xC3"}, {err, "\xE2\x82"}, {out, "\xA9"}, {err, "\xAC"}}, "\xC3\xA9\xE2\x82\xAC"},
      // What cannot go on becomes one U+FFFD and the chunk goes on after it.
      {{{out, "\xE2\x82"}, {out, "x"}}, r + "x"},
      {{{out, "\xE2"}, {out, "\xF0\x9F"}, {out, "\x98\x80"}}, r + "\xF0\x9F\x98\x80"},
      {{{out, "a\xFF" "b"}}, "a" + r + "b"},
      // Still unfinished at the exit: one U+FFFD.
      {{{out, "x\xF0\x9F\x98"}}, "x" + r},
      {{{out, "\xF0"}, {out, "\x9F"}}, r},
  };
  for (const Case& c : cases) {
    AcpTerminalOutput output(100);
    for (const auto& [channel, chunk] : c.chunks) append_acp_terminal_output(output, channel, bytes_of(chunk));
    output.finish();
    EXPECT_EQ(output.copy().output, c.kept);
  }
}

TEST(AcpTerminalOutput, TheLimitIsTruncatedClampedAndBounded) {
  EXPECT_EQ(acp_terminal_output_limit(std::nullopt), 1'048'576u);
  EXPECT_EQ(acp_terminal_output_limit(-5), 0u);
  EXPECT_EQ(acp_terminal_output_limit(1.9), 1u);
  EXPECT_EQ(acp_terminal_output_limit(4096), 4096u);
  EXPECT_EQ(acp_terminal_output_limit(1e30), 16'777'216u) << "an agent cannot make the host keep any amount";
  // However much comes, no more than the limit is kept.
  AcpTerminalOutput output(1000);
  const std::string chunk(333, 'x');
  for (int i = 0; i < 10'000; ++i) append_acp_terminal_output(output, OutputChannel::Stdout, bytes_of(chunk));
  EXPECT_EQ(output.copy().output.size(), 1000u);
}

// Whatever the chunks, the kept text is the end of what came, cut at a character start: the ring
// wraps anywhere, a chunk may be larger than the limit, and characters are split across chunks.
TEST(AcpTerminalOutput, KeepsTheSameEndWhereverItsRingWraps) {
  std::string text;
  const char* const pieces[] = {"a", "\xC3\xA9", "x\xE2\x82\xAC", "\xF0\x9F\x98\x80y"};
  for (int i = 0; text.size() < 5000; ++i) text += pieces[i % 4];
  const auto end_of = [&](std::size_t limit) {
    std::size_t cut = text.size() > limit ? text.size() - limit : 0;
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    return text.substr(cut);
  };
  for (const std::size_t limit : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{7}, std::size_t{64},
                                  std::size_t{1000}, text.size() - 1, text.size(), text.size() + 1}) {
    for (const std::size_t chunk : {1, 2, 5, 64, 333, 4096, 10000}) {
      AcpTerminalOutput output(limit);
      for (std::size_t at = 0; at < text.size(); at += chunk)
        append_acp_terminal_output(output, OutputChannel::Stdout, bytes_of(std::string_view(text).substr(at, chunk)));
      output.finish();
      const auto copy = output.copy();
      const std::string expected = end_of(limit);
      EXPECT_TRUE(copy.output == expected) << "limit " << limit << ", chunks of " << chunk << ": " << copy.output.size()
                                           << " bytes kept, " << expected.size() << " expected";
      EXPECT_EQ(copy.truncated, text.size() > limit) << limit << " " << chunk;
    }
  }
}

class AcpTerminalsTest : public velkor::testing::ProgramsVmTest {
 protected:
  void SetUp() override {
    ProgramsVmTest::SetUp();
    vm_.shared()->families.emplace<AcpTerminalsState>();
    register_acp_host(vm_.shared());
  }
  void TearDown() override {
    withdraw_acp_host(vm_.inner());
    ProgramsVmTest::TearDown();
  }
  static OwnershipScope scope() { return OwnershipScope{VmOwnership{"connection-7", "session-7", "vm-7"}}; }
  std::uint64_t serial() const { return vm_.inner().transport->serial(); }

  // One request of an agent, with `params` as JSON text; the response text.
  std::string ask(std::string_view method, std::string_view params, std::string_view id = "1") {
    return run(dispatch_acp_host_request(
        {serial(), scope(), ""}, fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}","params":{}}})", id, method, params)));
  }
  // The result of a successful request, as JSON text.
  std::string result(std::string_view method, std::string_view params) {
    const std::string response = ask(method, params);
    auto parsed = velkor::json::parse(response);
    const auto* object = parsed ? parsed->if_object() : nullptr;
    if (object == nullptr || !object->contains("result")) {
      ADD_FAILURE() << method << " " << params << ": " << response;
      return {};
    }
    return velkor::json::write(object->at("result"));
  }
  static std::string error(std::int64_t code, std::string_view message, std::string_view id = "1") {
    return fmt::format(R"({{"error":{{"code":{},"message":"{}"}},"id":{},"jsonrpc":"2.0"}})", code, message, id);
  }
  std::string create(std::string_view params) {
    const std::string created = result("terminal/create", params);
    auto parsed = velkor::json::parse(created);
    return parsed && parsed->is_object() ? std::string(parsed->at("terminalId").as_string()) : std::string();
  }
  std::string wait(const std::string& id) {
    return result("terminal/wait_for_exit", fmt::format(R"({{"terminalId":"{}"}})", id));
  }
  std::string read(const std::string& id) { return result("terminal/output", fmt::format(R"({{"terminalId":"{}"}})", id)); }
};

TEST_F(AcpTerminalsTest, ACommandsOutputIsKeptBoundedAndItsExitShown) {
  programs_->define("echo", "argv; exit 0");
  const std::string id = create(R"({"command":"echo","args":["hello"],"outputByteLimit":4,"sessionId":"x"})");
  EXPECT_EQ(id, "acp-terminal-1");
  EXPECT_EQ(wait(id), R"({"exitCode":0,"signal":null})");
  EXPECT_EQ(read(id), R"({"exitStatus":{"exitCode":0,"signal":null},"output":"llo\n","truncated":true})");
  EXPECT_EQ(read(id), R"({"exitStatus":{"exitCode":0,"signal":null},"output":"llo\n","truncated":true})")
      << "reading consumes nothing";

  // Running: no exit status yet; standard error in the same text, in arrival order.
  programs_->define("talk", "out a; err b; out c; wait-kill");
  const std::string talk = create(R"({"command":"talk"})");
  EXPECT_EQ(talk, "acp-terminal-2");
  ASSERT_TRUE(testing::eventually([&] { return read(talk) == R"({"output":"abc","truncated":false})"; })) << read(talk);
  EXPECT_EQ(result("terminal/kill", R"({"terminalId":"acp-terminal-2"})"), "null");
  EXPECT_EQ(wait(talk), R"({"exitCode":143,"signal":null})");
  EXPECT_EQ(read(talk), R"({"exitStatus":{"exitCode":143,"signal":null},"output":"abc","truncated":false})")
      << "a killed terminal stays readable";
  // Its shell has gone; nothing of it is kept among the shells' exits.
  const auto shell = acp_terminal_shell_id(vm_.inner(), talk);
  ASSERT_TRUE(shell);
  EXPECT_EQ(run(Shells(vm_).wait_shell(*shell)).error().text(), "shell not found: " + *shell);
  EXPECT_EQ(ask("terminal/kill", R"({"terminalId":"acp-terminal-2"})"),
            error(-32603, "shell not found: " + *shell));

  EXPECT_EQ(result("terminal/release", R"({"terminalId":"acp-terminal-1"})"), "null");
  EXPECT_EQ(ask("terminal/close", R"({"terminalId":"acp-terminal-1"})"),
            error(-32602, "ACP terminal not found: acp-terminal-1"));
  EXPECT_EQ(create(R"({"command":"echo"})"), "acp-terminal-3") << "ids are never reused";
}

TEST_F(AcpTerminalsTest, TheCommandRunsAsGivenWithExactlyItsEnvironment) {
  programs_->define("show", "argv; request; exit 3");
  const std::string id = create(
      R"({"command":"show","args":["-x"],"env":[{"name":"A","value":"1"},{"name":"B","value":"b","extra":0},{"name":"A","value":"2"}],"cwd":"/workspace","cols":120,"rows":40})");
  EXPECT_EQ(wait(id), R"({"exitCode":3,"signal":null})");
  auto parsed = velkor::json::parse(read(id));
  ASSERT_TRUE(parsed);
  const std::string output(parsed->at("output").as_string());
  EXPECT_TRUE(output.starts_with("show\n-x\nprocess_id=shell-")) << output;
  EXPECT_TRUE(output.ends_with("\ncwd=/workspace\nenv=A=2,B=b\n")) << output;

  const std::string with_object = create(R"({"command":"show","env":{"K":"v"},"args":null})");
  EXPECT_EQ(wait(with_object), R"({"exitCode":3,"signal":null})");
  EXPECT_NE(read(with_object).find(R"(cwd=(none)\nenv=K=v\n)"), std::string::npos) << read(with_object);
}

TEST_F(AcpTerminalsTest, ParametersOfTheWrongFormAreRefusedWithTheCanonicalName) {
  programs_->define("sh", "echo; exit 0");
  const std::string id = create(R"({"command":"sh"})");
  struct Case {
    std::string_view method, params, message;
  };
  const Case cases[] = {
      {"terminal/create", R"({})", "terminal/create requires a string command"},
      {"terminal/create", R"({"command":"sh","args":["a",1]})", "terminal/create requires args to be an array of strings when provided"},
      {"terminal/create", R"({"command":"sh","args":"a"})", "terminal/create requires args to be an array of strings when provided"},
      {"terminal/create", R"({"command":"sh","env":{"A":1}})", "terminal/create requires env values to be strings"},
      {"terminal/create", R"({"command":"sh","env":[{"name":"A"}]})", "terminal/create requires env entries to be { name, value } objects"},
      {"terminal/create", R"({"command":"sh","env":["A=1"]})", "terminal/create requires env entries to be { name, value } objects"},
      {"terminal/create", R"({"command":"sh","env":"A=1"})", "terminal/create requires env to be an object or name/value array"},
      {"terminal/create", R"({"command":"sh","cwd":5})", "terminal/create requires cwd to be a string when provided"},
      {"terminal/create", R"({"command":"sh","cols":"80"})", "terminal/create requires cols to be a number when provided"},
      {"terminal/create", R"({"command":"sh","rows":true})", "terminal/create requires rows to be a number when provided"},
      {"terminal/create", R"({"command":"sh","outputByteLimit":"1"})", "terminal/create requires outputByteLimit to be a number when provided"},
      {"terminal/read", R"({})", "terminal/output requires a string terminalId"},
      {"terminal/close", R"({"terminalId":7})", "terminal/release requires a string terminalId"},
      {"terminal/waitForExit", R"({})", "terminal/wait_for_exit requires a string terminalId"},
      {"terminal/kill", R"({})", "terminal/kill requires a string terminalId"},
      {"terminal/write", R"({"terminalId":"acp-terminal-9"})", "ACP terminal not found: acp-terminal-9"},
      {"terminal/write", R"({"terminalId":"acp-terminal-1"})", "terminal/write requires a string data"},
      {"terminal/write", R"({"terminalId":"acp-terminal-1","data":"x","encoding":1})", "terminal/write requires encoding to be a string when provided"},
      {"terminal/write", R"({"terminalId":"acp-terminal-1","data":"aGk","encoding":"base64"})", "terminal/write data is not valid base64: Invalid input length: 3"},
      {"terminal/resize", R"({"terminalId":"acp-terminal-1","cols":80})", "terminal/resize requires numeric cols and rows"},
      {"terminal/resize", R"({"terminalId":"acp-terminal-1","cols":"80","rows":2})", "terminal/resize requires cols to be a number when provided"},
      {"terminal/resize", R"({"terminalId":"acp-terminal-9","cols":80,"rows":24})", "ACP terminal not found: acp-terminal-9"},
      {"terminal/output", R"({"terminalId":"acp-terminal-9"})", "ACP terminal not found: acp-terminal-9"},
      {"terminal/wait_for_exit", R"({"terminalId":"acp-terminal-9"})", "ACP terminal not found: acp-terminal-9"},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(c.method, c.params), error(-32602, c.message)) << c.method << " " << c.params;
  // Whatever its type, the id comes back as it was given.
  for (std::string_view id_json : {R"("t")", R"({"a":[1]})", "null", "2.5"})
    EXPECT_EQ(ask("terminal/read", "{}", id_json), error(-32602, "terminal/output requires a string terminalId", id_json));
  EXPECT_EQ(create(R"({"command":"sh","cols":80})"), "acp-terminal-2") << "cols alone is accepted by create";
}

TEST_F(AcpTerminalsTest, InputGoesToTheProgramAsTextOrDecodedAndResizesAreAnswered) {
  programs_->define("sh", "echo; exit 0");
  const std::string id = create(R"({"command":"sh"})");
  EXPECT_EQ(result("terminal/write", R"({"terminalId":"acp-terminal-1","data":"hi "})"), "null");
  EXPECT_EQ(result("terminal/write", R"({"terminalId":"acp-terminal-1","data":"aGk=","encoding":"base64"})"), "null");
  EXPECT_EQ(result("terminal/write", R"({"terminalId":"acp-terminal-1","data":"aGk=","encoding":"BASE64"})"), "null");
  EXPECT_EQ(result("terminal/resize", R"({"terminalId":"acp-terminal-1","cols":1e9,"rows":-3})"), "null");
  ASSERT_TRUE(testing::eventually([&] { return read(id) == R"({"output":"hi hiaGk=","truncated":false})"; })) << read(id);
  ASSERT_TRUE(programs_->wait_log([](const auto& log) {
    for (const auto& line : log)
      if (line.find("resize") != std::string::npos && line.find("65535x0") != std::string::npos) return true;
    return false;
  }));
}

TEST_F(AcpTerminalsTest, ReleasingARunningTerminalKillsAndClosesItsShell) {
  programs_->define("sleep", "wait-kill");
  const std::string id = create(R"({"command":"sleep","args":["60"]})");
  const std::string shell = acp_terminal_shell_id(vm_.inner(), id).value();
  EXPECT_EQ(result("terminal/release", R"({"terminalId":"acp-terminal-1"})"), "null");
  ASSERT_TRUE(testing::eventually([&] { return !vm_.inner().shells.find(shell); }));
  ASSERT_TRUE(programs_->wait_log([](const auto& log) {
    for (const auto& line : log)
      if (line.find("kill") != std::string::npos && line.find("SIGTERM") != std::string::npos) return true;
    return false;
  }));
  for (std::string_view method : {"terminal/output", "terminal/kill", "terminal/release", "terminal/wait_for_exit"})
    EXPECT_EQ(ask(method, R"({"terminalId":"acp-terminal-1"})"), error(-32602, "ACP terminal not found: acp-terminal-1"));
}

// A start the sidecar does not confirm with a started process, or a stream of events that ends before
// the exit, ends the terminal with exit code 1: its wait is answered.
TEST_F(AcpTerminalsTest, AFailedStartOrAnEventStreamEndingEarlyGivesExitCodeOne) {
  const log::Capture logs;
  programs_->define("refused", "reject ENOENT no such program");
  programs_->define("odd", "unexpected");
  for (std::string_view command : {"refused", "odd", "missing"}) {
    const std::string id = create(fmt::format(R"({{"command":"{}"}})", command));
    EXPECT_EQ(wait(id), R"({"exitCode":1,"signal":null})") << command;
    EXPECT_EQ(read(id), R"({"exitStatus":{"exitCode":1,"signal":null},"output":"","truncated":false})");
  }
  std::vector<std::string> warned;
  for (const auto& e : logs.events())
    if (e.message == "acp_open_terminal spawn failed")
      warned.push_back(e.fields.at(0).first + "=" + e.fields.at(0).second + " " + e.fields.at(1).first + "=" +
                       e.fields.at(1).second);
  ASSERT_EQ(warned.size(), 3u);
  EXPECT_EQ(warned[0], "error=kernel error [ENOENT]: no such program shell_id=shell-1");
  EXPECT_TRUE(vm_.inner().shells.find("shell-1") == nullptr);

  programs_->define("dies", "out x; die");
  const std::string id = create(R"({"command":"dies"})");
  EXPECT_EQ(wait(id), R"({"exitCode":1,"signal":null})") << "the events ended before the exit";
  EXPECT_EQ(read(id), R"({"exitStatus":{"exitCode":1,"signal":null},"output":"x","truncated":false})");
}

// The VM's loop is held from the moment the command starts until the sidecar has sent everything, so
// that the whole flood waits in the terminal's queue, more than the 4096 a bounded subscriber keeps.
TEST_F(AcpTerminalsTest, NothingTheProgramSaysIsLostAndTheShellCounterIsShared) {
  EXPECT_EQ(on_loop([&] { return Shells(vm_).open_shell({}); }), "shell-1");
  programs_->define("flood", "flood 6000 7; flood 6000 3 err; exit 0");
  auto watcher = vm_.inner().transport->subscribe_wire_events();
  const std::string id = create(R"({"command":"flood","outputByteLimit":100000})");
  EXPECT_EQ(acp_terminal_shell_id(vm_.inner(), id).value(), "shell-2");
  ASSERT_TRUE(programs_->wait_log([](const auto& log) {
    // The flood's own start: the shell's came first, and the terminal's task may not have sent its own yet.
    return std::any_of(log.begin(), log.end(), [](const auto& l) { return l.starts_with("execute ") && l.ends_with(" flood"); });
  }));
  std::mutex m;
  std::condition_variable cv;
  bool sent = false;
  // The coroutine's parameters live in its frame, unlike a lambda's captures.
  auto held = runtime::spawn(env_->runtime().loop(1), [](std::mutex* m, std::condition_variable* cv, bool* sent) -> Task<void> {
    std::unique_lock lock(*m);
    cv->wait(lock, [&] { return *sent; });
    co_return;
  }(&m, &cv, &sent));
  std::thread releaser([&] {
    for (bool exited = false; !exited;) {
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
  releaser.join();
  EXPECT_EQ(wait(id), R"({"exitCode":0,"signal":null})");
  auto parsed = velkor::json::parse(read(id));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->at("output").as_string().size(), 6000u * 7 + 6000u * 3);
  EXPECT_EQ(parsed->at("truncated").as_bool(), false);
  held.detach();
}

TEST_F(AcpTerminalsTest, AnAnswerTooLargeForItsFrameIsStillAnAnswer) {
  programs_->define("flood", "flood 64 1024; exit 0");
  const std::string id = create(R"({"command":"flood"})");
  EXPECT_EQ(wait(id), R"({"exitCode":0,"signal":null})");
  const std::string answer = run(dispatch_acp_host_request(
      {serial(), scope(), ""}, R"({"id":4,"method":"terminal/output","params":{"terminalId":"acp-terminal-1"}})", 1000));
  EXPECT_TRUE(answer.starts_with(R"({"error":{"code":-32603,"message":"ACP host response is )")) << answer;
  EXPECT_TRUE(answer.ends_with(R"( bytes, limit is 1000"},"id":4,"jsonrpc":"2.0"})")) << answer;
}

// Waits still pending when the VM shuts down are answered, however many there are.
TEST_F(AcpTerminalsTest, AThousandTerminalsAndTheirWaitsEndAtShutDown) {
  programs_->define("sleep", "wait-kill");
  constexpr int kTerminals = 1000;
  std::vector<runtime::JoinHandle<std::string>> waits;
  for (int i = 1; i <= kTerminals; ++i) {
    ASSERT_EQ(create(R"({"command":"sleep"})"), fmt::format("acp-terminal-{}", i));
    waits.push_back(on_loop([&] {
      return runtime::spawn(env_->runtime().loop(1),
                            dispatch_acp_host_request({serial(), scope(), ""},
                                                      fmt::format(R"({{"id":{},"method":"terminal/wait_for_exit",)"
                                                                  R"("params":{{"terminalId":"acp-terminal-{}"}}}})",
                                                                  i, i)));
    }));
  }
  ASSERT_TRUE(programs_->wait_log([&](const auto& log) {
    return std::count_if(log.begin(), log.end(), [](const auto& l) { return l.starts_with("execute "); }) >= kTerminals;
  })) << "every command started";
  // Every wait has found its terminal before the shut-down: a task spawned on the loop is queued once
  // the step that spawned it has ended, which a first round trip to the loop ensures, and it reaches its
  // wait in one go once it runs, which a second one, queued behind it, ensures.
  for (int round = 0; round < 2; ++round) on_loop([] { return 0; });
  run([](Velkor vm) -> Task<int> {
    co_await vm.shutdown();
    co_return 0;
  }(vm_));
  for (int i = 0; i < kTerminals; ++i) {
    auto answer = run([](runtime::JoinHandle<std::string> h) -> Task<std::string> {
      auto joined = co_await h.join();
      co_return joined.has_value() ? std::move(joined.value()) : std::string("aborted");
    }(std::move(waits[static_cast<std::size_t>(i)])));
    EXPECT_EQ(answer, fmt::format(R"({{"id":{},"jsonrpc":"2.0","result":{{"exitCode":1,"signal":null}}}})", i + 1));
  }
  EXPECT_EQ(ask("terminal/output", R"({"terminalId":"acp-terminal-1"})"), error(-32603, "VM is no longer available"));
}

// Two sidecar processes that each hand out "vm-1": a request through one reaches its own VM only.
TEST(AcpTerminalsTwoSidecars, ARequestReachesTheVmOfItsOwnTransport) {
  velkor::testing::ScriptedVm a("terminals-a", 1);
  velkor::testing::ScriptedVm b("terminals-b", 1);
  velkor::testing::ScriptedPrograms programs_a(a.sidecar());
  velkor::testing::ScriptedPrograms programs_b(b.sidecar());
  programs_a.define("echo", "argv; exit 0");
  programs_b.define("echo", "argv; exit 0");
  for (auto* vm : {&a, &b}) {
    vm->vm().shared()->families.emplace<AcpTerminalsState>();
    register_acp_host(vm->vm().shared());
  }
  const OwnershipScope scope{VmOwnership{"connection-1", "session-1", "vm-1"}};
  const std::string created = a.run(dispatch_acp_host_request(
      {a.vm().inner().transport->serial(), scope, ""}, R"({"id":1,"method":"terminal/create","params":{"command":"echo"}})"));
  EXPECT_EQ(created, R"({"id":1,"jsonrpc":"2.0","result":{"terminalId":"acp-terminal-1"}})");
  EXPECT_TRUE(acp_terminal_shell_id(a.vm().inner(), "acp-terminal-1"));
  EXPECT_FALSE(acp_terminal_shell_id(b.vm().inner(), "acp-terminal-1"));
  EXPECT_TRUE(programs_a.wait_log([](const auto& log) { return !log.empty(); }));
  EXPECT_TRUE(programs_b.log().empty());
  for (auto* vm : {&a, &b}) withdraw_acp_host(vm->vm().inner());
}

}  // namespace
}  // namespace velkor::client
