// Agent sessions against a scripted ACP side: what creation sends and registers, the answers it
// refuses, session requests with their limit, their ids and their end at a close, the caches they
// update, the close with its memory of closed ids, the streams, and what the VM's event pump delivers.
#include "client/sessions/acp_event_pump.h"
#include "client/sessions/sessions.h"
#include "client/vm_state.h"

#include "codec/json.h"
#include "runtime/block_on.h"
#include "runtime/select.h"
#include "runtime/timer.h"
#include "support/log.h"
#include "testing/eventually.h"
#include "testing/scripted_acp.h"
#include "testing/scripted_vm.h"
#include "sidecar-protocol/wire.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace velkor::client {
namespace {

namespace json = boost::json;
namespace json_text = velkor::json;
using runtime::Task;
using testing::ScriptedAcp;

// Inside this namespace json means Boost.JSON and hides velkor::json, which is why the project's
// own functions are reached through json_text. The text must be valid, because the result is
// dereferenced unchecked.
json::value parse(std::string_view text) { return *json_text::parse(text); }

// Says small, version 1 and promptCapabilities where state_of says large, version 2 and none, so a
// test can tell from a cached value which of the two answers supplied it.
acp::AcpSessionCreatedResponse created(std::string id) {
  return {.session_id = std::move(id),
          .pid = 7,
          .modes = R"({"currentModeId":"ask","availableModes":[{"id":"ask"},{"id":"code"}]})",
          .config_options = {R"({"id":"model","currentValue":"small"})"},
          .agent_capabilities = R"({"loadSession":false,"promptCapabilities":{"image":false}})",
          .agent_info = R"({"name":"mock","version":"1"})"};
}

acp::AcpSessionStateResponse state_of(std::string id, std::string mode = "ask") {
  return {.session_id = std::move(id),
          .agent_type = "mock",
          .process_id = "agent-1",
          .pid = 7,
          .closed = false,
          .exit_code = std::nullopt,
          .modes = fmt::format(R"({{"currentModeId":"{}","availableModes":[{{"id":"ask"}},{{"id":"code"}}]}})", mode),
          .config_options = {R"({"id":"model","currentValue":"large"})"},
          .agent_capabilities = R"({"loadSession":false})",
          .agent_info = R"({"name":"mock","version":"2"})"};
}

// Runs a client VM against a scripted sidecar. Calls go through Sessions on the VM's loop, the
// answers come from answer() on the sidecar's thread, and events are pushed with notify or as raw
// frames. Tests therefore wait for a stream, a count or eventually() before they look at the
// effect of something sent.
class SessionsTest : public ::testing::Test {
 protected:
  // The callback uses members of the fixture. This works because the answer fields are declared
  // before acp_: they exist when the scripted side starts and outlive it at the end. vm_ also has
  // to come before acp_, whose constructor takes the VM's sidecar.
  SessionsTest() : vm_("sessions-test", 1), acp_(vm_.sidecar(), [this](const acp::AcpRequest& r) { return answer(r); }) {
    // The sessions state is in place before the pump is spawned, so the pump never runs on a VM
    // without it.
    vm_.vm().shared()->families.emplace<SessionsState>("");
    on_loop([&] { spawn_acp_event_pump(vm_.vm().shared()); });
  }

  // The default ACP side: one agent per created id, its state, answers "{}" with the request's method.
  std::optional<sidecar::ResponsePayload> answer(const acp::AcpRequest& request) {
    // An empty optional means that no answer is sent and the caller goes on waiting, which the
    // tests on limits, aborts and closes rely on.
    return std::visit(
        [&](const auto& r) -> std::optional<sidecar::ResponsePayload> {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, acp::AcpCreateSessionRequest>) {
            return ScriptedAcp::respond({created(next_id_)});
          } else if constexpr (std::is_same_v<R, acp::AcpGetSessionStateRequest>) {
            // The rejection reaches the client as a kernel error with this code and text, while
            // requests of other kinds are still answered.
            if (state_fails_) return sidecar::ResponsePayload{sidecar::RejectedResponse{"ENOENT", "no session"}};
            return ScriptedAcp::respond({state_of(r.session_id, state_mode_)});
          } else if constexpr (std::is_same_v<R, acp::AcpSessionRequest>) {
            // The hook runs before the holding check, so it is called for requests that are never
            // answered too. Frames it sends leave ahead of the answer, which the prompt tests need
            // for their chunks.
            if (before_answer_) before_answer_(r);
            if (hold_requests_ || r.session_id == held_session_) return std::nullopt;
            return ScriptedAcp::respond({acp::AcpSessionRpcResponse{r.session_id, rpc_answer_}});
          } else if constexpr (std::is_same_v<R, acp::AcpCloseSessionRequest>) {
            return ScriptedAcp::respond({acp::AcpSessionClosedResponse{r.session_id}});
          } else {
            return std::nullopt;
          }
        },
        request.value);
  }

