// Agent sessions of the velkor-dev-sidecar program (dev_sidecar.h), with the devkit agent, a Python
// agent of the tests' own that shows what reached it (agents/velkor-agent-echo), and the example
// agent where set-up installed it. Each test counts the agents this process started on this host, so
// that none is left running.
#include "devkit/dev_sidecar.h"
#include "testing/eventually.h"
#include "testing/host_processes.h"

#include "codec/json.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/json.hpp>

#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace velkor::devkit::test {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace velkor::acp;
using namespace std::chrono_literals;

// The processes this test started (through the sidecar and its sandboxes) that run a program of the
// agents folder.
std::size_t agents_running() {
  std::size_t n = 0;
  // Given an error code, the iterator's constructor yields an empty range instead of throwing when
  // /proc cannot be opened.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Process folders are named by their number; the other entries of /proc are passed over, which
    // also keeps std::stol below from throwing on a name without digits. The cast is needed
    // because std::isdigit is undefined for negative values.
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0])) == 0) continue;
    // The path is searched for in the whole command line, not just its first word, so a script
    // counts when an interpreter runs it. It is the path as seen inside a VM: the tests' own
    // folder lies in the host's temporary directory.
    if (testing::read_text(entry.path() / "cmdline").find("/opt/velkor/agents/") == std::string::npos) continue;
    // Agents that other processes of this host have started are not counted.
    if (testing::descends_from_us(static_cast<pid_t>(std::stol(name)))) ++n;
  }
  return n;
}

// Polls, for use where an agent may still be on its way out when the answer arrives. Tests that
// compare agents_running() with 0 directly make the stronger demand that it has gone by then.
bool none_left() { return testing::eventually([] { return agents_running() == 0; }); }

// A request that is valid as it stands, which the tests then bend in one place. The agent type
// picks the program, as "echo" picks velkor-agent-echo, and the environment steers how that agent
// behaves.
AcpCreateSessionRequest creation(std::string type, std::map<std::string, std::string> env = {}) {
  AcpCreateSessionRequest r;
  r.agent_type = std::move(type);
  r.cwd = "/workspace";
  r.env = std::move(env);
  r.protocol_version = 1;
  // Capabilities and servers travel as JSON text, not as parsed values, so a test can put broken
  // text here and see it refused.
  r.client_capabilities = R"({"fs":{"readTextFile":false}})";
  r.mcp_servers = "[]";
  return r;
}

// "[CODE] message" for an error, or the kind of answer.
std::string text_of(const AcpResponse& response) {
  if (const auto* e = std::get_if<AcpErrorResponse>(&response.value)) return fmt::format("[{}] {}", e->code, e->message);
  // A name such as AcpSessionClosedResponse never starts with a bracket, so a success cannot be
  // mistaken for an expected error text.
  return std::string(codec::variant_name<AcpResponse>(response.value.index()));
}

// The caller names T, which cannot be deduced from the argument. On another kind of answer the
// test is marked as failed with that answer's text and goes on with a default-made T, so later
// checks may fail as a consequence of the first.
template <class T>
T expect(const AcpResponse& response) {
  EXPECT_TRUE(std::holds_alternative<T>(response.value)) << text_of(response);
  return std::holds_alternative<T>(response.value) ? std::get<T>(response.value) : T{};
}

// Text that is not JSON marks the test as failed and gives null. A following .at() on that null
// throws, which ends the test at that point.
bj::value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : bj::value();
}

// The text of a notification's agent_message_chunk, or none.
std::optional<std::string> said(const AcpEvent& event) {
  const auto* n = std::get_if<AcpSessionNotificationEvent>(&event.value);
  if (n == nullptr) return std::nullopt;
  const bj::value message = parsed(n->notification);
  boost::system::error_code ec;
  // What decides is a string at this path, not the kind of update. With an error code, a missing
  // step of the path gives a null pointer instead of an exception, so notifications without text,
  // such as a change of mode, are passed over.
  const auto* text = message.find_pointer("/params/update/content/text", ec);
  if (text == nullptr || !text->is_string()) return std::nullopt;
  return std::string(text->get_string());
}

// One text block whose text is a list of steps for the devkit agent, divided by semicolons. "say
// hi" gives {"prompt":[{"type":"text","text":"say hi"}]}. The session id is left out because the
// sidecar adds it on the way.
std::string prompt_params(std::string_view steps) {
  return json::write(bj::object{{"prompt", bj::array{bj::object{{"type", "text"}, {"text", steps}}}}});
}

