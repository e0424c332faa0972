#include "support/base64.h"
#include "support/cpu.h"

#include <array>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <modp_b64.h>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// --- whether every symbol is in the alphabet, a block at a time ----------------------------------

#if defined(__x86_64__)
using cpu::has_avx2;

// With AVX2, by two table look-ups per byte (each table repeated in both 128-bit lanes): the high
// nibble gives its class, bit 1 for 2 ("+", "/"), 2 for 3 (the digits), 4 for 4 and 6 ("A".."O",
// "a".."o"), 8 for 5 and 7 ("P".."Z", "p".."z") and none for the others; the low nibble gives the
// classes it makes a symbol with. A symbol is a byte whose two answers share a bit. A byte from 0x80
// up looks up nothing by its low nibble: the shuffle gives zero for an index with the top bit set.
[[gnu::target("avx2")]] inline __m256i alphabet_classes_avx2(__m256i x) {
  const __m256i by_low = _mm256_setr_epi8(0x0A, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0C, 0x05, 0x04,
                                          0x04, 0x04, 0x05, 0x0A, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E,
                                          0x0C, 0x05, 0x04, 0x04, 0x04, 0x05);
  const __m256i by_high = _mm256_setr_epi8(0, 0, 1, 2, 4, 8, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 4, 8, 4, 8, 0, 0, 0,
                                           0, 0, 0, 0, 0);
  const __m256i high = _mm256_and_si256(_mm256_srli_epi16(x, 4), _mm256_set1_epi8(0x0F));
  return _mm256_and_si256(_mm256_shuffle_epi8(by_low, x), _mm256_shuffle_epi8(by_high, high));
}

// Checks whole blocks of 64 bytes; returns where the unchecked rest begins, or null when a symbol of
// a checked block is not in the alphabet.
[[gnu::target("avx2")]] const char* check_blocks_avx2(const char* p, const char* end) {
  __m256i fewest = _mm256_set1_epi8(-1);  // the smallest class set seen, byte by byte
  while (end - p >= 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    fewest = _mm256_min_epu8(fewest, _mm256_min_epu8(alphabet_classes_avx2(a), alphabet_classes_avx2(b)));
    p += 64;
  }
  return _mm256_movemask_epi8(_mm256_cmpeq_epi8(fewest, _mm256_setzero_si256())) == 0 ? p : nullptr;
}
#endif

#if defined(__SSE2__)
// With SSE2, by ranges: a byte is a symbol when, with bit 5 set, it lies in "a".."z" (the letters of
// both cases and nothing else), or it lies in "/".."9" (the slash and the digits), or it is "+". The
// comparisons are signed, so bytes from 0x80 up are below every bound.
inline __m128i in_alphabet_sse2(__m128i x) {
  const __m128i folded = _mm_or_si128(x, _mm_set1_epi8(0x20));
  const __m128i letter =
      _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)), _mm_cmpgt_epi8(_mm_set1_epi8('z' + 1), folded));
  const __m128i digit_or_slash =
      _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('/' - 1)), _mm_cmpgt_epi8(_mm_set1_epi8('9' + 1), x));
  return _mm_or_si128(_mm_or_si128(letter, digit_or_slash), _mm_cmpeq_epi8(x, _mm_set1_epi8('+')));
}
#endif

// Whether every byte of [p, end) is a symbol of the alphabet ("=" is not one).
bool all_in_alphabet(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
#if defined(__x86_64__)
  if (end - p >= 64 && has_avx2()) {
    p = check_blocks_avx2(p, end);
    if (p == nullptr) return false;
  }
#endif
  __m128i all = _mm_set1_epi8(-1);
  while (end - p >= 16) {
    all = _mm_and_si128(all, in_alphabet_sse2(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
    p += 16;
  }
  if (_mm_movemask_epi8(all) != 0xFFFF) return false;
#endif
  std::uint8_t values = 0;
  for (; p != end; ++p) values |= value_of(*p);
  return values < 64;
}

}  // namespace

namespace detail {

std::optional<std::size_t> canonical_len(std::string_view text) noexcept {
  const std::size_t n = text.size();
  if (n % 4 != 0) return std::nullopt;
  if (n == 0) return 0;
  // At most two "=" can be padding; a third one is left among the symbols, where it fails.
  const std::size_t pads = text[n - 1] != '=' ? 0 : text[n - 2] != '=' ? 1 : 2;
  if (!all_in_alphabet(text.data(), text.data() + (n - pads))) return std::nullopt;
  if (pads != 0 && (value_of(text[n - 1 - pads]) & (pads == 1 ? 0x03 : 0x0F)) != 0) return std::nullopt;
  return n / 4 * 3 - pads;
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

}  // namespace detail

namespace {

#if defined(__x86_64__)
// 24 bytes into 32 symbols: each group of three bytes spread over four bytes, its four 6-bit values
// moved into place with two multiplies, then turned into symbols by an offset per value range. The
// load starts 4 bytes before the group, so the caller makes sure those bytes can be read.
[[gnu::target("avx2")]] inline __m256i encode_block_avx2(__m256i in) {
  in = _mm256_shuffle_epi8(in, _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1,  //
                                               14, 15, 13, 14, 11, 12, 10, 11, 8, 9, 7, 8, 5, 6, 4, 5));
  const __m256i hi = _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00)),
                                        _mm256_set1_epi32(0x04000040));
  const __m256i lo = _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0)),
                                        _mm256_set1_epi32(0x01000010));
  const __m256i values = _mm256_or_si256(hi, lo);
  // 0..25 'A'.., 26..51 'a'.., 52..61 '0'.., 62 '+', 63 '/': the offset's index is value - 51
  // (saturated at 0), and 13 for the values below 26.
  __m256i index = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
  index = _mm256_or_si256(index, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), values), _mm256_set1_epi8(13)));
  const __m256i offsets = _mm256_setr_epi8(
      'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      '+' - 62, '/' - 63, 'A', 0, 0, 'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  return _mm256_add_epi8(_mm256_shuffle_epi8(offsets, index), values);
}

