#include "codec/json.h"
#include "codec/json_decimal_to_double.h"
#include "codec/json_fallback_reader.h"
#include "codec/json_string_scan.h"

#include "support/utf8.h"

#include <boost/json/value_stack.hpp>

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace velkor::json {
namespace {

namespace bj = boost::json;

using decimal::decimal_to_double;
#if defined(__SSE2__)
using scan::load16;
#endif
using scan::plain_end;

constexpr std::array<bool, 256> space_table = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {' ', '\t', '\n', '\r'}) t[c] = true;
  return t;
}();

bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  const char lower = static_cast<char>(c | 0x20);
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return -1;
}

// Four hex digits, or -1.
int hex4(const char* p) {
  const int a = hex_value(p[0]), b = hex_value(p[1]), c = hex_value(p[2]), d = hex_value(p[3]);
  return (a | b | c | d) < 0 ? -1 : a << 12 | b << 8 | c << 4 | d;
}
// Reads a text straight from its bytes into a sink: a document's slots (`SlotSink`) or a value tree
// (`ValueSink`), with what `DocumentBuilder` would give. It reads only what it can read exactly as
// the builder does and gives up on anything else: every fault, a number out of range, a size beyond
// the builder's limits, nesting too deep. The builder then reads the text again and words the
// failure.
//
// A sink takes the scalars, a string as the parts before its last one (`part`, only where escapes cut
// it up) and then that last one (`string`, `key`), and each container between `begin`, which gives a
// token, and `end` with that token and the container's size.
//
// The cursor is passed along rather than kept as a member, so that it stays in a register.
template <class Sink>
class DirectReader : public Limits {
 public:
  DirectReader(std::string_view text, const ParseOptions& options, Sink& sink)
      : begin_(text.data()), end_(text.data() + text.size()), max_depth_(options.max_depth), sink_(sink) {}

  // Whether the text was read; the sink holds it then.
  bool read() {
    // Past 2^30 bytes the digits of a number could shift its exponent beyond what the builder's parser
    // accepts.
    if (end_ - begin_ >= std::ptrdiff_t{1} << 30) return false;
    const char* p = begin_;
    std::vector<Open> open;
    // White space is skipped only where the token looked for is not found at once: most texts have
    // none between their tokens.
    for (;;) {
      // A value.
      if (p == end_) return false;
      switch (*p) {
        case ' ':
        case '\t':
        case '\n':
        case '\r':
          skip_space(++p);
          continue;
        case '[':
        case '{': {
          const bool object = *p == '{';
          if (open.size() == max_depth_) return false;
          open.push_back({sink_.begin(object), 0, object});
          skip_space(++p);
          if (p != end_ && *p == (object ? '}' : ']')) {
            ++p;
            close(open);
            break;
          }
          if (object && !key(p)) return false;
          continue;
        }
        case '"':
          if (!string(p, false)) return false;
          break;
        case 't':
          if (!literal(p, "true")) return false;
          sink_.boolean(true);
          break;
        case 'f':
          if (!literal(p, "false")) return false;
          sink_.boolean(false);
          break;
        case 'n':
          if (!literal(p, "null")) return false;
          sink_.null();
          break;
        default:
          p = number(p);
          if (p == nullptr) return false;
          break;
      }
      // What follows a value: the end of the text, or a separator or the end of its container.
      for (;;) {
        if (open.empty()) {
          skip_space(p);
          return p == end_;
        }
        if (p == end_) return false;
        Open& top = open.back();
        if (*p == ',') {
          ++top.count;
          ++p;
          if (top.object && !key(p)) return false;
          break;
        }
        if (*p == (top.object ? '}' : ']')) {
          ++p;
          if (++top.count > (top.object ? max_object_size : max_array_size)) return false;
          close(open);
          continue;
        }
        if (!space_table[static_cast<unsigned char>(*p)]) return false;
        skip_space(p);
      }
    }
  }

 private:
  struct Open {
    std::size_t token;
    std::size_t count;
    bool object;
  };

  void close(std::vector<Open>& open) {
    const Open& top = open.back();
    sink_.end(top.token, top.object, top.count);
    open.pop_back();
  }

  void skip_space(const char*& p) const {
    while (p != end_ && space_table[static_cast<unsigned char>(*p)]) ++p;
  }

