// Frames on the sidecar's standard input and output, and what can be wrong with them.
//
// A frame is a 4-byte big-endian payload length N (the only big-endian number of the protocol)
// followed by N bytes holding exactly one `ProtocolFrame` in the binary record encoding. The codec is
// a value holding the largest N it accepts or produces (16 MiB until authentication sets the
// sidecar's limit); it keeps no other state, does no input or output, and may be used from any thread.
//
// `encode` validates first (schema, non-zero request id), finds the payload's size and checks the
// limit, then writes the payload once behind room for the prefix and fills the prefix in: the result
// is ready for the pipe.
// `decode` checks, in this order, that the prefix is there, that the declared length is within the
// limit (before comparing it with what is present), that it matches what is present, reads the frame
// (bytes left after it are not examined) and validates it. Every failure is a `ProtocolCodecError`.
#pragma once

#include <boost/mp11/algorithm.hpp>

#include "sidecar-protocol/protocol.h"
#include "support/bytes.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace velkor::bare {
struct Splice;
}  // namespace velkor::bare

namespace velkor::sidecar {

inline constexpr std::size_t kInitialMaxFrameBytes = std::size_t{16} * 1024 * 1024;

// The request-id sign a frame kind requires; only ever carried by `InvalidRequestDirection`.
enum class RequestDirection { Host, Sidecar };
// The ownership scope a payload kind requires; only ever carried by `InvalidOwnershipScope`.
enum class OwnershipRequirement { Any, Connection, Session, Vm, SessionOrVm };

namespace codec_error {
struct TruncatedFrame {
  std::size_t actual;
};
struct LengthPrefixMismatch {
  std::size_t declared;
  std::size_t actual;
};
struct FrameTooLarge {
  std::size_t size;
  std::size_t max;
};
struct UnsupportedSchema {
  std::string name;
  std::uint16_t version;
};
struct InvalidRequestId {};
struct InvalidRequestDirection {
  std::int64_t request_id;
  RequestDirection expected;
};
struct EmptyOwnershipField {
  const char* field;
};
struct EmptyAuthToken {};
struct InvalidOwnershipScope {
  OwnershipRequirement required;
  OwnershipRequirement actual;
};
struct SerializeFailure {
  std::string message;
};
struct DeserializeFailure {
  std::string message;
};
}  // namespace codec_error

class ProtocolCodecError {
 public:
  using Variant = std::variant<codec_error::TruncatedFrame, codec_error::LengthPrefixMismatch, codec_error::FrameTooLarge,
                               codec_error::UnsupportedSchema, codec_error::InvalidRequestId,
                               codec_error::InvalidRequestDirection, codec_error::EmptyOwnershipField,
                               codec_error::EmptyAuthToken, codec_error::InvalidOwnershipScope,
                               codec_error::SerializeFailure, codec_error::DeserializeFailure>;
  template <class V>
    requires boost::mp11::mp_contains<Variant, V>::value
  ProtocolCodecError(V v) : v_(std::move(v)) {}  // NOLINT: each variant converts

  const Variant& variant() const { return v_; }
  // The display text, e.g. "protocol frame is 65537 bytes, limit is 65536".
  std::string text() const;
  // The debug form, e.g. "FrameTooLarge { size: 65537, max: 65536 }", "InvalidRequestId",
  // "DeserializeFailure(\"unexpected end of input\")".
  std::string debug() const;

 private:
  Variant v_;
};

// {"velkor-native-sidecar", 7}, a new record each time.
ProtocolSchema protocol_schema();

// The schema must be exactly ours; every frame but an event needs a non-zero request id.
std::expected<void, ProtocolCodecError> validate_frame(const ProtocolFrame& frame);

struct WireFrameCodec {
  std::size_t max_frame_bytes = kInitialMaxFrameBytes;

  std::expected<Bytes, ProtocolCodecError> encode(const ProtocolFrame& frame) const;
  // The same bytes as the frame with the text of `splice` put in its place (codec/bare.h): a large
  // text goes into the frame from where it lies, copied once.
  std::expected<Bytes, ProtocolCodecError> encode(const ProtocolFrame& frame, const bare::Splice& splice) const;
  std::expected<ProtocolFrame, ProtocolCodecError> decode(std::span<const std::uint8_t> frame) const;

 private:
  std::expected<Bytes, ProtocolCodecError> encode_with(const ProtocolFrame& frame, const bare::Splice* splice) const;
};

// The request id of a frame (prefix included) that holds a ResponseFrame, read from the frame's head
// alone (its schema and request id), for a frame whose payload does not decode; none when even the
// head does not read.
std::optional<std::int64_t> response_request_id(std::span<const std::uint8_t> frame);

}  // namespace velkor::sidecar
