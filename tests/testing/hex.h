// Bytes written as hexadecimal text in tests, and back: lower-case digits, spaces ignored.
#pragma once

#include "support/bytes.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velkor::testing {

inline Bytes hex(std::string_view text) {
  std::string digits;
  for (const char c : text)
    if (c != ' ') digits += c;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  Bytes out;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(nibble(digits[i]) << 4 | nibble(digits[i + 1])));
  return out;
}

inline std::string hex_of(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}
inline std::string hex_of(const Bytes& bytes) { return hex_of(bytes.span()); }

}  // namespace velkor::testing
