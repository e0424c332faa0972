#include "sidecar-protocol/catalogue_testing.h"
#include "sidecar-protocol/wire.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor::sidecar {
namespace {

using catalogue_testing::wire;

ProtocolFrame request(std::int64_t id, RequestPayload payload, ProtocolSchema schema = protocol_schema()) {
  return ProtocolFrame{RequestFrame{std::move(schema), id, OwnershipScope{Connection{"c1"}}, std::move(payload)}};
}

ProtocolFrame envelope_of(std::size_t payload_bytes) {
  Bytes b;
  b.resize(payload_bytes);
  return request(1, RequestPayload{ExtEnvelope{"n", std::move(b)}});
}

std::size_t encoded_payload_size(const ProtocolFrame& f) {
  return WireFrameCodec{.max_frame_bytes = SIZE_MAX}.encode(f)->size() - 4;
}

TEST(FrameCodec, TheAuthenticationFrameIs82BytesBehindItsPrefix) {
  ProtocolFrame auth{RequestFrame{protocol_schema(), 1, OwnershipScope{Connection{"client-hint"}},
                                  RequestPayload{AuthenticateRequest{"velkor-client", "hostlink-guest", 7, 1}}}};
  auto bytes = WireFrameCodec{}.encode(auth);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, wire("00 00 00 52 00 15 'velkor-native-sidecar' 07 00 01 00 00 00 00 00 00 00 "
                         "00 0b 'client-hint' 00 0d 'velkor-client' 0e 'hostlink-guest' 07 00 01 00 00 00"));
  auto back = WireFrameCodec{}.decode(bytes->span());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, auth);
}

TEST(FrameCodec, DecodingFailuresComeInTheirOrder) {
  const Bytes good = *WireFrameCodec{}.encode(request(1, RequestPayload{GetZombieTimerCountRequest{}}));
  Bytes padded_counted = good;  // one frame plus two bytes, counted by the prefix
  padded_counted.append(std::string_view("xy"));
  padded_counted.data()[3] = static_cast<std::uint8_t>(padded_counted.data()[3] + 2);
  Bytes padded_uncounted = good;
  padded_uncounted.append(std::string_view("xy"));
  struct Case {
    const char* what;
    Bytes bytes;
    std::size_t limit;
    std::string error;  // "" for success
  };
  const Case cases[] = {
      {"empty", Bytes(), 100, "protocol frame is truncated: only 0 bytes provided"},
      {"three bytes", wire("00 00 00"), 100, "protocol frame is truncated: only 3 bytes provided"},
      {"empty payload", wire("00 00 00 00"), 100, "protocol frame deserialization failed: unexpected end of input"},
      {"empty payload, limit 0", wire("00 00 00 00"), 0, "protocol frame deserialization failed: unexpected end of input"},
      {"too large before anything else", wire("00 01 00 01 00"), 65536, "protocol frame is 65537 bytes, limit is 65536"},
      {"length mismatch", wire("00 01 00 01 00 00 00 00 00 00 00 00 00 00"), 65537,
       "protocol frame length prefix mismatch: declared 65537 bytes, got 10"},
      {"extra bytes counted by the prefix are ignored", padded_counted, 100, ""},
      {"extra bytes the prefix does not count", padded_uncounted, 100,
       "protocol frame length prefix mismatch: declared " + std::to_string(good.size() - 4) + " bytes, got " +
           std::to_string(good.size() - 2)},
      {"an ownership tag of 3", wire("00 00 00 26 00 15 'velkor-native-sidecar' 07 00 01 00 00 00 00 00 00 00 03 02 'c1' 16"), 100,
       "protocol frame deserialization failed: invalid value: integer `3`, expected variant index 0 <= i < 3"},
  };
  for (const auto& c : cases) {
    auto r = WireFrameCodec{.max_frame_bytes = c.limit}.decode(c.bytes.span());
    EXPECT_EQ(r ? std::string() : r.error().text(), c.error) << c.what;
  }
}

TEST(FrameCodec, ValidationComesFirstAndChecksSchemaAndRequestIds) {
  const WireFrameCodec codec;
  struct Case {
    const char* what;
    ProtocolFrame frame;
    std::string error;
  };
  const ProtocolSchema v6{"velkor-native-sidecar", 6}, upper{"Velkor-native-sidecar", 7};
  const Case cases[] = {
      {"request id 0", request(0, RequestPayload{GetZombieTimerCountRequest{}}), "protocol request identifiers must be non-zero"},
      {"a negative id passes", request(-5, RequestPayload{GetZombieTimerCountRequest{}}), ""},
      {"old version", request(1, RequestPayload{GetZombieTimerCountRequest{}}, v6),
       "unsupported protocol schema velkor-native-sidecar@6; expected velkor-native-sidecar@7"},
      {"name differs in case", request(1, RequestPayload{GetZombieTimerCountRequest{}}, upper),
       "unsupported protocol schema Velkor-native-sidecar@7; expected velkor-native-sidecar@7"},
      {"schema is checked before the id", request(0, RequestPayload{GetZombieTimerCountRequest{}}, v6),
       "unsupported protocol schema velkor-native-sidecar@6; expected velkor-native-sidecar@7"},
  };
  for (const auto& c : cases) {
    auto encoded = codec.encode(c.frame);
    EXPECT_EQ(encoded ? std::string() : encoded.error().text(), c.error) << c.what;
    // The same frame, written without the codec's checks, fails (or passes) decoding the same way.
    Bytes raw;
    const Bytes body = bare::encode(c.frame);
    const auto n = body.size();
    for (int shift : {24, 16, 8, 0}) raw.push_back(static_cast<std::uint8_t>(n >> shift));
    raw.append(body.span());
    auto decoded = codec.decode(raw.span());
    EXPECT_EQ(decoded ? std::string() : decoded.error().text(), c.error) << c.what;
  }
  // Events carry no id and are checked only for their schema.
  ProtocolFrame event{EventFrame{v6, OwnershipScope{Connection{"c"}}, EventPayload{}}};
  auto e = codec.encode(event);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().debug(), "UnsupportedSchema { name: \"velkor-native-sidecar\", version: 6 }");
}

