// Reading untrusted CBOR (RFC 8949) bytes into one generic value.
//
// `read` takes the first data item of a byte span and ignores whatever follows it; it reports how many
// bytes the item used. It accepts definite and indefinite lengths (indefinite strings as chunks of the
// same major type), half, single and double floats, false, true, null and undefined (both read as
// null). Text must be valid UTF-8, chunk by chunk. A bignum (tag 2 or 3 over a byte string of at most
// 16 bytes) becomes an integer when it lies in -2^64 .. 2^64-1 and otherwise stays a tag over the
// shortest big-endian byte string of its argument; a negative bignum below -2^127 is refused. Every
// other tag stays a tag. Each array, map and tag opens one nesting level; opening level 257 fails.
//
// Memory follows the bytes that are present: a declared length is never reserved before its items or
// bytes are there, so a huge declared length fails cleanly at the end of the input. The value takes
// many times the bytes it came from; readers of untrusted input that only need typed data read it
// through views instead (cbor_view.h, cbor_read.h).
//
// Failures (`ReadError::text()`), where an offset is that of the first byte of the failing item:
//   Io(unexpected end of input)    the bytes end inside an item;
//   Syntax(<offset>)               malformed encoding: reserved additional information, a break where
//                                  an item must be, an indefinite length where none is allowed, a bad
//                                  chunk inside an indefinite string, a two-byte simple value below 32;
//   Semantic(Some(<offset>), "<message>")   a well-formed item that cannot be taken: another simple
//                                  value, invalid UTF-8, a negative bignum out of range;
//   RecursionLimitExceeded         more than 256 nesting levels.
// The reader keeps no state between calls and is safe to use from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "codec/cbor_value.h"

namespace velkor::cbor {

inline constexpr std::size_t max_depth = 256;

class ReadError {
 public:
  enum class Kind : std::uint8_t { Io, Syntax, Semantic, RecursionLimitExceeded };

  static ReadError io(std::string description) { return {Kind::Io, std::nullopt, std::move(description)}; }
  static ReadError syntax(std::size_t offset) { return {Kind::Syntax, offset, {}}; }
  static ReadError semantic(std::optional<std::size_t> offset, std::string message) {
    return {Kind::Semantic, offset, std::move(message)};
  }
  static ReadError recursion_limit_exceeded() { return {Kind::RecursionLimitExceeded, std::nullopt, {}}; }

  Kind kind() const { return kind_; }
  std::optional<std::size_t> offset() const { return offset_; }
  // The description of an Io failure or the message of a Semantic one; empty otherwise.
  const std::string& message() const { return message_; }
  // One of the four forms above.
  std::string text() const;

  friend bool operator==(const ReadError&, const ReadError&) = default;

 private:
  ReadError(Kind kind, std::optional<std::size_t> offset, std::string message)
      : kind_(kind), offset_(offset), message_(std::move(message)) {}

  Kind kind_;
  std::optional<std::size_t> offset_;
  std::string message_;
};

struct Item {
  Value value;
  std::size_t size = 0;  // bytes taken by the item, from the start of the input
};

std::expected<Item, ReadError> read(std::span<const std::uint8_t> bytes);

// Accepts and refuses exactly what `read` does, with the same failure, and on success reports the same
// size, without building the value: it allocates nothing but a failure's message. Views of items
// (cbor_view.h) stand on it.
std::expected<std::size_t, ReadError> validate(std::span<const std::uint8_t> bytes);

}  // namespace velkor::cbor