  // Runs f on loop 1 and blocks until it is done, so f may capture the caller's locals by
  // reference. f is a parameter of the coroutine and not a capture: the lambda object is a
  // temporary, whereas parameters live in the coroutine's frame. The void case is separate because
  // there is no value to take out.
  template <class F>
  auto on_loop(F f) -> decltype(f()) {
    using R = decltype(f());
    if constexpr (std::is_void_v<R>) {
      runtime::block_on(vm_.runtime().loop(1), [](F f) -> Task<void> {
        f();
        co_return;
      }(std::move(f)));
    } else {
      return std::move(
          runtime::block_on(vm_.runtime().loop(1), [](F f) -> Task<R> { co_return f(); }(std::move(f))).value());
    }
  }
  // Drives a task to its end through the VM and hands back its result; tasks that must stay
  // waiting are spawned on the loop instead.
  template <class T>
  T run(Task<T> task) {
    return vm_.run(std::move(task));
  }
  // A new handle is made for each call. The sessions live in the VM's shared state, so one handle
  // sees what another created.
  Sessions sessions() { return Sessions(vm_.vm()); }
  ClientResult<std::string> create(std::string type = "mock", CreateSessionOptions options = {}) {
    return run(sessions().create_session(std::move(type), std::move(options)));
  }
  std::vector<std::string> listed() {
    std::vector<std::string> ids;
    for (const auto& s : on_loop([&] { return sessions().list_sessions(); })) ids.push_back(s.session_id);
    std::ranges::sort(ids);
    return ids;
  }
  // Takes the position of the request type in the ACP request variant: as used here, 1 is a
  // session request, 2 a state read and 3 a close. A change to the order of the variant changes
  // what these numbers count.
  std::size_t count_requests(std::size_t variant) {
    std::size_t n = 0;
    for (const auto& r : acp_.requests()) n += r.value.index() == variant;
    return n;
  }
  sidecar::OwnershipScope scope(std::string vm_id = "vm-1") {
    return sidecar::OwnershipScope{sidecar::VmOwnership{"connection-1", "session-1", std::move(vm_id)}};
  }
  void notify(const std::string& session_id, std::string notification) {
    notify_scoped(scope(), session_id, std::move(notification));
  }
  void notify_scoped(sidecar::OwnershipScope scope, const std::string& session_id, std::string notification) {
    acp_.send_event(std::move(scope), acp::AcpEvent{acp::AcpSessionNotificationEvent{session_id, std::move(notification)}});
  }
  // The body is inserted unchanged as the value of update, so it has to be a JSON value itself.
  static std::string update(std::string_view body) {
    return fmt::format(R"({{"jsonrpc":"2.0","method":"session/update","params":{{"update":{}}}}})", body);
  }
  std::optional<JsonRpcNotification> next(SessionEvents& events) {
    return run(events.next());
  }
  std::string current_mode(const std::string& id) {
    return on_loop([&] {
      return *sessions().require_session(id, [](SessionEntry& e) {
        MutexLock lock(e.modes_mutex);
        return e.modes ? e.modes->current_mode_id : std::string("<none>");
      });
    });
  }
  std::string option_value(const std::string& id) {
    return on_loop([&] {
      return *sessions().require_session(id, [](SessionEntry& e) {
        MutexLock lock(e.config_options_mutex);
        return e.config_options.empty() ? std::string("<none>") : e.config_options[0].current_value.value_or("<unset>");
      });
    });
  }

  // What the scripted ACP side answers, set before its thread starts and changed under its lock.
  std::string next_id_ = "s1";
  std::string state_mode_ = "ask";
  std::string rpc_answer_ = R"({"jsonrpc":"2.0","id":0,"result":{}})";
  // Atomic, so a test may flip them without acp_.locked, unlike the strings, which the sidecar's
  // thread reads.
  std::atomic<bool> state_fails_ = false;
  std::atomic<bool> hold_requests_ = false;
  std::string held_session_;  // its requests are never answered
  std::function<void(const acp::AcpSessionRequest&)> before_answer_;  // on the sidecar's thread
  testing::ScriptedVm vm_;
  ScriptedAcp acp_;
};

TEST_F(SessionsTest, CreationSendsItsRequestThenReadsTheStateItCaches) {
  CreateSessionOptions options;
  options.env = {{"A", "1"}};
  options.additional_instructions = "  be brief \n";
  ASSERT_EQ(create("mock", options).value(), "s1");

  const auto requests = acp_.requests();
  // One creation makes two requests, in this order: the creation itself and a state read for the
  // id it was answered with.
  ASSERT_EQ(requests.size(), 2u);
  const auto& sent = std::get<acp::AcpCreateSessionRequest>(requests[0].value);
  EXPECT_EQ(sent.agent_type, "mock");
  EXPECT_EQ(sent.runtime, acp::AcpAgentRuntime::Runtime0);
  EXPECT_EQ(sent.cwd, "/workspace");
  EXPECT_TRUE(sent.args.empty());
  EXPECT_EQ(sent.env, (std::map<std::string, std::string>{{"A", "1"}}));
  EXPECT_EQ(sent.protocol_version, 1u);
  EXPECT_EQ(sent.client_capabilities, R"({"fs":{"readTextFile":true,"writeTextFile":true},"terminal":true})");
  EXPECT_EQ(sent.mcp_servers, "[]");
  EXPECT_FALSE(sent.skip_os_instructions);
  EXPECT_EQ(sent.additional_instructions, std::optional<std::string>("be brief"));
  EXPECT_EQ(std::get<acp::AcpGetSessionStateRequest>(requests[1].value).session_id, "s1");

  // The state read replaced what the creation answer carried.
  EXPECT_EQ(listed(), std::vector<std::string>{"s1"});
  // The creation answer said small. The capabilities further down have lost promptCapabilities as
  // well, so the state read replaces the cached values and does not merge them.
  EXPECT_EQ(option_value("s1"), "large");
  const auto info = on_loop([&] { return sessions().get_session_agent_info("s1"); });
  ASSERT_TRUE(info);
  EXPECT_EQ(agent_info_json(*info), R"({"name":"mock","version":"2"})");
  const auto caps = on_loop([&] { return sessions().get_session_capabilities("s1"); });
  ASSERT_TRUE(caps);
  EXPECT_EQ(agent_capabilities_json(*caps), R"({"loadSession":false})");

  // A cwd is sent as given; blank instructions are none at all.
  acp_.locked([&] { next_id_ = "s2"; });
  ASSERT_TRUE(create("mock", {.cwd = "/srv", .additional_instructions = " \t"}));
  const auto all = acp_.requests();
  // The first creation took entries 0 and 1, so the second creation is entry 2 and its state read
  // entry 3.
  const auto& second = std::get<acp::AcpCreateSessionRequest>(all[2].value);
  EXPECT_EQ(second.cwd, "/srv");
  EXPECT_FALSE(second.additional_instructions);
}