  bool literal(const char*& p, std::string_view word) const {
    if (static_cast<std::size_t>(end_ - p) < word.size() || std::string_view(p, word.size()) != word) return false;
    p += word.size();
    return true;
  }

  // A key and the colon after it, white space before either.
  bool key(const char*& p) {
    if (p == end_ || *p != '"') {
      skip_space(p);
      if (p == end_ || *p != '"') return false;
    }
    if (!string(p, true)) return false;
    if (p == end_ || *p != ':') {
      skip_space(p);
      if (p == end_ || *p != ':') return false;
    }
    ++p;
    return true;
  }

  [[gnu::always_inline]] bool string(const char*& p, bool is_key) {
    const char* const first = ++p;
    const char* run = first;
    std::size_t parts = 0;
    bool high = false;
    for (;;) {
      p = plain_end(p, end_, high);
      if (p == end_ || *p != '\\') break;
      char decoded[4];
      std::size_t source = 0;
      const std::size_t n = escape(p, decoded, source);
      if (n == 0) return false;
      sink_.part({run, static_cast<std::size_t>(p - run)});
      sink_.part({decoded, n});
      parts += static_cast<std::size_t>(p - run) + n;
      p += source;
      run = p;
    }
    if (p == end_ || *p != '"') return false;
    // Escapes are ASCII, so the text is UTF-8 exactly when its source is.
    if (high && !utf8::is_valid(std::string_view(first, p - first))) return false;
    const std::string_view last(run, p - run);
    if (last.size() > (is_key ? max_key_size : max_string_size) - parts) return false;
    ++p;
    if (is_key) sink_.key(last);
    else sink_.string(last);
    return true;
  }

  // The escape at `p` decoded into `out`: its length (0 for one not taken), with the length of its
  // source in `source`.
  std::size_t escape(const char* p, char* out, std::size_t& source) const {
    if (end_ - p < 2) return 0;
    source = 2;
    switch (p[1]) {
      case '"': *out = '"'; return 1;
      case '\\': *out = '\\'; return 1;
      case '/': *out = '/'; return 1;
      case 'b': *out = '\b'; return 1;
      case 'f': *out = '\f'; return 1;
      case 'n': *out = '\n'; return 1;
      case 'r': *out = '\r'; return 1;
      case 't': *out = '\t'; return 1;
      case 'u': break;
      default: return 0;
    }
    if (end_ - p < 6) return 0;
    const int lead = hex4(p + 2);
    if (lead < 0) return 0;
    source = 6;
    auto u = static_cast<unsigned>(lead);
    if (u >= 0xd800 && u <= 0xdfff) {
      // Only a leading surrogate with its trailing one.
      if (u > 0xdbff || end_ - p < 12 || p[6] != '\\' || p[7] != 'u') return 0;
      const int trail = hex4(p + 8);
      if (trail < 0xdc00 || trail > 0xdfff) return 0;
      source = 12;
      u = ((u - 0xd800) << 10) + (static_cast<unsigned>(trail) - 0xdc00) + 0x10000;
    }
    return encode_utf8(u, out);
  }

  static std::size_t encode_utf8(unsigned u, char* out) {
    if (u < 0x80) {
      out[0] = static_cast<char>(u);
      return 1;
    }
    if (u < 0x800) {
      out[0] = static_cast<char>(0xc0 | u >> 6);
      out[1] = static_cast<char>(0x80 | (u & 0x3f));
      return 2;
    }
    if (u < 0x10000) {
      out[0] = static_cast<char>(0xe0 | u >> 12);
      out[1] = static_cast<char>(0x80 | (u >> 6 & 0x3f));
      out[2] = static_cast<char>(0x80 | (u & 0x3f));
      return 3;
    }
    out[0] = static_cast<char>(0xf0 | u >> 18);
    out[1] = static_cast<char>(0x80 | (u >> 12 & 0x3f));
    out[2] = static_cast<char>(0x80 | (u >> 6 & 0x3f));
    out[3] = static_cast<char>(0x80 | (u & 0x3f));
    return 4;
  }

