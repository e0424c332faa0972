// Prompts and permission answers through the built library, behind the scriptable sidecar answering
// as one agent: the prompt's request, its state read and its reply with the whole turn stored; every
// way the agent's answer can fail, with its text; the answers of respondPermission, to a question or
// to the agent; the option a reply chooses for an agent's JSON-RPC question; and a stored session
// whose id is no file name, which writes no transcript.
#include "acp-protocol/messages.h"
#include "codec/bare.h"
#include "support/base64.h"
#include "testing/programs_actor.h"
#include "testing/recorded_sidecar.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace velkor::testing {
namespace {

constexpr std::string_view kEndTurn = R"({"jsonrpc":"2.0","id":0,"result":{"stopReason":"end_turn"}})";

// The ACP requests among `frames`, in order.
std::vector<acp::AcpRequest> acp_requests(const std::vector<sidecar::ProtocolFrame>& frames) {
  std::vector<acp::AcpRequest> out;
  for (const auto& f : frames)
    if (const auto* r = std::get_if<sidecar::RequestFrame>(&f.value))
      if (const auto* e = std::get_if<sidecar::ExtEnvelope>(&r->payload.value))
        if (e->namespace_ == acp::acp_namespace)
          if (auto request = bare::decode<acp::AcpRequest>(e->payload.span())) out.push_back(std::move(*request));
  return out;
}

// The JSON-RPC requests among them, as "METHOD PARAMS".
std::vector<std::string> session_requests(const std::vector<sidecar::ProtocolFrame>& frames) {
  std::vector<std::string> out;
  for (const auto& r : acp_requests(frames))
    if (const auto* rpc = std::get_if<acp::AcpSessionRequest>(&r.value))
      out.push_back(rpc->method + " " + rpc->params.value_or(""));
  return out;
}

// Our answers to the sidecar's ACP callbacks, in order.
std::vector<acp::AcpCallbackResponse> callback_answers(const std::vector<sidecar::ProtocolFrame>& frames) {
  std::vector<acp::AcpCallbackResponse> out;
  for (const auto& f : frames)
    if (const auto* r = std::get_if<sidecar::SidecarResponseFrame>(&f.value))
      if (const auto* e = std::get_if<sidecar::ExtEnvelope>(&r->payload.value))
        if (auto answer = bare::decode<acp::AcpCallbackResponse>(e->payload.span())) out.push_back(std::move(*answer));
  return out;
}

// `v` as JSON text, its map entries in their order (bytes as h'HEX', a tag as NUMBER(ITEM)).
std::string json_of(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return *v.get<bool>() ? "true" : "false";
    case Value::Kind::Integer: return std::to_string(integer(v));
    case Value::Kind::Float: return fmt::format("{}", *v.get<double>());
    case Value::Kind::Bytes: return "h'" + hex_of(*v.get<Bytes>()) + "'";
    case Value::Kind::Text: return fmt::format("\"{}\"", *v.get<std::string>());
    case Value::Kind::Tag:
      return fmt::format("{}({})", v.get<cbor::Tag>()->number(), json_of(v.get<cbor::Tag>()->inner()));
    case Value::Kind::Array: {
      std::vector<std::string> items;
      for (const Value& item : *v.get<Array>()) items.push_back(json_of(item));
      return fmt::format("[{}]", fmt::join(items, ","));
    }
    case Value::Kind::Map: {
      std::vector<std::string> entries;
      for (const auto& e : *v.get<Map>()) entries.push_back(json_of(e.key) + ":" + json_of(e.value));
      return fmt::format("{{{}}}", fmt::join(entries, ","));
    }
  }
  return "?";
}

// The hex digits of `response` in its binary form, then `tail`.
std::string encoded(const acp::AcpResponse& response, std::string_view tail = "") {
  return hex_of(bare::encode(response)) + std::string(tail);
}