TEST_F(SessionsTest, CreationAnswersThatAreNoSessionFailAndRegisterNothing) {
  struct Case {
    std::string name;
    sidecar::ResponsePayload answer;
    std::string error;  // its beginning
  };
  // The second row's namespace differs from the right one by a trailing blank, so it must match
  // exactly. A rejection by the sidecar and an ACP error answer lead to the same kernel error
  // text. The last row is a proper creation answer whose agent information does not parse, which
  // makes the whole creation fail.
  const Case cases[] = {
      {"pending", ScriptedAcp::respond({acp::AcpPendingResponse{"p"}}),
       "sidecar error: unexpected response to AcpCreateSessionRequest: AcpPendingResponse"},
      {"other namespace", ScriptedAcp::respond_raw("kestrix.velkor.acp ", bare::encode(acp::AcpResponse{created("s1")})),
       "sidecar error: unexpected ACP Ext namespace: kestrix.velkor.acp "},
      {"empty payload", ScriptedAcp::respond_raw(std::string(acp::acp_namespace), Bytes()),
       "sidecar error: failed to decode ACP response: "},
      {"no envelope", sidecar::ResponsePayload{sidecar::VmDisposedResponse{}},
       "sidecar error: unexpected ACP Ext response: VmDisposedResponse"},
      {"rejected", sidecar::ResponsePayload{sidecar::RejectedResponse{"E1", "boom"}}, "kernel error [E1]: boom"},
      {"acp error", ScriptedAcp::respond({acp::AcpErrorResponse{"E1", "boom"}}), "kernel error [E1]: boom"},
      {"agent info", ScriptedAcp::respond({[] {
         auto c = created("s1");
         c.agent_info = "not json";
         return c;
       }()}),
       "sidecar error: malformed ACP agentInfo JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    acp_.set_answer([&](const acp::AcpRequest& r) -> std::optional<sidecar::ResponsePayload> {
      // Only creations get the answer of the case; the rest goes to the default side, so a state
      // read sent after a refused creation would be answered and show up in the count at the end.
      if (std::holds_alternative<acp::AcpCreateSessionRequest>(r.value)) return c.answer;
      return answer(r);
    });
    auto made = create();
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().text().starts_with(c.error)) << made.error().text();
    EXPECT_TRUE(listed().empty());
  }
  EXPECT_EQ(count_requests(2), 0u) << "no state read follows a refused creation";
}

TEST_F(SessionsTest, AFailedStateReadRemovesOnlyTheEntryItsRegistrationMade) {
  // The creation is answered and the session registered; the state read then fails, its error
  // becomes the result of the call and the new entry is taken out again.
  state_fails_ = true;
  auto made = create();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), "kernel error [ENOENT]: no session");
  EXPECT_TRUE(listed().empty());

  // A live session whose id is registered again, and whose state read then fails, lives on.
  state_fails_ = false;
  ASSERT_TRUE(create());
  // Taken before the second registration, this stream can only go on working if the entry it
  // belongs to survives the failed state read.
  auto events = on_loop([&] { return sessions().on_session_event("s1"); }).value();
  state_fails_ = true;
  EXPECT_FALSE(create());
  EXPECT_EQ(listed(), std::vector<std::string>{"s1"});
  notify("s1", update(R"({"sessionUpdate":"agent_message_chunk","content":{"text":"still here"}})"));
  const auto got = next(events);
  ASSERT_TRUE(got);
  EXPECT_EQ(json_text::write(*got->params), R"({"update":{"content":{"text":"still here"},"sessionUpdate":"agent_message_chunk"}})");

  // Registered again successfully, an id counts as open: it is live and listed, not closed.
  state_fails_ = false;
  ASSERT_TRUE(on_loop([&] { return sessions().close_session("s1"); }));
  ASSERT_TRUE(testing::eventually([&] { return listed().empty(); }));
  ASSERT_TRUE(create());
  EXPECT_EQ(listed(), std::vector<std::string>{"s1"});
}

TEST_F(SessionsTest, SessionRequestsAreNumberedAcrossSessionsAndRecordTheirMethodWhileTheyWait) {
  ASSERT_TRUE(create());
  acp_.locked([&] { next_id_ = "s2"; });
  ASSERT_TRUE(create());
  hold_requests_ = true;
  // Ids are taken before the lookup: an unknown session spends one too.
  auto unknown = run(sessions().send_session_request("zz", "session/prompt", std::nullopt));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "session not found: zz");

  const auto pending = [&](const std::string& id) {
    return on_loop([&] {
      return *sessions().require_session(id, [](SessionEntry& e) {
        MutexLock lock(e.overrides_mutex);
        return e.overrides;
      });
    });
  };
  // Spawned instead of run, since the answer is held and running it would block the test.
  auto waiting = runtime::spawn(vm_.runtime().loop(1), sessions().send_session_request("s2", "session/prompt", std::nullopt));
  ASSERT_TRUE(testing::eventually([&] { return !pending("s2").empty(); }));
  // Creations take no number and the unknown session took 1, so this request has 2. The number is
  // part of the key under which the method is noted, and the entry lies with the session that was
  // asked.
  EXPECT_EQ(pending("s2"), (std::map<std::string, std::string>{{"__pending_method::2", "session/prompt"}}));
  EXPECT_TRUE(pending("s1").empty());

  // Cancelled, it leaves nothing behind.
  waiting.abort();
  // The abort ends the task while its answer is still held, so the removal of the entry cannot
  // depend on an answer arriving.
  ASSERT_TRUE(testing::eventually([&] { return pending("s2").empty(); }));
}

