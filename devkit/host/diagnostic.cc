/*
 * Turns CBOR bytes into diagnostic text in one pass from front to back. Nesting lives in a vector
 * of open items instead of the call stack: a head that opens a container pushes an entry, and each
 * completed item counts towards the entry on top, which may close it and in turn the ones around
 * it. Text is appended as bytes are read, so a fault leaves everything read before it in the
 * output, followed by the reason. Each step returns false once such a fault has been written, and
 * that ends the loop.
 */
#include "devkit/host/diagnostic.h"

#include "codec/cbor_value.h"
#include "support/utf8.h"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace velkor::devkit {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t b : bytes) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 15];
  }
}

// A text string's characters as a JSON string: quotes, backslashes and control characters escaped,
// everything else (it is UTF-8) as it is.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  cbor::append_escaped(out, text);
  out += '"';
}

// Widens an IEEE half by hand. 0x3E00 has exponent 15 and mantissa 512, which gives (512 + 1024) *
// 2^-10 = 1.5. Exponent 0 has no implicit leading bit, so 0x0001 gives 2^-24. The sign is applied
// last, which keeps -0.0 distinct from 0.0.
double half_to_double(std::uint16_t h) {
  const int exponent = (h >> 10) & 31;
  const int mantissa = h & 1023;
  const double value = exponent == 0    ? std::ldexp(mantissa, -24)
                       : exponent == 31 ? (mantissa == 0 ? INFINITY : NAN)
                                        : std::ldexp(mantissa + 1024, exponent - 25);
  return (h & 0x8000) != 0 ? -value : value;
}

// The shortest text that reads back to `v`, always with a decimal point: plain between 1e-4 and 1e16
// (1.5, 100000.0, -0.0), else with an exponent without leading zeros (1.0e+300, 5.960464477539063e-8).
void append_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-Infinity" : "Infinity";
    return;
  }
  const double magnitude = std::fabs(v);
  // Zero is named separately because it lies below 1e-4 and would otherwise be written with an
  // exponent.
  const bool plain = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e16);
  char buf[64];
  const auto written = std::to_chars(buf, buf + sizeof buf, v, plain ? std::chars_format::fixed : std::chars_format::scientific);
  if (written.ec != std::errc{}) {
    out += "NaN";  // cannot happen: 64 bytes hold every shortest form
    return;
  }
  const std::string_view text(buf, static_cast<std::size_t>(written.ptr - buf));
  // Without an exponent `e` is npos, and the substr below then takes the whole text as the
  // mantissa. For 1e16 the text is "1e+16": mantissa "1" becomes "1.0", and the sign and digits
  // follow as "e+16".
  const std::size_t e = text.find('e');
  const std::string_view mantissa = text.substr(0, e);
  out += mantissa;
  if (mantissa.find('.') == std::string_view::npos) out += ".0";
  if (e == std::string_view::npos) return;
  std::string_view exponent = text.substr(e + 1);
  out += 'e';
  if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) {
    out += exponent.front();
    exponent.remove_prefix(1);
  }
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  out += exponent;
}

// Reads one item with a stack of the items still open, writing as it goes.
class Diagnostic {
 public:
  explicit Diagnostic(std::span<const std::uint8_t> bytes) : b_(bytes) {}

  // Takes steps until no item is open, which is when exactly one whole item has been read; a lone
  // integer needs one step. The text is moved out, so an object serves for one run.
  std::string run() {
    if (b_.empty()) return {};
    do {
      if (!step()) return std::move(out_);
    } while (!open_.empty());
    if (at_ < b_.size()) {
      const std::size_t left = b_.size() - at_;
      fail(fmt::format("{} byte{} after the item", left, left == 1 ? "" : "s"));
    }
    return std::move(out_);
  }

