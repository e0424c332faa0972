/*
 * Reads values straight out of encoded bytes, without building a `Value`. `View::first` validates
 * the item once; after that the accessors decode heads from a bare pointer with no end to check
 * against, so they depend on that validation for bounds, nesting and string form. Accessors assume
 * an item of the matching kind, so callers look at the kind first. Bignum tags are classified by
 * the same limits as in the reader, which keeps a view and a `Value` of the same bytes in
 * agreement.
 */
#include "codec/cbor_view.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace velkor::cbor {
namespace detail {

// Exponent 0 covers zero and the subnormals, mant * 2^-24; other finite numbers add the implicit
// bit as 1024. For 0x3C00 the exponent is 15 and the mantissa 0, giving 1024 * 2^-10 = 1. A NaN
// loses its payload.
double half_to_double(std::uint16_t h) {
  const int exp = (h >> 10) & 0x1F;
  const int mant = h & 0x3FF;
  double v;
  if (exp == 0) v = std::ldexp(mant, -24);
  else if (exp != 31) v = std::ldexp(mant + 1024, exp - 25);
  else v = mant == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
  return (h & 0x8000) ? -v : v;
}

// Finds the end of an item with an explicit stack instead of recursion. Each turn first closes the
// levels that are finished, then counts off and passes one head, and opens a level if that head is
// a container or tag. Only valid for validated bytes, as nothing here tests for the end of the
// input.
const std::uint8_t* skip_nested(const std::uint8_t* p) {
  // Items still to pass at each open level, the item itself at level 0; `open_ended` until a break.
  // Validation bounds the nesting, tags included, to max_depth levels below the item.
  std::uint64_t left[max_depth + 1];
  std::size_t depth = 0;
  left[0] = 1;
  for (;;) {
    for (;;) {
      // Taking the break ends this level, so control falls through to the pop below; an open-ended
      // level without a break still has items to pass.
      if (left[depth] == open_ended && *p == 0xFF) ++p;
      else if (left[depth] != 0) break;
      if (depth == 0) return p;
      --depth;
    }
    // The item is counted off before its own level opens, so that when the inner level closes the
    // outer count is already right.
    if (left[depth] != open_ended) --left[depth];
    const ViewHead h = view_head(p);
    p = h.content;
    switch (h.major) {
      case 2:
      case 3:
        if (h.info != 31) {
          p += h.argument;
        } else {
          while (*p != 0xFF) {
            const ViewHead piece = view_head(p);
            p = piece.content + piece.argument;
          }
          ++p;
        }
        break;
      case 4: left[++depth] = h.info == 31 ? open_ended : h.argument; break;
      // Keys and values are passed as separate items, hence twice the entry count. Doubling cannot
      // overflow, since validation found at least one byte for each of them.
      case 5: left[++depth] = h.info == 31 ? open_ended : 2 * h.argument; break;
      case 6: left[++depth] = 1; break;
      default: break;  // an integer or simple value is its head
    }
  }
}

}  // namespace detail

namespace {

using detail::view_head;
using detail::ViewHead;

// Static storage, so views of these items stay valid for the whole run.
constexpr std::uint8_t null_item[] = {0xF6};
constexpr std::uint8_t empty_array_item[] = {0x80};

// The number of a bignum tag of at most 8 significant bytes; none for any other tag.
std::optional<std::uint64_t> small_bignum(const ViewHead& h) {
  if (h.argument != 2 && h.argument != 3) return std::nullopt;
  if (view_head(h.content).major != 2) return std::nullopt;
  const View digits = detail::ViewAccess::trusted(h.content);
  std::size_t total = 0;
  std::size_t significant = 0;
  std::uint64_t n = 0;
  digits.for_each_chunk([&](std::span<const std::uint8_t> piece) {
    total += piece.size();
    for (const std::uint8_t b : piece) {
      // Only zeros before the first nonzero byte are skipped; later ones are digits. The bytes 00
      // 01 00 give 2 significant bytes and n = 256.
      if (significant == 0 && b == 0) continue;
      if (++significant <= 8) n = (n << 8) | b;
    }
  });
  // More than 16 bytes stays a tag even if all of them are zero, just as `Parser::tag` leaves it.
  if (total > 16 || significant > 8) return std::nullopt;
  return n;
}

}  // namespace

