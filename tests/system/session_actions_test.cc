// The session actions through the built library, behind the scriptable sidecar answering as one
// agent: the exact creation and state-read requests, the bare-text reply, the stored row listed as
// running, the close with its request and the deletion of the row, a second close, an unknown id,
// and a session that cannot be stored.
#include "acp-protocol/messages.h"
#include "codec/bare.h"
#include "devkit/host/convert.h"
#include "testing/eventually.h"
#include "testing/host_processes.h"
#include "testing/programs_actor.h"
#include "testing/recorded_sidecar.h"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkor::testing {
namespace {

using SessionActions = ProgramsActorTest;

// A value as compact JSON, its map's keys in the order they came: what the comparisons read, and
// what a failure shows.
std::string json_of(const Value& value) { return boost::json::serialize(devkit::to_json(value)); }

// The payloads of the ACP requests among `frames`, in order.
std::vector<Bytes> acp_payloads(const std::vector<sidecar::ProtocolFrame>& frames) {
  std::vector<Bytes> out;
  for (const auto& f : frames)
    if (const auto* r = std::get_if<sidecar::RequestFrame>(&f.value))
      if (const auto* e = std::get_if<sidecar::ExtEnvelope>(&r->payload.value))
        if (e->namespace_ == acp::acp_namespace) out.push_back(e->payload);
  return out;
}

std::size_t count_of(const std::vector<Bytes>& payloads, const std::string& wanted) {
  std::size_t n = 0;
  for (const auto& p : payloads) n += hex_of(p) == wanted;
  return n;
}

TEST_F(SessionActions, ASessionIsCreatedStoredListedAndClosed) {
  const RecordedSidecar sidecar("sessions-scripted", "--acp");
  start_with_sidecar(sidecar.path());

  const devkit::Reply created = call("createSession", Array{"mock"});
  ASSERT_TRUE(created.ok) << created.error;
  EXPECT_EQ(hex(created.payload), "627331");  // the bare text "s1"

  const auto sent = acp_payloads(sidecar.frames());
  ASSERT_EQ(sent.size(), 2u);
  const auto request = bare::decode<acp::AcpRequest>(sent[0].span());
  ASSERT_TRUE(request);
  const acp::AcpRequest expected{acp::AcpCreateSessionRequest{
      .agent_type = "mock",
      .runtime = acp::AcpAgentRuntime::Runtime0,
      .cwd = "/workspace",
      .args = {},
      .env = {},
      .protocol_version = 1,
      .client_capabilities = R"({"fs":{"readTextFile":true,"writeTextFile":true},"terminal":true})",
      .mcp_servers = "[]",
      .skip_os_instructions = false,
      .additional_instructions = std::nullopt}};
  EXPECT_EQ(*request, expected);
  EXPECT_EQ(hex_of(sent[1]), "02027331");  // the state read of "s1"

  const Value listed = ok("listPersistedSessions", Array{"ignored"});
  ASSERT_EQ(array(listed).size(), 1u);
  const Value& row = array(listed).at(0);
  EXPECT_EQ(text(field(row, "sessionId")), "s1");
  EXPECT_EQ(text(field(row, "agentType")), "mock");
  EXPECT_EQ(text(field(row, "status")), "running");
  EXPECT_EQ(array(ok("getSessionEvents", Array{"s1"})).size(), 0u);

  EXPECT_EQ(hex(call("closeSession", Array{"s1"}).payload), "f6");
  ASSERT_TRUE(sidecar.wait_for_frames(
      [](const auto& frames) { return count_of(acp_payloads(frames), "03027331") == 1; }));
  EXPECT_EQ(array(ok("listPersistedSessions", Array{})).size(), 0u);

  // Closed already: the close succeeds and sends nothing more.
  EXPECT_EQ(hex(call("closeSession", Array{"s1"}).payload), "f6");
  EXPECT_EQ(error("closeSession", Array{"zz"}), "session not found: zz");
  EXPECT_EQ(count_of(acp_payloads(sidecar.frames()), "03027331"), 1u);
}

TEST_F(SessionActions, ASessionThatCannotBeStoredIsClosedAgain) {
  const RecordedSidecar sidecar("sessions-unstored", "--acp");
  start_with_sidecar(sidecar.path());
  ASSERT_TRUE(call("listPersistedSessions", Array{}).ok);  // the VM is up, the schema in place
  actor_->host().fail_statement_in(1);
  const devkit::Reply created = call("createSession", Array{"mock", Map{}});
  ASSERT_FALSE(created.ok);
  ASSERT_TRUE(sidecar.wait_for_frames(
      [](const auto& frames) { return count_of(acp_payloads(frames), "03027331") == 1; }))
      << "a session nobody can reach is not left running";
  EXPECT_EQ(array(ok("listPersistedSessions", Array{})).size(), 0u);
}

// A prompt whose agent asks a permission question while it works: the question reaches the clients,
// the answer comes while the prompt still runs, and the prompt's reply carries the agent's text.
TEST_F(SessionActions, APromptsPermissionQuestionIsAnsweredWhileThePromptRuns) {
  const std::string callbacks = temp_path("prompt-callbacks");
  std::ofstream(callbacks) << R"(session/prompt permission vm s1 p1 {"description":"Run ls?","x":1})" << "\n";
  const RecordedSidecar sidecar("sessions-prompt", "--acp --acp-callbacks " + callbacks);
  start_with_sidecar(sidecar.path());
  ASSERT_TRUE(call("createSession", Array{"mock"}).ok);

  const std::uint64_t prompt = send("sendPrompt", Array{"s1", "hello"});
  ASSERT_TRUE(actor_->host().wait_until([](const devkit::HostContext& h) {
    for (const auto& b : h.broadcasts())
      if (b.name == "permissionRequest") return true;
    return false;
  }));
  for (const auto& b : actor_->host().broadcasts())
    if (b.name == "permissionRequest")
      EXPECT_EQ(json_of(array(read_item(b.payload)).at(0)),
                R"({"request":{"description":"Run ls?","params":{"description":"Run ls?","x":1},"permissionId":"p1"},)"
                R"("sessionId":"s1"})");
  EXPECT_EQ(hex(call("respondPermission", Array{"s1", "p1", "always"}).payload), "f6");
  const auto replied = reply_of(prompt);
  ASSERT_TRUE(replied);
  ASSERT_TRUE(replied->ok) << replied->error;
  EXPECT_EQ(json_of(read_item(replied->payload)),
            R"({"response":{"jsonrpc":"2.0","id":0,"result":{"stopReason":"end_turn"}},"text":"Hello"})");
  // The callback's answer: "p1", "always".
  bool answered = false;
  for (const auto& f : sidecar.frames())
    if (const auto* r = std::get_if<sidecar::SidecarResponseFrame>(&f.value))
      if (const auto* e = std::get_if<sidecar::ExtEnvelope>(&r->payload.value))
        answered = answered || hex_of(e->payload) == "000270310661" "6c77617973";
  EXPECT_TRUE(answered);
  std::size_t events = 0;
  for (const auto& b : actor_->host().broadcasts()) events += b.name == "sessionEvent";
  EXPECT_EQ(events, 2u);
  std::remove(callbacks.c_str());
}

// Sessions of real agents in a VM of the devkit sidecar.
class DevkitSessions : public ProgramsActorTest {
 protected:
  void SetUp() override {
    std::string dir = (std::filesystem::temp_directory_path() / "velkor-sessions-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    tmp_ = dir;
    std::filesystem::permissions(tmp_, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                           std::filesystem::perms::others_exec);
    start_with_sidecar(program_wrapper("sessions-devkit", fmt::format("TMPDIR={} exec {}", tmp_, DEV_SIDECAR_PATH)));
    const devkit::Reply probe = call("exec", Array{"true"});
    if (!probe.ok && probe.error.find("[ENOSYS]") != std::string::npos) GTEST_SKIP() << probe.error;
    ASSERT_TRUE(probe.ok) << probe.error;
  }
  void TearDown() override {
    ProgramsActorTest::TearDown();
    std::error_code ec;
    std::filesystem::remove_all(tmp_, ec);
  }
  // The agents this test started that still run.
  static std::size_t agents_running(std::string_view program) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0])) == 0) continue;
      if (read_text(entry.path() / "cmdline").find(program) == std::string::npos) continue;
      if (descends_from_us(static_cast<pid_t>(std::stol(name)))) ++n;
    }
    return n;
  }
  // The payloads of the broadcasts named `name`, decoded.
  std::vector<Value> broadcasts(std::string_view name) {
    std::vector<Value> out;
    for (const auto& b : actor_->host().broadcasts())
      if (b.name == name) out.push_back(array(read_item(b.payload)).at(0));
    return out;
  }
  bool broadcast_count(std::string_view name, std::size_t n) {
    return actor_->host().wait_until([&](const devkit::HostContext&) { return broadcasts(name).size() >= n; });
  }
  std::string tmp_;
};