  // Where the number that starts at `p` ends, or null. RFC 8259's number,
  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, is kept as the builder keeps it: an integer that
  // fits 64 bits, or else a double.
  const char* number(const char* p) {
    const char* const start = p;
    const bool negative = *p == '-';
    if (negative) ++p;
    if (p == end_ || !is_digit(*p)) return nullptr;
    // The significant digits, as long as there are at most 19 of them.
    std::uint64_t digits = 0;
    const char* const whole = p;
    if (*p == '0') ++p;
    else p = digit_run(p, digits);
    const auto whole_digits = static_cast<std::size_t>(p - whole);
    if (p == end_ || (*p != '.' && *p != 'e' && *p != 'E')) {
      if (whole_digits <= 18) {
        sink_.integer(negative ? -static_cast<std::int64_t>(digits) : static_cast<std::int64_t>(digits),
                      negative && digits == 0);
        return p;
      }
      if (std::int64_t i = 0; std::from_chars(start, p, i).ec == std::errc()) {
        sink_.integer(i, false);
        return p;
      }
      if (std::uint64_t u = 0; !negative && std::from_chars(start, p, u).ec == std::errc()) {
        sink_.integer(u);
        return p;
      }
      return double_from(start, p, 0) ? p : nullptr;
    }
    const bool whole_zero = *whole == '0';
    std::size_t significant = whole_zero ? 0 : whole_digits;
    std::ptrdiff_t exponent = 0;  // of ten, for `digits`
    if (*p == '.') {
      const char* const fraction = ++p;
      if (whole_zero)
        while (p != end_ && *p == '0') ++p;
      const char* const first = p;
      p = digit_run(p, digits);
      if (p == fraction) return nullptr;
      significant += static_cast<std::size_t>(p - first);
      exponent = fraction - p;
    }
    std::size_t exponent_digits = 0;
    if (p != end_ && (*p == 'e' || *p == 'E')) {
      ++p;
      const bool down = p != end_ && *p == '-';
      if (p != end_ && (*p == '+' || *p == '-')) ++p;
      if (p == end_ || !is_digit(*p)) return nullptr;
      while (p != end_ && *p == '0') ++p;
      std::ptrdiff_t written = 0;  // its first 6 digits; with more, it is not used
      for (; p != end_ && is_digit(*p); ++p)
        if (++exponent_digits <= 6) written = written * 10 + (*p - '0');
      exponent += down ? -written : written;
    }
    if (digits != 0 && significant <= 19 && exponent_digits <= 6) {
      if (const std::optional<double> d = decimal_to_double(digits, exponent, negative)) {
        sink_.number(*d);
        return p;
      }
    }
    return double_from(start, p, exponent_digits) ? p : nullptr;
  }

  // Where the digits from `p` on end; they are added to `value` (which wraps when there are more than
  // 19 significant ones). Eight bytes at a time: the digits among them that come first are read at
  // once.
  const char* digit_run(const char* p, std::uint64_t& value) const {
    static constexpr std::uint64_t scale[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
#if defined(__SSE2__)
    // The 16 digits of a fraction that 17-digit doubles mostly have, at once.
    if (end_ - p >= 16) {
      const __m128i t = _mm_sub_epi8(load16(p), _mm_set1_epi8('0'));
      const __m128i nine = _mm_set1_epi8(9);
      if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(t, nine), nine)) == 0xffff) {
        const __m128i zero = _mm_setzero_si128();
        const __m128i tens = _mm_set1_epi32(0x0001000a);  // 10, 1 in each pair of 16-bit lanes
        const __m128i pairs = _mm_packs_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(t, zero), tens),
                                              _mm_madd_epi16(_mm_unpackhi_epi8(t, zero), tens));
        const __m128i fours = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00010064));     // 100, 1
        const __m128i eights = _mm_madd_epi16(_mm_packs_epi32(fours, fours), _mm_set1_epi32(0x00012710));  // 10000, 1
        const auto first = static_cast<std::uint32_t>(_mm_cvtsi128_si32(eights));
        const auto second = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(eights, 4)));
        value = value * 10000000000000000 + std::uint64_t{first} * 100000000 + second;
        p += 16;
      }
    }
