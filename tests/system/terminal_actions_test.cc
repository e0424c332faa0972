// Terminals agents run through the host, through the built library. Real programs in a VM of the
// devkit sidecar, asked for by the devkit agent, whose words are each response line as it got it: a
// command's output within its limit, its arguments, environment and folder, input typed into it, a
// kill, two releases, starts that fail, the shell counter shared with interactive shells, a sleep of
// the actor while one runs, 100 MiB of output, bad requests and their exact errors; and our agent on
// the ACP SDK making the same calls. Then the scriptable sidecar's callbacks: other scopes, another
// namespace, a payload that does not decode, a character split across two chunks, ids of every JSON
// type.
#include "acp-protocol/messages.h"
#include "codec/bare.h"
#include "codec/json.h"
#include "testing/devkit_sessions.h"
#include "testing/eventually.h"
#include "testing/host_processes.h"
#include "testing/recorded_sidecar.h"

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace velkor::testing {
namespace {

// The devkit agent's step that asks `method` with `params` (JSON), its escapes written.
std::string ask_step(std::string_view method, std::string_view params) {
  std::string step = "ask ";
  for (const char c : fmt::format(R"({{"method":"{}","params":{}}})", method, params)) {
    if (c == '\\' || c == ';') step += '\\';
    step += c;
  }
  return step;
}

// The plug-in's response lines to the agent's request `id`.
std::string result_line(int id, std::string_view result) {
  return fmt::format(R"({{"id":{},"jsonrpc":"2.0","result":{}}})", id, result);
}
std::string error_line(std::string_view id, int code, std::string_view message) {
  return fmt::format(R"({{"error":{{"code":{},"message":"{}"}},"id":{},"jsonrpc":"2.0"}})", code, message, id);
}
std::string error_line(int id, int code, std::string_view message) {
  return error_line(std::to_string(id), code, message);
}

constexpr std::string_view kExited0 = R"({"exitCode":0,"signal":null})";
constexpr std::string_view kExited1 = R"({"exitCode":1,"signal":null})";

// One session of the devkit agent, "term", in a VM of the devkit sidecar. Its requests carry the ids
// 1, 2, ... and the VM's terminals are "acp-terminal-1", "acp-terminal-2", ... in the order made.
class TerminalActions : public DevkitSessions {
 protected:
  void SetUp() override {
    DevkitSessions::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    create_devkit("term");
  }
  // The agent's words on its request `method` with `params`: the response line as it got it.
  std::string answer(std::string_view method, std::string_view params) { return said("term", ask_step(method, params)); }
  std::string of_terminal(std::string_view method, int terminal) {
    return answer(method, fmt::format(R"({{"terminalId":"acp-terminal-{}"}})", terminal));
  }
};

// Each command is made, waited for and read: request ids 3k+1, 3k+2, 3k+3, terminal k+1.
TEST_F(TerminalActions, ACommandRunsWithItsArgumentsEnvironmentAndFolderItsOutputWithinItsLimit) {
  struct Case {
    std::string params;
    std::string output;  // the response's result once it has exited
  };
  const Case cases[] = {
      {R"({"command":"echo","args":["hello"],"outputByteLimit":4})",
       R"({"exitStatus":{"exitCode":0,"signal":null},"output":"llo\n","truncated":true})"},
      // The last of a repeated name counts; the program has no terminal of its own.
      {R"({"command":"sh","args":["-c","echo $A; echo ${VELKOR_EXEC_TTY-none}"],)"
       R"("env":[{"name":"A","value":"1"},{"name":"A","value":"2"}],"sessionId":"term"})",
       R"({"exitStatus":{"exitCode":0,"signal":null},"output":"2\nnone\n","truncated":false})"},
      {R"({"command":"pwd","cwd":"/workspace"})",
       R"({"exitStatus":{"exitCode":0,"signal":null},"output":"/workspace\n","truncated":false})"},
  };
  int id = 0;
  int terminal = 0;
  for (const auto& [params, output] : cases) {
    ++terminal;
    EXPECT_EQ(answer("terminal/create", params), result_line(++id, fmt::format(R"({{"terminalId":"acp-terminal-{}"}})", terminal)));
    EXPECT_EQ(of_terminal("terminal/wait_for_exit", terminal), result_line(++id, kExited0)) << params;
    EXPECT_EQ(of_terminal("terminal/output", terminal), result_line(++id, output));
  }
}

TEST_F(TerminalActions, InputIsTypedIntoTheCommandAndAResizeIsAnsweredNull) {
  EXPECT_EQ(answer("terminal/create", R"({"command":"sh","args":["-c","read x; read y; echo got $x $y"]})"),
            result_line(1, R"({"terminalId":"acp-terminal-1"})"));
  // The program has no terminal: the sidecar refuses the resize, and the answer is null all the same.
  EXPECT_EQ(answer("terminal/resize", R"({"terminalId":"acp-terminal-1","cols":100,"rows":40})"), result_line(2, "null"));
  EXPECT_EQ(answer("terminal/write", R"({"terminalId":"acp-terminal-1","data":"hi\n"})"), result_line(3, "null"));
  EXPECT_EQ(answer("terminal/write", R"({"terminalId":"acp-terminal-1","data":"dGhlcmUK","encoding":"base64"})"),
            result_line(4, "null"));
  EXPECT_EQ(of_terminal("terminal/waitForExit", 1), result_line(5, kExited0));
  EXPECT_EQ(of_terminal("terminal/read", 1),
            result_line(6, R"({"exitStatus":{"exitCode":0,"signal":null},"output":"got hi there\n","truncated":false})"));
}

TEST_F(TerminalActions, AKilledCommandStaysReadableUntilItsReleaseAndIsReleasedOnce) {
  EXPECT_EQ(answer("terminal/create", R"({"command":"sh","args":["-c","echo started; exec sleep 60"]})"),
            result_line(1, R"({"terminalId":"acp-terminal-1"})"));
  // Killed once it has spoken, so that the kill finds it running.
  int id = 1;
  ASSERT_TRUE(eventually([&] {
    ++id;
    return of_terminal("terminal/output", 1).find("started") != std::string::npos;
  }));
  ++id;
  EXPECT_EQ(of_terminal("terminal/kill", 1), result_line(id++, "null"));
  EXPECT_EQ(of_terminal("terminal/wait_for_exit", 1), result_line(id++, R"({"exitCode":143,"signal":null})"));
  EXPECT_EQ(of_terminal("terminal/output", 1),
            result_line(id++, R"({"exitStatus":{"exitCode":143,"signal":null},"output":"started\n","truncated":false})"));
  EXPECT_EQ(of_terminal("terminal/release", 1), result_line(id++, "null"));
  EXPECT_EQ(of_terminal("terminal/close", 1), error_line(id++, -32602, "ACP terminal not found: acp-terminal-1"));
  EXPECT_EQ(of_terminal("terminal/output", 1), error_line(id++, -32602, "ACP terminal not found: acp-terminal-1"));
}

// A terminal is made whether or not its command can start; one that cannot has exit code 1. (The
// devkit sidecar makes a missing folder where it can: this one is under the read-only /usr.)
TEST_F(TerminalActions, ACommandThatCannotStartEndsWithExitCodeOne) {
  const std::string cases[] = {
      R"({"command":"velkor-no-such-program"})",
      R"({"command":"pwd","cwd":"workspace"})",
      R"({"command":"pwd","cwd":"/usr/velkor-no-such-folder"})",
  };
  int id = 0;
  int terminal = 0;
  for (const std::string& params : cases) {
    ++terminal;
    EXPECT_EQ(answer("terminal/create", params), result_line(++id, fmt::format(R"({{"terminalId":"acp-terminal-{}"}})", terminal)));
    EXPECT_EQ(of_terminal("terminal/wait_for_exit", terminal), result_line(++id, kExited1)) << params;
  }
}

TEST_F(TerminalActions, AnInteractiveShellAfterATerminalIsTheNextShell) {
  EXPECT_EQ(answer("terminal/create", R"({"command":"sleep","args":["60"]})"), result_line(1, R"({"terminalId":"acp-terminal-1"})"));
  EXPECT_EQ(text(field(ok("openShell", Array{}), "shellId")), "shell-2");
}

TEST_F(TerminalActions, ATerminalStillRunningAtASleepLeavesNoProgramBehind) {
  EXPECT_EQ(answer("terminal/create", R"({"command":"sleep","args":["617"]})"), result_line(1, R"({"terminalId":"acp-terminal-1"})"));
  ASSERT_TRUE(eventually([] { return host_processes({"sleep", "617"}) == 1; }));
  ASSERT_TRUE(actor_->sleep());
  EXPECT_TRUE(eventually([] { return host_processes({"sleep", "617"}) == 0; }));
}

TEST_F(TerminalActions, AHundredMebibytesOfOutputKeepTheLastMebibyte) {
  EXPECT_EQ(answer("terminal/create", R"({"command":"sh","args":["-c","head -c 104857600 /dev/zero | tr '\\0' x"]})"),
            result_line(1, R"({"terminalId":"acp-terminal-1"})"));
  EXPECT_EQ(of_terminal("terminal/wait_for_exit", 1), result_line(2, kExited0));
  const std::string line = of_terminal("terminal/output", 1);
  auto parsed = json::parse(line);
  ASSERT_TRUE(parsed && parsed->is_object()) << line.substr(0, 200);
  const boost::json::object& result = parsed->at("result").as_object();
  EXPECT_EQ(result.at("truncated"), true);
  EXPECT_EQ(json::write(result.at("exitStatus")), kExited0);
  const std::string_view output = result.at("output").as_string();
  EXPECT_EQ(output.size(), 1'048'576u);
  EXPECT_EQ(std::count(output.begin(), output.end(), 'x'), static_cast<std::ptrdiff_t>(output.size())) << "all of it the program's";
}

TEST_F(TerminalActions, BadRequestsAreAnsweredWithTheirExactErrors) {
  EXPECT_EQ(answer("terminal/create", R"({"command":"sleep","args":["60"]})"), result_line(1, R"({"terminalId":"acp-terminal-1"})"));
  struct Case {
    std::string method, params, message;
  };
  const Case cases[] = {
      {"terminal/read", "{}", "terminal/output requires a string terminalId"},
      {"terminal/resize", R"({"terminalId":"acp-terminal-1","cols":80})", "terminal/resize requires numeric cols and rows"},
      {"terminal/create", R"({"command":"echo","args":"hello"})",
       "terminal/create requires args to be an array of strings when provided"},
      {"terminal/create", R"({"command":"echo","env":[{"name":"A"}]})",
       "terminal/create requires env entries to be { name, value } objects"},
      {"terminal/create", R"({"command":"echo","outputByteLimit":"4"})",
       "terminal/create requires outputByteLimit to be a number when provided"},
      {"terminal/write", R"({"terminalId":"acp-terminal-1","data":"aGk","encoding":"base64"})",
       "terminal/write data is not valid base64: Invalid input length: 3"},
      {"terminal/kill", R"({"terminalId":"acp-terminal-9"})", "ACP terminal not found: acp-terminal-9"},
  };
  int id = 1;
  for (const auto& [method, params, message] : cases)
    EXPECT_EQ(answer(method, params), error_line(++id, -32602, message)) << method << " " << params;
  // None of them made a terminal.
  EXPECT_EQ(answer("terminal/create", R"({"command":"true"})"), result_line(++id, R"({"terminalId":"acp-terminal-2"})"));
}

// Our agent on the ACP SDK: its requests in the SDK's shapes (with their session id), each call's
// outcome said as one line, through the whole path.
TEST_F(DevkitSessions, TheSdkAgentsFileAndTerminalCallsReachTheVm) {
  ASSERT_TRUE(call("writeFile", Array{"/workspace/notes.txt", "from the actor"}).ok);
  const devkit::Reply created = call("createSession", Array{"sdk"});
  if (!created.ok && created.error.find("[ENOENT]: no agent of type sdk") != std::string::npos)
    GTEST_SKIP() << "the SDK is not installed: make setup says why";
  ASSERT_TRUE(created.ok) << created.error;
  const std::string id = text(read_item(created.payload));
  const std::string steps = R"([{"readTextFile":{"path":"/workspace/notes.txt"}},)"
                            R"({"writeTextFile":{"path":"/workspace/out.txt","content":"from the agent"}},)"
                            R"({"createTerminal":{"command":"sh","args":["-c","echo $A; pwd"],"cwd":"/workspace",)"
                            R"("env":[{"name":"A","value":"1"},{"name":"A","value":"2"}],"outputByteLimit":100}},)"
                            R"({"waitForExit":{}},{"currentOutput":{}},)"
                            R"({"createTerminal":{"command":"sleep","args":["60"]}},)"
                            R"({"kill":{}},{"waitForExit":{}},{"currentOutput":{}},{"release":{}},{"release":{}}])";
  const std::vector<std::string> expected{
      R"({"content":"from the actor"})",
      "{}",
      R"({"terminalId":"acp-terminal-1"})",
      std::string(kExited0),
      R"({"exitStatus":{"exitCode":0,"signal":null},"output":"2\n/workspace\n","truncated":false})",
      R"({"terminalId":"acp-terminal-2"})",
      "{}",
      R"({"exitCode":143,"signal":null})",
      R"({"exitStatus":{"exitCode":143,"signal":null},"output":"","truncated":false})",
      "{}",
      R"({"error":{"code":-32602,"message":"ACP terminal not found: acp-terminal-2"}})",
  };
  std::vector<std::string> lines;
  const std::string words = said(id, steps);
  for (std::size_t at = 0, end; (end = words.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(words.substr(at, end - at));
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(ok("readFile", Array{"/workspace/out.txt"}),
            Value(Array{"$Uint8Array", base64::encode(Bytes(std::string_view("from the agent")).span())}));
}

// The plug-in's own log, where a test can read it: with VELKOR_PLUGIN_LOG set when the plug-in
// starts, its events go to standard error, which this sends to a file while it lives. The setting
// is the process's from then on (the log's sink stays); it leaves one a developer set as it is.
class PluginLog {
 public:
  PluginLog() : path_(temp_path("plugin-log")) {
    ::setenv("VELKOR_PLUGIN_LOG", "velkor_sidecar_client=warn", 0);
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~PluginLog() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::remove(path_.c_str());
  }
  PluginLog(const PluginLog&) = delete;
  PluginLog& operator=(const PluginLog&) = delete;
  std::string text() const { return read_text(path_); }

 private:
  std::string path_;
  int saved_ = -1;
};

// Our answers to the sidecar's callbacks among `frames`: the host's response texts in order, and the
// namespaces of the envelopes that hold no ACP answer.
struct CallbackAnswers {
  std::vector<std::string> responses;
  std::vector<std::string> other_namespaces;
  std::size_t count = 0;
};
CallbackAnswers callback_answers(const std::vector<sidecar::ProtocolFrame>& frames) {
  CallbackAnswers out;
  for (const auto& f : frames) {
    const auto* r = std::get_if<sidecar::SidecarResponseFrame>(&f.value);
    const auto* e = r != nullptr ? std::get_if<sidecar::ExtEnvelope>(&r->payload.value) : nullptr;
    if (e == nullptr) continue;
    ++out.count;
    if (e->namespace_ != acp::acp_namespace) {
      out.other_namespaces.push_back(e->namespace_ + ": " + std::string(e->payload.view()));
      continue;
    }
    auto answer = bare::decode<acp::AcpCallbackResponse>(e->payload.span());
    const auto* host = answer ? std::get_if<acp::AcpHostRequestCallbackResponse>(&answer->value) : nullptr;
    if (host != nullptr && host->response) out.responses.push_back(*host->response);
  }
  return out;
}

using TerminalCallbacks = ProgramsActorTest;

// One prompt of the scriptable sidecar's agent makes these callbacks in turn, each once the one before
// has been answered (the raw ones are not waited for); its terminal's program says "é" in two chunks.
TEST_F(TerminalCallbacks, EachCallbackIsAnsweredByItsScopeNamespaceAndIdOrNeverWhenItDoesNotDecode) {
  const std::string request_ids[] = {R"("text")", "-7", "1.5", "null", "true", R"({"a":[1]})", R"([1,"x"])",
                                      "18446744073709551615"};
  const std::string programs = temp_path("terminal-programs");
  std::ofstream(programs) << "split: out \\xc3; out \\xa9\\n; exit 0\n";
  const std::string callbacks = temp_path("terminal-callbacks");
  {
    std::ofstream file(callbacks);
    const auto host = [&](std::string_view scope, std::string_view id, std::string_view method, std::string_view params) {
      file << fmt::format(R"(session/prompt host {} s1 {{"jsonrpc":"2.0","id":{},"method":"{}","params":{}}})", scope, id,
                          method, params)
           << "\n";
    };
    host("session", "1", "terminal/create", R"({"command":"split"})");
    host("other-vm", "2", "terminal/create", R"({"command":"split"})");
    file << "session/prompt raw vm someone.else 00\n";
    file << "session/prompt raw vm kestrix.velkor.acp ff\n";
    host("vm", "3", "terminal/create", R"({"command":"split"})");
    host("vm", "4", "terminal/wait_for_exit", R"({"terminalId":"acp-terminal-1"})");
    host("vm", "5", "terminal/output", R"({"terminalId":"acp-terminal-1"})");
    for (const std::string& id : request_ids) host("vm", id, "terminal/output", R"({"terminalId":"acp-terminal-9"})");
    file << R"(session/prompt host vm s1 {"jsonrpc":"2.0","method":"terminal/output","params":{"terminalId":"acp-terminal-9"}})"
         << "\n";
  }
  const PluginLog log;
  const RecordedSidecar sidecar("terminal-callbacks", fmt::format("--acp --acp-callbacks {} --programs {}", callbacks, programs));
  start_with_sidecar(sidecar.path());
  ASSERT_TRUE(call("createSession", Array{"mock"}).ok);
  const devkit::Reply prompted = call("sendPrompt", Array{"s1", "go"});
  ASSERT_TRUE(prompted.ok) << prompted.error;

  std::vector<std::string> expected{
      error_line(1, -32603, "VM is no longer available"),
      error_line(2, -32603, "VM is no longer available"),
      result_line(3, R"({"terminalId":"acp-terminal-1"})"),
      result_line(4, kExited0),
      result_line(5, R"({"exitStatus":{"exitCode":0,"signal":null},"output":"é\n","truncated":false})"),
  };
  for (const std::string& id : request_ids) expected.push_back(error_line(id, -32602, "ACP terminal not found: acp-terminal-9"));
  expected.push_back(error_line("null", -32602, "ACP terminal not found: acp-terminal-9"));
  // The envelope of another namespace is answered in its own; the one that does not decode, never.
  ASSERT_TRUE(sidecar.wait_for_frames([](const auto& frames) { return !callback_answers(frames).other_namespaces.empty(); }));
  ASSERT_TRUE(eventually([&] { return log.text().find("sidecar callback failed") != std::string::npos; })) << log.text();
  EXPECT_NE(log.text().find("invalid ACP callback"), std::string::npos) << log.text();
  const CallbackAnswers answers = callback_answers(sidecar.frames());
  EXPECT_EQ(answers.responses, expected);
  EXPECT_EQ(answers.other_namespaces, std::vector<std::string>{"someone.else: unknown extension namespace"});
  EXPECT_EQ(answers.count, expected.size() + 1);
  std::remove(programs.c_str());
  std::remove(callbacks.c_str());
}

// The plug-in configures no host tools, so nothing answers the sidecar's host callback requests: one
// finds no callback, gets no answer, and the plug-in's log says so.
TEST_F(TerminalCallbacks, AnActorAnswersNoHostCallbackRequest) {
  const std::string calls = temp_path("host-callback-calls");
  std::ofstream(calls) << R"(vm host_callback velkor {"type":"command","command":"velkor","args":["list-tools"],"cwd":"/"})"
                       << "\n";
  const PluginLog log;
  const RecordedSidecar sidecar("host-callback", "--calls " + calls);
  start_with_sidecar(sidecar.path());
  const devkit::Reply listed = call("listMounts", Array{});
  ASSERT_TRUE(listed.ok) << listed.error;
  const auto logged = [&] {
    const std::string text = log.text();
    const std::size_t at = text.find("no callback registered for sidecar request");
    return at != std::string::npos && text.find("host_callback", at) < text.find('\n', at);
  };
  EXPECT_TRUE(eventually(logged)) << log.text();
  for (const auto& frame : sidecar.frames()) {
    EXPECT_FALSE(std::holds_alternative<sidecar::SidecarResponseFrame>(frame.value));
    if (const auto* request = std::get_if<sidecar::RequestFrame>(&frame.value))
      EXPECT_FALSE(std::holds_alternative<sidecar::RegisterHostCallbacksRequest>(request->payload.value));
  }
  std::remove(calls.c_str());
}

}  // namespace
}  // namespace velkor::testing