// Encodes whole blocks of 24 bytes while 28 can be read from 4 before the block; returns how many
// bytes it encoded (a multiple of 24).
[[gnu::target("avx2")]] std::size_t encode_blocks_avx2(const std::uint8_t* in, std::size_t n, char* out) {
  if (n < 28) return 0;
  std::uint8_t first[32] = {};
  std::memcpy(first + 4, in, 28);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                      encode_block_avx2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(first))));
  std::size_t done = 24;
  for (; done + 28 <= n; done += 24) {
    const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done - 4));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + done / 3 * 4), encode_block_avx2(block));
  }
  return done;
}
#endif

}  // namespace

namespace detail {

void encode_into(std::span<const std::uint8_t> in, char* out, bool vectors) noexcept {
  const std::size_t n = in.size();
  if (n == 0) return;
  std::size_t done = 0;
#if defined(__x86_64__)
  if (vectors && has_avx2()) done = encode_blocks_avx2(in.data(), n, out);
#endif
  // modp writes a terminator after its output, so it encodes all but the last group, whose symbols
  // then overwrite that terminator.
  const std::size_t rest = n - done;
  if (rest == 0) return;
  const std::size_t tail = rest % 3 == 0 ? 3 : rest % 3;
  const std::size_t bulk = rest - tail;
  char* const at = out + done / 3 * 4;
  if (bulk > 0) modp_b64_encode(at, reinterpret_cast<const char*>(in.data() + done), bulk);
  encode_group(in.data() + done + bulk, tail, at + bulk / 3 * 4);
}

}  // namespace detail

void encode_into(std::span<const std::uint8_t> in, char* out) noexcept { detail::encode_into(in, out, true); }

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
  if (const std::optional<std::size_t> n = detail::canonical_len(text)) return *n;
  // The two checks accept the same texts (the fuzz target holds them to that), so this names the fault.
  return fail(detail::find_error(text).value_or("Invalid padding"));
}

namespace {

#if defined(__x86_64__)
// 32 symbols of canonical text into 24 bytes: each symbol's value by an offset chosen by its high
// nibble ('/' moved to a slot of its own), then the four 6-bit values of each group packed with two
// multiply-adds and the gaps shuffled out. Stores 32 bytes, of which the first 24 are the output.
[[gnu::target("avx2")]] inline __m256i decode_block_avx2(__m256i symbols) {
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(symbols, 4), _mm256_set1_epi8(0x0F));
  const __m256i slash = _mm256_cmpeq_epi8(symbols, _mm256_set1_epi8('/'));
  const __m256i offsets = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                           0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i values = _mm256_add_epi8(symbols, _mm256_shuffle_epi8(offsets, _mm256_add_epi8(hi, slash)));
  const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
  const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
  const __m256i packed = _mm256_shuffle_epi8(groups, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,
                                                                      2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
  return _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
}

// Decodes whole blocks of 32 symbols of canonical text while a last group of four stays for the
// scalar decoder (it may hold padding) and a block's 32-byte store fits `room`; returns the symbols
// decoded (a multiple of 32).
[[gnu::target("avx2")]] std::size_t decode_blocks_avx2(const char* in, std::size_t n, std::uint8_t* out,
                                                       std::size_t room) {
  std::size_t done = 0;
  for (; done + 36 <= n && done / 4 * 3 + 32 <= room; done += 32) {
    const __m256i block = decode_block_avx2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + done / 4 * 3), block);
  }
  return done;
}
#endif

}  // namespace

namespace detail {

Result<Bytes> decode(std::string_view text, bool vectors) {
  const std::size_t n = text.size();
  if (n == 0) return Bytes();
  const std::optional<std::size_t> size = canonical_len(text);
  // The two checks accept the same texts (the fuzz target holds them to that), so this names the fault.
  if (!size) return fail(find_error(text).value_or("Invalid padding"));
  // Room for the vector stores' slack and for modp, which may write up to modp_b64_decode_len bytes.
  const std::size_t room = std::max(modp_b64_decode_len(n), *size + 8);
  Bytes out = Bytes::with_capacity(room);
  std::uint8_t* const p = out.extend(room);
  std::size_t done = 0;
#if defined(__x86_64__)
  if (vectors && has_avx2()) done = decode_blocks_avx2(text.data(), n, p, room);
#endif
  const std::size_t written =
      modp_b64_decode(reinterpret_cast<char*>(p + done / 4 * 3), text.data() + done, n - done);
  if (written == static_cast<std::size_t>(-1)) return fail(find_error(text).value_or("Invalid padding"));
  out.resize(done / 4 * 3 + written);
  return out;
}

}  // namespace detail

Result<Bytes> decode(std::string_view text) { return detail::decode(text, true); }

Result<Text> Text::check(std::string text) {
  TRY(decoded_len(text));
  return Text(std::move(text));
}

}  // namespace velkor::base64
