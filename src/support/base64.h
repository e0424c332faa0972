// Base64 (RFC 4648, standard alphabet, "=" padding) for payloads that cross the host boundary.
//
// Encoding writes into memory the caller already has, since the output length is known from the
// input length alone: a caller sizing a frame can encode straight into it. Decoding is strict and
// canonical, so every byte string has exactly one accepted text: only the standard alphabet, no white
// space, padding up to a multiple of four symbols, and zero bits where the last symbol has unused
// bits. A rejected text gives one of these messages:
//   "Invalid symbol B, offset I."       byte B (decimal) at offset I is not in the alphabet, or is an
//                                       "=" where padding cannot be;
//   "Invalid input length: N"           N is not a multiple of four (and no bad symbol came first);
//   "Invalid padding"                   more than two "=";
//   "Invalid last symbol B, offset I."  the last data symbol has non-zero unused bits.
// All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "support/bytes.h"
#include "support/result.h"

namespace velkor::base64 {

// The number of symbols that encode `n` bytes, padding included.
constexpr std::size_t encoded_size(std::size_t n) noexcept { return n / 3 * 4 + (n % 3 != 0 ? 4 : 0); }

// Writes exactly encoded_size(in.size()) symbols at `out` and nothing else (no terminator).
void encode_into(std::span<const std::uint8_t> in, char* out) noexcept;
std::string encode(std::span<const std::uint8_t> in);

// The number of bytes `text` decodes to, after the same checks as `decode`.
Result<std::size_t> decoded_len(std::string_view text);
Result<Bytes> decode(std::string_view text);

// A canonical text, checked once. It stands for the bytes it decodes to without being decoded: what
// carries those bytes as base64 can carry it as it lies.
class Text {
 public:
  // `text` itself when it is canonical; otherwise the failure `decode` gives for it.
  static Result<Text> check(std::string text);
  // The text of `bytes`.
  static Text of(std::span<const std::uint8_t> bytes) { return Text(encode(bytes)); }

  const std::string& str() const noexcept { return text_; }
  friend bool operator==(const Text&, const Text&) = default;

 private:
  explicit Text(std::string text) noexcept : text_(std::move(text)) {}
  std::string text_;
};

namespace detail {

// The two halves of `decoded_len`, which the tests and the fuzz target hold to accepting the same
// texts: the quick check, a block of symbols at a time, gives the length of a canonical text and none
// for any other; the careful one looks at each symbol in turn and names the first fault, or gives none
// for a canonical text.
std::optional<std::size_t> canonical_len(std::string_view text) noexcept;
std::optional<std::string> find_error(std::string_view text);

// Encoding and decoding with vector instructions where the processor has them, or without; the two
// give the same results (the tests and the fuzz target compare them).
void encode_into(std::span<const std::uint8_t> in, char* out, bool vectors) noexcept;
Result<Bytes> decode(std::string_view text, bool vectors);

}  // namespace detail

}  // namespace velkor::base64