class PromptActions : public ProgramsActorTest {
 protected:
  // An actor behind the agent of --acp whose callbacks file holds `lines`, with the session "s1".
  void start_agent(const std::string& name, const std::vector<std::string>& lines = {}) {
    callbacks_ = temp_path(name + ".callbacks");
    {
      std::ofstream file(callbacks_);
      for (const auto& l : lines) file << l << "\n";
    }
    sidecar_ = std::make_unique<RecordedSidecar>(name, "--acp --acp-callbacks " + callbacks_);
    start_with_sidecar(sidecar_->path());
    const devkit::Reply created = call("createSession", Array{"mock"});
    ASSERT_TRUE(created.ok) << created.error;
  }
  void TearDown() override {
    ProgramsActorTest::TearDown();
    sidecar_.reset();
    std::remove(callbacks_.c_str());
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

  std::string callbacks_;
  std::unique_ptr<RecordedSidecar> sidecar_;
};

TEST_F(PromptActions, APromptSendsItsTextReadsTheStateAndRepliesWithTheWholeTurnStored) {
  start_agent("prompt-turn");
  const std::size_t before = acp_requests(sidecar_->frames()).size();

  const devkit::Reply replied = call("sendPrompt", Array{"s1", "hello"});
  ASSERT_TRUE(replied.ok) << replied.error;
  EXPECT_EQ(json_of(read_item(replied.payload)),
            R"({"response":{"jsonrpc":"2.0","id":0,"result":{"stopReason":"end_turn"}},"text":"Hello"})");

  // Read at the reply, not waited for: the prompt's request, then the state read, came before it.
  const auto sent = acp_requests(sidecar_->frames());
  ASSERT_EQ(sent.size(), before + 2);
  const acp::AcpRequest prompt{acp::AcpSessionRequest{
      .session_id = "s1", .method = "session/prompt", .params = R"({"prompt":[{"text":"hello","type":"text"}]})"}};
  EXPECT_EQ(sent[before], prompt);
  EXPECT_EQ(hex_of(bare::encode(sent[before + 1])), "02027331");

  EXPECT_EQ(broadcasts("sessionEvent").size(), 2u);
  const Value events = ok("getSessionEvents", Array{"s1"});
  ASSERT_EQ(array(events).size(), 3u) << "the prompt and the two chunks of its turn";
  EXPECT_EQ(json_of(field(array(events).at(0), "event")), R"({"method":"user_prompt","params":{"text":"hello"}})");
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(integer(field(array(events).at(i), "seq")), static_cast<std::int64_t>(i));
  for (std::size_t i = 1; i < 3; ++i) {
    const Value& event = field(array(events).at(i), "event");
    EXPECT_EQ(text(field(event, "method")), "session/update");
    EXPECT_EQ(text(field(field(field(field(event, "params"), "update"), "content"), "text")), i == 1 ? "Hel" : "lo");
  }
}

// The agent's answers to one prompt each, in turn, and what sendPrompt makes of them.
TEST_F(PromptActions, ThePromptsAnswerGivesItsReplyOrAnErrorThatSaysWhatCame) {
  const std::string ns(acp::acp_namespace);
  const acp::AcpResponse answered{acp::AcpSessionRpcResponse{"s1", std::string(kEndTurn)}};
  const acp::AcpResponse pending{acp::AcpPendingResponse{"agent-1"}};
  struct Case {
    std::string line;      // after "session/prompt "
    std::string expected;  // the reply as JSON, or the error
    bool ok = false;
  };
  const auto reply = [](std::string_view response) {
    return fmt::format(R"({{"response":{},"text":"Hello"}})", response);
  };
  const Case cases[] = {
      // A null result is no result, and a missing id is written as null: still two entries.
      {R"(answer {"jsonrpc":"2.0","result":null})", reply(R"({"jsonrpc":"2.0","id":null})"), true},
      {"rejected EBUSY the agent is busy", "kernel error [EBUSY]: the agent is busy"},
      {"envelope " + encoded({acp::AcpErrorResponse{"EBUSY", "the agent is busy"}}) + " " + ns,
       "kernel error [EBUSY]: the agent is busy"},
      {"envelope " + encoded(answered) + " kestrix.velkor.acq",
       "sidecar error: unexpected ACP Ext namespace: kestrix.velkor.acq"},
      {"envelope " + encoded(answered) + " " + ns + " ", "sidecar error: unexpected ACP Ext namespace: " + ns + " "},
      {"envelope " + encoded(answered) + " Kestrix.velkor.acp",
       "sidecar error: unexpected ACP Ext namespace: Kestrix.velkor.acp"},
      {"envelope " + encoded(answered, "00ff17") + " " + ns, reply(kEndTurn), true},
      {"envelope - " + ns, "sidecar error: failed to decode ACP response: unexpected end of input"},
      {"disposed",
       R"(sidecar error: unexpected ACP Ext response: VmDisposedResponse(VmDisposedResponse { vm_id: "vm-1" }))"},
      {"envelope " + encoded(pending) + " " + ns,
       R"(sidecar error: unexpected response to AcpSessionRequest: AcpPendingResponse(AcpPendingResponse { process_id: "agent-1" }))"},
      {R"(answer {"jsonrpc":"2.0","id":0,"result":1,"result":2})",
       "sidecar error: malformed session rpc response: duplicate field `result`"},
  };
  std::vector<std::string> lines;
  for (const Case& c : cases) lines.push_back("session/prompt " + c.line);
  start_agent("prompt-answers", lines);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const devkit::Reply r = call("sendPrompt", Array{"s1", "hello"});
    ASSERT_EQ(r.ok, c.ok) << r.error;
    EXPECT_EQ(c.ok ? json_of(read_item(r.payload)) : r.error, c.expected);
  }
  EXPECT_EQ(session_requests(sidecar_->frames()).size(), std::size(cases));

