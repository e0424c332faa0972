// Decimal to double for the direct JSON reader: the common doubles, read exactly without
// `from_chars`. Kept in a header so that the reader's number loop inlines it.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace velkor::json::decimal {

// Decimal to binary without `from_chars`, for the doubles that are read most: up to 19 significant
// digits and a power of ten within the table below.
//
// w·10^q = w·5^q·2^q, and 5^q is kept as a 128-bit T with its top bit set and a power of two,
// 5^q ≈ T·2^e: exact while 5^q fits 128 bits, cut off below otherwise, and for q < 0 one more than
// 2^n/5^-q cut off, so that T is never more than 1 from the true value. With w shifted to its top
// bit, the product P = w·T (192 bits) is then within 2^64 of the true w·5^q·2^(-e) scaled alike. Its
// top 53 bits rounded to the nearest are the double's significand, unless P lies within 2^64 of a
// point half way between two doubles; then, and for results that are subnormal or beyond the largest
// double, the caller falls back on `from_chars`.
struct PowerOfFive {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  int exponent = 0;  // 5^q ≈ (high·2^64 + low)·2^exponent
};

inline constexpr int min_power = -128;
inline constexpr int max_power = 127;

// 512-bit arithmetic for building the table at compile time.
struct Wide {
  std::uint64_t limb[8] = {};  // least significant first

  constexpr void times5() {
    unsigned __int128 carry = 0;
    for (std::uint64_t& l : limb) {
      carry += static_cast<unsigned __int128>(l) * 5;
      l = static_cast<std::uint64_t>(carry);
      carry >>= 64;
    }
  }
  // Divides by 5, rounding down.
  constexpr void over5() {
    unsigned __int128 rest = 0;
    for (int i = 7; i >= 0; --i) {
      rest = rest << 64 | limb[i];
      limb[i] = static_cast<std::uint64_t>(rest / 5);
      rest %= 5;
    }
  }
  constexpr int bits() const {
    for (int i = 7; i >= 0; --i)
      if (limb[i] != 0) return 64 * i + 64 - std::countl_zero(limb[i]);
    return 0;
  }
  constexpr bool bit(int i) const { return i >= 0 && i < 512 && (limb[i / 64] >> (i % 64) & 1) != 0; }
  // The 128 bits from bit `from` upward, zeros below bit 0.
  constexpr PowerOfFive top(int from) const {
    PowerOfFive p;
    for (int i = 0; i < 64; ++i) {
      p.low |= static_cast<std::uint64_t>(bit(from + i)) << i;
      p.high |= static_cast<std::uint64_t>(bit(from + 64 + i)) << i;
    }
    return p;
  }
};

inline constexpr std::array<PowerOfFive, max_power - min_power + 1> powers_of_five = [] {
  std::array<PowerOfFive, max_power - min_power + 1> table{};
  Wide up;
  up.limb[0] = 1;
  for (int q = 0; q <= max_power; ++q, up.times5()) {
    const int from = up.bits() - 128;
    PowerOfFive& p = table[q - min_power];
    p = up.top(from);
    p.exponent = from;
  }
  Wide down;
  down.limb[7] = std::uint64_t{1} << 63;  // 2^511
  for (int q = -1; q >= min_power; --q) {
    down.over5();  // 2^511 / 5^-q, rounded down
    const int from = down.bits() - 128;
    PowerOfFive& p = table[q - min_power];
    p = down.top(from);
    if (++p.low == 0) ++p.high;  // never carries out: 5^-q is no power of two
    p.exponent = from - 511;
  }
  return table;
}();

// w·10^q, w not 0; nothing where the rounding is too close to call here or the result is not a
// normal double.
inline std::optional<double> decimal_to_double(std::uint64_t w, std::ptrdiff_t q, bool negative) {
  if (q < min_power || q > max_power) return std::nullopt;
  const PowerOfFive& t = powers_of_five[static_cast<std::size_t>(q - min_power)];
  const int lz = std::countl_zero(w);
  const std::uint64_t v = w << lz;
  // P = v·T = high·2^128 + middle·2^64 + (a low word not needed).
  const unsigned __int128 a = static_cast<unsigned __int128>(v) * t.high;
  const unsigned __int128 b = static_cast<unsigned __int128>(v) * t.low;
  const unsigned __int128 mid = static_cast<unsigned __int128>(static_cast<std::uint64_t>(a)) + (b >> 64);
  const std::uint64_t high = static_cast<std::uint64_t>(a >> 64) + static_cast<std::uint64_t>(mid >> 64);
  const auto middle = static_cast<std::uint64_t>(mid);
  // P ≥ 2^190: its top bit is bit 63 or 62 of `high`; 53 bits from there, `shift` bits below them.
  const int shift = 10 + static_cast<int>(high >> 63);
  std::uint64_t significand = high >> shift;
  const std::uint64_t below = high & ((std::uint64_t{1} << shift) - 1);
  const std::uint64_t half = std::uint64_t{1} << (shift - 1);
  if ((below == half && middle == 0) || (below == half - 1 && middle == ~std::uint64_t{0})) return std::nullopt;
  significand += below >= half ? 1 : 0;
  int scale = 128 + shift;  // P ≈ significand·2^scale
  if (significand == std::uint64_t{1} << 53) {
    significand >>= 1;
    ++scale;
  }
  // w·10^q ≈ P·2^(e + q - lz) = significand·2^(scale + e + q - lz); the biased exponent of a double
  // with a 53-bit significand m and value m·2^k is k + 52 + 1023.
  const std::ptrdiff_t biased = scale + t.exponent + q - lz + 1075;
  if (biased < 1 || biased > 2046) return std::nullopt;
  const std::uint64_t bits = static_cast<std::uint64_t>(biased) << 52 | (significand & ((std::uint64_t{1} << 52) - 1)) |
                             (negative ? std::uint64_t{1} << 63 : 0);
  return std::bit_cast<double>(bits);
}

}  // namespace velkor::json::decimal
