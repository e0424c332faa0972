/*
 * Turns item heads and doubles into big-endian bytes at the end of the writer's buffer. For a
 * double, float64 asks to_half first, then tries single precision and otherwise writes all eight
 * bytes; this order keeps the output short. A narrower form is taken only when it loses nothing,
 * NaN apart.
 */
#include "codec/cbor_writer.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace velkor::cbor {

void Writer::head(Major major, std::uint64_t v) {
  const auto m = static_cast<std::uint8_t>(static_cast<std::uint8_t>(major) << 5);
  if (v < 24) {
    out_->push_back(static_cast<std::uint8_t>(m | v));
    return;
  }
  // A text of 500 bytes gives n = 2 and the head 79 01 F4.
  int n = v <= 0xFF ? 1 : v <= 0xFFFF ? 2 : v <= 0xFFFFFFFF ? 4 : 8;
  std::uint8_t* p = out_->extend(1 + n);
  p[0] = static_cast<std::uint8_t>(m | (n == 1 ? 24 : n == 2 ? 25 : n == 4 ? 26 : 27));
  for (int i = 0; i < n; ++i) p[1 + i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
}

namespace {

// The half-precision bits of `v` when it converts exactly, else false.
bool to_half(double v, std::uint16_t& bits) {
  // NaN equals nothing, itself included, so it would fail the exactness test below; its sign and
  // payload are dropped.
  if (std::isnan(v)) {
    bits = 0x7E00;  // the canonical quiet NaN
    return true;
  }
  const float f = static_cast<float>(v);
  if (static_cast<double>(f) != v) return false;
  const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
  const std::uint32_t sign = (x >> 16) & 0x8000;
  const int exp = static_cast<int>((x >> 23) & 0xFF);
  const std::uint32_t mant = x & 0x7FFFFF;
  if (exp == 0xFF) {  // infinity (NaN handled above)
    bits = static_cast<std::uint16_t>(sign | 0x7C00);
    return true;
  }
  if (exp == 0 && mant == 0) {
    bits = static_cast<std::uint16_t>(sign);
    return true;
  }
  const int e = exp - 127;  // unbiased
  if (e >= -14 && e <= 15) {  // normal half
    // Half keeps 10 of the 23 mantissa bits, so the 13 dropped must be zero: 1.5 has e = 0 and
    // mantissa 0x400000, giving 0x3E00.
    if (mant & 0x1FFF) return false;
    bits = static_cast<std::uint16_t>(sign | ((e + 15) << 10) | (mant >> 13));
    return true;
  }
  if (e >= -24 && e < -14) {  // subnormal half: value = m * 2^-24
    const std::uint32_t full = mant | 0x800000;  // 24 significant bits
    // One more bit is dropped for each step of e below -14: 2^-24 gives shift 23 and bits 1.
    const int shift = 13 + (-14 - e);
    if (full & ((1u << shift) - 1)) return false;
    bits = static_cast<std::uint16_t>(sign | (full >> shift));
    return true;
  }
  return false;
}

}  // namespace

void Writer::float64(double v) {
  std::uint16_t half;
  if (to_half(v, half)) {
    std::uint8_t* p = out_->extend(3);
    p[0] = 0xF9;
    p[1] = static_cast<std::uint8_t>(half >> 8);
    p[2] = static_cast<std::uint8_t>(half);
    return;
  }
  // NaN never gets here, so equality means exactness: 100000.0 is too large for half but fits
  // single.
  const float f = static_cast<float>(v);
  if (static_cast<double>(f) == v) {
    const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
    std::uint8_t* p = out_->extend(5);
    p[0] = 0xFA;
    for (int i = 0; i < 4; ++i) p[1 + i] = static_cast<std::uint8_t>(x >> (8 * (3 - i)));
    return;
  }
  const std::uint64_t x = std::bit_cast<std::uint64_t>(v);
  std::uint8_t* p = out_->extend(9);
  p[0] = 0xFB;
  for (int i = 0; i < 8; ++i) p[1 + i] = static_cast<std::uint8_t>(x >> (8 * (7 - i)));
}

}  // namespace velkor::cbor
