#include "acp-protocol/messages.h"
#include "codec/bare.h"
#include "sidecar-protocol/catalogue_testing.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor::acp {
namespace {

using namespace catalogue_testing;
using sidecar::ExtEnvelope;

ExtEnvelope envelope(std::string ns, std::string_view payload_wire) { return {std::move(ns), wire(payload_wire)}; }

TEST(AcpCatalogue, EveryVariantOfEveryUnionRoundTrips) {
  expect_every_variant_round_trips<AcpRequest>();
  expect_every_variant_round_trips<AcpResponse>();
  expect_every_variant_round_trips<AcpEvent>();
  expect_every_variant_round_trips<AcpCallback>();
  expect_every_variant_round_trips<AcpCallbackResponse>();
}

TEST(AcpCatalogue, EveryUnionAndEnumerationRefusesTheFirstIndexPastItsEnd) {
  const Limit limits[] = {
      {"AcpRequest", 7, &tag_error<AcpRequest>},
      {"AcpResponse", 8, &tag_error<AcpResponse>},
      {"AcpEvent", 3, &tag_error<AcpEvent>},
      {"AcpCallback", 2, &tag_error<AcpCallback>},
      {"AcpCallbackResponse", 2, &tag_error<AcpCallbackResponse>},
      {"AcpAgentRuntime", 3, &tag_error<AcpAgentRuntime>},
  };
  expect_limits(limits);
}

TEST(AcpWire, MessagesHaveTheirLayouts) {
  expect_wire(AcpRequest{AcpGetSessionStateRequest{"s1"}}, "02 02 's1'");
  expect_wire(AcpRequest{AcpSessionRequest{"s", "m", std::nullopt}}, "01 01 's' 01 'm' 00");
  expect_wire(AcpRequest{AcpSessionRequest{"s", "m", "{}"}}, "01 01 's' 01 'm' 01 02 '{}'");
  expect_wire(AcpCallbackResponse{AcpHostRequestCallbackResponse{}}, "01 00");
  expect_wire(AcpEvent{AcpAgentExitedEvent{"s", "a", "p", std::nullopt, "r", 1, 2}},
              "02 01 's' 01 'a' 01 'p' 00 01 'r' 01 00 00 00 02 00 00 00");
}

TEST(AcpEnvelope, ARequestRidesInTheAcpNamespace) {
  const ExtEnvelope wrapped = request_envelope({AcpGetSessionStateRequest{"s1"}});
  EXPECT_EQ(bare::encode(wrapped), wire("12 'kestrix.velkor.acp' 04 02 02 's1'"));
  EXPECT_EQ(callback_response_envelope({AcpHostRequestCallbackResponse{}}),
            envelope("kestrix.velkor.acp", "01 00"));
}

TEST(AcpEnvelope, TheAnswerToARequestIsAnAcpResponseInTheAcpNamespace) {
  auto answer = [](const sidecar::ExtEnvelope& payload) {
    auto r = response_from(payload);
    return r ? debug::to_string(*r) : r.error().text();
  };
  const std::pair<sidecar::ExtEnvelope, std::string_view> cases[] = {
      {envelope("kestrix.velkor.acp", "03 02 's1'"),
       "AcpSessionClosedResponse(AcpSessionClosedResponse { session_id: \"s1\" })"},
      {envelope("kestrix.velkor.acp", "03 02 's1' ff"),
       "AcpSessionClosedResponse(AcpSessionClosedResponse { session_id: \"s1\" })"},
      {envelope("other", "03 02 's1'"), "unexpected ACP Ext namespace: other"},
      {envelope("kestrix.velkor.ACP", "08"), "unexpected ACP Ext namespace: kestrix.velkor.ACP"},
      {envelope("kestrix.velkor.acp", "08"),
       "failed to decode ACP response: invalid value: integer `8`, expected variant index 0 <= i < 8"},
      {envelope("kestrix.velkor.acp", ""), "failed to decode ACP response: unexpected end of input"},
  };
  for (const auto& [payload, shown] : cases) EXPECT_EQ(answer(payload), shown);
}

TEST(AcpEnvelope, AnotherVariantThanTheExpectedOneNamesTheRequest) {
  const AcpRequest request{AcpCreateSessionRequest{}};
  EXPECT_EQ(expect_response<AcpSessionCreatedResponse>(request, {AcpSessionCreatedResponse{"s1"}})->session_id, "s1");
  auto wrong = expect_response<AcpSessionCreatedResponse>(request, {AcpErrorResponse{"c", "m"}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(),
            "unexpected response to AcpCreateSessionRequest: AcpErrorResponse(AcpErrorResponse { code: \"c\", message: "
            "\"m\" })");
}

TEST(AcpEnvelope, EventsAndCallbacksComeOnlyFromTheAcpNamespace) {
  EXPECT_EQ(event_from(envelope("kestrix.velkor.acp", "00 01 's' 01 'n'")),
            (AcpEvent{AcpSessionNotificationEvent{"s", "n"}}));
  EXPECT_EQ(event_from(envelope("other", "00 01 's' 01 'n'")).error().text(), "unknown extension namespace");
  EXPECT_EQ(callback_from(envelope("kestrix.velkor.acp", "01 01 's' 01 'r'")),
            (AcpCallback{AcpHostRequestCallback{"s", "r"}}));
  EXPECT_EQ(callback_from(envelope("other", "01 01 's' 01 'r'")).error().text(), "unknown extension namespace");
  EXPECT_EQ(callback_from(envelope("kestrix.velkor.acp", "01 01 's'")).error().text(),
            "invalid ACP callback: unexpected end of input");
}

}  // namespace
}  // namespace velkor::acp
