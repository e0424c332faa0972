// The session actions through the action table, over a scripted ACP side and the devkit host's
// storage: creation answers that are no session (their texts, the error log, nothing stored), the
// history captured from the first notification, broadcast before it is stored, and a stream of
// notifications that outruns the storage losing none.
#include "client/sessions/acp_event_pump.h"
#include "client/sessions/sessions.h"
#include "client/vm_state.h"
#include "codec/cbor_reader.h"
#include "codec/cbor_value.h"
#include "devkit/host/host_context.h"
#include "runtime/block_on.h"
#include "runtime/runtime.h"
#include "support/log.h"
#include "testing/eventually.h"
#include "testing/scripted_acp.h"
#include "testing/scripted_sidecar.h"
#include "velkor-actor-plugin/actions/router.h"
#include "velkor-actor-plugin/persistence/gateway.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/socket.h>

#include <string>
#include <vector>

namespace velkor::actions {
namespace {

using cbor::Value;
using testing::ScriptedAcp;

// The plain successful creation answer. Its id "s1" is the one notify() addresses and the one the
// later actions name, so changing it here alone would send the notifications to a session that was
// never created.
acp::AcpSessionCreatedResponse created() {
  return {.session_id = "s1",
          .pid = 7,
          .modes = std::nullopt,
          .config_options = {},
          .agent_capabilities = R"({"loadSession":false})",
          .agent_info = R"({"name":"mock"})"};
}

// Two loops share the work: the transport runs on loop 0, while the event pump, the migration and
// the dispatched actions run on loop 1, and the test body blocks on them from its own thread. The
// far end of the socket pair is the scripted sidecar, whose ACP requests go to answer(). What the
// actions store and broadcast is then read back from host_.
class SessionActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = std::move(*runtime::Runtime::create({.loops = 2, .name = "session-actions"}));
    int fds[2];
    // fds[1] becomes the sidecar's end and fds[0] the transport's. The scripted side is built
    // before the transport connects, so there is a peer to talk to when the transport opens.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    sidecar_ = std::make_unique<testing::ScriptedSidecar>(fds[1]);
    acp_ = std::make_unique<ScriptedAcp>(*sidecar_, [this](const acp::AcpRequest& r) { return answer(r); });
    auto transport =
        runtime::block_on(rt_->loop(0), sidecar_client::SidecarTransport::over_socket(rt_->loop(0), fds[0])).value();
    auto inner = std::make_shared<client::VelkorInner>();
    inner->transport = std::move(transport);
    // These three ids are repeated in the ownership scope that notify() puts on its events; keep
    // the two places alike.
    inner->connection_id = "connection-1";
    inner->session_id = "session-1";
    inner->vm_id = "vm-1";
    inner->families.emplace<client::SessionsState>("");
    vm_ = client::Velkor(inner);
    // The pump is spawned from inside a coroutine, so the call itself runs on loop 1, where the
    // actions run too.
    runtime::block_on(rt_->loop(1), [](std::shared_ptr<client::VelkorInner> vm) -> runtime::Task<void> {
      client::spawn_acp_event_pump(vm);
      co_return;
    }(inner));
    // Migration has finished before a test body starts, since the tests query and insert into the
    // velkor_ tables directly.
    ASSERT_TRUE(runtime::block_on(rt_->loop(1), plugin::persistence::migrate(*ctx_)).value());
  }
  // The order matters. The action variables are cleared on loop 1, where the actions used them;
  // the client handle is dropped and the runtime stopped next; acp_ goes before sidecar_, which it
  // was built on. ctx_ must be gone before the host is asked for its imbalance, or a reference
  // still held here would be counted.
  void TearDown() override {
    runtime::block_on(rt_->loop(1), [](Vars& vars) -> runtime::Task<void> {
      vars.clear();
      co_return;
    }(vars_));
    vm_ = client::Velkor();
    rt_->shutdown();
    acp_.reset();
    sidecar_.reset();
    ctx_.reset();
    EXPECT_EQ(host_.imbalance(), "");
  }