std::expected<View, ReadError> View::first(std::span<const std::uint8_t> bytes) {
  auto checked = validate(bytes);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // Only the start address is passed on, so `bytes` must outlive the view and everything taken
  // from it.
  return View(bytes.data());
}

View View::null() { return View(null_item); }
View View::empty_array() { return View(empty_array_item); }

View::Kind View::tag_kind() const { return small_bignum(view_head(p_)) ? Kind::Integer : Kind::Tag; }

bool View::boolean() const { return *p_ == 0xF5; }

Integer View::integer() const {
  const ViewHead h = view_head(p_);
  switch (h.major) {
    case 0: return Integer(h.argument);
    case 1: return Integer::negative(h.argument);
    // An integer that is neither major type 0 nor 1 is a bignum tag, so `small_bignum` has a
    // number for it.
    default: {
      const std::uint64_t n = small_bignum(h).value_or(0);
      return h.argument == 2 ? Integer(n) : Integer::negative(n);
    }
  }
}

double View::number() const {
  const ViewHead h = view_head(p_);
  switch (h.info) {
    case 25: return detail::half_to_double(static_cast<std::uint16_t>(h.argument));
    case 26: return std::bit_cast<float>(static_cast<std::uint32_t>(h.argument));
    default: return std::bit_cast<double>(h.argument);
  }
}

std::size_t View::string_size() const {
  std::size_t total = 0;
  for_each_chunk([&](std::span<const std::uint8_t> piece) { total += piece.size(); });
  return total;
}

// A definite string is returned in place and leaves `scratch` untouched. Chunks are joined in
// `scratch`, and that result lasts only until `scratch` is changed or destroyed.
std::string_view View::string(std::string& scratch) const {
  const ViewHead h = view_head(p_);
  if (h.info != 31) return {reinterpret_cast<const char*>(h.content), static_cast<std::size_t>(h.argument)};
  scratch.clear();
  scratch.reserve(string_size());
  for_each_chunk([&](std::span<const std::uint8_t> piece) {
    scratch.append(reinterpret_cast<const char*>(piece.data()), piece.size());
  });
  return scratch;
}

bool View::string_equals(std::string_view text) const {
  std::size_t at = 0;
  bool same = true;
  for_each_chunk([&](std::span<const std::uint8_t> piece) {
    if (!same) return;
    // While `same` holds, `at` is at most the size of `text`, so the subtraction cannot wrap.
    // Empty pieces skip `memcmp`, which must not be given a null pointer.
    same = piece.size() <= text.size() - at &&
           (piece.empty() || std::memcmp(piece.data(), text.data() + at, piece.size()) == 0);
    at += piece.size();
  });
  return same && at == text.size();
}

std::uint64_t View::tag_number() const { return view_head(p_).argument; }
View View::tag_content() const { return View(view_head(p_).content); }

bool View::indefinite() const { return (*p_ & 0x1F) == 31; }

// Constant time for a definite length; an indefinite one is walked to its break. Maps count
// entries, not keys and values separately.
std::size_t View::count() const {
  const ViewHead h = view_head(p_);
  if (h.info != 31) return static_cast<std::size_t>(h.argument);
  std::size_t n = 0;
  if (h.major == 5) {
    for (auto it = entries().begin(); it != std::default_sentinel; ++it) ++n;
  } else {
    for (auto it = elements().begin(); it != std::default_sentinel; ++it) ++n;
  }
  return n;
}

// Walks the whole item, so the cost grows with its contents.
std::size_t View::size() const { return static_cast<std::size_t>(detail::skip(p_) - p_); }

std::size_t View::head_size() const { return static_cast<std::size_t>(view_head(p_).content - p_); }

}  // namespace velkor::cbor
