// The one sorting of a sidecar answer: the kind asked for, or a client error that says why not.
#include "client/sidecar_call.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor::client {
namespace {

using sidecar::ResponsePayload;
using sidecar_client::TransportError;
using sidecar_client::TransportResult;
using Stage = CallFailure::Stage;

// One row: the answer fed in, the wording to use when the kind is wrong, and the stage and text
// that must come out. The text is also printed on a failed check, so a failing row names itself.
struct Case {
  TransportResult<ResponsePayload> answer;
  Unexpected unexpected;
  Stage stage;
  std::string text;
};

TEST(SidecarCall, AnAnswerIsTheKindAskedForOrAClientErrorThatSaysWhyNot) {
  const Case cases[] = {
      {std::unexpected(TransportError::sidecar("sidecar transport closed")), {"unexpected: "}, Stage::Transport,
       "sidecar error: sidecar transport closed"},
      {std::unexpected(TransportError::protocol(sidecar::ProtocolCodecError(sidecar::codec_error::FrameTooLarge{9, 8}))),
       {"unexpected: "}, Stage::Transport, "transport error: protocol frame is 9 bytes, limit is 8"},
      {ResponsePayload{sidecar::RejectedResponse{"ENOENT", "no such file"}}, {"unexpected: "}, Stage::Rejected,
       "kernel error [ENOENT]: no such file"},
      {ResponsePayload{sidecar::VmDisposedResponse{"vm-1"}}, {"Execute: unexpected response "}, Stage::Unexpected,
       "sidecar error: Execute: unexpected response VmDisposedResponse(VmDisposedResponse { vm_id: \"vm-1\" })"},
      {ResponsePayload{sidecar::VmDisposedResponse{"vm-1"}}, {"unexpected configure_vm response", false},
       Stage::Unexpected, "sidecar error: unexpected configure_vm response"},
  };
  // The rows are all sorted as VmCreatedResponse and none of them holds one, so each must fail.
  // The transport and rejection rows carry the prefix "unexpected: " too, yet their texts must not
  // show it: that wording is for a wrong kind alone.
  for (const Case& c : cases) {
    auto sorted = sort_answer<sidecar::VmCreatedResponse>(c.answer, c.unexpected);
    ASSERT_FALSE(sorted) << c.text;
    EXPECT_EQ(sorted.error().stage, c.stage) << c.text;
    EXPECT_EQ(sorted.error().error.text(), c.text);
    // The second function drops the stage and hands back the client error itself, so its text has
    // to agree with the first.
    EXPECT_EQ(sorted_answer<sidecar::VmCreatedResponse>(c.answer, c.unexpected).error().text(), c.text);
    // Only a transport failure stays out of the error chain as a client error.
    const Error chained = sorted.error().as_error();
    // The text survives the conversion at each stage, so what became of the client error shows
    // only in the lookup below.
    EXPECT_EQ(chained.text(), c.text);
    EXPECT_EQ(ClientError::from(chained) == nullptr, c.stage == Stage::Transport) << c.text;
  }
}

TEST(SidecarCall, TheExpectedKindAndAnyAnswerButARejection) {
  const TransportResult<ResponsePayload> created = ResponsePayload{sidecar::VmCreatedResponse{"vm-7"}};
  EXPECT_EQ(sort_answer<sidecar::VmCreatedResponse>(created, {"unexpected"})->vm_id, "vm-7");
  // With AnyAnswer no kind can be the wrong one, so the empty wording is enough here. A rejection
  // still fails, as the last check shows.
  EXPECT_TRUE(sort_answer<AnyAnswer>(created, {}));
  const TransportResult<ResponsePayload> rejected = ResponsePayload{sidecar::RejectedResponse{"EBADF", "gone"}};
  EXPECT_EQ(sort_answer<AnyAnswer>(rejected, {}).error().stage, Stage::Rejected);
}

}  // namespace
}  // namespace velkor::client