  // Answers by request type. Creation gives whatever creation_ holds at that moment, the state and
  // close answers echo the session id asked for, and a relayed session request is recorded first
  // and then answered with a fixed end of turn. Other requests get nullopt.
  std::optional<sidecar::ResponsePayload> answer(const acp::AcpRequest& request) {
    if (std::holds_alternative<acp::AcpCreateSessionRequest>(request.value)) return creation_;
    if (const auto* state = std::get_if<acp::AcpGetSessionStateRequest>(&request.value))
      return ScriptedAcp::respond({acp::AcpSessionStateResponse{state->session_id, "mock", "agent-1", 7, false,
                                                                std::nullopt, std::nullopt, {}, R"({"loadSession":false})",
                                                                R"({"name":"mock"})"}});
    if (const auto* close = std::get_if<acp::AcpCloseSessionRequest>(&request.value))
      return ScriptedAcp::respond({acp::AcpSessionClosedResponse{close->session_id}});
    if (const auto* rpc = std::get_if<acp::AcpSessionRequest>(&request.value)) {
      relayed_.push_back(rpc->method + " " + rpc->params.value_or(""));
      // The chunks are sent before the response is returned, so the agent's whole turn is on its
      // way ahead of the answer that ends it.
      if (rpc->method == "session/prompt")
        for (int i = 0; i < prompt_chunks_; ++i) notify(chunk(i));
      return ScriptedAcp::respond(
          {acp::AcpSessionRpcResponse{rpc->session_id, R"({"jsonrpc":"2.0","id":0,"result":{"stopReason":"end_turn"}})"}});
    }
    return std::nullopt;
  }

  // Runs one action through dispatch() on loop 1 and blocks until it completes. The reply is then
  // looked up among the host's replies by the id made for this call, which is why an id must not
  // be used twice.
  devkit::Reply call(std::string name, const Value& args) {
    const std::uint64_t id = ++last_id_;
    // The arguments travel as an encoded CBOR array, by position: {"s1", "hello"} is the session
    // id and then the prompt text.
    Bytes bytes = cbor::encode(args);
    auto joined = runtime::block_on(rt_->loop(1), [](std::string n, SharedBytes a, ActionContext cx) -> runtime::Task<void> {
      co_await dispatch(std::move(n), std::move(a), cx);
    }(std::move(name), SharedBytes(std::move(bytes)), ActionContext{id, *ctx_, vm_, config_, vars_}));
    EXPECT_TRUE(joined.completed());
    for (const auto& r : host_.replies())
      if (r.id == id) return r;
    ADD_FAILURE() << "no reply";
    return {};
  }
  void notify(std::string notification) {
    acp_->send_event(sidecar::OwnershipScope{sidecar::VmOwnership{"connection-1", "session-1", "vm-1"}},
                     acp::AcpEvent{acp::AcpSessionNotificationEvent{"s1", std::move(notification)}});
  }
  // An agent message whose text is the number itself: chunk(7) carries "7". That lets a stored row
  // or a joined text show which notification it came from. The doubled braces are fmt's escapes
  // for single ones.
  static std::string chunk(int n) {
    return fmt::format(
        R"({{"jsonrpc":"2.0","method":"session/update","params":{{"update":{{"sessionUpdate":"agent_message_chunk","content":{{"text":"{}"}}}}}}}})",
        n);
  }

  // Read and changed under the scripted ACP side's lock.
  std::optional<sidecar::ResponsePayload> creation_ = ScriptedAcp::respond({created()});
  // Zero unless a test raises it, so a prompt brings no notifications by default.
  int prompt_chunks_ = 0;
  // Each entry is the method, a space and the params as received, with nothing after the space
  // when there are none.
  std::vector<std::string> relayed_;
  std::unique_ptr<runtime::Runtime> rt_;
  std::unique_ptr<testing::ScriptedSidecar> sidecar_;
  std::unique_ptr<ScriptedAcp> acp_;
  // table_ is made from host_ and ctx_ from table_, so these three members must stay declared in
  // this order.
  devkit::HostContext host_{{.migration_gate = false}};
  ActorHostApi table_ = host_.table();
  // Optional only so that TearDown can destroy it while host_ is still alive to be asked.
  std::optional<plugin::HostCtx> ctx_{std::in_place, table_};
  client::Velkor vm_;
  plugin::VelkorConfigJson config_;
  Vars vars_;
  std::uint64_t last_id_ = 0;
};