TEST_F(SessionsTest, AtMost1024RequestsWaitPerSession) {
  ASSERT_TRUE(create());
  acp_.locked([&] { next_id_ = "s2"; });
  ASSERT_TRUE(create());
  acp_.locked([&] { held_session_ = "s1"; });
  std::vector<runtime::JoinHandle<ClientResult<JsonRpcResponse>>> waiting;
  for (std::size_t i = 0; i < kSessionPendingRequestLimit; ++i)
    waiting.push_back(runtime::spawn(vm_.runtime().loop(1), sessions().send_session_request("s1", "m", std::nullopt)));
  const auto count = [&] {
    return on_loop([&] {
      return *sessions().require_session("s1", [](SessionEntry& e) {
        MutexLock lock(e.pending_mutex);
        return e.pending.size();
      });
    });
  };
  // The limit is reached only once all the spawned tasks have registered, so the extra request
  // waits for the full count; sent earlier, it could be let in.
  ASSERT_TRUE(testing::eventually([&] { return count() == kSessionPendingRequestLimit; }));
  auto refused = run(sessions().send_session_request("s1", "m", std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "sidecar error: session pending request limit exceeded: at most 1024 requests can be in flight per session");
  // Another session of the VM is not held back.
  EXPECT_TRUE(run(sessions().send_session_request("s2", "m", std::nullopt)));
  // Once one ends, the next is let in.
  waiting.front().abort();
  waiting.erase(waiting.begin());
  ASSERT_TRUE(testing::eventually([&] { return count() < kSessionPendingRequestLimit; }));
  waiting.push_back(runtime::spawn(vm_.runtime().loop(1), sessions().send_session_request("s1", "m", std::nullopt)));
  ASSERT_TRUE(testing::eventually([&] { return count() == kSessionPendingRequestLimit; }));

  // Closing the session answers every one of them with the session-closed response.
  ASSERT_TRUE(on_loop([&] { return sessions().close_session("s1"); }));
  for (auto& handle : waiting) {
    // Joining wraps the request's own result in another one, so the outer layer is opened here and
    // the inner one is left for the checks.
    auto response = run([](runtime::JoinHandle<ClientResult<JsonRpcResponse>>& h) -> Task<ClientResult<JsonRpcResponse>> {
      auto joined = co_await h.join();
      co_return std::move(joined.value());
    }(handle));
    // A close counts as an answer: the call succeeds and the error sits in the response, with the
    // code -32000 and an id that is present but empty.
    ASSERT_TRUE(response);
    ASSERT_TRUE(response->error);
    EXPECT_EQ(response->error->code, -32000);
    EXPECT_EQ(response->error->message, "Session closed: s1");
    EXPECT_EQ(response->id, std::optional<JsonRpcId>(JsonRpcId{std::monostate{}}));
  }
}

TEST_F(SessionsTest, AnsweredRequestsRefreshTheStateAndThenApplyWhatTheyChanged) {
  ASSERT_TRUE(create());
  // The creation already made a state read, so counting starts from here and the three requests
  // add three.
  const std::size_t reads = count_requests(2);
  // Params absent go as absent; null as the text null; objects compact with sorted keys.
  ASSERT_TRUE(run(sessions().send_session_request("s1", "x", std::nullopt)));
  ASSERT_TRUE(run(sessions().send_session_request("s1", "x", json::value(nullptr))));
  ASSERT_TRUE(run(sessions().send_session_request("s1", "x", parse(R"({"b":1,"a":[true]})"))));
  std::vector<std::optional<std::string>> params;
  for (const auto& r : acp_.requests())
    if (const auto* s = std::get_if<acp::AcpSessionRequest>(&r.value)) params.push_back(s->params);
  EXPECT_EQ(params, (std::vector<std::optional<std::string>>{std::nullopt, "null", R"({"a":[true],"b":1})"}));
  EXPECT_EQ(count_requests(2), reads + 3) << "each answer is followed by a state read";

  // What set_mode and set_config_option set stands, whatever the refreshed state said.
  ASSERT_TRUE(run(sessions().send_session_request("s1", "session/set_mode", parse(R"({"modeId":"code"})"))));
  // The refreshed state says ask, since that is what the scripted side reports, and the requested
  // mode is applied after it. The reverse order would leave ask in the cache.
  EXPECT_EQ(current_mode("s1"), "code");
  ASSERT_TRUE(run(sessions().send_session_request("s1", "session/set_mode", parse(R"({"modeId":7})"))));
  // The earlier code has gone too: a requested mode lasts until the next refresh, which puts back
  // what the state answer says.
  EXPECT_EQ(current_mode("s1"), "ask") << "a mode id that is no text changes nothing but the refresh";
  ASSERT_TRUE(run(sessions().send_session_request("s1", "session/set_config_option",
                                                  parse(R"({"configId":"model","value":"huge"})"))));
  EXPECT_EQ(option_value("s1"), "huge");
  ASSERT_TRUE(run(sessions().send_session_request("s1", "session/set_config_option",
                                                  parse(R"({"configId":"model","value":true})"))));
  EXPECT_EQ(option_value("s1"), "large");

  // An answer carrying an error is the call's result, and changes no cache.
  acp_.locked([&] { rpc_answer_ = R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"no such mode"}})"; });
  auto refused = run(sessions().send_session_request("s1", "session/set_mode", parse(R"({"modeId":"code"})")));
  // An error sent by the agent is a successful call whose response holds the error; failed results
  // are for answers that cannot be used as a response.
  ASSERT_TRUE(refused);
  ASSERT_TRUE(refused->error);
  EXPECT_EQ(refused->error->message, "no such mode");
  EXPECT_EQ(current_mode("s1"), "ask");

  // A failed refresh changes nothing of the answer.
  acp_.locked([&] { rpc_answer_ = R"({"jsonrpc":"2.0","id":4,"result":{"ok":1}})"; });
  state_fails_ = true;
  auto answered = run(sessions().send_session_request("s1", "x", std::nullopt));
  ASSERT_TRUE(answered);
  EXPECT_EQ(json_text::write(*answered->result), R"({"ok":1})");
}

TEST_F(SessionsTest, SessionRequestAnswersThatAreNoResponseFail) {
  ASSERT_TRUE(create());
  acp_.locked([&] { rpc_answer_ = "not json"; });
  auto malformed = run(sessions().send_session_request("s1", "x", std::nullopt));
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().text().starts_with("sidecar error: malformed session rpc response: ")) << malformed.error().text();

  acp_.set_answer([&](const acp::AcpRequest& r) -> std::optional<sidecar::ResponsePayload> {
    // Requests other than session requests keep their default answers, and this one gets a valid
    // ACP answer of the wrong type.
    if (std::holds_alternative<acp::AcpSessionRequest>(r.value)) return ScriptedAcp::respond({acp::AcpPendingResponse{"p"}});
    return answer(r);
  });
  auto unexpected = run(sessions().send_session_request("s1", "x", std::nullopt));
  ASSERT_FALSE(unexpected);
  EXPECT_TRUE(unexpected.error().text().starts_with("sidecar error: unexpected response to AcpSessionRequest: AcpPendingResponse"))
      << unexpected.error().text();
}