TEST_F(DevkitSessions, TheDevkitAgentIsStoredHeardListedAndClosed) {
  const Value created = ok("createSession", Array{"devkit", Map{{"env", Map{{"VELKOR_DEVKIT_AGENT_SESSION_ID", "devkit-one"},
                                                                         {"VELKOR_DEVKIT_AGENT_START", "say hello; say world"}}}}});
  EXPECT_EQ(text(created), "devkit-one");
  EXPECT_EQ(actor_->host().query_column("SELECT capabilities FROM velkor_sessions"),
            std::vector<std::string>{R"({"promptCapabilities":{"image":false},"loadSession":false})"});
  EXPECT_EQ(actor_->host().query_column("SELECT agent_info FROM velkor_sessions"),
            std::vector<std::string>{R"({"name":"velkor-agent-devkit","version":"1"})"});

  // What the agent said on its own right after its start is broadcast and stored, from seq 0.
  ASSERT_TRUE(broadcast_count("sessionEvent", 2));
  const auto heard = broadcasts("sessionEvent");
  EXPECT_EQ(text(field(heard[0], "sessionId")), "devkit-one");
  EXPECT_EQ(text(field(field(field(field(field(heard[0], "event"), "params"), "update"), "content"), "text")), "hello");
  ASSERT_TRUE(eventually([&] { return array(ok("getSessionEvents", Array{"devkit-one"})).size() == 2; }));
  const Value events = ok("getSessionEvents", Array{"devkit-one"});
  for (std::int64_t seq = 0; seq < 2; ++seq) {
    const Value& event = array(events).at(static_cast<std::size_t>(seq));
    EXPECT_EQ(integer(field(event, "seq")), seq);
    EXPECT_EQ(text(field(field(event, "event"), "method")), "session/update");
    EXPECT_EQ(text(field(field(field(field(field(event, "event"), "params"), "update"), "content"), "text")),
              seq == 0 ? "hello" : "world");
  }
  EXPECT_EQ(agents_running("velkor-agent-devkit"), 1u);
  EXPECT_EQ(text(field(array(ok("listPersistedSessions", Array{})).at(0), "status")), "running");

  EXPECT_EQ(hex(call("closeSession", Array{"devkit-one"}).payload), "f6");
  EXPECT_TRUE(eventually([] { return agents_running("velkor-agent-devkit") == 0; }));
  EXPECT_EQ(array(ok("getSessionEvents", Array{"devkit-one"})).size(), 0u);
  EXPECT_EQ(array(ok("listPersistedSessions", Array{})).size(), 0u);
}

