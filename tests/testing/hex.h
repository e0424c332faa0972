// Bytes written as hexadecimal text in tests: lower-case digits, spaces ignored.
#pragma once

#include "support/bytes.h"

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

}  // namespace velkor::testing