TEST_F(SessionsTest, AClosedSessionIsRememberedAmongTheLast2048) {
  // Never opened and already closed are two cases: the first is an error, the second succeeds as
  // long as the id is remembered.
  auto closed = on_loop([&] { return sessions().close_session("zz"); });
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "session not found: zz");

  ASSERT_TRUE(create());
  auto events = on_loop([&] { return sessions().on_session_event("s1"); }).value();
  auto exits = on_loop([&] { return sessions().on_agent_exit("s1"); }).value();
  ASSERT_TRUE(on_loop([&] { return sessions().close_session("s1"); }));
  EXPECT_FALSE(next(events)) << "the stream ends with the session";
  EXPECT_FALSE(run(exits.next()));
  // close_session returns without waiting for the sidecar, so the arrival of the close request is
  // waited for here.
  ASSERT_TRUE(testing::eventually([&] { return count_requests(3) == 1; }));
  EXPECT_TRUE(listed().empty());
  EXPECT_FALSE(on_loop([&] { return sessions().on_session_event("s1"); }));

  // Closing it again succeeds and sends nothing.
  ASSERT_TRUE(on_loop([&] { return sessions().close_session("s1"); }));
  // Becomes true once no close is under way any more; only then is a count of close requests
  // final.
  const auto settled = [&] {
    return on_loop([&] {
      MutexLock lock(sessions_of(vm_.vm().inner())->closing_mutex);
      return sessions_of(vm_.vm().inner())->closing_sessions.empty();
    });
  };
  ASSERT_TRUE(testing::eventually(settled));
  EXPECT_EQ(count_requests(3), 1u);

  // 2048 later closes push it out of memory.
  for (int i = 0; i < 2048; ++i) {
    // The ids run from t0 to t2047. With s1 that makes 2049 closes, one more than the memory
    // holds, so s1 is the one pushed out and t2047 is still known.
    acp_.locked([&] { next_id_ = fmt::format("t{}", i); });
    ASSERT_TRUE(create());
    ASSERT_TRUE(on_loop([&] { return sessions().close_session(next_id_); }));
  }
  ASSERT_TRUE(testing::eventually([&] { return count_requests(3) == 2049; }));
  ASSERT_TRUE(testing::eventually(settled));
  closed = on_loop([&] { return sessions().close_session("s1"); });
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "session not found: s1");
  EXPECT_TRUE(on_loop([&] { return sessions().close_session("t2047"); }));
}

TEST_F(SessionsTest, LiveUpdatesChangeTheCachesBeforeTheyReachTheStreams) {
  ASSERT_TRUE(create());
  auto first = on_loop([&] { return sessions().on_session_event("s1"); }).value();
  auto second = on_loop([&] { return sessions().on_session_event("s1"); }).value();

  notify("s1", update(R"({"sessionUpdate":"current_mode_update","currentModeId":"code"})"));
  // Waiting on the stream first is what allows the cache to be read straight after: the update is
  // applied before it is passed on.
  ASSERT_TRUE(next(first));
  EXPECT_EQ(current_mode("s1"), "code");
  // The same keys straight in params count as well.
  notify("s1", R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionUpdate":"current_mode_update","currentModeId":"ask"}})");
  ASSERT_TRUE(next(first));
  EXPECT_EQ(current_mode("s1"), "ask");
  // The 7 is no option object and is skipped without spoiling the entry beside it.
  notify("s1", update(R"({"sessionUpdate":"config_options_update","configOptions":[{"id":"model","currentValue":"tiny"},7]})"));
  ASSERT_TRUE(next(first));
  EXPECT_EQ(option_value("s1"), "tiny");
  // The name with option in the singular is accepted like the plural, and an empty list empties
  // the cache.
  notify("s1", update(R"({"sessionUpdate":"config_option_update","configOptions":[]})"));
  ASSERT_TRUE(next(first));
  EXPECT_EQ(option_value("s1"), "<none>");
  // Another method is neither applied nor passed on; no params is passed on unchanged.
  notify("s1", R"({"jsonrpc":"2.0","method":"session/other","params":{}})");
  notify("s1", R"({"jsonrpc":"2.0","method":"session/update"})");
  // The stream's next item is the bare update, although the other method was sent before it, which
  // shows that the other was dropped.
  auto bare_update = next(first);
  ASSERT_TRUE(bare_update);
  EXPECT_FALSE(bare_update->params);

  // Both streams saw every update, in order.
  std::vector<std::string> seen;
  for (int i = 0; i < 5; ++i) seen.push_back(next(second)->params ? "params" : "none");
  EXPECT_EQ(seen, (std::vector<std::string>{"params", "params", "params", "params", "none"}));
}

TEST_F(SessionsTest, TheHistoryStreamLosesNothingAndStartsWithWhatCameBeforeIt) {
  ASSERT_TRUE(create());
  // Sent before anyone subscribed: held for the first subscriber.
  notify("s1", update(R"({"n":0})"));
  // Events of one VM are delivered in order: once a later one has reached another session's stream,
  // the first has reached its session.
  acp_.locked([&] { next_id_ = "probe"; });
  ASSERT_TRUE(create());
  auto probe = on_loop([&] { return sessions().on_session_event("probe"); }).value();
  notify("probe", update(R"({"n":"probe"})"));
  // At this point the first notification has been handled while s1 had no subscriber, so it can
  // reach the history stream only from what the session held.
  ASSERT_TRUE(next(probe));
  auto history = on_loop([&] { return sessions().on_session_event_lossless("s1"); }).value();
  // Subscribed after the history stream, which has already taken the held notification, so this
  // one begins with the burst.
  auto lossy = on_loop([&] { return sessions().on_session_event("s1"); }).value();

  // The burst lands while the pump's loop is busy, and is all read by the transport before the loop
  // is free again (a request sent after it has its answer): the pump's queue holds more than any
  // bounded queue of the transport would.
  constexpr int kBurst = 6000;
  on_loop([&] {
    // This runs on loop 1, where the pump was spawned, so the pump cannot take anything from its
    // queue meanwhile. The request is driven on loop 0, because loop 1 is occupied, and its answer
    // shows that the events sent before it were read.
    for (int i = 1; i <= kBurst; ++i) notify("s1", update(fmt::format(R"({{"n":{}}})", i)));
    const auto transport = vm_.vm().shared()->transport;
    (void)runtime::block_on(vm_.runtime().loop(0), transport->request_wire(scope(), sidecar::RequestPayload{sidecar::ExtEnvelope{"probe", Bytes()}}));
  });
  // Number 0 is the held notification and 1 to 6000 are the burst, so the loop makes 6001 reads
  // and fails at the first gap or swap.
  for (int i = 0; i <= kBurst; ++i) {
    auto got = next(history);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->params->at("update").at("n").as_int64(), i);
  }
  // The lossy stream, read only now, went on with the oldest it still held.
  auto oldest = next(lossy);
  ASSERT_TRUE(oldest);
  // The stream holds 1024 notifications: of 1 to 6000, the last 1024 begin at 6000 - 1023 = 4977.
  EXPECT_EQ(oldest->params->at("update").at("n").as_int64(), kBurst - 1023);
}

