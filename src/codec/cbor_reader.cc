/*
 * Parses one CBOR item by recursive descent, either into a `Value` or as a check alone. `read` and
 * `validate` each start a fresh `Parser` at depth 0; `item` decodes a head and dispatches on its
 * major type, and `array`, `map` and `tag` call `item` again one level deeper. The methods share
 * `pos`, which only moves forward, and `error`, which is set before false is returned. A new check
 * on the input belongs outside the `if constexpr (build)` branches, or the two modes would drift
 * apart and views would walk bytes that `read` refuses.
 */
#include "codec/cbor_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <type_traits>

#include "codec/cbor_view.h"
#include "support/utf8.h"

namespace velkor::cbor {

std::string ReadError::text() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("Io({})", message_);
    // `syntax` always stores an offset, so the 0 is only a fallback.
    case Kind::Syntax: return fmt::format("Syntax({})", offset_.value_or(0));
    case Kind::Semantic:
      if (offset_) return fmt::format("Semantic(Some({}), {})", *offset_, quoted(message_));
      return fmt::format("Semantic(None, {})", quoted(message_));
    case Kind::RecursionLimitExceeded: return "RecursionLimitExceeded";
  }
  return {};
}

namespace {

// As a head this is major type 7 with additional information 31. Loops over indefinite items test
// for it before calling `head` or `item`, because `simple` refuses it as an item.
constexpr std::uint8_t break_code = 0xFF;
// Containers reserve at most this many slots up front; beyond it they grow as their items arrive.
constexpr std::uint64_t initial_slots = 16;

// Whether a chunk of text is valid UTF-8. Short chunks, most of them ASCII (keys, names, paths), are
// answered here without the general validator's set-up cost.
bool valid_text(std::span<const std::uint8_t> piece) {
  if (piece.size() <= 64) {
    // ORing the bytes keeps the top bit if one of them has it, so a result below 0x80 proves the
    // chunk is ASCII. An empty chunk passes as well.
    std::uint8_t high = 0;
    for (const std::uint8_t b : piece) high |= b;
    if (high < 0x80) return true;
  }
  return utf8::is_valid(piece);
}

// When `indefinite` is set, `argument` stays 0 and means nothing, so callers test `indefinite`
// first.
struct Head {
  std::uint8_t major = 0;
  std::uint8_t info = 0;  // the additional information, low five bits of the initial byte
  std::uint64_t argument = 0;
  bool indefinite = false;
};

// What a validating parse produces for an item: nothing.
struct Nothing {};

// One parser for reading and for validating: with `build` it makes the value, without it only checks
// the bytes, so that both accept and refuse exactly the same inputs with the same failures.
template <bool build>
class Parser {
 public:
  using Out = std::conditional_t<build, Value, Nothing>;

  explicit Parser(std::span<const std::uint8_t> in) : in_(in) {}

  // Reads one item into `out`; `depth` levels are open around it. On failure sets `error`.
  bool item(Out& out, std::size_t depth);

  // After a success this is the offset just past the item, which the callers report as its size.
  std::size_t pos = 0;
  // Holds a value whenever `item` returned false; `read` and `validate` dereference it without a
  // test.
  std::optional<ReadError> error;

 private:
  // Cannot wrap, because `pos` advances only over bytes already found to be present.
  std::size_t remaining() const { return in_.size() - pos; }
  bool end_of_input() {
    error = ReadError::io("unexpected end of input");
    return false;
  }
  bool syntax(std::size_t at) {
    error = ReadError::syntax(at);
    return false;
  }
  bool semantic(std::size_t at, std::string message) {
    error = ReadError::semantic(at, std::move(message));
    return false;
  }

  bool head(Head& h);
  // `start` is the offset of the item's initial byte, passed along for errors because `pos` is
  // already past the head.
  bool string(std::uint8_t major, const Head& h, std::size_t start, Out& out);
  bool chunk(std::uint8_t major, std::uint64_t len, std::size_t start, Out& out);
  bool array(const Head& h, Out& out, std::size_t depth);
  bool map(const Head& h, Out& out, std::size_t depth);
  bool tag(const Head& h, std::size_t start, Out& out, std::size_t depth);
  bool simple(const Head& h, std::size_t start, Out& out);

