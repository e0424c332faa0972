#include "codec/bare.h"
#include "codec/debug_form.h"
#include "sidecar-protocol/protocol.h"
#include "sidecar-protocol/catalogue_testing.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor::sidecar {
namespace {

using namespace catalogue_testing;

constexpr std::string_view schema = "15 'velkor-native-sidecar' 07 00";

ProtocolSchema ours() { return {std::string(protocol_schema_name), protocol_schema_version}; }

std::string frame_head(std::string_view tag, std::string_view rest) {
  return std::string(tag) + " " + std::string(schema) + " " + std::string(rest);
}

TEST(SidecarWire, FramesCarryTagSchemaIdScopeAndPayload) {
  expect_wire(ProtocolFrame{RequestFrame{ours(), 1, {Connection{"c1"}}, {GetZombieTimerCountRequest{}}}},
              frame_head("00", "01 00 00 00 00 00 00 00 00 02 'c1' 16"));
  expect_wire(ProtocolFrame{RequestFrame{ours(), 2, {Connection{"c1"}},
                                         {OpenSessionRequest{{Shared{"default"}}, {{"k", "v"}}}}}},
              frame_head("00", "02 00 00 00 00 00 00 00 00 02 'c1' 01 00 01 07 'default' 01 01 'k' 01 'v'"));
  expect_wire(ProtocolFrame{RequestFrame{ours(), 3, {Session{"c1", "s1"}},
                                         {CreateVmRequest{GuestRuntimeKind::Runtime0, "{}"}}}},
              frame_head("00", "03 00 00 00 00 00 00 00 01 02 'c1' 02 's1' 02 00 02 '{}'"));
  // An event has no request id: the scope follows the schema.
  expect_wire(ProtocolFrame{EventFrame{ours(), {VmOwnership{"c1", "s1", "v1"}},
                                       {VmLifecycleEvent{VmLifecycleState::Ready}}}},
              frame_head("02", "02 02 'c1' 02 's1' 02 'v1' 00 01"));
}

TEST(SidecarWire, RequestPayloadsHaveTheirLayouts) {
  const std::pair<RequestPayload, std::string_view> cases[] = {
      {{GetProcessSnapshotRequest{}}, "12"},
      {{GetProvidedCommandsRequest{}}, "20"},
      {{DisposeVmRequest{DisposeReason::Reason0}}, "03 00"},
      {{ResizePtyRequest{"p", 80, 24}}, "1D 01 'p' 50 00 18 00"},
      {{VmFetchRequest{80, "GET", "/", "{}", std::nullopt}}, "1A 50 00 03 'GET' 01 '/' 02 '{}' 00"},
      {{VmFetchRequest{80, "GET", "/", "{}", ""}}, "1A 50 00 03 'GET' 01 '/' 02 '{}' 01 00"},
      {{ExecuteRequest{.process_id = "p"}}, "0E 01 'p' 00 00 00 00 00 00 00"},
      {{ConfigureVmRequest{.software = {{"a", "/"}}}}, "05 00 01 01 'a' 01 '/' 00 00 00 00 00 00 00 00 00 00"},
      {{WriteStdinRequest{"p", Bytes(std::string_view("x"))}}, "0F 01 'p' 01 'x'"},
      {{ExtEnvelope{"p", Bytes(std::string_view("x"))}}, "1B 01 'p' 01 'x'"},
  };
  for (const auto& [payload, bytes] : cases) expect_wire(payload, bytes);
  expect_wire(GuestFilesystemCallRequest{.operation = GuestFilesystemOperation::Stat, .path = "/"},
              "05 01 2F 00 00 00 00 00 00 00 00 00 00 00 00 00");
}

TEST(SidecarWire, PlacementAndPermissionScopesHaveTheirLayouts) {
  expect_wire(SidecarPlacement{Shared{}}, "00 00");
  expect_wire(SidecarPlacement{Shared{"default"}}, "00 01 07 'default'");
  expect_wire(FsPermissionScope{Mode{PermissionMode::Deny}}, "00 02");
  expect_wire(FsPermissionScope{FsPermissionRuleSet{}}, "01 00 00");
  expect_wire(PatternPermissionScope{PatternPermissionRuleSet{PermissionMode::Ask, {}}}, "01 01 01 00");
}

TEST(SidecarWire, EveryUnionAndEnumerationRefusesTheFirstIndexPastItsEnd) {
  const Limit limits[] = {
      {"ProtocolFrame", 5, &tag_error<ProtocolFrame>},
      {"OwnershipScope", 3, &tag_error<OwnershipScope>},
      {"RequestPayload", 33, &tag_error<RequestPayload>},
      {"ResponsePayload", 35, &tag_error<ResponsePayload>},
      {"EventPayload", 5, &tag_error<EventPayload>},
      {"SidecarRequestPayload", 3, &tag_error<SidecarRequestPayload>},
      {"SidecarResponsePayload", 3, &tag_error<SidecarResponsePayload>},
      {"SidecarPlacement", 2, &tag_error<SidecarPlacement>},
      {"FsPermissionScope", 2, &tag_error<FsPermissionScope>},
      {"PatternPermissionScope", 2, &tag_error<PatternPermissionScope>},
      {"VmLifecycleState", 5, &tag_error<VmLifecycleState>},
      {"OutputChannel", 2, &tag_error<OutputChannel>},
      {"DisposeReason", 3, &tag_error<DisposeReason>},
      {"PermissionMode", 3, &tag_error<PermissionMode>},
      {"GuestFilesystemOperation", 25, &tag_error<GuestFilesystemOperation>},
      {"FilesystemOperation", 7, &tag_error<FilesystemOperation>},
      {"RootFilesystemEntryKind", 3, &tag_error<RootFilesystemEntryKind>},
      {"ContentEncoding", 2, &tag_error<ContentEncoding>},
      {"GuestRuntimeKind", 3, &tag_error<GuestRuntimeKind>},
      {"WasmPermissionTier", 4, &tag_error<WasmPermissionTier>},
      {"OverlayMode", 2, &tag_error<OverlayMode>},
      {"CommandPermission", 4, &tag_error<CommandPermission>},
      {"ProcessSnapshotStatus", 3, &tag_error<ProcessSnapshotStatus>},
      {"SignalDispositionAction", 3, &tag_error<SignalDispositionAction>},
  };
  expect_limits(limits);
}

TEST(SidecarWire, ResponsesReadAsTheirLayoutsSay) {
  auto read = [](std::string_view bytes) {
    const Bytes input = wire(bytes);
    auto r = bare::decode<ResponsePayload>(input.span());
    return r ? debug::to_string(*r) : r.error().text();
  };
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"22 00", "ProvidedCommandsResponse(ProvidedCommandsResponse { packages: [] })"},
      {"80 80 80 80 10", "Enum identifiers larger than u32 are not supported"},
      {"0E 01 'p' 02 07 00 00 00", "ProcessStartedResponse(ProcessStartedResponse { process_id: \"p\", pid: Some(7) })"},
      {"19 01 'k' 05 00 00 00 00 00 00 00 00",
       "PersistenceStateResponse(PersistenceStateResponse { key: \"k\", found: true, payload_size_bytes: 0 })"},
      {"0C 05 01 FF", "invalid utf-8 in string"},
      {"1F 01 'p' 50 00 18", "unexpected end of input"},
      {"15 01 'p' 02 01 00 00 00 00 00 00 00 00 00 01 00 00 00 01 00 09 00 00 00",
       "SignalStateResponse(SignalStateResponse { process_id: \"p\", handlers: {1: SignalHandlerRegistration { action: "
       "Ignore, mask: [], flags: 9 }} })"},
  };
  for (const auto& [bytes, shown] : cases) EXPECT_EQ(read(bytes), shown) << bytes;
}

