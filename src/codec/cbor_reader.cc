#include "codec/cbor_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "support/utf8.h"

namespace velkor::cbor {

std::string ReadError::text() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("Io({})", message_);
    case Kind::Syntax: return fmt::format("Syntax({})", offset_.value_or(0));
    case Kind::Semantic:
      if (offset_) return fmt::format("Semantic(Some({}), {})", *offset_, quoted(message_));
      return fmt::format("Semantic(None, {})", quoted(message_));
    case Kind::RecursionLimitExceeded: return "RecursionLimitExceeded";
  }
  return {};
}

namespace {

constexpr std::uint8_t break_code = 0xFF;
// Containers reserve at most this many slots up front; beyond it they grow as their items arrive.
constexpr std::uint64_t initial_slots = 16;

double half_to_double(std::uint16_t h) {
  const int exp = (h >> 10) & 0x1F;
  const int mant = h & 0x3FF;
  double v;
  if (exp == 0) v = std::ldexp(mant, -24);
  else if (exp != 31) v = std::ldexp(mant + 1024, exp - 25);
  else v = mant == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
  return (h & 0x8000) ? -v : v;
}

struct Head {
  std::uint8_t major = 0;
  std::uint8_t info = 0;  // the additional information, low five bits of the initial byte
  std::uint64_t argument = 0;
  bool indefinite = false;
};

class Parser {
 public:
  explicit Parser(std::span<const std::uint8_t> in) : in_(in) {}

  // Reads one item into `out`; `depth` levels are open around it. On failure sets `error`.
  bool item(Value& out, std::size_t depth);

  std::size_t pos = 0;
  std::optional<ReadError> error;

 private:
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
  bool string(std::uint8_t major, const Head& h, std::size_t start, Value& out);
  bool chunk(std::uint8_t major, std::uint64_t len, std::size_t start, Value& out);
  bool array(const Head& h, Value& out, std::size_t depth);
  bool map(const Head& h, Value& out, std::size_t depth);
  bool tag(const Head& h, std::size_t start, Value& out, std::size_t depth);
  bool simple(const Head& h, std::size_t start, Value& out);

  std::span<const std::uint8_t> in_;
};

bool Parser::head(Head& h) {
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
  if (h.info > 27) return syntax(start);
  const std::size_t n = std::size_t{1} << (h.info - 24);
  if (remaining() < n) return end_of_input();
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | in_[pos + i];
  pos += n;
  h.argument = v;
  return true;
}

bool Parser::chunk(std::uint8_t major, std::uint64_t len, std::size_t start, Value& out) {
  if (len > remaining()) return end_of_input();
  const auto piece = in_.subspan(pos, static_cast<std::size_t>(len));
  if (major == 3) {
    if (!utf8::is_valid(piece)) return semantic(start, utf8::describe(*utf8::check(piece)));
    out.get<std::string>()->append(reinterpret_cast<const char*>(piece.data()), piece.size());
  } else {
    out.get<Bytes>()->append(piece);
  }
  pos += piece.size();
  return true;
}

bool Parser::string(std::uint8_t major, const Head& h, std::size_t start, Value& out) {
  if (major == 3) out.emplace<std::string>();
  else out.emplace<Bytes>();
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
    if (piece.major != major || piece.indefinite) return syntax(piece_start);
    if (!chunk(major, piece.argument, piece_start, out)) return false;
  }
}

bool Parser::array(const Head& h, Value& out, std::size_t depth) {
  if (depth == max_depth) {
    error = ReadError::recursion_limit_exceeded();
    return false;
  }
  Array& items = out.emplace<Array>();
  if (h.indefinite) {
    for (;;) {
      if (remaining() == 0) return end_of_input();
      if (in_[pos] == break_code) {
        ++pos;
        break;
      }
      if (!item(items.emplace_back(), depth + 1)) return false;
    }
  } else {
    items.reserve(static_cast<std::size_t>(std::min(h.argument, initial_slots)));
    for (std::uint64_t i = 0; i < h.argument; ++i)
      if (!item(items.emplace_back(), depth + 1)) return false;
  }
  return true;
}