// Six answers, each failing at a different point: the wrong response type, the wrong namespace, an
// empty body, a payload that is no ACP envelope, an error from the agent's side, and a real
// creation whose agentInfo does not parse.
TEST_F(SessionActionsTest, ACreationThatMakesNoSessionIsLoggedRepliedAndNotStored) {
  const log::Capture logs(log::Filter::parse("error"));
  struct Case {
    std::string name;
    sidecar::ResponsePayload answer;
    std::string error;  // its beginning
  };
  const Case cases[] = {
      {"pending", ScriptedAcp::respond({acp::AcpPendingResponse{"p"}}),
       "sidecar error: unexpected response to AcpCreateSessionRequest: AcpPendingResponse"},
      {"namespace", ScriptedAcp::respond_raw("kestrix.velkor.ACP", bare::encode(acp::AcpResponse{created()})),
       "sidecar error: unexpected ACP Ext namespace: kestrix.velkor.ACP"},
      {"empty", ScriptedAcp::respond_raw(std::string(acp::acp_namespace), Bytes()),
       "sidecar error: failed to decode ACP response: "},
      {"no envelope", sidecar::ResponsePayload{sidecar::VmDisposedResponse{}},
       "sidecar error: unexpected ACP Ext response: VmDisposedResponse"},
      {"refused", ScriptedAcp::respond({acp::AcpErrorResponse{"E1", "boom"}}), "kernel error [E1]: boom"},
      {"agent info", ScriptedAcp::respond({[] {
         // Everything but agentInfo is good here, so the sidecar has in effect made a session, and
         // the action must still store none.
         auto c = created();
         c.agent_info = "not json";
         return c;
       }()}),
       "sidecar error: malformed ACP agentInfo JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    acp_->locked([&] { creation_ = c.answer; });
    const devkit::Reply reply = call("createSession", cbor::Array{"mock"});
    ASSERT_FALSE(reply.ok);
    EXPECT_TRUE(reply.error.starts_with(c.error)) << reply.error;
  }
  // Counts the error events by their message, so other errors in the capture do not disturb the
  // total, which must be one for each case.
  std::size_t logged = 0;
  for (const auto& e : logs.events())
    if (e.level == log::Level::Error && e.message == "create_session failed") {
      ++logged;
      ASSERT_EQ(e.fields.size(), 2u);
      // Only the second field is compared, as the first differs between the cases.
      EXPECT_EQ(e.fields[1], (std::pair<std::string, std::string>{"agent_type", "mock"}));
    }
  EXPECT_EQ(logged, std::size(cases));
  // Both records must be empty: the table in the host's storage and the client's own list of live
  // sessions.
  EXPECT_TRUE(host_.query_column("SELECT session_id FROM velkor_sessions").empty());
  EXPECT_TRUE(client::Sessions(vm_).list_sessions().empty());
}

TEST_F(SessionActionsTest, EveryNotificationIsBroadcastThenStoredInOrderAndNoneIsLost) {
  const devkit::Reply reply = call("createSession", cbor::Array{"mock", cbor::Map{{"cwd", "/srv"}}});
  ASSERT_TRUE(reply.ok) << reply.error;
  // A burst far beyond what a lossy stream keeps, while every event costs two storage calls.
  constexpr int kBurst = 2000;
  for (int i = 0; i < kBurst; ++i) notify(chunk(i));
  // Rows arrive after the calls to notify() have returned, so the count is polled for up to 60
  // seconds. One lost notification would keep it at 1999 and fail the wait.
  ASSERT_TRUE(testing::eventually(
      [&] { return host_.query_column("SELECT seq FROM velkor_session_events").size() == kBurst; },
      std::chrono::seconds(60)));
  // Row i must hold the text i, which rules out gaps, repeats and swaps at once. The stored JSON
  // has "content" before "sessionUpdate", the reverse of what chunk() sends, so it is compared
  // with its own text and not with chunk(i).
  const auto stored = host_.query_column("SELECT event FROM velkor_session_events ORDER BY seq");
  for (int i = 0; i < kBurst; ++i)
    ASSERT_EQ(stored[static_cast<std::size_t>(i)],
              fmt::format(R"({{"jsonrpc":"2.0","method":"session/update","params":{{"update":{{"content":{{"text":"{}"}},"sessionUpdate":"agent_message_chunk"}}}}}})", i));
  // No second wait is needed: an event is broadcast before it is stored, so with all 2000 rows
  // present the broadcasts have been made as well.
  std::size_t broadcast = 0;
  for (const auto& b : host_.broadcasts()) broadcast += b.name == "sessionEvent";
  EXPECT_EQ(broadcast, static_cast<std::size_t>(kBurst));
}


TEST_F(SessionActionsTest, APromptRepliesWithTheTurnWhoseHistoryIsStoredWhole) {
  ASSERT_TRUE(call("createSession", cbor::Array{"mock"}).ok);
  // Set only after the session exists and under the lock, because answer() reads it while it
  // handles the prompt.
  acp_->locked([&] { prompt_chunks_ = 1500; });
  const devkit::Reply reply = call("sendPrompt", cbor::Array{"s1", "hello"});
  ASSERT_TRUE(reply.ok) << reply.error;
  const Value result = cbor::read(reply.payload.span())->value;
  const auto* map = result.get<cbor::Map>();
  ASSERT_NE(map, nullptr);
  // The reply has two entries in a fixed order, the agent's JSON-RPC response and then the text
  // gathered from the turn's chunks.
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ(map->at(0).value,
            Value(cbor::Map{{"jsonrpc", "2.0"}, {"id", 0}, {"result", cbor::Map{{"stopReason", "end_turn"}}}}));
  std::string expected;
  // The numbers 0 to 1499 joined without separators: 10 + 180 + 2700 + 2000 = 4890 bytes. A
  // missing or misplaced chunk changes the text.
  for (int i = 0; i < 1500; ++i) expected += std::to_string(i);
  const std::string text = map->at(1).value.get<std::string>() ? *map->at(1).value.get<std::string>() : "";
  // Compared as a bool so that a failure prints the two sizes and not both long texts.
  EXPECT_TRUE(text == expected) << "the text has " << text.size() << " bytes of " << expected.size();
  // At the reply, the history holds the prompt and the whole turn.
  const auto stored = host_.query_column("SELECT event FROM velkor_session_events ORDER BY seq");
  // One row for the user's prompt and 1500 for the chunks. This is read once, without polling,
  // because the action may reply only when the history is complete.
  ASSERT_EQ(stored.size(), 1501u);
  EXPECT_EQ(stored[0], R"({"method":"user_prompt","params":{"text":"hello"}})");
  acp_->locked([&] {
    // The plain string "hello" reaches the agent wrapped as a single text block, and the prompt is
    // relayed once.
    EXPECT_EQ(relayed_, std::vector<std::string>{R"(session/prompt {"prompt":[{"text":"hello","type":"text"}]})"});
  });
}

// "zz" was neither created nor inserted into the table. The prompt must be refused before its
// user_prompt event is written, or history would exist for no session.
TEST_F(SessionActionsTest, APromptToASessionThatIsNeitherLiveNorStoredStoresNothing) {
  const devkit::Reply reply = call("sendPrompt", cbor::Array{"zz", "hello"});
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, "session not found: zz");
  EXPECT_TRUE(host_.query_column("SELECT event FROM velkor_session_events").empty());
}

