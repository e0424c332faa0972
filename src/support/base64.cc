#include "support/base64.h"

#include <array>
#include <optional>

#include <fmt/format.h>
#include <modp_b64.h>

namespace velkor::base64 {
namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t pad_value = 0xFE;
constexpr std::uint8_t bad_value = 0xFF;

// Symbol -> 6-bit value, pad_value for "=", bad_value for anything else.
constexpr std::array<std::uint8_t, 256> decode_table = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(bad_value);
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::uint8_t>(i);
  t['='] = pad_value;
  return t;
}();

std::uint8_t value_of(char c) noexcept { return decode_table[static_cast<std::uint8_t>(c)]; }

// Encodes the last 1..3 bytes of the input as one padded group of four symbols.
void encode_group(const std::uint8_t* in, std::size_t n, char* out) noexcept {
  const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (n > 1 ? std::uint32_t{in[1]} << 8 : 0) | (n > 2 ? in[2] : 0);
  out[0] = alphabet[(v >> 18) & 63];
  out[1] = alphabet[(v >> 12) & 63];
  out[2] = n > 1 ? alphabet[(v >> 6) & 63] : '=';
  out[3] = n > 2 ? alphabet[v & 63] : '=';
}

// The checks on the last symbols, once every symbol is known to be in the alphabet or a trailing "="
// and the length is a multiple of four: at most two "=", and no bits set that the padding leaves unused.
std::optional<std::string> check_padding(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t pads = 0;
  while (pads < n && text[n - 1 - pads] == '=') ++pads;
  if (pads > 2) return "Invalid padding";
  if (pads == 0) return std::nullopt;
  const std::size_t last = n - 1 - pads;
  const std::uint8_t unused_mask = pads == 1 ? 0x03 : 0x0F;
  if (value_of(text[last]) & unused_mask)
    return fmt::format("Invalid last symbol {}, offset {}.", static_cast<std::uint8_t>(text[last]), last);
  return std::nullopt;
}

// Every check, in the order the messages are documented; nullopt when `text` is canonical base64.
std::optional<std::string> find_error(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t pad_start = n;  // where the current run of "=" began, or n
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t v = value_of(text[i]);
    if (v == pad_value) {
      if (pad_start == n) pad_start = i;
    } else if (v == bad_value) {
      const std::size_t at = pad_start != n ? pad_start : i;
      return fmt::format("Invalid symbol {}, offset {}.", static_cast<std::uint8_t>(text[at]), at);
    } else if (pad_start != n) {
      return fmt::format("Invalid symbol {}, offset {}.", static_cast<std::uint8_t>('='), pad_start);
    }
  }
  if (n % 4 != 0) return fmt::format("Invalid input length: {}", n);
  return check_padding(text);
}

}  // namespace

void encode_into(std::span<const std::uint8_t> in, char* out) noexcept {
  const std::size_t n = in.size();
  if (n == 0) return;
  // modp writes a terminator after its output, so it encodes all but the last group, whose symbols
  // then overwrite that terminator.
  const std::size_t tail = n % 3 == 0 ? 3 : n % 3;
  const std::size_t bulk = n - tail;
  if (bulk > 0) modp_b64_encode(out, reinterpret_cast<const char*>(in.data()), bulk);
  encode_group(in.data() + bulk, tail, out + bulk / 3 * 4);
}

std::string encode(std::span<const std::uint8_t> in) {
  // libstdc++ 12 hands the callback the grown capacity rather than the size asked for, so the size
  // returned is ours, not the argument.
  const std::size_t size = encoded_size(in.size());
  std::string out;
  out.resize_and_overwrite(size, [&](char* p, std::size_t) noexcept {
    encode_into(in, p);
    return size;
  });
  return out;
}

Result<std::size_t> decoded_len(std::string_view text) {
  if (std::optional<std::string> error = find_error(text)) return fail(std::move(*error));
  std::size_t pads = 0;
  while (pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
  return text.size() / 4 * 3 - pads;
}

Result<Bytes> decode(std::string_view text) {
  const std::size_t n = text.size();
  if (n == 0) return Bytes();
  if (n % 4 == 0) {
    // modp accepts what find_error accepts except for the unused bits of the last symbol (it reads
    // "aGl=" as "hi"), which check_padding covers. It may write up to modp_b64_decode_len(n) bytes.
    const std::size_t room = modp_b64_decode_len(n);
    Bytes out = Bytes::with_capacity(room);
    const std::size_t written = modp_b64_decode(reinterpret_cast<char*>(out.extend(room)), text.data(), n);
    if (written != static_cast<std::size_t>(-1)) {
      if (std::optional<std::string> error = check_padding(text)) return fail(std::move(*error));
      out.resize(written);
      return out;
    }
  }
  // modp refuses exactly the texts find_error faults, so this always names the fault; the fuzz
  // target holds the two to that.
  return fail(find_error(text).value_or("Invalid padding"));
}

}  // namespace velkor::base64
