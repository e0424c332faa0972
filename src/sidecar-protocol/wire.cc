/*
 * Turns protocol frames into length-prefixed bytes and back, and words the errors that either
 * direction can report. Both encode overloads meet in encode_with, which validates, measures, and
 * then writes; decode works through the prefix, the payload and the same validation, so the two
 * directions enforce the same schema and request id rules. Errors travel as ProtocolCodecError
 * values and become strings only when text or debug is called. A separate reader recovers just the
 * request id from the head of a response frame.
 */
#include "sidecar-protocol/wire.h"

#include "codec/bare.h"
#include "codec/debug_form.h"

#include <cstring>

#include <fmt/format.h>

namespace velkor::sidecar {

namespace {

using namespace codec_error;

// Each value's display text and debug name, side by side.
struct Names {
  std::string_view text;
  std::string_view debug;
};
// Both views point at string literals, so a Names can be returned by value and outlive the call.
Names names(RequestDirection d) { return d == RequestDirection::Host ? Names{"positive", "Host"} : Names{"negative", "Sidecar"}; }
Names names(OwnershipRequirement r) {
  switch (r) {
    case OwnershipRequirement::Any: return {"any", "Any"};
    case OwnershipRequirement::Connection: return {"connection", "Connection"};
    case OwnershipRequirement::Session: return {"session", "Session"};
    case OwnershipRequirement::Vm: return {"vm", "Vm"};
    case OwnershipRequirement::SessionOrVm: return {"session-or-vm", "SessionOrVm"};
  }
  // Reached only by a value outside the enumerators; it yields two empty views instead of running
  // off the end of the function.
  return {};
}

std::string quoted(std::string_view s) { return debug::to_string(std::string(s)); }

// Each codec error's display text and debug form, side by side: the one table of both.
struct Forms {
  std::string text;
  std::string debug;
};
// One overload per alternative of the error variant: the visitors in text and debug call forms for
// whichever type is held, so an alternative without a matching overload does not compile. Doubled
// braces in the format strings print as single ones.
Forms forms(const TruncatedFrame& e) {
  return {fmt::format("protocol frame is truncated: only {} bytes provided", e.actual),
          fmt::format("TruncatedFrame {{ actual: {} }}", e.actual)};
}
// Here actual counts the bytes after the prefix, not the whole input.
Forms forms(const LengthPrefixMismatch& e) {
  return {fmt::format("protocol frame length prefix mismatch: declared {} bytes, got {}", e.declared, e.actual),
          fmt::format("LengthPrefixMismatch {{ declared: {}, actual: {} }}", e.declared, e.actual)};
}
Forms forms(const FrameTooLarge& e) {
  return {fmt::format("protocol frame is {} bytes, limit is {}", e.size, e.max),
          fmt::format("FrameTooLarge {{ size: {}, max: {} }}", e.size, e.max)};
}
// The display text inserts the received name as it is, while the debug form passes it through
// quoted.
Forms forms(const UnsupportedSchema& e) {
  return {fmt::format("unsupported protocol schema {}@{}; expected {}@{}", e.name, e.version, protocol_schema_name,
                      protocol_schema_version),
          fmt::format("UnsupportedSchema {{ name: {}, version: {} }}", quoted(e.name), e.version)};
}
Forms forms(const InvalidRequestId&) { return {"protocol request identifiers must be non-zero", "InvalidRequestId"}; }
Forms forms(const InvalidRequestDirection& e) {
  return {fmt::format("protocol request id {} must be {}", e.request_id, names(e.expected).text),
          fmt::format("InvalidRequestDirection {{ request_id: {}, expected: {} }}", e.request_id, names(e.expected).debug)};
}
Forms forms(const EmptyOwnershipField& e) {
  return {fmt::format("protocol ownership field `{}` cannot be empty", e.field),
          fmt::format("EmptyOwnershipField {{ field: {} }}", quoted(e.field))};
}
Forms forms(const EmptyAuthToken&) { return {"authenticate requests require a non-empty auth token", "EmptyAuthToken"}; }
Forms forms(const InvalidOwnershipScope& e) {
  return {fmt::format("protocol frame requires {} ownership but carried {}", names(e.required).text, names(e.actual).text),
          fmt::format("InvalidOwnershipScope {{ required: {}, actual: {} }}", names(e.required).debug,
                      names(e.actual).debug)};
}
Forms forms(const SerializeFailure& e) {
  return {"protocol frame serialization failed: " + e.message, "SerializeFailure(" + quoted(e.message) + ")"};
}
Forms forms(const DeserializeFailure& e) {
  return {"protocol frame deserialization failed: " + e.message, "DeserializeFailure(" + quoted(e.message) + ")"};
}

}  // namespace

// Builds both strings for the held error and keeps one, so each call formats anew.
std::string ProtocolCodecError::text() const {
  return std::visit([](const auto& e) { return forms(e).text; }, v_);
}

std::string ProtocolCodecError::debug() const {
  return std::visit([](const auto& e) { return forms(e).debug; }, v_);
}

ProtocolSchema protocol_schema() { return ProtocolSchema{std::string(protocol_schema_name), protocol_schema_version}; }

std::expected<void, ProtocolCodecError> validate_frame(const ProtocolFrame& frame) {
  return std::visit(
      [](const auto& f) -> std::expected<void, ProtocolCodecError> {
        // Checked before the request id, so a frame wrong in both respects reports
        // UnsupportedSchema.
        if (f.schema.name != protocol_schema_name || f.schema.version != protocol_schema_version)
          return std::unexpected(ProtocolCodecError(codec_error::UnsupportedSchema{f.schema.name, f.schema.version}));
        // Decided at compile time for each frame type: one without a request_id member skips the
        // check. Only zero is refused; an id of either sign passes.
        if constexpr (requires { f.request_id; })
          if (f.request_id == 0) return std::unexpected(ProtocolCodecError(codec_error::InvalidRequestId{}));
        return {};
      },
      frame.value);
}

std::expected<Bytes, ProtocolCodecError> WireFrameCodec::encode(const ProtocolFrame& frame) const {
  return encode_with(frame, nullptr);
}

std::expected<Bytes, ProtocolCodecError> WireFrameCodec::encode(const ProtocolFrame& frame, const bare::Splice& splice) const {
  return encode_with(frame, &splice);
}

std::expected<Bytes, ProtocolCodecError> WireFrameCodec::encode_with(const ProtocolFrame& frame, const bare::Splice* splice) const {
  // Nothing is measured or allocated for a frame that fails validation.
  if (auto valid = validate_frame(frame); !valid) return std::unexpected(valid.error());
  // The payload is written once, behind room for the prefix, which is filled in when its length is
  // known: the caller gets bytes it can write to the pipe as they are, and a large payload is never
  // copied a second time. Its size is found first, so one that is over the limit is never written,
  // and its room is made once.
  const std::size_t n = bare::encoded_size(frame, splice);
  if (n > max_frame_bytes) return std::unexpected(ProtocolCodecError(codec_error::FrameTooLarge{n, max_frame_bytes}));
  // Matters only when max_frame_bytes is set above what four bytes can express; without it the
  // prefix would drop the high bits of n.
  if (n > 0xFFFFFFFFull) return std::unexpected(ProtocolCodecError(codec_error::FrameTooLarge{n, 0xFFFFFFFFull}));
  Bytes out = Bytes::with_capacity(4 + n);
  out.extend(4);
  bare::write(out, frame, splice);
  // The pointer is taken after the payload is written, so it refers to the buffer as it finally
  // stands.
  std::uint8_t* p = out.data();
  // Each cast keeps the low eight bits of the shifted value, highest byte first: n = 65537 is
  // stored as 0, 1, 0, 1.
  p[0] = static_cast<std::uint8_t>(n >> 24);
  p[1] = static_cast<std::uint8_t>(n >> 16);
  p[2] = static_cast<std::uint8_t>(n >> 8);
  p[3] = static_cast<std::uint8_t>(n);
  return out;
}

std::expected<ProtocolFrame, ProtocolCodecError> WireFrameCodec::decode(std::span<const std::uint8_t> bytes) const {
  // Guards the four reads below and the later subtraction of 4 from wrapping. A complete prefix
  // with a short payload is reported as LengthPrefixMismatch instead.
  if (bytes.size() < 4) return std::unexpected(ProtocolCodecError(codec_error::TruncatedFrame{bytes.size()}));
  // Widened before shifting, since a byte of 0x80 or more moved up 24 places would not fit a
  // signed 32-bit int.
  const std::size_t declared = (std::size_t{bytes[0]} << 24) | (std::size_t{bytes[1]} << 16) | (std::size_t{bytes[2]} << 8) | bytes[3];
  if (declared > max_frame_bytes)
    return std::unexpected(ProtocolCodecError(codec_error::FrameTooLarge{declared, max_frame_bytes}));
  // Extra bytes fail as well as missing ones, so the caller must pass exactly one frame. With 10
  // bytes of input and a declared length of 8, the error carries declared 8 and actual 6.
  if (bytes.size() - 4 != declared)
    return std::unexpected(ProtocolCodecError(codec_error::LengthPrefixMismatch{declared, bytes.size() - 4}));
  auto frame = bare::decode<ProtocolFrame>(bytes.subspan(4));
  if (!frame) return std::unexpected(ProtocolCodecError(codec_error::DeserializeFailure{frame.error().text()}));
  if (auto valid = validate_frame(*frame); !valid) return std::unexpected(valid.error());
  // Dereferencing gives an lvalue, so without the move the whole decoded frame would be copied
  // into the result.
  return std::move(*frame);
}

namespace {
// What a ResponseFrame begins with.
struct ResponseHead {
  ProtocolSchema schema;
  std::int64_t request_id = 0;
};
VELKOR_RECORD(ResponseHead, (schema, request_id))
}  // namespace

std::optional<std::int64_t> response_request_id(std::span<const std::uint8_t> frame) {
  constexpr std::uint8_t kResponseFrameTag = 1;  // its index among the ProtocolFrame alternatives
  // Stops the build if the alternatives are reordered so that the tag no longer selects
  // ResponseFrame.
  static_assert(std::is_same_v<std::variant_alternative_t<kResponseFrameTag, decltype(ProtocolFrame::value)>, ResponseFrame>);
  // Five bytes are the prefix plus the tag at index 4. The prefix's value is not examined here.
  if (frame.size() < 5 || frame[4] != kResponseFrameTag) return std::nullopt;
  // Works on a longer payload because decoding ignores the bytes left after the record. The schema
  // is read only to reach the id behind it and is not compared with ours.
  auto head = bare::decode<ResponseHead>(frame.subspan(5));
  // Zero counts as no id, in line with validate_frame, which refuses it.
  if (!head || head->request_id == 0) return std::nullopt;
  return head->request_id;
}

}  // namespace velkor::sidecar