 private:
  enum class Kind { Array, Map, Tag, Bytes, Text };
  // One item whose end has not been reached. A map counts keys and values separately in `done`, so
  // an odd number means that a key is waiting for its value.
  struct Open {
    Kind kind;
    bool indefinite = false;
    std::uint64_t items = 0;  // of a definite one: its items (keys and values of a map)
    std::uint64_t done = 0;   // items read so far
  };

  bool fail(std::string_view why) {
    // Puts a space before the message unless the text already ends in an opening bracket or a
    // space, as it does after "[1, ".
    if (!out_.empty() && out_.back() != '[' && out_.back() != '{' && out_.back() != '(' && out_.back() != ' ')
      out_ += ' ';
    out_ += fmt::format("<unreadable: {}>", why);
    return false;
  }

  // The argument of a head whose additional information is below 28; none when its bytes are missing.
  std::optional<std::uint64_t> argument(std::uint8_t info) {
    if (info < 24) return info;
    // 24, 25, 26 and 27 mean 1, 2, 4 and 8 bytes, most significant first: 19 01 f4 has information
    // 25, reads two bytes and gives 500.
    const std::size_t n = std::size_t{1} << (info - 24);
    if (b_.size() - at_ < n) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | b_[at_++];
    return v;
  }

  // What goes before the next item of the innermost open one.
  void separate() {
    if (open_.empty()) return;
    const Open& top = open_.back();
    // A chunked string gets its opening only when the first chunk arrives, because one without
    // chunks is written ''_ or ""_ instead. A tag holds a single item, so it never needs a
    // separator.
    const bool chunks = top.kind == Kind::Bytes || top.kind == Kind::Text;
    if (top.done == 0) {
      if (chunks) out_ += "(_ ";
    } else {
      out_ += top.kind == Kind::Map && top.done % 2 == 1 ? ": " : ", ";
    }
  }

  // An item is complete: closes each open item that it completes.
  bool done() {
    // Closing an item completes it as an element of the one around it, hence the loop. In 82 01 81
    // 02 the 2 fills the inner array, and that array fills the outer one, so "]]" is written in
    // one call. An indefinite item stops the loop, since only a break can close it.
    while (!open_.empty()) {
      Open& top = open_.back();
      ++top.done;
      if (top.indefinite || top.done < top.items) return true;
      out_ += top.kind == Kind::Array ? "]" : top.kind == Kind::Map ? "}" : ")";
      open_.pop_back();
    }
    return true;
  }

  // The break that closes an indefinite-length item.
  bool stop() {
    if (open_.empty() || !open_.back().indefinite) return fail("a break out of place");
    // Copied because the entry is popped before its kind and count are used.
    const Open top = open_.back();
    if (top.kind == Kind::Map && top.done % 2 == 1) return fail("a break after a key with no value");
    ++at_;
    open_.pop_back();
    switch (top.kind) {
      case Kind::Array: out_ += ']'; break;
      case Kind::Map: out_ += '}'; break;
      case Kind::Bytes: out_ += top.done == 0 ? "''_" : ")"; break;
      case Kind::Text: out_ += top.done == 0 ? "\"\"_" : ")"; break;
      case Kind::Tag: break;  // never indefinite
    }
    return done();
  }

