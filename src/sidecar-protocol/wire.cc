#include "sidecar-protocol/wire.h"

#include "codec/bare.h"
#include "codec/debug_form.h"

#include <cstring>

#include <fmt/format.h>

namespace velkor::sidecar {

namespace {

constexpr std::string_view kSchemaName = "velkor-native-sidecar";
constexpr std::uint16_t kSchemaVersion = 7;

std::string_view direction_text(RequestDirection d) { return d == RequestDirection::Host ? "positive" : "negative"; }

std::string_view requirement_text(OwnershipRequirement r) {
  switch (r) {
    case OwnershipRequirement::Any: return "any";
    case OwnershipRequirement::Connection: return "connection";
    case OwnershipRequirement::Session: return "session";
    case OwnershipRequirement::Vm: return "vm";
    case OwnershipRequirement::SessionOrVm: return "session-or-vm";
  }
  return "";
}

std::string_view direction_name(RequestDirection d) { return d == RequestDirection::Host ? "Host" : "Sidecar"; }

std::string_view requirement_name(OwnershipRequirement r) {
  switch (r) {
    case OwnershipRequirement::Any: return "Any";
    case OwnershipRequirement::Connection: return "Connection";
    case OwnershipRequirement::Session: return "Session";
    case OwnershipRequirement::Vm: return "Vm";
    case OwnershipRequirement::SessionOrVm: return "SessionOrVm";
  }
  return "";
}

std::string quoted(std::string_view s) { return debug::to_string(std::string(s)); }

}  // namespace

std::string ProtocolCodecError::text() const {
  using namespace codec_error;
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, TruncatedFrame>)
          return fmt::format("protocol frame is truncated: only {} bytes provided", e.actual);
        else if constexpr (std::is_same_v<E, LengthPrefixMismatch>)
          return fmt::format("protocol frame length prefix mismatch: declared {} bytes, got {}", e.declared, e.actual);
        else if constexpr (std::is_same_v<E, FrameTooLarge>)
          return fmt::format("protocol frame is {} bytes, limit is {}", e.size, e.max);
        else if constexpr (std::is_same_v<E, UnsupportedSchema>)
          return fmt::format("unsupported protocol schema {}@{}; expected {}@{}", e.name, e.version, kSchemaName, kSchemaVersion);
        else if constexpr (std::is_same_v<E, InvalidRequestId>)
          return "protocol request identifiers must be non-zero";
        else if constexpr (std::is_same_v<E, InvalidRequestDirection>)
          return fmt::format("protocol request id {} must be {}", e.request_id, direction_text(e.expected));
        else if constexpr (std::is_same_v<E, EmptyOwnershipField>)
          return fmt::format("protocol ownership field `{}` cannot be empty", e.field);
        else if constexpr (std::is_same_v<E, EmptyAuthToken>)
          return "authenticate requests require a non-empty auth token";
        else if constexpr (std::is_same_v<E, InvalidOwnershipScope>)
          return fmt::format("protocol frame requires {} ownership but carried {}", requirement_text(e.required),
                             requirement_text(e.actual));
        else if constexpr (std::is_same_v<E, SerializeFailure>)
          return "protocol frame serialization failed: " + e.message;
        else
          return "protocol frame deserialization failed: " + e.message;
      },
      v_);
}