// The session is stored but not live, so sendPrompt tries to resume it and writes its transcript
// to a file named after the id. Ids that could leave the directory or cut the name short must be
// refused; the 4096-byte id shows that length alone is no reason to refuse.
TEST_F(SessionActionsTest, AStoredSessionGetsItsTranscriptOnlyUnderAPlainFileName) {
  struct Case {
    std::string id;
    bool written;
  };
  // The explicit length 3 keeps the NUL and the "b"; without it the string would end at "a".
  const Case cases[] = {{"a/b", false}, {"..", false}, {"../../../etc/velkor/x", false}, {std::string("a\0b", 3), false},
                        {"stored-1", true}, {std::string(4096, 'k'), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id.size() > 40 ? "4 KiB id" : c.id);
    host_.query_column("INSERT INTO velkor_sessions (session_id, agent_type, capabilities, created_at) VALUES ('" +
                       (c.id.find('\0') == std::string::npos ? c.id : std::string("a")) + "', 'mock', '{}', 1)");
    // A NUL cannot be written in the SQL literal, so the row goes in as 'a' and is then given the
    // bytes 61 00 62, which are "a", NUL, "b".
    if (c.id.find('\0') != std::string::npos) host_.query_column("UPDATE velkor_sessions SET session_id = CAST(X'610062' AS TEXT) WHERE session_id = 'a'");
    const devkit::Reply reply = call("sendPrompt", cbor::Array{c.id, "again"});
    // Accepted ids fail too, since resuming is not available yet. The cases differ in the error
    // text and in whether a file was written.
    ASSERT_FALSE(reply.ok);
    const std::string path = "/root/.velkor/threads/" + c.id + ".md";
    if (c.written) {
      EXPECT_EQ(reply.error, "resume_session: client `resume_session` not yet available (transcript reconstructed at " + path +
                                 "); the sidecar's session resume request is not supported yet");
      const auto rows = host_.query_column("SELECT mode FROM velkor_fs_entries WHERE path = '" + path + "'");
      // 33188 is octal 100644: 32768 for a regular file plus 420 for the permissions 0644.
      EXPECT_EQ(rows, std::vector<std::string>{"33188"});
    } else {
      EXPECT_TRUE(reply.error.starts_with("resume_session: session id \"")) << reply.error;
      EXPECT_TRUE(reply.error.ends_with("\" is not a file name")) << reply.error;
    }
  }
  // Two files in all, for "stored-1" and the long id, so a refused id has left nothing in that
  // directory under another name either.
  EXPECT_EQ(host_.query_column("SELECT count(*) FROM velkor_fs_entries WHERE path LIKE '/root/.velkor/threads/%'"),
            std::vector<std::string>{"2"});
  EXPECT_TRUE(host_.query_column("SELECT event FROM velkor_session_events").empty()) << "no user prompt is stored";
}