// Gives each test a folder of agents of its own and wraps the ACP requests. Helpers built on
// acp_answer send and wait for the answer; a test that needs the request's id, or wants to act
// while it is open, calls acp itself and waits later.
class AgentSessions : public DevSidecar {
 protected:
  // A sidecar whose agents folder holds the devkit agent and the tests' own.
  void start_with_test_agents(std::vector<std::string> env = {}, std::chrono::seconds patience = 20s) {
    std::string dir = (fs::temp_directory_path() / "agents-XXXXXX").string();
    // mkdtemp puts the folder's real name into the string in place, so dir is right for the uses
    // below. The helper returns void because ASSERT_NE needs that.
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    // Remembered only once the folder exists, so that TearDown does not try to remove a mere
    // template.
    agents_ = dir;
    ::chmod(dir.c_str(), 0755);  // the VMs' accounts read it
    fs::copy_file(fs::path(DEV_AGENTS_DIR) / "velkor-agent-devkit", agents_ / "velkor-agent-devkit");
    fs::copy_file(fs::path(TEST_AGENTS_DIR) / "velkor-agent-echo", agents_ / "velkor-agent-echo");
    // Owner may do everything, others read and execute: the agents are started under the VMs'
    // accounts, not under the one that made the copies.
    for (const char* agent : {"velkor-agent-devkit", "velkor-agent-echo"})
      fs::permissions(agents_ / agent, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
    // Has to be in the environment before the start below, which takes the vector over.
    env.push_back("VELKOR_DEV_SIDECAR_AGENTS=" + dir);
    start(std::move(env), patience);
  }
  // The base class's teardown goes first, since a test may end with sessions open and the check
  // for leftovers makes sense only afterwards. The folder goes last, when no agent should be
  // running from it.
  void TearDown() override {
    DevSidecar::TearDown();
    EXPECT_TRUE(none_left());
    std::error_code ec;
    // Empty when the test started the sidecar with the build's agents folder or has removed its
    // own already. Errors of the removal are ignored.
    if (!agents_.empty()) fs::remove_all(agents_, ec);
  }

  // Creates a session; its answer.
  AcpSessionCreatedResponse create(AcpCreateSessionRequest request) {
    return expect<AcpSessionCreatedResponse>(acp_answer(acp({request})));
  }
  // The answer comes back unchecked, for tests that expect a refusal as well as those that expect
  // the agent's line.
  AcpResponse request(const std::string& session, std::string method, std::optional<std::string> params) {
    return acp_answer(acp({AcpSessionRequest{session, std::move(method), std::move(params)}}));
  }
  // The result of a session request, parsed.
  bj::value result(const std::string& session, std::string method, std::optional<std::string> params) {
    // Succeeds just for a JSON-RPC answer with a "result" under the same session. An agent's error
    // also arrives as AcpSessionRpcResponse but has no such member, so tests that expect one use
    // request() and read the line themselves.
    const auto answer = expect<AcpSessionRpcResponse>(request(session, std::move(method), std::move(params)));
    EXPECT_EQ(answer.session_id, session);
    const bj::value line = parsed(answer.response);
    const auto* r = line.is_object() ? line.get_object().if_contains("result") : nullptr;
    EXPECT_NE(r, nullptr) << answer.response;
    return r != nullptr ? *r : bj::value();
  }
  AcpSessionStateResponse state(const std::string& session) {
    return expect<AcpSessionStateResponse>(acp_answer(acp({AcpGetSessionStateRequest{session}})));
  }
  // Left unchecked because closing a session that is gone is itself a case under test; elsewhere
  // the caller wraps it in expect.
  AcpResponse close(const std::string& session) { return acp_answer(acp({AcpCloseSessionRequest{session}})); }

  // The temporary folder to remove; empty when there is none.
  fs::path agents_;
};

TEST_F(AgentSessions, ASessionIsCreatedAskedReadAndClosed) {
  start_with_test_agents();
  // The agent takes its session id from this variable, which lets the test name "s1" from here on.
  AcpCreateSessionRequest asked = creation("devkit", {{"VELKOR_DEVKIT_AGENT_SESSION_ID", "s1"}});
  // These come back through the "instructions" step of the prompt below, which shows that they
  // reached the agent.
  asked.additional_instructions = "be brief";
  const auto created = create(asked);
  EXPECT_EQ(created.session_id, "s1");
  ASSERT_TRUE(created.pid.has_value());
  EXPECT_EQ(created.agent_capabilities, R"({"loadSession":false,"promptCapabilities":{"image":false}})");
  EXPECT_EQ(created.agent_info, R"({"name":"velkor-agent-devkit","version":"1"})");
  ASSERT_TRUE(created.modes.has_value());
  EXPECT_EQ(parsed(*created.modes).at("currentModeId"), "ask");
  ASSERT_EQ(created.config_options.size(), 1u);
  EXPECT_EQ(parsed(created.config_options[0]).at("currentValue"), "small");
  EXPECT_EQ(agents_running(), 1u);

  // A prompt: its notifications, then its answer, as the agent wrote it.
  EXPECT_EQ(result("s1", "session/prompt", prompt_params("instructions; say hi")), (bj::object{{"stopReason", "end_turn"}}));
  // No waiting is needed: the notifications come before the answer that result() has already
  // waited for.
  std::vector<std::string> texts;
  for (const auto& event : acp_events_)
    if (auto text = said(event)) texts.push_back(*text);
  EXPECT_EQ(texts, (std::vector<std::string>{"be brief", "hi"}));

  // The state follows the agent's notifications and the changes it accepted.
  struct Case {
    const char* method;
    std::optional<std::string> params;
    const char* mode;
    const char* model;
  };
  // The expected values add up over the cases. The refused mode leaves "code", the model change
  // keeps it, and the last case changes both without a set request, through what the agent
  // announces during a prompt.
  const Case cases[] = {
      {"session/set_mode", R"({"modeId":"code"})", "code", "small"},
      {"session/set_mode", R"({"modeId":"nonsense"})", "code", "small"},  // refused: no change
      {"session/set_config_option", R"({"configId":"model","value":"large"})", "code", "large"},
      {"session/prompt", prompt_params(R"(mode ask; options [{"id":"model","currentValue":"tiny"}])"), "ask", "tiny"},
  };
  for (const Case& c : cases) {
    // The refused mode passes this check too, since the agent's error travels inside an ordinary
    // JSON-RPC answer. What tells the refusal apart is the unchanged state below.
    EXPECT_TRUE(std::holds_alternative<AcpSessionRpcResponse>(request("s1", c.method, c.params).value)) << c.method;
    const auto now = state("s1");
    ASSERT_TRUE(now.modes.has_value());
    EXPECT_EQ(parsed(*now.modes).at("currentModeId"), c.mode) << c.method << " " << c.params.value_or("");
    // The option list is replaced or updated, not added to, so it keeps its single entry.
    ASSERT_EQ(now.config_options.size(), 1u);
    EXPECT_EQ(parsed(now.config_options[0]).at("currentValue"), c.model) << c.method << " " << c.params.value_or("");
  }
  const auto now = state("s1");
  EXPECT_EQ(now.agent_type, "devkit");
  EXPECT_EQ(now.process_id, "agent-1");
  EXPECT_EQ(now.pid, created.pid);
  EXPECT_FALSE(now.closed);
  EXPECT_EQ(now.exit_code, std::nullopt);
  EXPECT_EQ(now.agent_capabilities, created.agent_capabilities);
  EXPECT_EQ(now.agent_info, created.agent_info);

  // From here the session is forgotten rather than marked closed, so a second close, a prompt and
  // a state request get the same ENOENT.
  expect<AcpSessionClosedResponse>(close("s1"));
  EXPECT_EQ(agents_running(), 0u) << "a close is answered once its agent has gone";
  EXPECT_EQ(text_of(close("s1")), "[ENOENT] no session s1");
  EXPECT_EQ(text_of(request("s1", "session/prompt", std::nullopt)), "[ENOENT] no session s1");
  EXPECT_EQ(text_of(acp_answer(acp({AcpGetSessionStateRequest{"s1"}}))), "[ENOENT] no session s1");
}

TEST_F(AgentSessions, EventsComeInTheAgentsOrderEachBeforeTheLaterAnswers) {
  start_with_test_agents();
  // The steps in this variable run right after session/new: one notification and one piece of
  // standard error.
  const auto created = create(creation("devkit", {{"VELKOR_DEVKIT_AGENT_START", "say early; stderr oops"}}));
  const std::string s = created.session_id;
  // Without an id from the environment the devkit agent makes one up, of the form devkit- and
  // eight hex digits.
  EXPECT_TRUE(std::regex_match(s, std::regex("devkit-[0-9a-f]{8}"))) << s;
  // What the agent says right after session/new comes after the creation's answer, under its session.
  ASSERT_TRUE(until_events([](const std::vector<AcpEvent>& events) { return events.size() >= 2; }));
  ASSERT_EQ(said(acp_events_[0]), "early");
  EXPECT_EQ(std::get<AcpSessionNotificationEvent>(acp_events_[0].value).session_id, s);
  // std::get throws if the second event is of another kind, so the order of the two is tested here
  // as well.
  const auto& err = std::get<AcpAgentStderrEvent>(acp_events_[1].value);
  EXPECT_EQ(err.session_id, s);
  EXPECT_EQ(err.agent_type, "devkit");
  EXPECT_EQ(err.process_id, "agent-1");
  EXPECT_EQ(err.chunk.view(), "oops");

  // A burst of notifications, each whole and in order, all before the prompt's answer.
  const std::size_t before = acp_events_.size();
  // 200 chunks of 5000 characters and one closing word make 201 events.
  const std::int64_t prompt = acp({AcpSessionRequest{s, "session/prompt", prompt_params("chunks 200 5000; say last")}});
  const auto answer = expect<AcpSessionRpcResponse>(acp_answer(prompt));
  EXPECT_EQ(parsed(answer.response).at("result"), (bj::object{{"stopReason", "end_turn"}}));
  // answered_after_ holds how many events had come when the answer arrived. An event lagging
  // behind the answer would make it smaller than before + 201. ASSERT keeps the loop from reading
  // past the end.
  ASSERT_EQ(answered_after_[prompt], before + 201);
  for (std::size_t j = 0; j < 200; ++j) {
    const auto text = said(acp_events_[before + j]);
    // Chunk j is one letter repeated, running through the alphabet: j = 0 gives a, j = 27 gives b.
    // Neighbours differ, so a swapped, split or merged chunk shows.
    ASSERT_TRUE(text && *text == std::string(5000, static_cast<char>('a' + j % 26))) << "chunk " << j;
  }
  EXPECT_EQ(said(acp_events_[before + 200]), "last");
  expect<AcpSessionClosedResponse>(close(s));
}

TEST_F(AgentSessions, AnExitNobodyAskedForIsAnEventAndEndsWhatWaits) {
  start_with_test_agents();
  const std::string s = create(creation("devkit")).session_id;
  // Sent with acp and not with request, because the id is needed for answered_after_.
  const std::int64_t prompt = acp({AcpSessionRequest{s, "session/prompt", prompt_params("say bye; crash 7")}});
  EXPECT_EQ(text_of(acp_answer(prompt)), "[EPIPE] agent exited with code 7 before answering session/prompt");
  // One event for "bye", one for the exit. The client can thus know that the agent has ended by
  // the time it sees its prompt fail.
  ASSERT_EQ(answered_after_[prompt], 2u) << "the prompt's notification and the exit come before its answer";
  EXPECT_EQ(said(acp_events_[0]), "bye");
  EXPECT_EQ(acp_events_[1], (AcpEvent{AcpAgentExitedEvent{s, "devkit", "agent-1", 7, "never", 0, 0}}));

  // A session whose agent ended by itself stays on record, with its exit code, until the client
  // closes it.
  const auto ended = state(s);
  EXPECT_TRUE(ended.closed);
  EXPECT_EQ(ended.exit_code, 7);
  // EPIPE, not the ENOENT of a closed session: the id is still known, but nobody is behind it.
  EXPECT_EQ(text_of(request(s, "session/prompt", std::nullopt)), fmt::format("[EPIPE] the agent of session {} has exited", s));
  expect<AcpSessionClosedResponse>(close(s));
  EXPECT_EQ(acp_events_.size(), 2u) << "a close after the end tells nothing more";
}

TEST_F(AgentSessions, CreationsThatFailLeaveNoAgent) {
  start_with_test_agents();
  struct Case {
    AcpCreateSessionRequest request;
    std::string answer;
  };
  AcpCreateSessionRequest bad_capabilities = creation("devkit");
  // A lone opening brace is cut off after one character, hence "offset 1" in the message.
  bad_capabilities.client_capabilities = "{";
  // The first five are refused for what the request says: a type that would lead out of the agents
  // folder, an empty one, one of 65 characters, one without a program, and broken JSON. In the
  // last two an agent does start and then fails its handshake, by exiting or by answering with an
  // error.
  std::vector<Case> cases = {
      {creation("../x"), "[EINVAL] invalid agent type: ../x"},
      {creation(""), "[EINVAL] invalid agent type: "},
      {creation(std::string(65, 'a')), "[EINVAL] invalid agent type: " + std::string(65, 'a')},
      {creation("missing"), "[ENOENT] no agent of type missing"},
      {bad_capabilities, "[EINVAL] client capabilities are not JSON: syntax error at offset 1: unexpected end of input"},
      {creation("devkit", {{"VELKOR_DEVKIT_AGENT_HANDSHAKE", "crash 3"}}),
       "[EPIPE] agent exited with code 3 before answering session/new"},
      {creation("devkit", {{"VELKOR_DEVKIT_AGENT_HANDSHAKE", "error"}}), "[EPROTO] session/new failed: devkit refuses"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_of(acp_answer(acp({c.request}))), c.answer) << c.request.agent_type.substr(0, 80);
    // Checked within the loop, so that an agent left over is put down to the case that left it.
    EXPECT_TRUE(none_left()) << c.answer;
  }
  // A type of a mebibyte is named whole.
  const std::string huge(1 << 20, 'a');
  const std::string answer = text_of(acp_answer(acp({creation(huge)})));
  EXPECT_TRUE(answer.starts_with("[EINVAL] invalid agent type: aaaa"));
  // Comparing the size shows that the name was not cut: prefix plus 1048576 characters.
  EXPECT_EQ(answer.size(), std::string("[EINVAL] invalid agent type: ").size() + huge.size());

  // A second live session of one id: refused, and its agent stopped; the first goes on.
  const auto first = create(creation("echo", {{"ECHO_SESSION", "dup"}}));
  // The id is known only once the agent has answered, so the clash is found after a second agent
  // has been started, and that agent has to be stopped again.
  EXPECT_EQ(text_of(acp_answer(acp({creation("echo", {{"ECHO_SESSION", "dup"}})}))), "[EEXIST] session dup exists");
  EXPECT_TRUE(testing::eventually([] { return agents_running() == 1; }));
  // Numbers go to agents that are started; the requests refused before that used none up. So the
  // first "dup" is the third agent, and the refused one did not take its place.
  EXPECT_EQ(state("dup").process_id, "agent-" + std::to_string(3));  // agents 1 and 2 were the failed handshakes
  // The same process as before the clash, so the record is still the first session's.
  EXPECT_EQ(state("dup").pid, first.pid);
  expect<AcpSessionClosedResponse>(close("dup"));
}

TEST_F(AgentSessions, WhatAnAgentShouldNotSayIsDroppedAndTheSessionMadeAllTheSame) {
  start_with_test_agents();
  // This variable makes the echo agent send lines that do not belong in the handshake, among them
  // a request and a notification before its session exists.
  const auto created = create(creation("echo", {{"ECHO_NOISE", "1"}}));
  // Its request to its client, made before its session existed, went to the client without a session.
  ASSERT_EQ(callbacks_.size(), 1u);
  // The session id is empty because there was none yet. The line keeps the blanks the agent wrote,
  // so it is passed on as text and not written anew.
  EXPECT_EQ(callbacks_[0].callback,
            (AcpCallback{AcpHostRequestCallback{
                "", R"({"jsonrpc": "2.0", "id": "ask-1", "method": "session/request_permission", "params": {}})"}}));
  const std::string cancelled = R"({"jsonrpc":"2.0","id":"ask-1","result":{"outcome":{"outcome":"cancelled"}}})";
  // The creation has been answered by now, so the handshake did not wait for this.
  answer_callback(callbacks_[0].id, cancelled);
  EXPECT_EQ(created.session_id, "echo-1");
  EXPECT_EQ(created.agent_capabilities, "{}");
  EXPECT_EQ(created.agent_info, std::nullopt) << "null agent info is none";
  EXPECT_EQ(created.modes, std::nullopt);
  // The notification sent before the session existed follows the creation, under its session.
  ASSERT_TRUE(until_events([](const std::vector<AcpEvent>& events) { return !events.empty(); }));
  // The notification was held back until the id was known, for the client could not have placed it
  // before.
  const auto* early = std::get_if<AcpSessionNotificationEvent>(&acp_events_[0].value);
  ASSERT_NE(early, nullptr);
  EXPECT_EQ(early->session_id, "echo-1");
  EXPECT_EQ(parsed(early->notification).at("params").at("update").at("sessionUpdate"), "early");
  // The client's answer reached it.
  const bj::value echoed = result("echo-1", "session/prompt", std::nullopt);
  // The echo agent returns the answers it has received under "heard"; there is exactly the one
  // sent above.
  EXPECT_EQ(echoed.at("heard"), bj::array{parsed(cancelled)});
  EXPECT_EQ(acp_events_.size(), 1u) << "nothing of the noise became an event";
  expect<AcpSessionClosedResponse>(close("echo-1"));
}

TEST_F(AgentSessions, RequestsCarryTheSessionIdAndWhatCannotBeServedIsRefused) {
  start_with_test_agents();
  create(creation("echo"));
  struct Case {
    std::optional<std::string> params;
    std::string reached;
  };
  // The session id is added where the params are missing or are an object without one: nothing
  // becomes {"sessionId":"echo-1"}. An id already there is kept, even another session's, and an
  // array or null goes through unchanged since it has no place for the member.
  const Case cases[] = {
      {std::nullopt, R"({"sessionId":"echo-1"})"},
      {R"({"a":[1,2]})", R"({"a":[1,2],"sessionId":"echo-1"})"},
      {R"({"sessionId":"another"})", R"({"sessionId":"another"})"},
      {"[1,2]", "[1,2]"},
      {"null", "null"},
  };
  // The echo agent's answer holds the params as they reached it, so this compares what the sidecar
  // really sent.
  for (const Case& c : cases)
    EXPECT_EQ(json::write(result("echo-1", "x/echo", c.params).at("params")), c.reached) << c.params.value_or("(none)");

  struct Refusal {
    const char* what;
    sidecar::RequestPayload request;
    std::string answer;
  };
  // The first four are ACP errors. The two marked "[test] rejected" fail one level lower, before
  // there is an ACP request to answer. In the byte 9 the reader finds a variant index, and that is
  // out of range.
  const Refusal refusals[] = {
      {"params not JSON", {request_envelope({AcpSessionRequest{"echo-1", "x", "{"}})},
       "[EINVAL] params of x are not JSON: syntax error at offset 1: unexpected end of input"},
      {"unknown session", {request_envelope({AcpSessionRequest{"nobody", "x", std::nullopt}})}, "[ENOENT] no session nobody"},
      {"unknown state", {request_envelope({AcpGetSessionStateRequest{"nobody"}})}, "[ENOENT] no session nobody"},
      {"variant not served", {request_envelope({AcpResumeSessionRequest{"echo-1", "echo", std::nullopt, "/", {}}})},
       "[ENOSYS] AcpResumeSessionRequest is not served here"},
      {"not ACP", {sidecar::ExtEnvelope{std::string(acp_namespace), Bytes(std::string_view("\x09"))}},
       "[test] rejected [EINVAL] invalid ACP request: invalid value: integer `9`, expected variant index 0 <= i < 7"},
      {"another namespace", {sidecar::ExtEnvelope{"someone.else", Bytes()}},
       "[test] rejected [unsupported] extension namespace someone.else is not served here"},
  };
  // Sent as raw payloads, because acp() puts its argument into a proper envelope and the last two
  // cases are about wrong ones.
  for (const Refusal& r : refusals) EXPECT_EQ(text_of(acp_answer(send(sidecar::OwnershipScope{kVm}, r.request))), r.answer) << r.what;
  const sidecar::OwnershipScope elsewhere{sidecar::VmOwnership{"connection-1", "session-1", "vm-9"}};
  // The session exists, but not under this VM: the request is rejected before the session is
  // looked up.
  EXPECT_EQ(text_of(acp_answer(send(elsewhere, {request_envelope({AcpGetSessionStateRequest{"echo-1"}})}))),
            "[test] rejected [not_found] no such VM");
  expect<AcpSessionClosedResponse>(close("echo-1"));
}

// Three ways for agents to lose their ground, each with a sidecar and a folder of its own. Two
// sessions are open each time, so ending just one of them would show.
TEST_F(AgentSessions, AgentsGoWithTheirVmAndWithTheSidecar) {
  enum class End { Disposal, EndOfInput, Killed };
  const std::pair<End, const char*> endings[] = {
      {End::Disposal, "disposal"}, {End::EndOfInput, "end of input"}, {End::Killed, "a killed sidecar"}};
  for (const auto& [end, what] : endings) {
    start_with_test_agents();
    create(creation("devkit", {{"VELKOR_DEVKIT_AGENT_SESSION_ID", "a"}}));
    create(creation("echo"));
    EXPECT_EQ(agents_running(), 2u) << what;
    switch (end) {
      case End::Disposal:
        EXPECT_EQ(answer_to(send(sidecar::OwnershipScope{kVm}, {sidecar::DisposeVmRequest{}})),
                  (ResponsePayload{sidecar::VmDisposedResponse{"vm-1"}}));
        // Compared without polling: whoever gets the disposal's answer may rely on the agents
        // being gone.
        EXPECT_EQ(agents_running(), 0u) << "gone before the disposal's answer";
        break;
      case End::EndOfInput:
        ::shutdown(fd_, SHUT_WR);
        // The sidecar leaves in good order when its input ends, with sessions still open.
        EXPECT_EQ(exit_status(), 0);
        break;
      // SIGKILL cannot be caught, so the sidecar gets no chance to stop its agents; they have to
      // end without its help.
      case End::Killed:
        ::kill(pid_, SIGKILL);
        // A death by signal is reported as a shell does it, 128 plus the signal's number, here
        // 137.
        EXPECT_EQ(exit_status(), 128 + SIGKILL);
        break;
    }
    // Polls, since in two of the three endings there is no answer that promises the agents are
    // gone.
    EXPECT_TRUE(none_left()) << what;
    restart();
    // Removed in the loop because the next round puts a new folder into agents_, and TearDown
    // would know just the last one.
    fs::remove_all(agents_);
    agents_.clear();
  }
}

// An answer to the request `line` of an agent: its id, and `members` ("result": ... or "error": ...).
std::string response_to(std::string_view line, std::string_view members) {
  // The id is parsed and written again as JSON, so a number stays a number and a string keeps its
  // quotes. The members are pasted in untouched, which lets a case put line breaks and odd spacing
  // into the answer. Doubled braces are fmt's way of writing one.
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},{}}})", json::write(parsed(line).at("id")), members);
}

