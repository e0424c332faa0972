// The session actions through the built library, behind the scriptable sidecar answering as one
// agent: the exact creation and state-read requests, the bare-text reply, the stored row listed as
// running, the close with its request and the deletion of the row, a second close, an unknown id,
// and a session that cannot be stored.
#include "acp-protocol/messages.h"
#include "codec/bare.h"
#include "testing/programs_actor.h"
#include "testing/recorded_sidecar.h"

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

}  // namespace
}  // namespace velkor::testing