std::string ProtocolCodecError::debug() const {
  using namespace codec_error;
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, TruncatedFrame>)
          return fmt::format("TruncatedFrame {{ actual: {} }}", e.actual);
        else if constexpr (std::is_same_v<E, LengthPrefixMismatch>)
          return fmt::format("LengthPrefixMismatch {{ declared: {}, actual: {} }}", e.declared, e.actual);
        else if constexpr (std::is_same_v<E, FrameTooLarge>)
          return fmt::format("FrameTooLarge {{ size: {}, max: {} }}", e.size, e.max);
        else if constexpr (std::is_same_v<E, UnsupportedSchema>)
          return fmt::format("UnsupportedSchema {{ name: {}, version: {} }}", quoted(e.name), e.version);
        else if constexpr (std::is_same_v<E, InvalidRequestId>)
          return "InvalidRequestId";
        else if constexpr (std::is_same_v<E, InvalidRequestDirection>)
          return fmt::format("InvalidRequestDirection {{ request_id: {}, expected: {} }}", e.request_id, direction_name(e.expected));
        else if constexpr (std::is_same_v<E, EmptyOwnershipField>)
          return fmt::format("EmptyOwnershipField {{ field: {} }}", quoted(e.field));
        else if constexpr (std::is_same_v<E, EmptyAuthToken>)
          return "EmptyAuthToken";
        else if constexpr (std::is_same_v<E, InvalidOwnershipScope>)
          return fmt::format("InvalidOwnershipScope {{ required: {}, actual: {} }}", requirement_name(e.required),
                             requirement_name(e.actual));
        else if constexpr (std::is_same_v<E, SerializeFailure>)
          return "SerializeFailure(" + quoted(e.message) + ")";
        else
          return "DeserializeFailure(" + quoted(e.message) + ")";
      },
      v_);
}

ProtocolSchema protocol_schema() { return ProtocolSchema{std::string(kSchemaName), kSchemaVersion}; }

std::expected<void, ProtocolCodecError> validate_frame(const ProtocolFrame& frame) {
  return std::visit(
      [](const auto& f) -> std::expected<void, ProtocolCodecError> {
        if (f.schema.name != kSchemaName || f.schema.version != kSchemaVersion)
          return std::unexpected(ProtocolCodecError(codec_error::UnsupportedSchema{f.schema.name, f.schema.version}));
        if constexpr (requires { f.request_id; })
          if (f.request_id == 0) return std::unexpected(ProtocolCodecError(codec_error::InvalidRequestId{}));
        return {};
      },
      frame.value);
}

std::expected<Bytes, ProtocolCodecError> WireFrameCodec::encode(const ProtocolFrame& frame) const {
  if (auto valid = validate_frame(frame); !valid) return std::unexpected(valid.error());
  // The payload is written once, behind room for the prefix, which is filled in when its length is
  // known: the caller gets bytes it can write to the pipe as they are, and a large payload is never
  // copied a second time.
  Bytes out;
  out.extend(4);
  bare::write(out, frame);
  const std::size_t n = out.size() - 4;
  if (n > max_frame_bytes) return std::unexpected(ProtocolCodecError(codec_error::FrameTooLarge{n, max_frame_bytes}));
  if (n > 0xFFFFFFFFull) return std::unexpected(ProtocolCodecError(codec_error::FrameTooLarge{n, 0xFFFFFFFFull}));
  std::uint8_t* p = out.data();
  p[0] = static_cast<std::uint8_t>(n >> 24);
  p[1] = static_cast<std::uint8_t>(n >> 16);
  p[2] = static_cast<std::uint8_t>(n >> 8);
  p[3] = static_cast<std::uint8_t>(n);
  return out;
}

std::expected<ProtocolFrame, ProtocolCodecError> WireFrameCodec::decode(std::span<const std::uint8_t> bytes) const {
  if (bytes.size() < 4) return std::unexpected(ProtocolCodecError(codec_error::TruncatedFrame{bytes.size()}));
  const std::size_t declared = (std::size_t{bytes[0]} << 24) | (std::size_t{bytes[1]} << 16) | (std::size_t{bytes[2]} << 8) | bytes[3];
  if (declared > max_frame_bytes)
    return std::unexpected(ProtocolCodecError(codec_error::FrameTooLarge{declared, max_frame_bytes}));
  if (bytes.size() - 4 != declared)
    return std::unexpected(ProtocolCodecError(codec_error::LengthPrefixMismatch{declared, bytes.size() - 4}));
  auto frame = bare::decode<ProtocolFrame>(bytes.subspan(4));
  if (!frame) return std::unexpected(ProtocolCodecError(codec_error::DeserializeFailure{frame.error().text()}));
  if (auto valid = validate_frame(*frame); !valid) return std::unexpected(valid.error());
  return std::move(*frame);
}

}  // namespace velkor::sidecar
