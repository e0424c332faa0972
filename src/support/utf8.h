// UTF-8 validation and repair.
//
// Text reaches us from the host, from child processes and from the network, and none of it is
// trusted to be UTF-8. `is_valid` answers quickly (vectorised); `check` says where the first fault is
// and what kind it is; `lossy` turns any bytes into valid UTF-8 by replacing each maximal ill-formed
// subsequence with one U+FFFD, as the Unicode Standard recommends (chapter 3, "U+FFFD Substitution of
// Maximal Subparts"). Every place that must show or forward untrusted text goes through `lossy`, so
// the same bytes are always repaired the same way.
//
// Well-formed means the Unicode definition: no overlong forms, no surrogate code points
// (U+D800..U+DFFF), nothing above U+10FFFF. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velkor::utf8 {

bool is_valid(std::span<const std::uint8_t> bytes) noexcept;
bool is_valid(std::string_view text) noexcept;

// Below this size, text that is all ASCII (most keys, words and output chunks) is told from the rest
// by one pass over its words, which costs less than reaching the vectorised check.
inline constexpr std::size_t kShortText = 256;

// True for fewer than `kShortText` bytes that are all ASCII (and so valid); false otherwise.
inline bool is_short_ascii(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() >= kShortText) return false;
  std::uint64_t any = 0;
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + i, 8);
    any |= word;
  }
  for (; i < bytes.size(); ++i) any |= bytes[i];
  return (any & 0x8080808080808080ULL) == 0;
}

// The first fault in a byte sequence. `valid_up_to` bytes from the start are well-formed. Then
// either `error_len` bytes (1..3) form a maximal ill-formed subsequence, or, when `error_len` is
// empty, the input ends inside a sequence that was well-formed so far.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;

  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// The first fault, or nullopt when the bytes are well-formed.
std::optional<Utf8Error> check(std::span<const std::uint8_t> bytes) noexcept;
std::optional<Utf8Error> check(std::string_view text) noexcept;

// "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte sequence from index I".
std::string describe(const Utf8Error& error);

// The bytes as valid UTF-8: unchanged when they already are, otherwise with every maximal ill-formed
// subsequence (and an incomplete sequence at the end) replaced by one U+FFFD.
std::string lossy(std::span<const std::uint8_t> bytes);
std::string lossy(std::string_view text);

}  // namespace velkor::utf8