TEST_F(AgentSessions, TheDevkitAgentAsksItsClientAndSaysWhatItAnswered) {
  start_with_test_agents();
  create(creation("devkit", {{"VELKOR_DEVKIT_AGENT_SESSION_ID", "s1"}}));
  const std::string options =
      R"("options":[{"optionId":"yes-once","name":"Yes","kind":"allow_once"},)"
      R"({"optionId":"yes-always","name":"Always","kind":"allow_always"},{"optionId":"no","name":"No","kind":"reject_once"}])";
  // Builds the permission request expected for a step. The agent uses one number for the request
  // id and the tool call's name, so question(2, false) has id 2 and devkit-call-2.
  auto question = [&](int id, bool described) {
    return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"session/request_permission","params":{{"sessionId":"s1",)"
                       R"("toolCall":{{"toolCallId":"devkit-call-{}","title":"devkit asks"}},{}{}}}}})",
                       id, id, options, described ? R"(,"description":"devkit asks")" : "");
  };
  struct Case {
    std::string step;
    std::string request;  // the line the client gets
    std::string answer;   // the members of its answer besides "jsonrpc" and "id"
    std::string said;
  };
  // The agent numbers its requests through the session, 1 to 10 here, so a case put in between
  // shifts the ids of those after it. In a step, \x20 stands for a blank inside a path and \; for
  // a semicolon that does not end the step: "write /a x\;y z" writes "x;y z" to /a.
  const Case cases[] = {
      {"permission", question(1, true), R"("result":{"outcome":{"outcome":"selected","optionId":"yes-once"}})",
       "permission: yes-once"},
      {"permission nodesc", question(2, false), R"("result":{"outcome":{"outcome":"cancelled"}})", "permission: cancelled"},
      {"permission", question(3, true), R"("error":{"code":-32603,"message":"boom"})", "permission: error boom"},
      {"permission", question(4, true), R"("result":{"outcome":"yes"})", R"(permission: unreadable {"outcome":"yes"})"},
      {R"(read /workspace/a\x20b.txt)",
       R"({"jsonrpc":"2.0","id":5,"method":"fs/read_text_file","params":{"sessionId":"s1","path":"/workspace/a b.txt"}})",
       R"("result":{"content":"hi\nthere","z":1,"a":2})", R"({"content":"hi\nthere","z":1,"a":2})"},
      {"read /b", R"({"jsonrpc":"2.0","id":6,"method":"fs/read_text_file","params":{"sessionId":"s1","path":"/b"}})",
       "\"result\":\n  {\"content\": \"x\"}\n", R"({"content":"x"})"},  // line breaks in the answer: still one line
      {R"(write /a x\;y z)",
       R"({"jsonrpc":"2.0","id":7,"method":"fs/write_text_file","params":{"sessionId":"s1","path":"/a","content":"x;y z"}})",
       R"("result":null)", "null"},
      {"ls /", R"({"jsonrpc":"2.0","id":8,"method":"fs/read_dir","params":{"sessionId":"s1","path":"/"}})",
       R"("error":{"code":-32603,"message":"VM is no longer available"})",
       R"({"code":-32603,"message":"VM is no longer available"})"},
      // An ask says the answer's whole line as it came (its line breaks made blanks by the sidecar).
      {R"(ask {"method":"session/request_permission","params":{"sessionId":"s2","options":[]}})",
       R"({"jsonrpc":"2.0","id":9,"method":"session/request_permission","params":{"sessionId":"s2","options":[]}})",
       "\"result\" :\n {\"outcome\": {\"optionId\":\"reject_once\", \"outcome\":\"selected\"}}",
       R"({"jsonrpc":"2.0","id":9,"result" :  {"outcome": {"optionId":"reject_once", "outcome":"selected"}}})"},
      {R"(ask {"method":"x/none"})", R"({"jsonrpc":"2.0","id":10,"method":"x/none"})",
       R"("error":{"code":-32601,"message":"Method not found: x/none","data":{"method":"x/none"}})",
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32601,"message":"Method not found: x/none","data":{"method":"x/none"}}})"},
  };
  for (const Case& c : cases) {
    const std::size_t events = acp_events_.size();
    const std::int64_t prompt = acp({AcpSessionRequest{"s1", "session/prompt", prompt_params(c.step)}});
    // The agent answers the prompt only after its client has answered it, so the test has to wait
    // for the callback first; waiting for the prompt here would get nowhere.
    ASSERT_TRUE(until_callbacks(callbacks_.size() + 1)) << c.step;
    const auto* request = std::get_if<AcpHostRequestCallback>(&callbacks_.back().callback.value);
    ASSERT_NE(request, nullptr) << c.step;
    EXPECT_EQ(request->session_id, "s1");
    EXPECT_EQ(request->request, c.request) << c.step;
    answer_callback(callbacks_.back().id, response_to(request->request, c.answer));
    expect<AcpSessionRpcResponse>(acp_answer(prompt));
    // One event for one step: what the agent says about the answer, and nothing besides.
    ASSERT_EQ(answered_after_[prompt], events + 1) << c.step;
    EXPECT_EQ(said(acp_events_.back()), c.said) << c.step;
  }

  // What comes while it waits is served once the prompt has been answered.
  const std::int64_t prompt = acp({AcpSessionRequest{"s1", "session/prompt", prompt_params("read /c; say done")}});
  ASSERT_TRUE(until_callbacks(callbacks_.size() + 1));
  // Sent while the agent is still waiting for the file, and thus ahead of the end of the prompt.
  const std::int64_t mode = acp({AcpSessionRequest{"s1", "session/set_mode", R"({"modeId":"code"})"}});
  const auto& waiting = std::get<AcpHostRequestCallback>(callbacks_.back().callback.value);
  answer_callback(callbacks_.back().id, response_to(waiting.request, R"("result":{"content":""})"));
  // The answers are awaited in the opposite order to the one expected. That does no harm, as
  // answer_order_ records their arrival.
  expect<AcpSessionRpcResponse>(acp_answer(mode));
  expect<AcpSessionRpcResponse>(acp_answer(prompt));
  EXPECT_EQ(std::vector(answer_order_.end() - 2, answer_order_.end()), (std::vector<std::int64_t>{prompt, mode}));
  EXPECT_EQ(parsed(*state("s1").modes).at("currentModeId"), "code");

  // Steps that ask, written wrong: the prompt's error, nothing asked.
  const std::size_t asked = callbacks_.size();
  // A surplus word, a missing path, two paths, and three asks that hold no object, no method name
  // as a string, or no complete JSON.
  for (const char* wrong : {"permission now", "read", "ls /a /b", "ask [1]", R"(ask {"method":1})", "ask {"}) {
    const auto answer = expect<AcpSessionRpcResponse>(request("s1", "session/prompt", prompt_params(wrong)));
    const bj::value line = parsed(answer.response);
    ASSERT_TRUE(line.as_object().contains("error")) << wrong;
    // -32602 is JSON-RPC's code for invalid params. The error is the agent's own, inside its
    // answer, and not one of the sidecar's.
    EXPECT_EQ(line.at("error").at("code"), -32602) << wrong;
    EXPECT_TRUE(std::string_view(line.at("error").at("message").as_string()).starts_with(fmt::format("step '{}': ", wrong)))
        << answer.response;
  }
  EXPECT_EQ(callbacks_.size(), asked);

  // A close while it waits for its client ends it all the same.
  acp({AcpSessionRequest{"s1", "session/prompt", prompt_params("permission")}});
  ASSERT_TRUE(until_callbacks(asked + 1));
  // The close must not wait for the permission, which nobody will grant.
  expect<AcpSessionClosedResponse>(close("s1"));
}

