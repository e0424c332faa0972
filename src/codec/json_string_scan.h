// Finding where a JSON string's plain bytes end: the run a string holds as it is, up to the first
// quote, backslash or control character. The direct reader reads strings with it and the writer finds
// the runs it can copy without escapes; both see the same bytes a block at a time, 16 (SSE2) or 64
// (four SSE2 blocks, or two AVX2 ones where the processor has AVX2) at once.
#pragma once

#include "support/cpu.h"

#include <bit>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velkor::json::scan {

#if defined(__x86_64__)
using cpu::has_avx2;

[[gnu::target("avx2")]] inline __m256i stops_avx2(__m256i x) {
  return _mm256_or_si256(
      _mm256_or_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8('"')), _mm256_cmpeq_epi8(x, _mm256_set1_epi8('\\'))),
      _mm256_cmpeq_epi8(_mm256_min_epu8(x, _mm256_set1_epi8(0x1f)), x));
}

// Skips whole blocks of 64 bytes that a string holds as they are; `high` as for `plain_end`.
[[gnu::target("avx2")]] inline const char* skip_plain_avx2(const char* p, const char* end, bool& high) {
  __m256i highs = _mm256_setzero_si256();
  while (end - p >= 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const __m256i stop = _mm256_or_si256(stops_avx2(a), stops_avx2(b));
    if (_mm256_testz_si256(stop, stop) == 0) break;
    highs = _mm256_or_si256(highs, _mm256_or_si256(a, b));
    p += 64;
  }
  high |= _mm256_movemask_epi8(highs) != 0;
  return p;
}
#endif

#if defined(__SSE2__)
inline __m128i load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Where the bytes are a quote, a backslash or a control character.
inline __m128i stops_sse2(__m128i x) {
  return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
                      _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1f)), x));
}
#endif

inline bool is_stop(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b == '"' || b == '\\' || b < 0x20;
}

// The bytes of p[0, 16) that a string cannot hold as they are, bit i for p[i].
inline std::uint32_t stop_mask16(const char* p) {
#if defined(__SSE2__)
  return static_cast<std::uint32_t>(_mm_movemask_epi8(stops_sse2(load16(p))));
#else
  std::uint32_t mask = 0;
  for (int i = 0; i < 16; ++i) mask |= std::uint32_t{is_stop(p[i])} << i;
  return mask;
#endif
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] inline std::uint64_t stop_mask64_avx2(const char* p) {
  const auto lo = static_cast<std::uint32_t>(
      _mm256_movemask_epi8(stops_avx2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)))));
  const auto hi = static_cast<std::uint32_t>(
      _mm256_movemask_epi8(stops_avx2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)))));
  return lo | std::uint64_t{hi} << 32;
}
#endif

// The same for p[0, 64).
inline std::uint64_t stop_mask64(const char* p) {
#if defined(__x86_64__)
  if (has_avx2()) return stop_mask64_avx2(p);
#endif
  return stop_mask16(p) | std::uint64_t{stop_mask16(p + 16)} << 16 | std::uint64_t{stop_mask16(p + 32)} << 32 |
         std::uint64_t{stop_mask16(p + 48)} << 48;
}

// `plain_end` past its first 16 bytes.
inline const char* plain_end_rest(const char* p, const char* end, bool& high) {
#if defined(__SSE2__)
#if defined(__x86_64__)
  if (end - p >= 64 && has_avx2()) p = skip_plain_avx2(p, end, high);
#endif
  __m128i highs = _mm_setzero_si128();
  while (end - p >= 64) {
    const __m128i a = load16(p), b = load16(p + 16), c = load16(p + 32), d = load16(p + 48);
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(stops_sse2(a), stops_sse2(b)), _mm_or_si128(stops_sse2(c), stops_sse2(d)));
    if (_mm_movemask_epi8(stop) != 0) break;
    highs = _mm_or_si128(highs, _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)));
    p += 64;
  }
  while (end - p >= 16) {
    const __m128i x = load16(p);
    highs = _mm_or_si128(highs, x);
    if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stops_sse2(x))); mask != 0) {
      high |= _mm_movemask_epi8(highs) != 0;
      return p + std::countr_zero(mask);
    }
    p += 16;
  }
  high |= _mm_movemask_epi8(highs) != 0;
#endif
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
    high |= c >= 0x80;
  }
  return end;
}

// The first byte from `p` on that a string cannot hold as it is (a quote, a backslash, a control
// character), or `end`. `high` is set when a byte looked at, up to 15 past that one, is not ASCII.
// Most strings end within 16 bytes; long ones (base64 payloads) go on 64 bytes at a time, and the
// block that holds their end 16 at a time.
[[gnu::always_inline]] inline const char* plain_end(const char* p, const char* end, bool& high) {
#if defined(__SSE2__)
  if (end - p >= 16) {
    const __m128i x = load16(p);
    high |= _mm_movemask_epi8(x) != 0;
    if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stops_sse2(x))); mask != 0)
      return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  return plain_end_rest(p, end, high);
}

}  // namespace velkor::json::scan