#endif
    while (end_ - p >= 8) {
      std::uint64_t v = 0;
      std::memcpy(&v, p, 8);
      if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
      // A digit byte becomes 0..9; the top bit of a byte is set where the byte is not a digit (a carry
      // out of it only disturbs the bytes after it).
      const std::uint64_t x = v ^ 0x3030303030303030;
      const std::uint64_t others = ((x + 0x7676767676767676) | x) & 0x8080808080808080;
      if (others == 0) {
        value = value * 100000000 + eight_digit_value(x);
        p += 8;
        continue;
      }
      const int n = std::countr_zero(others) / 8;
      if (n != 0) {
        // The first byte is the most significant digit: shift the n digits up, zeros below them.
        value = value * scale[n] + eight_digit_value(x << (64 - 8 * n));
        p += n;
      }
      return p;
    }
    for (; p != end_ && is_digit(*p); ++p) value = value * 10 + static_cast<unsigned>(*p - '0');
    return p;
  }

  // The value of eight digits 0..9 held in bytes, the first the most significant: pairs, then
  // fours, then all eight.
  static std::uint64_t eight_digit_value(std::uint64_t v) {
    v = v * 10 + (v >> 8);
    v = (v & 0x000000ff000000ff) * (100 + (1000000ull << 32)) +
        ((v >> 16) & 0x000000ff000000ff) * (1 + (10000ull << 32));
    return v >> 32;
  }

  // The double of the number text [start, end), by `from_chars` as the builder reads it.
  bool double_from(const char* start, const char* end, std::size_t exponent_digits) {
    double d = 0.0;
    const auto r = std::from_chars(start, end, d);
    if (r.ec != std::errc() || r.ptr != end) return false;
    // The builder's parser refuses an exponent beyond 2^31 - 1, less the digits that shift it; below
    // 2^30 bytes of text, only a zero can carry an exponent of ten digits and not be out of range.
    if (d == 0.0 && exponent_digits > 9) return false;
    sink_.number(d);
    return true;
  }

  const char* const begin_;
  const char* const end_;
  const std::size_t max_depth_;
  Sink& sink_;
};

}  // namespace

// Into a document's slots.
class SlotSink {
 public:
  // `source`, when given, is the text read, which the document keeps: its texts without escapes
  // are taken from there.
  explicit SlotSink(Document& doc, std::size_t text_size, const char* source = nullptr) : doc_(doc), source_(source) {
    // Unescaped texts are never longer than their source. Slots are reserved for one value in every
    // 8 bytes, which is denser than messages usually are, and grow beyond.
    if (source_ == nullptr) doc_.texts_.reserve(text_size);
    doc_.slots_.reserve(text_size / 8 + 1);
  }

  void null() { put(Kind::null, 0); }
  void boolean(bool b) { put(Kind::boolean, b ? 1 : 0); }
  void integer(std::int64_t i, bool negative_zero) {
    put(Kind::int64, static_cast<std::uint64_t>(i), 0, negative_zero);
  }
  void integer(std::uint64_t u) { put(Kind::uint64, u); }
  void number(double d) { put(Kind::double_, std::bit_cast<std::uint64_t>(d)); }
  void part(std::string_view s) {
    if (!in_text_) {
      in_text_ = true;
      text_start_ = doc_.texts_.size();
    }
    doc_.texts_.append(s);
  }
  void string(std::string_view last) {
    if (!in_text_ && source_ != nullptr) {
      doc_.slots_.push_back(Document::Slot{.a = static_cast<std::uint64_t>(last.data() - source_),
                                           .b = static_cast<std::uint32_t>(last.size()),
                                           .kind = Kind::string,
                                           .in_source = true});
      return;
    }
    const std::size_t start = in_text_ ? text_start_ : doc_.texts_.size();
    in_text_ = false;
    doc_.texts_.append(last);
    put(Kind::string, start, doc_.texts_.size() - start);
  }
  void key(std::string_view last) { string(last); }
  std::size_t begin(bool object) {
    put(object ? Kind::object : Kind::array, 0);
    return doc_.slots_.size() - 1;
  }
  void end(std::size_t slot, bool, std::size_t size) {
    Document::Slot& s = doc_.slots_[slot];
    s.a = doc_.slots_.size();
    s.b = static_cast<std::uint32_t>(size);
  }

 private:
  void put(Kind kind, std::uint64_t a, std::uint32_t b = 0, bool negative_zero = false) {
    doc_.slots_.push_back(Document::Slot{.a = a, .b = b, .kind = kind, .negative_zero = negative_zero});
  }

  Document& doc_;
  const char* source_;
  bool in_text_ = false;
  std::size_t text_start_ = 0;
};

namespace {

// Into a value tree, built as Boost.JSON's own parser builds it: each container allocated once, at
// its size, and of a key repeated within one object the last value kept in the place of the first
// (as `Node::to_value` does).
class ValueSink {
 public:
  ValueSink() : stack_({}, temp_, sizeof temp_) { stack_.reset(); }