TEST_F(AgentSessions, RequestsInFlightAreAnsweredInAnyOrderAndOneNeverAnsweredHoldsNothingBack) {
  // Set before the start, since the sidecar's messages are read further down and are part of what
  // is tested.
  capture_stderr_ = true;
  start_with_test_agents();
  create(creation("echo"));
  // The echo agent sends these lines to its client as they are, and waits for none of them.
  auto ask = [&](std::vector<std::string> ids) {
    bj::array requests;
    for (const std::string& id : ids)
      requests.push_back(bj::object{{"jsonrpc", "2.0"}, {"id", id}, {"method", "fs/read_text_file"}, {"params", bj::object{{"path", "/" + id}}}});
    const std::size_t before = callbacks_.size();
    result("echo-1", "x/ask", json::write(bj::object{{"requests", std::move(requests)}}));
    // The callbacks may follow the answer to x/ask, so they are waited for separately.
    EXPECT_TRUE(until_callbacks(before + ids.size()));
    std::map<std::string, std::int64_t> sent;  // the callback's id of each
    // Two kinds of id meet here: the agent's, such as "r1", inside the line, and the sidecar's own
    // for the callback. The map leads from one to the other, so the order of arrival does not
    // matter.
    for (std::size_t i = before; i < callbacks_.size(); ++i) {
      const auto& request = std::get<AcpHostRequestCallback>(callbacks_[i].callback.value);
      EXPECT_EQ(request.session_id, "echo-1");
      sent[std::string(parsed(request.request).at("id").as_string())] = callbacks_[i].id;
    }
    return sent;
  };
  // Doubles as a check that agent and sidecar are still serving. The test relies on this request
  // reaching the agent behind the answers sent before it.
  auto heard = [&] { return result("echo-1", "x/echo", std::nullopt).at("heard"); };
  auto answer = [](const std::string& id) {
    return fmt::format(R"({{"jsonrpc":"2.0","id":"{}","result":{{"content":"{}"}}}})", id, id);
  };

  const auto sent = ask({"r1", "r2", "r3"});
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(std::get<AcpHostRequestCallback>(callbacks_[0].callback.value).request,
            R"({"id": "r1", "jsonrpc": "2.0", "method": "fs/read_text_file", "params": {"path": "/r1"}})")
      << "the line as the agent wrote it";
  EXPECT_NE(sent.at("r1"), sent.at("r2"));
  EXPECT_NE(sent.at("r2"), sent.at("r3"));
  // Answered in the order r3, r1; the list heard below has the same order, so answers are neither
  // sorted nor held back for r2.
  answer_callback(sent.at("r3"), answer("r3"));
  answer_callback(sent.at("r1"), answer("r1"));
  // r2 is never answered; the agent and the sidecar go on.
  EXPECT_EQ(heard(), (bj::array{parsed(answer("r3")), parsed(answer("r1"))}));

  // Answers that hold no response text reach nobody, and leave their request answered.
  using sidecar::SidecarResponsePayload;
  struct Bad {
    SidecarResponsePayload payload;
    std::string why;
  };
  // Each answer gets one step further than the one before: wrong kind of payload, wrong namespace,
  // unreadable bytes, the wrong callback's answer, and at last the right one with no text in it.
  // The reason in the log names the step that failed.
  const Bad bad[] = {
      {{sidecar::JsBridgeResultResponse{"c", "1", std::nullopt}}, "it is a JsBridgeResultResponse, not an extension envelope"},
      {{sidecar::ExtEnvelope{"someone.else", Bytes()}}, "its namespace is someone.else"},
      {{sidecar::ExtEnvelope{std::string(acp_namespace), Bytes(std::string_view("\x09"))}},
       "it is no ACP callback answer: invalid value: integer `9`, expected variant index 0 <= i < 2"},
      {{callback_response_envelope(AcpCallbackResponse{AcpPermissionCallbackResponse{"p", "once"}})},
       "it answers a permission callback"},
      {{callback_response_envelope(AcpCallbackResponse{AcpHostRequestCallbackResponse{std::nullopt}})},
       "it holds no response text"},
  };
  const auto more = ask({"b0", "b1", "b2", "b3", "b4"});
  for (std::size_t i = 0; i < std::size(bad); ++i) answer_callback(more.at(fmt::format("b{}", i)), bad[i].payload);
  // This answer is a good one, but the bad one before it has used the request up.
  answer_callback(more.at("b0"), answer("b0"));  // too late: answered once already
  // Still r3 and r1: nothing for b0 to b4 has come through. The round trip also gives the sidecar
  // time to log what is read next.
  EXPECT_EQ(heard().as_array().size(), 2u);
  const std::string err = sidecar_stderr();
  for (std::size_t i = 0; i < std::size(bad); ++i)
    EXPECT_NE(err.find(fmt::format("the answer {} to an agent's request is unusable: {}; the agent gets nothing for it",
                                   more.at(fmt::format("b{}", i)), bad[i].why)),
              std::string::npos)
        << bad[i].why;
  EXPECT_NE(err.find(fmt::format("nothing waits for the answer {}; ignored", more.at("b0"))), std::string::npos);

  // Once its agent has gone, the request still unanswered is forgotten.
  expect<AcpSessionClosedResponse>(close("echo-1"));
  answer_callback(sent.at("r2"), answer("r2"));
  // Besides the check itself, waiting for this answer lets the sidecar deal with the late one
  // before its messages are read.
  EXPECT_EQ(text_of(acp_answer(acp({AcpGetSessionStateRequest{"echo-1"}}))), "[ENOENT] no session echo-1");
  EXPECT_NE(sidecar_stderr().find(fmt::format("nothing waits for the answer {}; ignored", sent.at("r2"))), std::string::npos);
}

