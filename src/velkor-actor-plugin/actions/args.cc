#include "velkor-actor-plugin/actions/args.h"
#include "support/cpu.h"

#include <immintrin.h>

#include <cstring>

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "codec/cbor_reader.h"
#include "codec/cbor_view.h"

namespace velkor::actions {
namespace {

constexpr std::string_view undefined_marker = "$Undefined";
constexpr std::size_t shown_bytes = 96;

bool is_envelope(const cbor::Value& v) {
  const cbor::Array* items = v.get<cbor::Array>();
  if (items == nullptr || items->size() != 2) return false;
  const std::string* first = items->front().get<std::string>();
  return first != nullptr && *first == undefined_marker;
}

// Writes the count of a map whose head was copied to `head`, in the head's own width; the count is
// smaller than the one it replaces, so it fits.
void patch_count(std::uint8_t* head, std::size_t head_size, std::uint64_t count) {
  if (head_size == 1) {
    head[0] = static_cast<std::uint8_t>((head[0] & 0xE0) | count);
    return;
  }
  for (std::size_t i = head_size - 1; i >= 1; --i, count >>= 8) head[i] = static_cast<std::uint8_t>(count);
}

struct Revived {
  const std::uint8_t* end;  // where the item ended in the input
  bool envelope;            // it was an undefined envelope, written as null
};

// Appends the revived item to `out`, which has room for the item's own bytes. Each input byte is
// looked at a bounded number of times, however deep the item.
Revived revive(cbor::View v, Bytes& out) {
  using Kind = cbor::View::Kind;
  const std::size_t start = out.size();
  switch (v.kind()) {
    case Kind::Array: {
      const std::uint8_t* at = v.data() + v.head_size();
      out.append(std::span(v.data(), at));
      std::size_t n = 0;
      bool marked = false;
      const cbor::View::Elements items = v.elements();
      for (auto item = items.begin(); item != items.end(); item.advance_past(at)) {
        if (n++ == 0) marked = (*item).kind() == Kind::Text && (*item).string_equals(undefined_marker);
        at = revive(*item, out).end;
      }
      if (v.indefinite()) {
        out.push_back(0xFF);
        ++at;
      }
      if (!marked || n != 2) return {at, false};
      out.resize(start);
      out.push_back(0xF6);
      return {at, true};
    }
    case Kind::Map: {
      const std::size_t head_size = v.head_size();
      const std::uint8_t* at = v.data() + head_size;
      out.append(std::span(v.data(), at));
      std::size_t kept = 0;
      const cbor::View::Entries entries = v.entries();
      for (auto entry = entries.begin(); entry != entries.end(); entry.advance_past(at)) {
        const auto [key, value] = *entry;
        const std::size_t entry_start = out.size();
        out.append(std::span(key.data(), value.data()));
        const Revived revived = revive(value, out);
        if (revived.envelope) out.resize(entry_start);
        else ++kept;
        at = revived.end;
      }
      if (v.indefinite()) {
        out.push_back(0xFF);
        ++at;
      } else if (kept != v.count()) {
        patch_count(out.data() + start, head_size, kept);
      }
      return {at, false};
    }
    case Kind::Tag:
      out.append(std::span(v.data(), v.head_size()));
      return {revive(v.tag_content(), out).end, false};
    default: {
      const auto bytes = v.encoded();
      out.append(bytes);
      return {bytes.data() + bytes.size(), false};
    }
  }
}

}  // namespace

void revive_undefined_envelopes(cbor::Value& v) {
  if (is_envelope(v)) {
    v = cbor::Value();
  } else if (cbor::Array* items = v.get<cbor::Array>()) {
    for (cbor::Value& item : *items) revive_undefined_envelopes(item);
  } else if (cbor::Map* entries = v.get<cbor::Map>()) {
    std::erase_if(*entries, [](const cbor::MapEntry& e) { return is_envelope(e.value); });
    for (cbor::MapEntry& e : *entries) revive_undefined_envelopes(e.value);
  } else if (cbor::Tag* tag = v.get<cbor::Tag>()) {
    revive_undefined_envelopes(tag->inner());
  }
}

namespace detail {

// The marker's search. A candidate position has the marker's first byte there and its last byte
// nine further on; only candidates are compared in full, so content full of '$' (shell scripts,
// templates) costs no more than any other. 64 positions are screened per step, with one branch.
namespace {

constexpr std::size_t marker_size = undefined_marker.size();

bool marker_at(const std::uint8_t* p) { return std::memcmp(p, undefined_marker.data(), marker_size) == 0; }

// Positions [at, end) where end + 9 bytes can be read; returns the first full match.
bool screen_scalar(const std::uint8_t* p, std::size_t at, std::size_t end) {
  for (; at < end; ++at)
    if (p[at] == undefined_marker.front() && p[at + marker_size - 1] == undefined_marker.back() && marker_at(p + at))
      return true;
  return false;
}

[[gnu::target("avx2")]] inline __m256i candidates_avx2(const std::uint8_t* p) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + marker_size - 1));
  return _mm256_and_si256(_mm256_cmpeq_epi8(a, _mm256_set1_epi8(undefined_marker.front())),
                          _mm256_cmpeq_epi8(b, _mm256_set1_epi8(undefined_marker.back())));
}