  // A prompt too large for a frame never reaches the agent.
  const std::string large(std::size_t{16} << 20, 'x');
  const devkit::Reply r = call("sendPrompt", Array{"s1", large});
  ASSERT_FALSE(r.ok);
  constexpr std::string_view prefix = "transport error: protocol frame is ";
  constexpr std::string_view suffix = " bytes, limit is 16777216";
  ASSERT_TRUE(r.error.starts_with(prefix) && r.error.ends_with(suffix) && r.error.size() < 100)
      << r.error.substr(0, 200);
  const std::string size = r.error.substr(prefix.size(), r.error.size() - prefix.size() - suffix.size());
  ASSERT_TRUE(!size.empty() && size.find_first_not_of("0123456789") == std::string::npos) << size;
  EXPECT_GT(std::stoull(size), large.size()) << size;
  EXPECT_EQ(session_requests(sidecar_->frames()).size(), std::size(cases));
}

TEST_F(PromptActions, APermissionAnswerGoesToItsQuestionOnceThenToTheAgent) {
  start_agent("prompt-permission", {R"(session/prompt permission vm s1 p1 {"description":"Run ls?"})"});
  const std::size_t frames = sidecar_->frames().size();
  // A reply word that is none is refused before the session is looked up.
  for (const char* session : {"s1", "zz"})
    EXPECT_EQ(error("respondPermission", Array{session, "p1", "Once"}),
              R"(invalid permission reply "Once" (expected "once" | "always" | "reject"))")
        << session;
  EXPECT_EQ(error("respondPermission", Array{"zz", "p1", "once"}), "session not found: zz");
  EXPECT_EQ(sidecar_->frames().size(), frames);

  // No question waits under p9: the answer goes to the agent.
  EXPECT_EQ(hex(call("respondPermission", Array{"s1", "p9", "once"}).payload), "f6");
  EXPECT_EQ(session_requests(sidecar_->frames()),
            std::vector<std::string>{R"(request/permission {"permissionId":"p9","reply":"once"})"});

  // Asked during a prompt: the first answer is the question's, the second goes to the agent.
  const std::uint64_t prompt = send("sendPrompt", Array{"s1", "hello"});
  ASSERT_TRUE(broadcast_count("permissionRequest", 1));
  EXPECT_EQ(hex(call("respondPermission", Array{"s1", "p1", "once"}).payload), "f6");
  ASSERT_TRUE(sidecar_->wait_for_frames([](const auto& f) { return !callback_answers(f).empty(); }));
  const acp::AcpCallbackResponse once{acp::AcpPermissionCallbackResponse{"p1", "once"}};
  EXPECT_EQ(callback_answers(sidecar_->frames()), std::vector{once});
  EXPECT_EQ(hex(call("respondPermission", Array{"s1", "p1", "once"}).payload), "f6");
  const auto replied = reply_of(prompt);
  ASSERT_TRUE(replied);
  EXPECT_TRUE(replied->ok) << replied->error;
  const auto requests = session_requests(sidecar_->frames());
  EXPECT_EQ(std::count(requests.begin(), requests.end(), R"(request/permission {"permissionId":"p1","reply":"once"})"),
            1);
  EXPECT_EQ(callback_answers(sidecar_->frames()).size(), 1u);
}

