#include "codec/json.h"
#include "support/cpu.h"
#include "codec/read_errors.h"

#include "support/utf8.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velkor::json {
namespace {

namespace bj = boost::json;

// The sizes Boost.JSON's containers can hold; the parser reports larger ones as errors.
struct Limits {
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();
};

constexpr const char* out_of_memory = "out of memory reading a JSON document";
constexpr const char* too_large = "JSON document holds a string or container too large to keep";

}  // namespace

// Lays the text out in a document's slots, reading numbers from their text. A failure that is not a
// syntax error is kept in `failure`.
class DocumentBuilder : public Limits {
 public:
  DocumentBuilder(std::string_view text, Document& doc) : text_(text), doc_(doc) {
    // Unescaped texts are never longer than their source.
    doc_.texts_.reserve(text.size());
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  bool on_array_begin(bj::error_code&) { return open(Kind::array); }
  bool on_object_begin(bj::error_code&) { return open(Kind::object); }
  bool on_array_end(std::size_t n, bj::error_code&) { return close(n); }
  bool on_object_end(std::size_t n, bj::error_code&) { return close(n); }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) { return text_part(s); }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) { return text_end(s); }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) { return text_part(s); }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) { return text_end(s); }

  bool on_number_part(bj::string_view s, bj::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t, bj::string_view s, bj::error_code& ec) { return number(s, 0.0, ec); }
  bool on_uint64(std::uint64_t, bj::string_view s, bj::error_code& ec) { return number(s, 0.0, ec); }
  bool on_double(double approx, bj::string_view s, bj::error_code& ec) { return number(s, approx, ec); }

  bool on_bool(bool b, bj::error_code&) { return put(Kind::boolean, b ? 1 : 0); }
  bool on_null(bj::error_code&) { return put(Kind::null, 0); }

  // The whole reading: the document, or the failure worded as `Document::read` words it.
  static Result<Document> read(std::string_view text, const ParseOptions& options);

  std::optional<std::string> failure;

 private:
  using Slot = Document::Slot;

  bool stop(bj::error_code& ec) {
    ec = bj::error::exception;
    return false;
  }

  bool put(Kind kind, std::uint64_t a, std::uint64_t b = 0, bool negative_zero = false) {
    doc_.slots_.push_back(
        Slot{.a = a, .b = static_cast<std::uint32_t>(b), .kind = kind, .negative_zero = negative_zero});
    return true;
  }

  bool open(Kind kind) {
    open_.push_back(doc_.slots_.size());
    return put(kind, 0);
  }

  bool close(std::size_t n) {
    Slot& s = doc_.slots_[open_.back()];
    open_.pop_back();
    s.a = doc_.slots_.size();
    s.b = static_cast<std::uint32_t>(n);
    return true;
  }

  bool text_part(bj::string_view s) {
    if (!in_text_) {
      in_text_ = true;
      text_start_ = doc_.texts_.size();
    }
    doc_.texts_.append(s.data(), s.size());
    return true;
  }

  bool text_end(bj::string_view s) {
    text_part(s);
    in_text_ = false;
    return put(Kind::string, text_start_, doc_.texts_.size() - text_start_);
  }

  // `approx` is the parser's own reading, good enough to tell an overflow from an underflow.
  bool number(bj::string_view last, double approx, bj::error_code& ec) {
    std::string_view text(last.data(), last.size());
    if (!number_.empty()) {
      number_.append(text);
      text = number_;
    }
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    bool ok = false;
    if (text.find_first_of(".eE") == std::string_view::npos) {
      std::int64_t i = 0;
      if (auto r = std::from_chars(begin, end, i); r.ec == std::errc() && r.ptr == end) {
        ok = put(Kind::int64, static_cast<std::uint64_t>(i), 0, i == 0 && text.front() == '-');
      } else if (std::uint64_t u = 0; text.front() != '-' && std::from_chars(begin, end, u).ec == std::errc()) {
        ok = put(Kind::uint64, u);
      } else {
        ok = put_double(text, approx, ec);
      }
    } else {
      ok = put_double(text, approx, ec);
    }
    number_.clear();
    return ok;
  }

  bool put_double(std::string_view text, double approx, bj::error_code& ec) {
    const char* const end = text.data() + text.size();
    double d = 0.0;
    const auto r = std::from_chars(text.data(), end, d);
    if (r.ec == std::errc::result_out_of_range) {
      if (!(std::fabs(approx) < 1.0)) {
        failure = "number out of range";
        if (text.data() >= text_.data() && text.data() < text_.data() + text_.size())
          *failure += " at offset " + std::to_string(text.data() - text_.data());
        return stop(ec);
      }
      d = text.front() == '-' ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != end) {
      failure = "unreadable number `" + std::string(text) + "`";
      return stop(ec);
    }
    return put(Kind::double_, std::bit_cast<std::uint64_t>(d));
  }

  std::string_view text_;
  Document& doc_;
  std::vector<std::size_t> open_;
  bool in_text_ = false;
  std::size_t text_start_ = 0;
  std::string number_;
};