TEST_F(SessionActionsTest, APermissionAnswerGoesToTheQuestionOrToTheAgent) {
  ASSERT_TRUE(call("createSession", cbor::Array{"mock"}).ok);
  // The words are matched exactly: a capital letter or a leading space is enough for a refusal,
  // even though session s1 is live.
  for (const std::string bad : {"Once", " once", "yes"}) {
    const devkit::Reply reply = call("respondPermission", cbor::Array{"s1", "p1", bad});
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "invalid permission reply \"" + bad + "\" (expected \"once\" | \"always\" | \"reject\")");
  }
  EXPECT_EQ(call("respondPermission", cbor::Array{"zz", "p1", "once"}).error, "session not found: zz");
  // A question waiting under p1 takes the answer; with none waiting, it goes to the agent.
  auto asked = runtime::spawn(rt_->loop(1), client::Sessions(vm_).deliver_sidecar_permission_request("s1", "p1", boost::json::value(nullptr)));
  // The broadcast shows that the question has been put. Answering sooner could find nothing
  // waiting under p1, and the answer would then go to the agent.
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto& b : host_.broadcasts())
      if (b.name == "permissionRequest") return true;
    return false;
  }));
  EXPECT_TRUE(call("respondPermission", cbor::Array{"s1", "p1", "always"}).ok);
  // The handle is joined from a coroutine on loop 1 and gives the word that the waiting question
  // received.
  auto word = runtime::block_on(rt_->loop(1), [](runtime::JoinHandle<std::optional<std::string>>& h) -> runtime::Task<std::optional<std::string>> {
                auto joined = co_await h.join();
                co_return std::move(joined.value());
              }(asked)).value();
  EXPECT_EQ(word, std::optional<std::string>("always"));
  EXPECT_TRUE(call("respondPermission", cbor::Array{"s1", "p9", "once"}).ok);
  acp_->locked([&] {
    // A single entry, for p9, proves two things: the answer to p1 went to its question and not to
    // the agent as well, and the refused words were never relayed.
    EXPECT_EQ(relayed_, std::vector<std::string>{R"(request/permission {"permissionId":"p9","reply":"once"})"});
  });
}

}  // namespace
}  // namespace velkor::actions