  void null() { stack_.push_null(); }
  void boolean(bool b) { stack_.push_bool(b); }
  void integer(std::int64_t i, bool) { stack_.push_int64(i); }
  void integer(std::uint64_t u) { stack_.push_uint64(u); }
  void number(double d) { stack_.push_double(d); }
  void part(std::string_view s) { stack_.push_chars(s); }
  void string(std::string_view last) { stack_.push_string(last); }
  void key(std::string_view last) { stack_.push_key(last); }
  std::size_t begin(bool) { return 0; }
  void end(std::size_t, bool object, std::size_t size) {
    if (object) stack_.push_object(size);
    else stack_.push_array(size);
  }

  bj::value take() { return stack_.release(); }

 private:
  unsigned char temp_[4096];
  bj::value_stack stack_;
};

}  // namespace
Result<Document> Document::read(std::string_view text, ParseOptions options) {
  try {
    Document doc;
    SlotSink sink(doc, text.size());
    if (DirectReader<SlotSink>(text, options, sink).read()) return doc;
  } catch (const std::bad_alloc&) {
    return fail(out_of_memory);
  } catch (const std::length_error&) {
    return fail(too_large);
  }
  return read_by_parser(text, options);
}

Result<Document> Document::read_owned(std::string text, ParseOptions options) {
  try {
    Document doc;
    doc.source_ = std::move(text);
    SlotSink sink(doc, doc.source_.size(), doc.source_.data());
    if (DirectReader<SlotSink>(doc.source_, options, sink).read()) return doc;
    return read_by_parser(doc.source_, options);
  } catch (const std::bad_alloc&) {
    return fail(out_of_memory);
  } catch (const std::length_error&) {
    return fail(too_large);
  }
}

bool Node::boolean() const { return doc_->slots_[at_].a != 0; }
std::int64_t Node::int64() const { return static_cast<std::int64_t>(doc_->slots_[at_].a); }
std::uint64_t Node::uint64() const { return doc_->slots_[at_].a; }
double Node::number() const { return std::bit_cast<double>(doc_->slots_[at_].a); }
bool Node::negative_zero() const { return doc_->slots_[at_].negative_zero; }
std::string_view Node::string() const {
  const Document::Slot& s = doc_->slots_[at_];
  return {(s.in_source ? doc_->source_.data() : doc_->texts_.data()) + s.a, static_cast<std::size_t>(s.b)};
}
std::size_t Node::size() const { return static_cast<std::size_t>(doc_->slots_[at_].b); }
Children<Node> Node::elements() const { return {doc_, at_ + 1, static_cast<std::size_t>(doc_->slots_[at_].a)}; }
Children<Member> Node::members() const { return {doc_, at_ + 1, static_cast<std::size_t>(doc_->slots_[at_].a)}; }

namespace {

// Into a sink, as `DirectReader` would give it.
template <class Sink>
void put_node(Sink& sink, const Node& node) {
  switch (node.kind()) {
    case Kind::null: sink.null(); return;
    case Kind::boolean: sink.boolean(node.boolean()); return;
    case Kind::int64: sink.integer(node.int64(), node.negative_zero()); return;
    case Kind::uint64: sink.integer(node.uint64()); return;
    case Kind::double_: sink.number(node.number()); return;
    case Kind::string: sink.string(node.string()); return;
    case Kind::array: {
      const std::size_t token = sink.begin(false);
      for (Node e : node.elements()) put_node(sink, e);
      sink.end(token, false, node.size());
      return;
    }
    case Kind::object: {
      const std::size_t token = sink.begin(true);
      for (Member m : node.members()) {
        sink.key(m.key);
        put_node(sink, m.value);
      }
      sink.end(token, true, node.size());
      return;
    }
  }
}

}  // namespace

boost::json::value Node::to_value() const {
  ValueSink sink;
  put_node(sink, *this);
  return sink.take();
}

Result<boost::json::value> parse(std::string_view text, ParseOptions options) {
  try {
    ValueSink sink;
    if (DirectReader<ValueSink>(text, options, sink).read()) return sink.take();
    Result<Document> doc = read_by_parser(text, options);
    if (!doc) return std::unexpected(std::move(doc).error());
    return doc->root().to_value();
  } catch (const std::bad_alloc&) {
    return fail(out_of_memory);
  } catch (const std::length_error&) {
    return fail(too_large);
  }
}

}  // namespace velkor::json