// An agent's JSON-RPC question during a prompt: a permission id of our own each time, and the option
// the reply chooses among those offered.
TEST_F(PromptActions, AnAgentsQuestionGetsAFreshIdAndTheOptionTheReplyChooses) {
  const std::string request =
      R"({"jsonrpc":"2.0","id":5,"method":"session/request_permission","params":{"sessionId":"s1",)"
      R"("options":[{"optionId":"a","kind":"allow_once"},{"optionId":"b","kind":"allow_always"}]}})";
  start_agent("prompt-options", {"session/prompt host vm s1 " + request});
  const std::regex fresh("acp-permission-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::pair<std::string, std::string> cases[] = {{"once", "a"}, {"always", "b"}, {"reject", "reject_once"}};
  std::set<std::string> ids;
  std::size_t n = 0;
  for (const auto& [reply, chosen] : cases) {
    SCOPED_TRACE(reply);
    ++n;
    const std::uint64_t prompt = send("sendPrompt", Array{"s1", "hello"});
    ASSERT_TRUE(broadcast_count("permissionRequest", n));
    const Value asked = broadcasts("permissionRequest").at(n - 1);
    const std::string id = text(field(field(asked, "request"), "permissionId"));
    EXPECT_TRUE(std::regex_match(id, fresh)) << id;
    EXPECT_EQ(json_of(asked),
              fmt::format(R"({{"request":{{"description":null,"params":{{"options":[{{"kind":"allow_once",)"
                          R"("optionId":"a"}},{{"kind":"allow_always","optionId":"b"}}],"sessionId":"s1"}},)"
                          R"("permissionId":"{}"}},"sessionId":"s1"}})",
                          id));
    ids.insert(id);
    EXPECT_EQ(hex(call("respondPermission", Array{"s1", id, reply}).payload), "f6");
    const auto replied = reply_of(prompt);
    ASSERT_TRUE(replied);
    EXPECT_TRUE(replied->ok) << replied->error;
    const auto answers = callback_answers(sidecar_->frames());
    ASSERT_EQ(answers.size(), n);
    const acp::AcpCallbackResponse expected{acp::AcpHostRequestCallbackResponse{fmt::format(
        R"({{"id":5,"jsonrpc":"2.0","result":{{"outcome":{{"optionId":"{}","outcome":"selected"}}}}}})", chosen)}};
    EXPECT_EQ(answers.back(), expected);
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_TRUE(session_requests(sidecar_->frames()) ==
              std::vector<std::string>(3, R"(session/prompt {"prompt":[{"text":"hello","type":"text"}]})"))
      << "every answer went to its question";
}

// A session that is stored but not live is resumed: its transcript goes into the VM's files, under a
// name made of its id only when the id is a plain file name.
TEST_F(PromptActions, AStoredSessionWhoseIdIsNoFileNameGetsNoTranscript) {
  start_agent("prompt-resume");
  struct Case {
    std::string id;
    std::string shown;  // in the error
  };
  const Case refused[] = {{"a/b", R"("a/b")"},
                          {"..", R"("..")"},
                          {"../../../etc/velkor/x", R"("../../../etc/velkor/x")"},
                          {std::string("a\0b", 3), R"("a\0b")"}};
  const auto store = [&](const std::string& id) {
    std::string literal =
        "CAST(X'" + hex_of(std::span(reinterpret_cast<const std::uint8_t*>(id.data()), id.size())) + "' AS TEXT)";
    actor_->host().query_column(
        "INSERT INTO velkor_sessions (session_id, agent_type, capabilities, created_at) VALUES (" + literal +
        ", 'mock', '{}', 1)");
  };
  const std::size_t frames = sidecar_->frames().size();
  for (const Case& c : refused) {
    SCOPED_TRACE(c.shown);
    store(c.id);
    EXPECT_EQ(error("sendPrompt", Array{c.id, "again"}),
              "resume_session: session id " + c.shown + " is not a file name");
  }
  const std::string plain(4096, 'k');
  store(plain);
  const std::string path = "/root/.velkor/threads/" + plain + ".md";
  const std::string failed = error("sendPrompt", Array{plain, "again"});
  EXPECT_TRUE(failed == "resume_session: client `resume_session` not yet available (transcript reconstructed at " +
                            path + "); the sidecar's session resume request is not supported yet")
      << failed.substr(0, 200);
  EXPECT_EQ(sidecar_->frames().size(), frames) << "a resume asks the sidecar nothing";

  EXPECT_EQ(
      actor_->host().query_column("SELECT count(*) FROM velkor_fs_entries WHERE path LIKE '/root/.velkor/threads/%'"),
      std::vector<std::string>{"1"});
  EXPECT_EQ(actor_->host().query_column("SELECT mode FROM velkor_fs_entries WHERE path = '" + path + "'"),
            std::vector<std::string>{"33188"});
  const auto content = actor_->host().query_column("SELECT content FROM velkor_fs_entries WHERE path = '" + path + "'");
  ASSERT_EQ(content.size(), 1u);
  const auto markdown = base64::decode(content[0]);
  ASSERT_TRUE(markdown);
  EXPECT_TRUE(markdown->view().starts_with("# Session transcript: " + plain + "\n"));
  EXPECT_EQ(actor_->host().query_column("SELECT count(*) FROM velkor_session_events"), std::vector<std::string>{"0"})
      << "no prompt is stored";
}

}  // namespace
}  // namespace velkor::testing