// Run as a test of its own (CMakeLists.txt): it waits out the handshake's limit.
TEST_F(AgentSessions, AMuteHandshakeEndsAfterThirtySeconds) {
  // The patience has to exceed the 30 seconds under test; with the usual 20 the test would give up
  // first.
  start_with_test_agents({}, 45s);
  // Taken before the request is sent, so the time measured cannot come out shorter than the
  // sidecar's own wait. A steady clock is not moved by changes to the system's time.
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(text_of(acp_answer(acp({creation("devkit", {{"VELKOR_DEVKIT_AGENT_HANDSHAKE", "mute"}})}))),
            "[ETIMEDOUT] agent did not answer session/new within 30 s");
  EXPECT_GE(std::chrono::steady_clock::now() - began, 30s);
  EXPECT_TRUE(none_left());
}

TEST_F(AgentSessions, TheExampleAgentIsCreatedAndClosed) {
  if (!fs::exists(fs::path(DEV_AGENTS_DIR) / "velkor-agent-example")) {
    // Where the file gives a reason for the missing agent, the skip repeats it.
    const std::string why = testing::read_text(EXAMPLE_SKIP_FILE);
    GTEST_SKIP() << (why.empty() ? "the example agent is not installed: make setup installs it" : why);
  }
  start({}, 20s);  // with the build's agents folder
  // The command line by which the agent's process is counted on the host, before and after the
  // close.
  const std::vector<std::string> node = {
      "node", "/opt/velkor/agents/example/node_modules/@agentclientprotocol/sdk/dist/examples/agent.js"};
  const auto created = create(creation("example"));
  // The example agent chooses its id itself, 32 hex digits, so the later close takes it from the
  // answer.
  EXPECT_TRUE(std::regex_match(created.session_id, std::regex("[0-9a-f]{32}"))) << created.session_id;
  EXPECT_EQ(created.agent_capabilities, R"({"loadSession":false})");
  EXPECT_EQ(created.agent_info, std::nullopt);
  EXPECT_EQ(testing::host_processes(node), 1u);
  expect<AcpSessionClosedResponse>(close(created.session_id));
  // Not polled: the close is answered when the process has gone.
  EXPECT_EQ(testing::host_processes(node), 0u);
}

}  // namespace
}  // namespace velkor::devkit::test