namespace {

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

#if defined(__x86_64__)
using cpu::has_avx2;

[[gnu::target("avx2")]] inline __m256i stops_avx2(__m256i x) {
  return _mm256_or_si256(
      _mm256_or_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8('"')), _mm256_cmpeq_epi8(x, _mm256_set1_epi8('\\'))),
      _mm256_cmpeq_epi8(_mm256_min_epu8(x, _mm256_set1_epi8(0x1f)), x));
}

// Skips whole blocks of 64 bytes that a string holds as they are; `high` as for `plain_end`.
[[gnu::target("avx2")]] const char* skip_plain_avx2(const char* p, const char* end, bool& high) {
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

// `plain_end` past its first 16 bytes.
const char* plain_end_rest(const char* p, const char* end, bool& high) {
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

constexpr int min_power = -128;
constexpr int max_power = 127;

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

constexpr std::array<PowerOfFive, max_power - min_power + 1> powers_of_five = [] {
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
std::optional<double> decimal_to_double(std::uint64_t w, std::ptrdiff_t q, bool negative) {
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
  explicit SlotSink(Document& doc, std::size_t text_size) : doc_(doc) {
    // Unescaped texts are never longer than their source. Slots are reserved for one value in every
    // 8 bytes, which is denser than messages usually are, and grow beyond.
    doc_.texts_.reserve(text_size);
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

namespace {

// Only checks the syntax; used to find where a syntax error lies.
struct Checker : Limits {
  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t, bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(std::size_t, bj::error_code&) { return true; }
  bool on_string_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_string(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_key_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_key(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_uint64(std::uint64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_double(double, bj::string_view, bj::error_code&) { return true; }
  bool on_bool(bool, bj::error_code&) { return true; }
  bool on_null(bj::error_code&) { return true; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

bj::parse_options boost_options(const ParseOptions& options) {
  bj::parse_options o;
  o.max_depth = options.max_depth;
  return o;
}

// The parser does not say where it failed, but it reads in pieces and fails on the piece that holds
// the fault. So a first pass finds that piece, of 512 bytes, and a second walks it byte by byte.
// This runs only for a text already known to be bad, and reads it at most twice.
std::size_t fault_offset(std::string_view text, const bj::parse_options& options) {
  constexpr std::size_t piece = 512;
  std::size_t start = 0;
  {
    bj::basic_parser<Checker> checker(options);
    bj::error_code ec;
    for (; start < text.size(); start += piece) {
      const std::size_t n = std::min(piece, text.size() - start);
      const std::size_t used = checker.write_some(true, text.data() + start, n, ec);
      if (ec) break;
      if (used < n) return start + used;  // the document ended there
    }
    if (!ec) return text.size();
  }
  bj::basic_parser<Checker> checker(options);
  bj::error_code ec;
  if (start > 0) checker.write_some(true, text.data(), start, ec);
  for (std::size_t i = start; i < text.size() && !ec; ++i) {
    if (checker.write_some(true, text.data() + i, 1, ec) == 0 || ec) return i;
  }
  return text.size();
}

std::string what_is_at(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return "unexpected end of input";
  const auto c = static_cast<unsigned char>(text[offset]);
  if (c >= 0x20 && c < 0x7f) return std::string("unexpected character `") + static_cast<char>(c) + "`";
  static constexpr char hex[] = "0123456789abcdef";
  return std::string("unexpected byte 0x") + hex[c >> 4] + hex[c & 15];
}

Error syntax_error(std::string_view text, const ParseOptions& options, bj::error_code ec) {
  const std::size_t offset = ec == bj::error::incomplete ? text.size() : fault_offset(text, boost_options(options));
  std::string what;
  if (ec == bj::error::too_deep) what = "nested deeper than " + std::to_string(options.max_depth) + " levels";
  else if (ec == bj::error::syntax || ec == bj::error::incomplete) what = what_is_at(text, offset);
  else what = ec.message();
  return Error("syntax error at offset " + std::to_string(offset) + ": " + what);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Characters a JSON string cannot hold as they are: 0 keeps, 1 has a short escape, 2 is \u00XX.
constexpr std::array<std::uint8_t, 256> escape_class = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 2;
  for (unsigned char c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'}) t[c] = 1;
  return t;
}();

// Runs that need no escape are found a block at a time (plain_end) and appended whole.
void write_escaped(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p != end) {
    bool high = false;
    const char* stop = plain_end(p, end, high);
    out.append(p, static_cast<std::size_t>(stop - p));
    if (stop == end) break;
    const auto c = static_cast<unsigned char>(*stop);
    p = stop + 1;
    if (escape_class[c] == 2) {
      const char u[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      out.append(u, sizeof u);
      continue;
    }
    out.push_back('\\');
    switch (c) {
      case '\b': out.push_back('b'); break;
      case '\f': out.push_back('f'); break;
      case '\n': out.push_back('n'); break;
      case '\r': out.push_back('r'); break;
      case '\t': out.push_back('t'); break;
      default: out.push_back(static_cast<char>(c)); break;
    }
  }
}

template <class I>
void write_integer(std::string& out, I i) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

void write_value(std::string& out, const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: out.append("null"); return;
    case bj::kind::bool_: out.append(v.get_bool() ? "true" : "false"); return;
    case bj::kind::int64: write_integer(out, v.get_int64()); return;
    case bj::kind::uint64: write_integer(out, v.get_uint64()); return;
    case bj::kind::double_: detail::write_double(out, v.get_double()); return;
    case bj::kind::string: detail::write_string(out, v.get_string()); return;
    case bj::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const bj::value& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, e);
      }
      out.push_back(']');
      return;
    }
    case bj::kind::object: {
      const bj::object& object = v.get_object();
      std::vector<const bj::key_value_pair*> entries;
      entries.reserve(object.size());
      for (const bj::key_value_pair& e : object) entries.push_back(&e);
      std::sort(entries.begin(), entries.end(),
                [](const bj::key_value_pair* a, const bj::key_value_pair* b) { return a->key() < b->key(); });
      out.push_back('{');
      bool first = true;
      for (const bj::key_value_pair* e : entries) {
        if (!first) out.push_back(',');
        first = false;
        detail::write_string(out, e->key());
        out.push_back(':');
        write_value(out, e->value());
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

Result<Document> DocumentBuilder::read(std::string_view text, const ParseOptions& options) {
  try {
    Document doc;
    bj::basic_parser<DocumentBuilder> parser(boost_options(options), text, doc);
    bj::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (parser.handler().failure) return fail(std::move(*parser.handler().failure));
    if (ec) return fail(syntax_error(text, options, ec));
    for (std::size_t i = used; i < text.size(); ++i)
      if (!is_space(text[i])) return fail("syntax error at offset " + std::to_string(i) + ": trailing characters");
    return doc;
  } catch (const std::bad_alloc&) {
    return fail(out_of_memory);
  } catch (const std::length_error&) {
    return fail(too_large);
  }
}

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
  return DocumentBuilder::read(text, options);
}

namespace detail {

Result<Document> read_reference(std::string_view text, ParseOptions options) {
  return DocumentBuilder::read(text, options);
}

}  // namespace detail

bool Node::boolean() const { return doc_->slots_[at_].a != 0; }
std::int64_t Node::int64() const { return static_cast<std::int64_t>(doc_->slots_[at_].a); }
std::uint64_t Node::uint64() const { return doc_->slots_[at_].a; }
double Node::number() const { return std::bit_cast<double>(doc_->slots_[at_].a); }
bool Node::negative_zero() const { return doc_->slots_[at_].negative_zero; }
std::string_view Node::string() const {
  const Document::Slot& s = doc_->slots_[at_];
  return {doc_->texts_.data() + s.a, static_cast<std::size_t>(s.b)};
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
    Result<Document> doc = DocumentBuilder::read(text, options);
    if (!doc) return std::unexpected(std::move(doc).error());
    return doc->root().to_value();
  } catch (const std::bad_alloc&) {
    return fail(out_of_memory);
  } catch (const std::length_error&) {
    return fail(too_large);
  }
}

std::string write(const boost::json::value& value) {
  std::string out;
  write_value(out, value);
  return out;
}

void write(std::string& out, const boost::json::value& value) { write_value(out, value); }

namespace detail {

void write_string(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  if (utf8::is_valid(s)) write_escaped(out, s);
  else write_escaped(out, utf8::lossy(s));
  out.push_back('"');
}

void write_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, d);
  const std::string_view text(buf, r.ptr);
  out.append(text);
  if (text.find_first_of(".e") == std::string_view::npos) out.append(".0");
}

std::string describe_integer(std::int64_t i) { return "integer `" + std::to_string(i) + "`"; }
std::string describe_integer(std::uint64_t u) { return "integer `" + std::to_string(u) + "`"; }

std::string describe_double(double d) {
  std::string out = "floating point `";
  write_double(out, d);
  return out + "`";
}

std::string describe_string(std::string_view s) {
  std::string out = "string ";
  write_string(out, s);
  return out;
}

std::string printable(std::string_view s) {
  std::string quoted;
  write_string(quoted, s);
  return quoted.substr(1, quoted.size() - 2);
}

void TextSink::integer(std::int64_t i) {
  separate();
  write_integer(out_, i);
  need_comma_ = true;
}

void TextSink::integer(std::uint64_t u) {
  separate();
  write_integer(out_, u);
  need_comma_ = true;
}

void TextSink::number(double d) {
  separate();
  write_double(out_, d);
  need_comma_ = true;
}

void TextSink::string(std::string_view s) {
  separate();
  write_string(out_, s);
  need_comma_ = true;
}

void TextSink::json(const boost::json::value& v) {
  separate();
  write_value(out_, v);
  need_comma_ = true;
}

void TextSink::key(std::string_view k) {
  separate();
  write_string(out_, k);
  out_.push_back(':');
  need_comma_ = false;
}

void ValueSink::number(double d) {
  if (std::isfinite(d)) put(d);
  else put(nullptr);
}

void ValueSink::string(std::string_view s) { put(boost::json::string(s)); }

void ValueSink::begin_array() { open_.push_back(&put(boost::json::array())); }

void ValueSink::begin_object() { open_.push_back(&put(boost::json::object())); }

boost::json::value& ValueSink::put(boost::json::value v) {
  if (open_.empty()) {
    root_ = std::move(v);
    return root_;
  }
  boost::json::value& top = *open_.back();
  if (boost::json::array* a = top.if_array()) {
    a->push_back(std::move(v));
    return a->back();
  }
  return top.get_object().insert_or_assign(key_, std::move(v)).first->value();
}

}  // namespace detail
}  // namespace velkor::json