[[gnu::target("avx2")]] bool screen_avx2(const std::uint8_t* p, std::size_t& at, std::size_t end) {
  for (; at + 64 <= end; at += 64) {
    const __m256i lo = candidates_avx2(p + at), hi = candidates_avx2(p + at + 32);
    if (_mm256_testz_si256(_mm256_or_si256(lo, hi), _mm256_or_si256(lo, hi))) continue;
    std::uint64_t mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(lo)) |
                         static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(hi))) << 32;
    for (; mask != 0; mask &= mask - 1)
      if (marker_at(p + at + static_cast<std::size_t>(__builtin_ctzll(mask)))) return true;
  }
  return false;
}

bool screen_sse2(const std::uint8_t* p, std::size_t& at, std::size_t end) {
  const __m128i first = _mm_set1_epi8(undefined_marker.front());
  const __m128i last = _mm_set1_epi8(undefined_marker.back());
  const auto candidates = [&](std::size_t i) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + marker_size - 1));
    return _mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last));
  };
  for (; at + 64 <= end; at += 64) {
    const __m128i m0 = candidates(at), m1 = candidates(at + 16), m2 = candidates(at + 32), m3 = candidates(at + 48);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(m0, m1), _mm_or_si128(m2, m3))) == 0) continue;
    std::uint64_t mask = static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(m0))) |
                         static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(m1))) << 16 |
                         static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(m2))) << 32 |
                         static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(m3))) << 48;
    for (; mask != 0; mask &= mask - 1)
      if (marker_at(p + at + static_cast<std::size_t>(__builtin_ctzll(mask)))) return true;
  }
  return false;
}

using cpu::has_avx2;

}  // namespace

bool has_undefined_marker(std::span<const std::uint8_t> bytes, MarkerScreen screen) {
  if (bytes.size() < marker_size) return false;
  const std::uint8_t* p = bytes.data();
  const std::size_t end = bytes.size() - marker_size + 1;  // one past the last possible start
  std::size_t at = 0;
  if (screen == MarkerScreen::Best && !has_avx2()) screen = MarkerScreen::Sse2;
  if (screen == MarkerScreen::Best && screen_avx2(p, at, end)) return true;
  if (screen == MarkerScreen::Sse2 && screen_sse2(p, at, end)) return true;
  return screen_scalar(p, at, end);
}

Result<Bytes> revive_undefined(std::span<const std::uint8_t> bytes) {
  const auto item = cbor::View::first(bytes);
  if (!item) return fail(Error(item.error().text()).context("decode action args from cbor"));
  Bytes out = Bytes::with_capacity(item->size());
  revive(*item, out);
  return out;
}

std::string args_context(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  const std::size_t shown = std::min(bytes.size(), shown_bytes);
  std::string hex;
  hex.reserve(2 * shown);
  for (const std::uint8_t b : bytes.first(shown)) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return fmt::format("action args cbor ({} bytes): {}{}", bytes.size(), hex, bytes.size() > shown ? "…" : "");
}

}  // namespace detail
}  // namespace velkor::actions