TEST(SidecarWire, AFrameWithAnUnknownScopeDoesNotRead) {
  const Bytes input = wire(frame_head("02", "03"));
  auto frame = bare::decode<ProtocolFrame>(input.span());
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().text(), "invalid value: integer `3`, expected variant index 0 <= i < 3");
}

TEST(SidecarDebugForm, ShowsTheVariantThenItsRecord) {
  EXPECT_EQ(debug::to_string(ResponsePayload{ZombieTimerCountResponse{3}}),
            "ZombieTimerCountResponse(ZombieTimerCountResponse { count: 3 })");
  EXPECT_EQ(debug::to_string(ResponsePayload{ProcessStartedResponse{"p", std::nullopt}}),
            "ProcessStartedResponse(ProcessStartedResponse { process_id: \"p\", pid: None })");
  EXPECT_EQ(debug::to_string(ResponsePayload{GuestFilesystemResultResponse{
                .operation = GuestFilesystemOperation::ReadFile, .path = "/", .encoding = ContentEncoding::Utf8}}),
            "GuestFilesystemResultResponse(GuestFilesystemResultResponse { operation: ReadFile, path: \"/\", content: "
            "None, encoding: Some(Utf8), entries: None, stat: None, exists: None, target: None })");
  // Fields whose protocol names are C++ keywords show under the protocol's names.
  EXPECT_EQ(debug::to_string(ResponsePayload{ExtEnvelope{"n", Bytes(std::string_view("\x01"))}}),
            "ExtEnvelope(ExtEnvelope { namespace: \"n\", payload: [1] })");
  // The authentication token never shows.
  EXPECT_EQ(debug::to_string(RequestPayload{AuthenticateRequest{"velkor-client", "s3cret-token", 7, 1}}),
            "AuthenticateRequest(AuthenticateRequest { client_name: \"velkor-client\", auth_token: <redacted>, "
            "protocol_version: 7, bridge_version: 1 })");
}

}  // namespace
}  // namespace velkor::sidecar