bool Parser::map(const Head& h, Value& out, std::size_t depth) {
  if (depth == max_depth) {
    error = ReadError::recursion_limit_exceeded();
    return false;
  }
  Map& entries = out.emplace<Map>();
  if (!h.indefinite) entries.reserve(static_cast<std::size_t>(std::min(h.argument, initial_slots)));
  for (std::uint64_t i = 0; h.indefinite || i < h.argument; ++i) {
    if (h.indefinite) {
      if (remaining() == 0) return end_of_input();
      if (in_[pos] == break_code) {
        ++pos;
        break;
      }
    }
    MapEntry& e = entries.emplace_back();
    if (!item(e.key, depth + 1) || !item(e.value, depth + 1)) return false;
  }
  return true;
}

bool Parser::tag(const Head& h, std::size_t start, Value& out, std::size_t depth) {
  if (h.indefinite) return syntax(start);
  if (depth == max_depth) {
    error = ReadError::recursion_limit_exceeded();
    return false;
  }
  Value inner;
  if (!item(inner, depth + 1)) return false;
  const Bytes* big = inner.get<Bytes>();
  if ((h.argument != 2 && h.argument != 3) || big == nullptr || big->size() > 16) {
    out.emplace<Tag>(h.argument, std::move(inner));
    return true;
  }
  // A bignum: its argument n, big-endian; tag 2 stands for n, tag 3 for -1 - n.
  const auto digits = big->span();
  const auto first = std::find_if(digits.begin(), digits.end(), [](std::uint8_t b) { return b != 0; });
  const auto significant = digits.subspan(static_cast<std::size_t>(first - digits.begin()));
  unsigned __int128 n = 0;
  for (const std::uint8_t b : significant) n = (n << 8) | b;
  if (significant.size() <= 8) {
    const auto small = static_cast<std::uint64_t>(n);
    out.emplace<Integer>(h.argument == 2 ? Integer(small) : Integer::negative(small));
    return true;
  }
  if (h.argument == 3 && (n >> 127) != 0) return semantic(start, "negative bignum beyond the 128-bit signed range");
  out.emplace<Tag>(h.argument, Value(Bytes(significant)));
  return true;
}

bool Parser::simple(const Head& h, std::size_t start, Value& out) {
  if (h.indefinite) return syntax(start);  // a break where an item must be
  switch (h.info) {
    case 20: out.emplace<bool>(false); return true;
    case 21: out.emplace<bool>(true); return true;
    case 22:
    case 23: out.emplace<Null>(); return true;
    case 24:
      if (h.argument < 32) return syntax(start);
      break;
    case 25: out.emplace<double>(half_to_double(static_cast<std::uint16_t>(h.argument))); return true;
    case 26: out.emplace<double>(std::bit_cast<float>(static_cast<std::uint32_t>(h.argument))); return true;
    case 27: out.emplace<double>(std::bit_cast<double>(h.argument)); return true;
    default: break;
  }
  return semantic(start, "invalid type: simple, expected known simple value");
}

bool Parser::item(Value& out, std::size_t depth) {
  const std::size_t start = pos;
  Head h;
  if (!head(h)) return false;
  switch (h.major) {
    case 0:
    case 1:
      if (h.indefinite) return syntax(start);
      out.emplace<Integer>(h.major == 0 ? Integer(h.argument) : Integer::negative(h.argument));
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

std::expected<Item, ReadError> read(std::span<const std::uint8_t> bytes) {
  Parser parser(bytes);
  Item result;
  if (!parser.item(result.value, 0)) return std::unexpected(std::move(*parser.error));
  result.size = parser.pos;
  return result;
}

}  // namespace velkor::cbor