  std::span<const std::uint8_t> in_;
};

// Decodes the initial byte and the big-endian argument after it. Longer forms than needed are
// accepted: 05 and 18 05 both give the argument 5. Information 31 is only recorded here; whether
// an indefinite length is allowed depends on the major type, so the callers decide.
template <bool build>
bool Parser<build>::head(Head& h) {
  const std::size_t start = pos;
  if (remaining() == 0) return end_of_input();
  const std::uint8_t initial = in_[pos++];
  h.major = initial >> 5;
  h.info = initial & 0x1F;
  h.indefinite = false;
  if (h.info < 24) {
    h.argument = h.info;
    return true;
  }
  if (h.info == 31) {
    h.indefinite = true;
    return true;
  }
  // Values 28 to 30 are reserved. Refusing them here also keeps the shift below within 1, 2, 4 or
  // 8 bytes.
  if (h.info > 27) return syntax(start);
  const std::size_t n = std::size_t{1} << (h.info - 24);
  if (remaining() < n) return end_of_input();
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | in_[pos + i];
  pos += n;
  h.argument = v;
  return true;
}

template <bool build>
bool Parser<build>::chunk(std::uint8_t major, std::uint64_t len, std::size_t start, Out& out) {
  // Compared in 64 bits before the cast to `size_t`, so a huge declared length cannot be truncated
  // into one that fits, and nothing is appended for bytes that are not there.
  if (len > remaining()) return end_of_input();
  const auto piece = in_.subspan(pos, static_cast<std::size_t>(len));
  // Each chunk must be valid by itself, so a character split across two chunks is refused. The
  // second scan, which finds what to describe, runs only on failure.
  if (major == 3 && !valid_text(piece)) return semantic(start, utf8::describe(*utf8::check(piece)));
  if constexpr (build) {
    if (major == 3) out.template get<std::string>()->append(reinterpret_cast<const char*>(piece.data()), piece.size());
    else out.template get<Bytes>()->append(piece);
  }
  pos += piece.size();
  return true;
}

template <bool build>
bool Parser<build>::string(std::uint8_t major, const Head& h, std::size_t start, Out& out) {
  // The string is created before the first chunk, since `chunk` appends to whatever `out` holds;
  // 5F FF, with no chunks, thus yields an empty byte string.
  if constexpr (build) {
    if (major == 3) out.template emplace<std::string>();
    else out.template emplace<Bytes>();
  }
  if (!h.indefinite) return chunk(major, h.argument, start, out);
  for (;;) {
    if (remaining() == 0) return end_of_input();
    if (in_[pos] == break_code) {
      ++pos;
      return true;
    }
    const std::size_t piece_start = pos;
    Head piece;
    if (!head(piece)) return false;
    // Chunks must have the major type of the string around them and a definite length, so
    // indefinite strings do not nest. The offset reported is that of the chunk, not of the whole
    // string.
    if (piece.major != major || piece.indefinite) return syntax(piece_start);
    if (!chunk(major, piece.argument, piece_start, out)) return false;
  }
}

template <bool build>
bool Parser<build>::array(const Head& h, Out& out, std::size_t depth) {
  // Tested before any item is read, so even an empty array fails when 256 levels are already open.
  // `skip_nested` sizes its stack by this limit.
  if (depth == max_depth) {
    error = ReadError::recursion_limit_exceeded();
    return false;
  }
  // Gives the slot for the next item: a new element when building, the same empty `out` when
  // validating.
  auto next = [&]() -> Out& {
    if constexpr (build) return out.template get<Array>()->emplace_back();
    else return out;
  };
  if constexpr (build) {
    Array& items = out.template emplace<Array>();
    if (!h.indefinite) items.reserve(static_cast<std::size_t>(std::min(h.argument, initial_slots)));
  }
  if (h.indefinite) {
    for (;;) {
      if (remaining() == 0) return end_of_input();
      if (in_[pos] == break_code) {
        ++pos;
        break;
      }
      if (!item(next(), depth + 1)) return false;
    }
  } else {
    for (std::uint64_t i = 0; i < h.argument; ++i)
      if (!item(next(), depth + 1)) return false;
  }
  return true;
}

template <bool build>
bool Parser<build>::map(const Head& h, Out& out, std::size_t depth) {
  if (depth == max_depth) {
    error = ReadError::recursion_limit_exceeded();
    return false;
  }
  if constexpr (build) {
    Map& entries = out.template emplace<Map>();
    if (!h.indefinite) entries.reserve(static_cast<std::size_t>(std::min(h.argument, initial_slots)));
  }
  // For an indefinite map the break is looked for only before a key. A break in place of a value
  // reaches `item` and fails as syntax, so entries are always complete pairs.
  for (std::uint64_t i = 0; h.indefinite || i < h.argument; ++i) {
    if (h.indefinite) {
      if (remaining() == 0) return end_of_input();
      if (in_[pos] == break_code) {
        ++pos;
        break;
      }
    }
    if constexpr (build) {
      MapEntry& e = out.template get<Map>()->emplace_back();
      if (!item(e.key, depth + 1) || !item(e.value, depth + 1)) return false;
    } else {
      if (!item(out, depth + 1) || !item(out, depth + 1)) return false;
    }
  }
  return true;
}

template <bool build>
bool Parser<build>::tag(const Head& h, std::size_t start, Out& out, std::size_t depth) {
  if (h.indefinite) return syntax(start);
  if (depth == max_depth) {
    error = ReadError::recursion_limit_exceeded();
    return false;
  }
  const std::size_t inner_start = pos;
  // The inner item is parsed into a local first, because the tag may turn out to be an integer.
  // `digits` may point into `inner`, which therefore has to stay unmoved while they are in use.
  Out inner;
  if (!item(inner, depth + 1)) return false;
  // The byte string under the tag, when it has at most 16 bytes.
  std::span<const std::uint8_t> digits;
  bool small_bytes = false;
  std::array<std::uint8_t, 16> gathered;
  if constexpr (build) {
    if (const Bytes* big = inner.template get<Bytes>(); big != nullptr && big->size() <= 16) {
      digits = big->span();
      small_bytes = true;
    }
  } else {
    // The inner item has just passed validation, so it can be viewed.
    const View content = detail::ViewAccess::trusted(in_.data() + inner_start);
    // The size test comes before the copy, as `gathered` has room for just 16 bytes. A view's
    // `Bytes` counterpart is already joined; here the chunks of an indefinite string are joined by
    // hand.
    if (detail::view_head(content.data()).major == 2 && content.string_size() <= 16) {
      std::size_t n = 0;
      content.for_each_chunk([&](std::span<const std::uint8_t> piece) {
        std::copy(piece.begin(), piece.end(), gathered.begin() + n);
        n += piece.size();
      });
      digits = std::span<const std::uint8_t>(gathered.data(), n);
      small_bytes = true;
    }
  }
  if ((h.argument != 2 && h.argument != 3) || !small_bytes) {
    if constexpr (build) out.template emplace<Tag>(h.argument, std::move(inner));
    return true;
  }
  // A bignum: its argument n, big-endian; tag 2 stands for n, tag 3 for -1 - n.
  const auto first = std::find_if(digits.begin(), digits.end(), [](std::uint8_t b) { return b != 0; });
  const auto significant = digits.subspan(static_cast<std::size_t>(first - digits.begin()));
  unsigned __int128 n = 0;
  for (const std::uint8_t b : significant) n = (n << 8) | b;
  if (significant.size() <= 8) {
    if constexpr (build) {
      const auto small = static_cast<std::uint64_t>(n);
      out.template emplace<Integer>(h.argument == 2 ? Integer(small) : Integer::negative(small));
    }
    return true;
  }
  // With n at most 2^127 - 1, the value -1 - n is at least -2^127 and fits a signed 128-bit
  // integer.
  if (h.argument == 3 && (n >> 127) != 0) return semantic(start, "negative bignum beyond the 128-bit signed range");
  if constexpr (build) out.template emplace<Tag>(h.argument, Value(Bytes(significant)));
  return true;
}

template <bool build>
bool Parser<build>::simple(const Head& h, std::size_t start, Out& out) {
  if (h.indefinite) return syntax(start);  // a break where an item must be
  auto take = [&]<class T>(T value) {
    if constexpr (build) out.template emplace<T>(value);
    return true;
  };
  switch (h.info) {
    case 20: return take(false);
    case 21: return take(true);
    case 22:
    case 23: return take(Null{});
    case 24:
      // The two-byte form may not carry values below 32, so F8 14 is a syntax error although 20
      // alone means false. Values from 32 up are well formed but unknown and end in the semantic
      // error below.
      if (h.argument < 32) return syntax(start);
      break;
    case 25: return take(detail::half_to_double(static_cast<std::uint16_t>(h.argument)));
    case 26: return take(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(h.argument))));
    case 27: return take(std::bit_cast<double>(h.argument));
    default: break;
  }
  return semantic(start, "invalid type: simple, expected known simple value");
}