// The last stream to take a notification takes it without a copy: every other one still gets its
// own, also when streams are gone.
TEST_F(SessionsTest, EveryStreamGetsEachNotificationWhicheverStreamsAreGone) {
  // The rows vary how many streams of each kind there are and which one is gone before anything is
  // sent. Dropping the last history leaves an earlier stream as the last to be served.
  const struct {
    std::string_view id;
    int lossless, lossy;
    bool drop_last_lossless, drop_lossy;
  } cases[] = {
      {"two-histories", 2, 0, false, false},
      {"last-history-gone", 2, 0, true, false},
      {"histories-and-a-stream", 2, 1, false, false},
      {"last-history-gone-beside-a-stream", 2, 1, true, false},
      {"stream-gone", 1, 1, false, true},
  };
  for (const auto& c : cases) {
    acp_.locked([&] { next_id_ = std::string(c.id); });
    ASSERT_TRUE(create()) << c.id;
    const std::string id(c.id);
    // Held in optionals so that one stream can be destroyed by reset while the others keep their
    // places.
    std::vector<std::optional<SessionEvents>> histories, streams;
    for (int i = 0; i < c.lossless; ++i) histories.emplace_back(on_loop([&] { return sessions().on_session_event_lossless(id); }).value());
    for (int i = 0; i < c.lossy; ++i) streams.emplace_back(on_loop([&] { return sessions().on_session_event(id); }).value());
    if (c.drop_last_lossless) histories.back().reset();
    if (c.drop_lossy) streams.back().reset();
    for (int n = 0; n < 3; ++n) notify(id, update(fmt::format(R"({{"n":{}}})", n)));
    for (auto* group : {&histories, &streams})
      for (auto& events : *group) {
        if (!events) continue;
        for (int n = 0; n < 3; ++n) {
          // A stream that got nothing waits no longer than this.
          auto got = run(runtime::timeout(std::chrono::seconds(10), events->next()));
          ASSERT_TRUE(got && *got && (*got)->params) << c.id << ": notification " << n;
          EXPECT_EQ((*got)->params->at("update").at("n").as_int64(), n) << c.id;
        }
      }
  }
}

TEST_F(SessionsTest, ThePumpDeliversItsOwnVmsEventsAndLogsWhatItCannot) {
  const log::Capture logs;
  ASSERT_TRUE(create());
  auto events = on_loop([&] { return sessions().on_session_event("s1"); }).value();
  auto exits = on_loop([&] { return sessions().on_agent_exit("s1"); }).value();

  // Another VM's events, and those under a session's or a connection's scope, are not ours.
  notify_scoped(scope("vm-2"), "s1", update(R"({"n":"vm-2"})"));
  notify_scoped(sidecar::OwnershipScope{sidecar::Session{"connection-1", "session-1"}}, "s1", update(R"({"n":"s"})"));
  notify_scoped(sidecar::OwnershipScope{sidecar::Connection{"connection-1"}}, "s1", update(R"({"n":"c"})"));
  acp_.send_raw_event(scope(), "other.namespace", Bytes());
  // The right namespace with a payload that is no event, then a notification whose JSON is cut
  // off, then a well-formed one for a session that does not exist: three ways for an event of this
  // VM to go undelivered.
  acp_.send_raw_event(scope(), std::string(acp::acp_namespace), Bytes(std::string_view("\x09")));
  notify("s1", "[1,2");
  notify("zz", update("{}"));
  acp_.send_event(scope(), acp::AcpEvent{acp::AcpAgentStderrEvent{"s1", "mock", "agent-1", Bytes(std::string_view("oops\x1b[2J\n"))}});
  acp_.send_event(scope(), acp::AcpEvent{acp::AcpAgentExitedEvent{"s1", "mock", "agent-1", std::nullopt, "never", 0, 0}});
  notify("s1", update(R"({"n":"ours"})"));

  // Sent last but received first, so none of the earlier events reached this stream.
  auto got = next(events);
  ASSERT_TRUE(got);
  EXPECT_EQ(json_text::write(got->params->at("update")), R"({"n":"ours"})");
  auto exit = run(exits.next());
  ASSERT_TRUE(exit);
  EXPECT_EQ(json_text::write(agent_exit_event_json(*exit)),
            R"({"agentType":"mock","exitCode":null,"maxRestarts":0,"processId":"agent-1","restart":"never","restartCount":0,"sessionId":"s1"})");
  EXPECT_EQ(listed(), std::vector<std::string>{"s1"}) << "an exit closes nothing";

  std::vector<std::string> warnings;
  for (const auto& e : logs.events())
    if (e.level == log::Level::Warn && e.target == "velkor::client::sessions") warnings.push_back(e.message);
  // Ten events give five warnings, in the order of sending; the first six account for just two.
  // The exit is logged although it is delivered to the exit stream as well.
  EXPECT_EQ(warnings, (std::vector<std::string>{"failed to deliver acp extension event", "failed to deliver acp extension event",
                                                "received acp event for unknown session", "acp agent stderr",
                                                "acp agent adapter exited unexpectedly"}));
  for (const auto& e : logs.events()) {
    if (e.message != "acp agent stderr") continue;
    std::map<std::string, std::string> fields(e.fields.begin(), e.fields.end());
    EXPECT_EQ(fields["session_id"], "s1");
    EXPECT_EQ(fields["agent_type"], "mock");
    EXPECT_EQ(fields["process_id"], "agent-1");
    EXPECT_EQ(fields["chunk"], "oops\x1b[2J\n");  // the log's sink escapes it, not the event
  }
}