TEST(FrameCodec, TheLimitIsInclusiveAndValidationBeatsSize) {
  const ProtocolFrame f = envelope_of(300);
  const std::size_t n = encoded_payload_size(f);
  auto at_limit = WireFrameCodec{.max_frame_bytes = n}.encode(f);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), n + 4);
  EXPECT_EQ(std::vector<std::uint8_t>(at_limit->data(), at_limit->data() + 4),
            (std::vector<std::uint8_t>{0, 0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}));
  auto over = WireFrameCodec{.max_frame_bytes = n - 1}.encode(f);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().debug(), "FrameTooLarge { size: " + std::to_string(n) + ", max: " + std::to_string(n - 1) + " }");
  ProtocolFrame invalid = request(0, RequestPayload{ExtEnvelope{"n", Bytes(std::string(1000, 'x'))}});
  EXPECT_EQ(WireFrameCodec{.max_frame_bytes = 10}.encode(invalid).error().debug(), "InvalidRequestId");
}

TEST(FrameCodec, AResponsesRequestIdReadsFromItsHeadAlone) {
  const WireFrameCodec codec{1u << 20};
  Bytes response = codec.encode(ProtocolFrame{ResponseFrame{protocol_schema(), 42, OwnershipScope{Connection{"c"}},
                                                            ResponsePayload{RejectedResponse{"E", "m"}}}})
                       .value();
  EXPECT_EQ(response_request_id(response.span()), 42);
  response.data()[response.size() - 1] = 0xff;  // the message no longer UTF-8: the frame does not decode
  EXPECT_FALSE(codec.decode(response.span()));
  EXPECT_EQ(response_request_id(response.span()), 42);
  // Other frames, and heads that do not read, have none.
  const Bytes request = codec.encode(ProtocolFrame{RequestFrame{protocol_schema(), 42, OwnershipScope{Connection{"c"}},
                                                                RequestPayload{GetProcessSnapshotRequest{}}}})
                            .value();
  EXPECT_EQ(response_request_id(request.span()), std::nullopt);
  EXPECT_EQ(response_request_id(response.span().first(9)), std::nullopt);
  EXPECT_EQ(response_request_id({}), std::nullopt);
}

TEST(FrameCodec, EveryErrorHasItsTextAndDebugForm) {
  using namespace codec_error;
  struct Case {
    ProtocolCodecError error;
    std::string text;
    std::string debug;
  };
  const Case cases[] = {
      {TruncatedFrame{2}, "protocol frame is truncated: only 2 bytes provided", "TruncatedFrame { actual: 2 }"},
      {LengthPrefixMismatch{5, 3}, "protocol frame length prefix mismatch: declared 5 bytes, got 3",
       "LengthPrefixMismatch { declared: 5, actual: 3 }"},
      {FrameTooLarge{9, 8}, "protocol frame is 9 bytes, limit is 8", "FrameTooLarge { size: 9, max: 8 }"},
      {UnsupportedSchema{"x\"y", 2}, "unsupported protocol schema x\"y@2; expected velkor-native-sidecar@7",
       "UnsupportedSchema { name: \"x\\\"y\", version: 2 }"},
      {InvalidRequestId{}, "protocol request identifiers must be non-zero", "InvalidRequestId"},
      {InvalidRequestDirection{-3, RequestDirection::Host}, "protocol request id -3 must be positive",
       "InvalidRequestDirection { request_id: -3, expected: Host }"},
      {EmptyOwnershipField{"vm_id"}, "protocol ownership field `vm_id` cannot be empty", "EmptyOwnershipField { field: \"vm_id\" }"},
      {EmptyAuthToken{}, "authenticate requests require a non-empty auth token", "EmptyAuthToken"},
      {InvalidOwnershipScope{OwnershipRequirement::SessionOrVm, OwnershipRequirement::Connection},
       "protocol frame requires session-or-vm ownership but carried connection",
       "InvalidOwnershipScope { required: SessionOrVm, actual: Connection }"},
      {SerializeFailure{"no"}, "protocol frame serialization failed: no", "SerializeFailure(\"no\")"},
      {DeserializeFailure{"unexpected end of input"}, "protocol frame deserialization failed: unexpected end of input",
       "DeserializeFailure(\"unexpected end of input\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace velkor::sidecar
