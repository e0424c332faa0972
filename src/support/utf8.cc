#include "support/utf8.h"

#include <fmt/format.h>
#include <simdjson.h>

namespace velkor::utf8 {
namespace {

std::span<const std::uint8_t> as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The first fault at or after `from` (Unicode table 3-7), or nullopt. `valid_up_to` is absolute.
std::optional<Utf8Error> first_fault(std::span<const std::uint8_t> s, std::size_t from) noexcept {
  const std::size_t n = s.size();
  std::size_t i = from;
  while (i < n) {
    const std::uint8_t lead = s[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      len = 2;
    } else if (lead == 0xE0) {
      len = 3, lo = 0xA0;
    } else if (lead >= 0xE1 && lead <= 0xEC) {  // NOLINT(bugprone-branch-clone): one branch per row of the table
      len = 3;
    } else if (lead == 0xED) {
      len = 3, hi = 0x9F;
    } else if (lead >= 0xEE && lead <= 0xEF) {
      len = 3;
    } else if (lead == 0xF0) {
      len = 4, lo = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      len = 4;
    } else if (lead == 0xF4) {
      len = 4, hi = 0x8F;
    } else {
      return Utf8Error{i, 1};
    }
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= n) return Utf8Error{i, std::nullopt};
      const std::uint8_t b = s[i + k];
      if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return Utf8Error{i, k};
    }
    i += len;
  }
  return std::nullopt;
}

}  // namespace

bool is_valid(std::string_view text) noexcept {
  if (is_short_ascii(as_bytes(text))) return true;
  return simdjson::validate_utf8(text.data(), text.size());
}

bool is_valid(std::span<const std::uint8_t> bytes) noexcept {
  return is_valid(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<Utf8Error> check(std::span<const std::uint8_t> bytes) noexcept {
  if (is_valid(bytes)) return std::nullopt;
  return first_fault(bytes, 0);
}

std::optional<Utf8Error> check(std::string_view text) noexcept { return check(as_bytes(text)); }

std::string describe(const Utf8Error& error) {
  if (error.error_len)
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error.error_len, error.valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", error.valid_up_to);
}

std::string lossy(std::span<const std::uint8_t> bytes) {
  const char* chars = reinterpret_cast<const char*>(bytes.data());
  if (is_valid(bytes)) return std::string(chars, bytes.size());
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size() + 16);
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::optional<Utf8Error> fault = first_fault(bytes, at);
    if (!fault) {
      out.append(chars + at, bytes.size() - at);
      break;
    }
    out.append(chars + at, fault->valid_up_to - at);
    out += replacement;
    at = fault->error_len ? fault->valid_up_to + *fault->error_len : bytes.size();
  }
  return out;
}

std::string lossy(std::string_view text) { return lossy(as_bytes(text)); }

}  // namespace velkor::utf8
