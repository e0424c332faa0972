/*
 * Appends text, byte lists and decimal integers to a string for the debug form. append_text hands
 * append_escaped only well-formed UTF-8, which next_code_point needs because it checks neither
 * lead nor continuation bytes. append_escaped copies unchanged stretches in one piece and asks
 * is_hidden about characters without a short escape.
 */
#include "codec/debug_form.h"

#include "support/utf8.h"

#include <charconv>
#include <iterator>

namespace velkor::debug::detail {
namespace {

// Characters that would not show as themselves: controls, format characters, separators other than
// the space, and private-use code points. Unassigned code points show as they are.
constexpr char32_t hidden[][2] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
    {0x3000, 0x3000},   {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

// Relies on the table being in ascending order: the first range that starts above `c` ends the
// search, so U+00E9 stops at 0x0600.
bool is_hidden(char32_t c) {
  for (const auto& [lo, hi] : hidden) {
    if (c < lo) return false;
    if (c <= hi) return true;
  }
  return false;
}

// Decodes one code point of well-formed UTF-8 at `s[i]`, advancing `i`.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  // The caller handles ASCII itself, so `b0` is a lead byte here. C3 A9 gives len 2 and mask 0x1F,
  // then 3 << 6 | 0x29 = U+00E9.
  const auto b0 = static_cast<unsigned char>(s[i]);
  const std::size_t len = b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  char32_t c = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

void append_escaped(std::string& out, std::string_view s) {
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  auto flush = [&](std::size_t end) { out.append(s.data() + run, end - run); };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      ++i;
      continue;
    }
    const std::size_t start = i;
    const char32_t c = b < 0x80 ? (++i, char32_t{b}) : next_code_point(s, i);
    const char* escape = nullptr;
    switch (c) {
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      case '\n': escape = "\\n"; break;
      case '\r': escape = "\\r"; break;
      case '\t': escape = "\\t"; break;
      case 0: escape = "\\0"; break;
      default: break;
    }
    // A visible character stays in the pending run for a later flush. Short escapes are looked up
    // first, so NUL shows as \0 although the table holds it.
    if (escape == nullptr && !is_hidden(c)) continue;
    flush(start);
    // Moving `run` past the character keeps its own bytes out of the next flush.
    run = i;
    if (escape != nullptr) {
      out += escape;
    } else {
      char hex[8];
      const auto r = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(c), 16);
      out += "\\u{";
      out.append(hex, r.ptr);
      out += '}';
    }
  }
  flush(s.size());
}

}  // namespace

void append_text(std::string& out, std::string_view text) {
  out += '"';
  if (utf8::is_valid(text)) append_escaped(out, text);
  else append_escaped(out, utf8::lossy(text));
  out += '"';
}

void append_byte_list(std::string& out, std::span<const std::uint8_t> bytes) {
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    append_unsigned(out, bytes[i]);
  }
  out += ']';
}

void append_unsigned(std::string& out, std::uint64_t value) {
  // The largest value has 20 digits, so to_chars has room enough; it writes no terminator, hence
  // the append up to `r.ptr`.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void append_signed(std::string& out, std::int64_t value) {
  // The minimum, -9223372036854775808, takes 20 characters with its sign.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

}  // namespace velkor::debug::detail