// --- prompts ----------------------------------------------------------------------------------------

std::string chunk_of(std::string_view text) {
  // The text goes in unescaped, so it must hold no quotes, backslashes or control characters.
  return fmt::format(
      R"({{"jsonrpc":"2.0","method":"session/update","params":{{"update":{{"sessionUpdate":"agent_message_chunk","content":{{"type":"text","text":"{}"}}}}}}}})",
      text);
}

// The event frame of one notification of session s1 of vm-1, as bytes to send as they are.
Bytes event_frame(const std::string& notification) {
  // Encoding is separate from sending, so the bounds tests can build a frame once and send it many
  // times. The frame carries the same scope as scope(); under another VM the pump would not
  // deliver it.
  const sidecar::ProtocolFrame frame{sidecar::EventFrame{
      sidecar::protocol_schema(), sidecar::OwnershipScope{sidecar::VmOwnership{"connection-1", "session-1", "vm-1"}},
      sidecar::EventPayload{sidecar::ExtEnvelope{
          .namespace_ = std::string(acp::acp_namespace),
          .payload = bare::encode(acp::AcpEvent{acp::AcpSessionNotificationEvent{"s1", notification}})}}}};
  return *sidecar::WireFrameCodec{sidecar::kInitialMaxFrameBytes}.encode(frame);
}

TEST_F(SessionsTest, APromptCollectsTheChunksSentBeforeItsAnswer) {
  ASSERT_TRUE(create());
  acp_.locked([&] {
    rpc_answer_ = R"({"jsonrpc":"2.0","id":0,"result":{"stopReason":"end_turn"}})";
    before_answer_ = [&](const acp::AcpSessionRequest&) {
      // Only message chunks with text count: Hel and lo give Hello, while the thought chunk and
      // the image leave nothing. The frames are sent ahead of the answer, so the prompt must have
      // taken them all in before it returns.
      for (const std::string& n : {chunk_of("Hel"), update(R"({"sessionUpdate":"agent_thought_chunk","content":{"text":"hmm"}})"),
                                   update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image"}})"),
                                   chunk_of("lo")})
        vm_.sidecar().send_raw(event_frame(n).span());
    };
  });
  auto result = run(sessions().prompt("s1", "hello"));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->text, "Hello");
  EXPECT_EQ(json_text::write(*result->response.result), R"({"stopReason":"end_turn"})");
  std::vector<std::optional<std::string>> sent;
  for (const auto& r : acp_.requests())
    if (const auto* s = std::get_if<acp::AcpSessionRequest>(&r.value)) sent.push_back(s->params);
  EXPECT_EQ(sent, (std::vector<std::optional<std::string>>{R"({"prompt":[{"text":"hello","type":"text"}]})"}));

  auto unknown = run(sessions().prompt("zz", "hello"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "session not found: zz");
}

TEST_F(SessionsTest, APromptsTextAndChunksAreBounded) {
  ASSERT_TRUE(create());
  // 16 chunks of 1 MiB fill the text exactly; one byte more fails, with the total it would reach.
  const Bytes mebibyte = event_frame(chunk_of(std::string(1 << 20, 'x')));
  const Bytes one = event_frame(chunk_of("y"));
  // Read by the hook on the sidecar's thread while the test changes it between the prompts, hence
  // atomic.
  std::atomic<int> shape = 0;
  acp_.locked([&] {
    before_answer_ = [&](const acp::AcpSessionRequest&) {
      for (int i = 0; i < 16; ++i) vm_.sidecar().send_raw(mebibyte.span());
      if (shape == 1) vm_.sidecar().send_raw(one.span());
    };
  });
  auto full = run(sessions().prompt("s1", "fill"));
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->text.size(), kPromptTextLimit);
  shape = 1;
  auto over = run(sessions().prompt("s1", "one more"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "sidecar error: prompt text capture is 16777217 bytes, limit is 16777216");
}

TEST_F(SessionsTest, APromptTracksAtMost262144Chunks) {
  ASSERT_TRUE(create());
  const Bytes empty = event_frame(chunk_of(""));
  acp_.locked([&] {
    before_answer_ = [&](const acp::AcpSessionRequest&) {
      // The loop includes its upper bound and sends 262145 chunks, one too many. Their text is
      // empty, so the limit on text cannot be what fails the prompt.
      for (std::uint64_t i = 0; i <= kPromptChunkLimit; ++i) vm_.sidecar().send_raw(empty.span());
    };
  });
  auto many = run(sessions().prompt("s1", "many"));
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().text(),
            "sidecar error: prompt chunk tracking limit exceeded: at most 262144 chunks can be captured per prompt");
}

TEST_F(SessionsTest, APromptCutShortByACloseReturnsTheClosedAnswerAndTheTextSoFar) {
  ASSERT_TRUE(create());
  acp_.locked([&] {
    held_session_ = "s1";
    // The request is held, but the hook still runs, so the chunk arrives although no answer ever
    // does.
    before_answer_ = [&](const acp::AcpSessionRequest&) { vm_.sidecar().send_raw(event_frame(chunk_of("so far")).span()); };
  });
  auto prompting = runtime::spawn(vm_.runtime().loop(1), sessions().prompt("s1", "hello"));
  // The chunk has reached the session once a later event of the VM has reached another's stream.
  ASSERT_TRUE(testing::eventually([&] { return count_requests(1) == 1; }));
  acp_.locked([&] { next_id_ = "probe"; });
  ASSERT_TRUE(create());
  auto probe = on_loop([&] { return sessions().on_session_event("probe"); }).value();
  notify("probe", update("{}"));
  ASSERT_TRUE(next(probe));
  ASSERT_TRUE(on_loop([&] { return sessions().close_session("s1"); }));
  auto result = run([](runtime::JoinHandle<ClientResult<PromptResult>>& h) -> Task<ClientResult<PromptResult>> {
    auto joined = co_await h.join();
    co_return std::move(joined.value());
  }(prompting));
  // The cut is no failure of the call: the collected text comes back together with a response that
  // carries the session-closed error.
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->text, "so far");
  ASSERT_TRUE(result->response.error);
  EXPECT_EQ(result->response.error->code, -32000);
}