TEST_F(DevkitSessions, AnAgentsCrashIsBroadcastAndItsSessionIdleAfterASleep) {
  const Value created = ok("createSession", Array{"devkit", Map{{"env", Map{{"VELKOR_DEVKIT_AGENT_SESSION_ID", "devkit-crash"},
                                                                         {"VELKOR_DEVKIT_AGENT_START", "sleep 50; crash 7"}}}}});
  EXPECT_EQ(text(created), "devkit-crash");
  ASSERT_TRUE(broadcast_count("agentCrashed", 1));
  const Value crashed = broadcasts("agentCrashed").at(0);
  EXPECT_EQ(text(field(crashed, "sessionId")), "devkit-crash");
  const Value& event = field(crashed, "event");
  EXPECT_EQ(json_of(event), R"({"agentType":"devkit","exitCode":7,"maxRestarts":0,"processId":"agent-1","restart":"never",)"
                            R"("restartCount":0,"sessionId":"devkit-crash"})");
  // The crash closes nothing: the session is running until its VM goes.
  EXPECT_EQ(text(field(array(ok("listPersistedSessions", Array{})).at(0), "status")), "running");
  ASSERT_TRUE(actor_->sleep());
  const Value listed = ok("listPersistedSessions", Array{});
  ASSERT_EQ(array(listed).size(), 1u);
  EXPECT_EQ(text(field(array(listed).at(0), "status")), "idle");
  EXPECT_EQ(error("closeSession", Array{"devkit-crash"}), "session not found: devkit-crash");
  EXPECT_EQ(array(ok("listPersistedSessions", Array{})).size(), 1u) << "a session that is only stored keeps its row";
}

TEST_F(DevkitSessions, TheExampleAgentIsCreatedAndClosed) {
  const devkit::Reply created = call("createSession", Array{"example"});
  if (!created.ok && created.error.find("[ENOENT]: no agent of type example") != std::string::npos)
    GTEST_SKIP() << "the example agent is not installed: make setup says why";
  ASSERT_TRUE(created.ok) << created.error;
  const std::string id = text(read_item(created.payload));
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  EXPECT_EQ(actor_->host().query_column("SELECT capabilities FROM velkor_sessions"),
            std::vector<std::string>{R"({"loadSession":false})"});
  EXPECT_EQ(actor_->host().query_column("SELECT agent_info IS NULL FROM velkor_sessions"), std::vector<std::string>{"1"});
  const std::string node = "/opt/velkor/agents/example/node_modules/@agentclientprotocol/sdk/dist/examples/agent.js";
  EXPECT_EQ(agents_running(node), 1u);
  EXPECT_EQ(hex(call("closeSession", Array{id}).payload), "f6");
  EXPECT_TRUE(eventually([&] { return agents_running(node) == 0; }));
}

}  // namespace
}  // namespace velkor::testing
