// The session actions through the built library, behind the scriptable sidecar answering as one
// agent: the exact creation and state-read requests, the bare-text reply, the stored row listed as
// running, the close with its request and the deletion of the row, a second close, an unknown id,
// a session that cannot be stored, and a prompt's permission question. Then real agents in VMs of
// the devkit sidecar: the devkit agent's words, its crash, its permission question answered during
// a prompt, its file requests on the actor's files, a prompt after a sleep that writes the
// transcript, prompts that fail; and the SDK's example agent, when it is installed, through its turn.
#include "acp-protocol/messages.h"
#include "codec/bare.h"
#include "devkit/host/convert.h"
#include "testing/devkit_sessions.h"
#include "testing/eventually.h"
#include "testing/programs_actor.h"
#include "testing/recorded_sidecar.h"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkor::testing {
namespace {

using SessionActions = ProgramsActorTest;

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

// An actor's VM has no host tools, so a session's instructions are its caller's alone: nothing is
// added after them.
TEST_F(DevkitSessions, ASessionsInstructionsCarryNoHostToolReference) {
  ASSERT_TRUE(call("createSession", Array{"devkit", Map{{"env", Map{{"VELKOR_DEVKIT_AGENT_SESSION_ID", "plain"}}},
                                                        {"additionalInstructions", "  Be brief.\n"}}})
                  .ok);
  EXPECT_EQ(said("plain", "instructions"), "Be brief.");
  EXPECT_EQ(hex(call("closeSession", Array{"plain"}).payload), "f6");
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

// The agent's permission question during a prompt reaches the clients with the agent's options, the
// answer reaches the agent while the prompt waits, and the prompt's text and history hold what it said.
TEST_F(DevkitSessions, TheDevkitAgentsPermissionQuestionIsAnsweredDuringItsPrompt) {
  create_devkit("devkit-ask");
  const std::uint64_t prompt = send("sendPrompt", Array{"devkit-ask", "say asking; permission"});
  ASSERT_TRUE(broadcast_count("permissionRequest", 1));
  const Value asked = broadcasts("permissionRequest").at(0);
  EXPECT_EQ(text(field(asked, "sessionId")), "devkit-ask");
  const Value& request = field(asked, "request");
  const std::string permission_id = text(field(request, "permissionId"));
  const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(permission_id.starts_with("acp-permission-") && std::regex_match(permission_id.substr(15), uuid_v4))
      << permission_id;
  EXPECT_EQ(text(field(request, "description")), "devkit asks");
  EXPECT_EQ(json_of(field(field(request, "params"), "options")),
            R"([{"kind":"allow_once","name":"Yes","optionId":"yes-once"},)"
            R"({"kind":"allow_always","name":"Always","optionId":"yes-always"},)"
            R"({"kind":"reject_once","name":"No","optionId":"no"}])");

  EXPECT_EQ(hex(call("respondPermission", Array{"devkit-ask", permission_id, "once"}).payload), "f6");
  const auto replied = reply_of(prompt);
  ASSERT_TRUE(replied);
  ASSERT_TRUE(replied->ok) << replied->error;
  const Value answer = read_item(replied->payload);
  EXPECT_EQ(text(field(answer, "text")), "askingpermission: yes-once");
  EXPECT_EQ(text(field(field(field(answer, "response"), "result"), "stopReason")), "end_turn");
  // Right after the reply the history holds the whole turn.
  EXPECT_EQ(stored_events("devkit-ask"),
            (std::vector<std::string>{"user_prompt say asking; permission", "session/update agent_message_chunk asking",
                                      "session/update agent_message_chunk permission: yes-once"}));
  EXPECT_EQ(broadcasts("sessionEvent").size(), 2u) << "the agent's words are broadcast, the prompt only stored";
}

// What the agent's file requests find in the actor's own files, and how each request that cannot be
// served fails: the JSON of each answer as the agent got it.
TEST_F(DevkitSessions, TheAgentsFileRequestsServeTheActorsFiles) {
  ASSERT_TRUE(call("writeFile", Array{"/lines.txt", "one\ntwo\nthree\nfour\n"}).ok);
  ASSERT_TRUE(call("writeFile", Array{"/ab.txt", "a\nb\n"}).ok);
  ASSERT_TRUE(call("mkdir", Array{"/docs/deep/sub"}).ok);
  ASSERT_TRUE(call("writeFile", Array{"/docs/deep/leaf.txt", "leaf"}).ok);
  const Value linked = ok("exec", Array{"ln -s leaf.txt /docs/deep/link"});
  ASSERT_EQ(integer(field(linked, "exitCode")), 0) << text(field(linked, "stderr"));
  create_devkit("devkit-files");

  struct Case {
    std::string steps;
    std::string said;
  };
  // The requests the steps `read` and `write` cannot make, and what an ask says: the answer's line
  // (the agent's requests carry the ids 1, 2, ... in the order of the cases).
  const auto read = [](const std::string& params) {
    return R"(ask {"method":"fs/read_text_file","params":{"sessionId":"devkit-files",)" + params + "}}";
  };
  const auto write_base64 = [](const std::string& path, const std::string& content) {
    return fmt::format(R"(ask {{"method":"fs/write_text_file","params":{{"sessionId":"devkit-files","path":"{}",)"
                       R"("content":"{}","encoding":"base64"}}}})",
                       path, content);
  };
  const auto result_line = [](int id, std::string_view result) {
    return fmt::format(R"({{"id":{},"jsonrpc":"2.0","result":{}}})", id, result);
  };
  const auto error_line = [](int id, std::string_view error) {
    return fmt::format(R"({{"error":{},"id":{},"jsonrpc":"2.0"}})", error, id);
  };
  const Case cases[] = {
      {"read /ab.txt", R"({"content":"a\nb\n"})"},
      {read(R"("path":"/lines.txt","line":0,"limit":2)"), result_line(2, R"({"content":"one\ntwo"})")},
      {read(R"("path":"/lines.txt","line":3)"), result_line(3, R"({"content":"three\nfour\n"})")},
      {read(R"("path":"/lines.txt","limit":-1)"), result_line(4, R"({"content":""})")},
      {read(R"("path":"/ab.txt","line":2)"), result_line(5, R"({"content":"b\n"})")},
      {read(R"("path":"/ab.txt","line":2,"limit":1,"encoding":"base64")"), result_line(6, R"({"content":"YQpiCg=="})")},
      {"ls /docs/deep", R"({"entries":[{"name":"leaf.txt","path":"/docs/deep/leaf.txt","type":"file"},)"
                        R"({"name":"link","path":"/docs/deep/link","type":"symlink"},)"
                        R"({"name":"sub","path":"/docs/deep/sub","type":"directory"}]})"},
      {"write /docs/new.txt written by the agent", "null"},
      {"read x", R"({"code":-32603,"message":"Path must be absolute: x"})"},
      {"read /docs//deep/leaf.txt", R"({"code":-32603,"message":"Path must be normalized: /docs//deep/leaf.txt"})"},
      {"ls /docs/../docs", R"({"code":-32603,"message":"Path must be normalized: /docs/../docs"})"},
      {"read /docs/none.txt",
       R"({"code":-32603,"data":{"code":"ENOENT"},"message":"ENOENT: no such file or directory: /docs/none.txt"})"},
      {"write /etc/velkor/x no", R"({"code":-32603,"message":"Path is read-only: /etc/velkor/x"})"},
      {write_base64("/b.bin", "a!=="),
       error_line(14, R"({"code":-32602,"message":"fs/write content is not valid base64: Invalid symbol 33, offset 1."})")},
      {write_base64("/b.bin", "aGl="),
       error_line(15, R"({"code":-32602,"message":"fs/write content is not valid base64: Invalid last symbol 108, offset 2."})")},
      {write_base64("/hi.bin", "aGk="), result_line(16, "null")},
  };
  for (const auto& [steps, expected] : cases) EXPECT_EQ(said("devkit-files", steps), expected) << steps;

  // The root's entries are named "/" and their name.
  const std::string root = said("devkit-files", "ls /");
  EXPECT_NE(root.find(R"({"name":"docs","path":"/docs","type":"directory"})"), std::string::npos) << root;
  EXPECT_NE(root.find(R"({"name":"lines.txt","path":"/lines.txt","type":"file"})"), std::string::npos) << root;
  // What the agent wrote is the actor's.
  EXPECT_EQ(ok("readFile", Array{"/docs/new.txt"}),
            Value(Array{"$Uint8Array", base64::encode(Bytes(std::string_view("written by the agent")).span())}));
  EXPECT_EQ(ok("readFile", Array{"/hi.bin"}), Value(Array{"$Uint8Array", "aGk="}));
  EXPECT_EQ(ok("exists", Array{"/b.bin"}), Value(false)) << "content that does not decode writes nothing";
}

// A prompt to a session whose VM slept writes the session's transcript into the new VM and fails,
// storing nothing.
TEST_F(DevkitSessions, APromptAfterASleepWritesTheTranscriptAndFails) {
  create_devkit("devkit-resume", "say before the sleep");
  ASSERT_TRUE(eventually([&] { return array(ok("getSessionEvents", Array{"devkit-resume"})).size() == 1; }));
  ASSERT_TRUE(actor_->sleep());
  EXPECT_EQ(text(field(array(ok("listPersistedSessions", Array{})).at(0), "status")), "idle");

  const std::string path = "/root/.velkor/threads/devkit-resume.md";
  EXPECT_EQ(error("sendPrompt", Array{"devkit-resume", "say after the sleep"}),
            "resume_session: client `resume_session` not yet available (transcript reconstructed at " + path +
                "); the sidecar's session resume request is not supported yet");
  EXPECT_EQ(integer(field(ok("stat", Array{path}), "mode")), 33188);
  const std::string transcript(base64::decode(text(array(ok("readFile", Array{path})).at(1))).value().view());
  EXPECT_EQ(transcript, "# Session transcript: devkit-resume\n\n## Assistant\n\nbefore the sleep\n");
  EXPECT_EQ(stored_events("devkit-resume"),
            std::vector<std::string>{"session/update agent_message_chunk before the sleep"})
      << "the failed prompt is not stored";
}

// A prompt whose text would pass its bound fails, and so does one whose agent ends before it answers;
// the agent's end is broadcast.
TEST_F(DevkitSessions, APromptFailsWhenItsTextPassesTheBoundOrItsAgentCrashes) {
  create_devkit("devkit-bad");
  EXPECT_EQ(error("sendPrompt", Array{"devkit-bad", "chunks 16 1048576; say x"}),
            "sidecar error: prompt text capture is 16777217 bytes, limit is 16777216");
  EXPECT_EQ(error("sendPrompt", Array{"devkit-bad", "say going; crash 7"}),
            "kernel error [EPIPE]: agent exited with code 7 before answering session/prompt");
  ASSERT_TRUE(broadcast_count("agentCrashed", 1));
  EXPECT_EQ(integer(field(field(broadcasts("agentCrashed").at(0), "event"), "exitCode")), 7);
  EXPECT_EQ(text(field(broadcasts("agentCrashed").at(0), "sessionId")), "devkit-bad");
}

// What the SDK's example agent says and does in a turn until its permission question.
const std::string kExampleOpening =
    "I'll help you with that. Let me start by reading some files to understand the current situation. Now I understand "
    "the project structure. I need to make some changes to improve it.";
const std::vector<std::string> kExampleTurnToTheQuestion{
    "user_prompt change the configuration",
    "session/update agent_message_chunk I'll help you with that. Let me start by reading some files to understand the "
    "current situation.",
    "session/update tool_call",
    "session/update tool_call_update",
    "session/update agent_message_chunk  Now I understand the project structure. I need to make some changes to "
    "improve it.",
    "session/update tool_call",
};

// The SDK's example agent runs its turn to the end that the answer to its question chooses: "once"
// lets it make its change.
TEST_F(DevkitSessions, TheExampleAgentMakesItsChangeWhenAllowedOnce) {
  const auto id = create_example();
  if (!id) GTEST_SKIP() << "the example agent is not installed: make setup says why";
  const auto replied = example_turn(*id, "once");
  ASSERT_TRUE(replied);
  ASSERT_TRUE(replied->ok) << replied->error;
  const Value answer = read_item(replied->payload);
  EXPECT_EQ(text(field(answer, "text")),
            kExampleOpening + " Perfect! I've successfully updated the configuration. The changes have been applied.");
  EXPECT_EQ(json_of(field(field(answer, "response"), "result")), R"({"stopReason":"end_turn"})");
  // Eight: the prompt, and the agent's seven updates of its turn.
  std::vector<std::string> turn = kExampleTurnToTheQuestion;
  turn.insert(turn.end(), {"session/update tool_call_update",
                           "session/update agent_message_chunk  Perfect! I've successfully updated the configuration. "
                           "The changes have been applied."});
  EXPECT_EQ(stored_events(*id), turn);
}

// "reject" makes it skip its change.
TEST_F(DevkitSessions, TheExampleAgentSkipsItsChangeWhenRejected) {
  const auto id = create_example();
  if (!id) GTEST_SKIP() << "the example agent is not installed: make setup says why";
  const auto replied = example_turn(*id, "reject");
  ASSERT_TRUE(replied);
  ASSERT_TRUE(replied->ok) << replied->error;
  const Value answer = read_item(replied->payload);
  EXPECT_EQ(text(field(answer, "text")),
            kExampleOpening + " I understand you prefer not to make that change. I'll skip the configuration update.");
  EXPECT_EQ(json_of(field(field(answer, "response"), "result")), R"({"stopReason":"end_turn"})");
  std::vector<std::string> turn = kExampleTurnToTheQuestion;
  turn.push_back("session/update agent_message_chunk  I understand you prefer not to make that change. I'll skip the "
                 "configuration update.");
  EXPECT_EQ(stored_events(*id), turn);
}

// "always", where the agent offers only allow_once and reject_once, selects "allow_always", which
// the example agent does not know: it fails its turn, and the prompt's reply carries that answer and
// the text until then.
TEST_F(DevkitSessions, TheExampleAgentFailsItsTurnOnAnOptionItDidNotOffer) {
  const auto id = create_example();
  if (!id) GTEST_SKIP() << "the example agent is not installed: make setup says why";
  const auto replied = example_turn(*id, "always");
  ASSERT_TRUE(replied);
  ASSERT_TRUE(replied->ok) << replied->error;
  const Value answer = read_item(replied->payload);
  const Value& failure = field(field(answer, "response"), "error");
  EXPECT_EQ(integer(field(failure, "code")), -32603) << json_of(answer);
  EXPECT_EQ(text(field(failure, "message")), "Internal error");
  EXPECT_EQ(text(field(answer, "text")), kExampleOpening);
  EXPECT_EQ(stored_events(*id), kExampleTurnToTheQuestion);
}

}  // namespace
}  // namespace velkor::testing
