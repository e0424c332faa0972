// JS-bridge calls from the sidecar, routed by session to the registered handler, and the ids and
// keys the client addresses the sidecar by.
#include "client/js_bridge.h"

#include "runtime/block_on.h"
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace velkor::client {
namespace {

using sidecar::JsBridgeResultResponse;

TEST(SessionKey, IsTheConnectionANulAndTheSessionWhateverTheScope) {
  // The length 5 has to be given, since a string made from the literal alone would end at the NUL,
  // after "c1".
  EXPECT_EQ(sidecar_session_key("c1", "s1"), std::string("c1\0s1", 5));
  EXPECT_EQ(sidecar_session_key("", ""), std::string(1, '\0'));
  // The VM id does not enter the key, so all VMs of a session share one handler.
  EXPECT_EQ(wire_ownership_session_key(wire_vm_ownership("c1", "s1", "vm1")),
            wire_ownership_session_key(wire_session_ownership("c1", "s1")));
  // A connection scope names no session, so there is no key to look under.
  EXPECT_EQ(wire_ownership_session_key(wire_connection_ownership("c1")), std::nullopt);
}

TEST(Registry, KeepsTheFirstEntryAndSeparatesTransports) {
  Registry<int> r;
  r.insert(1, "k", 10);
  r.insert(1, "k", 11);
  r.insert(2, "k", 20);
  EXPECT_EQ(r.find(1, "k"), 10);
  EXPECT_EQ(r.find(2, "k"), 20);
  EXPECT_EQ(r.find(3, "k"), std::nullopt);
  // The second insert was ignored and the value is still 10, so the condition is false and the
  // entry stays for the next remove.
  EXPECT_EQ(r.remove_if(1, "k", [](int v) { return v == 11; }), std::nullopt);
  EXPECT_EQ(r.remove(1, "k"), 10);
  EXPECT_EQ(r.find(1, "k"), std::nullopt);
  // What is left is the entry of transport 2; removing a key touches one transport only.
  EXPECT_EQ(r.size(), 1u);
}

class JsBridge : public ::testing::Test {
 protected:
  void SetUp() override { rt_ = std::move(*runtime::Runtime::create({.loops = 2, .name = "jsb"})); }
  // The registered handler holds a pointer to this fixture, so it has to leave the process-wide
  // registry before the fixture is gone.
  void TearDown() override {
    session_js_bridge_callbacks().remove(kSerial, sidecar_session_key("c1", "s1"));
    rt_.reset();
  }

  // The answer to one request with `args` under `scope`.
  JsBridgeResultResponse call(sidecar::SidecarRequestPayload payload, sidecar::OwnershipScope scope,
                              std::uint64_t serial = kSerial) {
    // The callback is bound to a transport's serial when it is made; the scope passed with each
    // call supplies the other half of the lookup.
    auto callback = js_bridge_call_callback(serial);
    auto done = runtime::block_on(rt_->loop(1), (*callback)(std::move(payload), std::move(scope)));
    auto answer = std::move(done.value()).value();
    // std::get throws on a response of another kind, so a wrong kind fails the test here.
    return std::get<JsBridgeResultResponse>(answer.value);
  }
  JsBridgeResultResponse call(std::string args, sidecar::OwnershipScope scope = wire_vm_ownership("c1", "s1", "vm9")) {
    return call({sidecar::JsBridgeCallRequest{"call-1", "root", "readFile", std::move(args)}}, std::move(scope));
  }

  // Registers a handler that answers from the call's args: {"fail": text}, {"none": true}, or the
  // args themselves as the result.
  void register_echo() {
    // The lambda is a coroutine and reaches "this" through its closure, so the closure has to live
    // until the call ends; the shared pointer provides for that.
    auto handler = std::make_shared<const config::JsBridgeHandler>(
        [this](config::SidecarJsBridgeCall c) -> runtime::Task<config::JsBridgeOutcome> {
          ++calls_;
          last_operation_ = c.mount_id + "/" + c.operation;
          if (const auto* o = c.args.if_object()) {
            if (const auto* fail = o->if_contains("fail")) co_return std::unexpected(std::string(fail->as_string()));
            // An empty optional is not the same as a JSON null: it gives an answer with neither
            // result nor error, while null gives the result text "null".
            if (o->contains("none")) co_return std::optional<boost::json::value>();
          }
          co_return std::optional<boost::json::value>(std::move(c.args));
        });
    session_js_bridge_callbacks().insert(kSerial, sidecar_session_key("c1", "s1"), handler);
  }

  static constexpr std::uint64_t kSerial = 0xfeed0001;
  std::unique_ptr<runtime::Runtime> rt_;
  std::atomic<int> calls_{0};
  std::string last_operation_;
};

TEST_F(JsBridge, AnswersEveryCallWithTheHandlersOutcomeOrWhyNot) {
  register_echo();
  struct Case {
    std::string args;
    JsBridgeResultResponse want;
  };
  const Case cases[] = {
      {R"( {"b":[1,2.5],"a":"x"} )", {"call-1", R"({"a":"x","b":[1,2.5]})", std::nullopt}},
      {"null", {"call-1", "null", std::nullopt}},
      {R"("text")", {"call-1", R"("text")", std::nullopt}},
      {R"({"none":true})", {"call-1", std::nullopt, std::nullopt}},
      {R"({"fail":"ENOENT: no such file"})", {"call-1", std::nullopt, "ENOENT: no such file"}},
      {"", {"call-1", std::nullopt, "Invalid js_bridge args: syntax error at offset 0: unexpected end of input"}},
      {"{", {"call-1", std::nullopt, "Invalid js_bridge args: syntax error at offset 1: unexpected end of input"}},
  };
  // The handler's error text is passed on unchanged. Arguments that do not parse are answered with
  // the parser's message and the offset at which the text broke off: 0 for the empty text, 1 for
  // "{".
  for (const auto& c : cases) EXPECT_EQ(call(c.args), c.want) << c.args;
  // Five of the seven cases have valid arguments. The two that do not parse never reach the
  // handler.
  EXPECT_EQ(calls_.load(), 5);
  EXPECT_EQ(last_operation_, "root/readFile");
}

TEST_F(JsBridge, RoutesBySessionAndTransportAlone) {
  register_echo();
  const JsBridgeResultResponse none{"call-1", std::nullopt, "No js_bridge callback registered for sidecar session"};
  // The handler was registered without naming a VM, so a VM it has never heard of is served as
  // well.
  EXPECT_EQ(call("1", wire_vm_ownership("c1", "s1", "another-vm")).result, "1");
  EXPECT_EQ(call("1", wire_session_ownership("c1", "s1")).result, "1");
  // A scope without a session key gets the same answer as a session for which nothing is
  // registered.
  EXPECT_EQ(call("1", wire_connection_ownership("c1")), none);
  EXPECT_EQ(call("1", wire_session_ownership("c1", "s2")), none);
  // The same ids through another sidecar's transport reach nothing of this one.
  EXPECT_EQ(call({sidecar::JsBridgeCallRequest{"call-1", "root", "readFile", "1"}}, wire_session_ownership("c1", "s1"),
                 kSerial + 1),
            none);
  // Only the first two calls got to the handler; the others were answered without it.
  EXPECT_EQ(calls_.load(), 2);
  // Other kinds of request are answered under the call id "unknown".
  EXPECT_EQ(call({sidecar::HostCallbackRequest{"inv", "k", "{}", 0}}, wire_session_ownership("c1", "s1")),
            (JsBridgeResultResponse{"unknown", std::nullopt, "js-bridge callback received a host callback request"}));
  // Unlike the host-tool callback, this one answers an extension request with a bridge result, not
  // with an extension envelope.
  EXPECT_EQ(call({sidecar::ExtEnvelope{"acp", {}}}, wire_session_ownership("c1", "s1")),
            (JsBridgeResultResponse{"unknown", std::nullopt, "js-bridge callback received an extension request"}));
}

}  // namespace
}  // namespace velkor::client