  // Major type 7 with information 0 to 27; the caller has already turned away the higher values.
  // Information 24 puts the value in a second byte, where values below 32 are not well-formed.
  bool simple(std::uint8_t info) {
    switch (info) {
      case 20: out_ += "false"; break;
      case 21: out_ += "true"; break;
      case 22: out_ += "null"; break;
      case 23: out_ += "undefined"; break;
      case 24: {
        if (at_ >= b_.size()) return fail("cbor ended early");
        const std::uint8_t value = b_[at_++];
        if (value < 32) return fail(fmt::format("simple value {} in two bytes", value));
        out_ += fmt::format("simple({})", value);
        break;
      }
      case 25:
      case 26:
      case 27: {
        const auto bits = argument(info);
        if (!bits) return fail("cbor ended early");
        append_float(out_, info == 27   ? std::bit_cast<double>(*bits)
                           : info == 26 ? static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(*bits)))
                                        : half_to_double(static_cast<std::uint16_t>(*bits)));
        break;
      }
      default: out_ += fmt::format("simple({})", info); break;
    }
    return done();
  }

  bool step() {
    // Looked at before the separator is written; otherwise the closing bracket would follow a
    // stray ", ".
    if (at_ < b_.size() && b_[at_] == 0xFF) return stop();
    separate();
    if (at_ >= b_.size()) return fail("cbor ended early");
    const std::uint8_t head = b_[at_++];
    const int major = head >> 5;
    const std::uint8_t info = head & 31;
    // Inside a chunked string the next head must be a definite string of the same major type. Each
    // text chunk is then checked as UTF-8 by itself, so a character split across two chunks is
    // refused.
    if (!open_.empty() && (open_.back().kind == Kind::Bytes || open_.back().kind == Kind::Text)) {
      const int chunk_major = open_.back().kind == Kind::Bytes ? 2 : 3;
      if (major != chunk_major || info == 31) return fail("an indefinite-length string holds a chunk of another kind");
    }
    if (info == 31) {
      switch (major) {
        case 2: open_.push_back({Kind::Bytes, true}); return true;
        case 3: open_.push_back({Kind::Text, true}); return true;
        case 4:
          out_ += "[_ ";
          open_.push_back({Kind::Array, true});
          return true;
        case 5:
          out_ += "{_ ";
          open_.push_back({Kind::Map, true});
          return true;
        default: return fail(fmt::format("major type {} has no indefinite length", major));
      }
    }
    if (info >= 28) return fail(fmt::format("reserved additional information {}", info));
    if (major == 7) return simple(info);
    const auto n = argument(info);
    if (!n) return fail("cbor ended early");
    switch (major) {
      case 0: out_ += std::to_string(*n); return done();
      case 1:
        // The value is -1 - n, so 0x20 gives -1. For the largest n, adding 1 would wrap to 0, so
        // that result is written out as a literal.
        out_ += *n == UINT64_MAX ? std::string("-18446744073709551616") : "-" + std::to_string(*n + 1);
        return done();
      case 2:
      case 3: {
        // Compares with the bytes left instead of adding to `at_`, so a huge length cannot
        // overflow; it also makes the narrowing to size_t below exact.
        if (b_.size() - at_ < *n) return fail("cbor ended early");
        const auto piece = b_.subspan(at_, static_cast<std::size_t>(*n));
        at_ += piece.size();
        if (major == 2) {
          out_ += "h'";
          append_hex(out_, piece);
          out_ += '\'';
        } else {
          if (!utf8::is_valid(piece)) return fail("a text string that is not UTF-8");
          append_json_string(out_, std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
        }
        return done();
      }
      case 4:
        out_ += '[';
        // An empty container is closed here. If it were pushed, the next item read would be
        // counted as its element.
        if (*n == 0) {
          out_ += ']';
          return done();
        }
        open_.push_back({Kind::Array, false, *n});
        return true;
      case 5:
        out_ += '{';
        if (*n == 0) {
          out_ += '}';
          return done();
        }
        // A count that cannot be met runs out of bytes first; doubled, it must not wrap.
        open_.push_back({Kind::Map, false, *n > UINT64_MAX / 2 ? UINT64_MAX : *n * 2});
        return true;
      default:  // 6, a tag
        out_ += fmt::format("{}(", *n);
        open_.push_back({Kind::Tag, false, 1});
        return true;
    }
  }

  std::span<const std::uint8_t> b_;
  std::size_t at_ = 0;
  std::vector<Open> open_;
  std::string out_;
};

}  // namespace

std::string cbor_diagnostic(std::span<const std::uint8_t> bytes) { return Diagnostic(bytes).run(); }

std::string lower_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  append_hex(out, bytes);
  return out;
}

}  // namespace velkor::devkit