// --- permission questions --------------------------------------------------------------------------

TEST_F(SessionsTest, APermissionQuestionIsAnsweredByAClientOrByNobody) {
  ASSERT_TRUE(create());
  // The question is spawned because it waits for its reply while the test plays the client. The
  // wait defaults to kPermissionWait and is shortened where the time-out itself is tested.
  const auto ask = [&](std::string id, std::chrono::milliseconds wait = kPermissionWait) {
    return runtime::spawn(vm_.runtime().loop(1),
                          sessions().deliver_sidecar_permission_request("s1", std::move(id), parse(R"({"description":"Run ls?","x":1})"), wait));
  };
  // The optional is the answer to pass on: reject is an answer, an empty one means that none was
  // given.
  const auto outcome = [&](runtime::JoinHandle<std::optional<std::string>>& h) {
    return run([](runtime::JoinHandle<std::optional<std::string>>& h) -> Task<std::optional<std::string>> {
      auto joined = co_await h.join();
      co_return std::move(joined.value());
    }(h));
  };
  // Nobody watches: "reject" at once; an unknown session: no answer.
  auto unwatched = ask("p0");
  EXPECT_EQ(outcome(unwatched), std::optional<std::string>("reject"));
  EXPECT_EQ(run(sessions().deliver_sidecar_permission_request("zz", "p0", json::value(nullptr))), std::nullopt);

  auto requests = on_loop([&] { return sessions().on_permission_request("s1"); }).value();
  auto first = ask("p1");
  auto seen = run(requests.next());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->permission_id, "p1");
  EXPECT_EQ(seen->description, std::optional<std::string>("Run ls?"));
  // The same id again while the first waits: broadcast, and rejected at once.
  auto twin = ask("p1");
  // The waiting slot is kept by permission id and belongs to the first question. The twin must not
  // replace it, or the reply below would miss the question still waiting.
  EXPECT_EQ(outcome(twin), std::optional<std::string>("reject"));
  auto twin_seen = run(requests.next());
  ASSERT_TRUE(twin_seen);
  EXPECT_EQ(twin_seen->permission_id, "p1");
  auto answered = run(sessions().respond_permission("s1", "p1", PermissionReply::Always));
  ASSERT_TRUE(answered);
  // The response is made on the client's side without a request to the agent, as the list relayed
  // below shows: it holds only the second reply.
  EXPECT_EQ(json_text::write(*answered->result), R"({"permissionId":"p1","reply":"always","via":"sidecar-request"})");
  EXPECT_EQ(answered->id, std::optional<JsonRpcId>(JsonRpcId{std::monostate{}}));
  EXPECT_EQ(outcome(first), std::optional<std::string>("always"));
  // A second answer finds no question waiting: it goes to the agent.
  ASSERT_TRUE(run(sessions().respond_permission("s1", "p1", PermissionReply::Once)));
  std::vector<std::string> relayed;
  for (const auto& r : acp_.requests())
    if (const auto* s = std::get_if<acp::AcpSessionRequest>(&r.value)) relayed.push_back(s->method + " " + s->params.value_or(""));
  EXPECT_EQ(relayed, std::vector<std::string>{R"(request/permission {"permissionId":"p1","reply":"once"})"});

  // An answer through the request's responder; a question nobody answers in time; one the close rejects.
  auto through = ask("p2");
  auto held = run(requests.next());
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->responder.send(PermissionReply::Once));
  EXPECT_EQ(outcome(through), std::optional<std::string>("once"));
  auto late = ask("p3", std::chrono::milliseconds(20));
  // A time-out gives no answer at all, which is different from reject.
  EXPECT_EQ(outcome(late), std::nullopt);
  const auto slots = [&] {
    return on_loop([&] {
      return *sessions().require_session("s1", [](SessionEntry& e) {
        MutexLock lock(e.responders_mutex);
        return e.responders.size();
      });
    });
  };
  EXPECT_EQ(slots(), 0u) << "a question that timed out leaves no slot";
  auto closing = ask("p4");
  // Closing before the question has its slot would show another case, so the test waits until it
  // is registered.
  ASSERT_TRUE(testing::eventually([&] { return slots() == 1; }));
  ASSERT_TRUE(on_loop([&] { return sessions().close_session("s1"); }));
  EXPECT_EQ(outcome(closing), std::optional<std::string>("reject"));
}

TEST_F(SessionsTest, AnAnswerTakenAsTheWaitEndsStillCounts) {
  ASSERT_TRUE(create());
  auto requests = on_loop([&] { return sessions().on_permission_request("s1"); }).value();
  auto asking = runtime::spawn(vm_.runtime().loop(1), sessions().deliver_sidecar_permission_request(
                                                          "s1", "p1", json::value(nullptr), std::chrono::milliseconds(200)));
  ASSERT_TRUE(run(requests.next()));
  // A client takes the slot, and the wait ends before the reply is handed over.
  auto slot = on_loop([&] {
    // Extracting takes the node out of the map under the lock and the responder is moved out of
    // it, so the map has no slot for p1 when the wait of 200 ms ends.
    return *sessions().require_session("s1", [](SessionEntry& e) {
      MutexLock lock(e.responders_mutex);
      auto node = e.responders.extract("p1");
      return std::move(node.mapped());
    });
  });
  // Past the wait, the time-out branch finds no slot. (Were the reply sent before the timer fired, it
  // would be taken as any answer is: the test cannot fail for being early, only miss its point.)
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  (void)slot.send(PermissionReply::Always);
  auto result = run([](runtime::JoinHandle<std::optional<std::string>>& h) -> Task<std::optional<std::string>> {
    auto joined = co_await h.join();
    co_return std::move(joined.value());
  }(asking));
  // With its slot gone, the question waits for the reply past its limit instead of giving up; an
  // empty result would mean that a reply already under way was lost.
  EXPECT_EQ(result, std::optional<std::string>("always"));
}

}  // namespace
}  // namespace velkor::client