template <bool build>
bool Parser<build>::item(Out& out, std::size_t depth) {
  const std::size_t start = pos;
  Head h;
  if (!head(h)) return false;
  switch (h.major) {
    case 0:
    case 1:
      if (h.indefinite) return syntax(start);
      if constexpr (build)
        out.template emplace<Integer>(h.major == 0 ? Integer(h.argument) : Integer::negative(h.argument));
      return true;
    case 2:
    case 3: return string(h.major, h, start, out);
    case 4: return array(h, out, depth);
    case 5: return map(h, out, depth);
    case 6: return tag(h, start, out, depth);
    default: return simple(h, start, out);
  }
}

}  // namespace

// Bytes after the item are not looked at; `size` tells the caller where they begin.
std::expected<Item, ReadError> read(std::span<const std::uint8_t> bytes) {
  Parser<true> parser(bytes);
  Item result;
  if (!parser.item(result.value, 0)) return std::unexpected(std::move(*parser.error));
  result.size = parser.pos;
  return result;
}

}  // namespace velkor::cbor

namespace velkor::cbor {

std::expected<std::size_t, ReadError> validate(std::span<const std::uint8_t> bytes) {
  Parser<false> parser(bytes);
  Nothing nothing;
  if (!parser.item(nothing, 0)) return std::unexpected(std::move(*parser.error));
  return parser.pos;
}

}  // namespace velkor::cbor
