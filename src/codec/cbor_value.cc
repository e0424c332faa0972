/*
 * Implements copying and comparison of `Tag` and `Value`, the escaping used in error messages, and
 * the encoding of a value through a `Writer`. `Tag` and `Value` contain each other, so these
 * operations recurse down the nesting. The special members of `Tag` are defined here because its
 * `unique_ptr` needs `Value` to be complete, which it is not yet where the header declares `Tag`.
 */
#include "codec/cbor_value.h"

#include <bit>
#include <cmath>

namespace velkor::cbor {

Tag::Tag(std::uint64_t number, Value inner) : number_(number), inner_(std::make_unique<Value>(std::move(inner))) {}
Tag::Tag(const Tag& other) : number_(other.number_), inner_(std::make_unique<Value>(*other.inner_)) {}
Tag::Tag(Tag&& other) noexcept = default;
Tag& Tag::operator=(const Tag& other) {
  if (this != &other) {
    number_ = other.number_;
    // The copy is made before the old inner value is released, so `other` may be a tag nested
    // inside this one.
    inner_ = std::make_unique<Value>(*other.inner_);
  }
  return *this;
}
Tag& Tag::operator=(Tag&& other) noexcept = default;
Tag::~Tag() = default;

// Dereferences both boxes, so neither tag may be moved-from.
bool operator==(const Tag& a, const Tag& b) { return a.number_ == b.number_ && *a.inner_ == *b.inner_; }

namespace {

// Two NaNs are equal whatever their bits, while 0.0 and -0.0 differ.
bool same_float(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

}  // namespace

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  // Floats are taken out first because the variant's own comparison would use `==` on doubles.
  // Elements of arrays, maps and tags come back through this operator, so the rule holds at every
  // depth.
  if (const double* x = a.get<double>()) return same_float(*x, *b.get<double>());
  return a.v_ == b.v_;
}

namespace {

constexpr std::size_t escape_size(unsigned char c) {
  switch (c) {
    case '"':
    case '\\':
    case '\n':
    case '\r':
    case '\t':
    case '\b':
    case '\f': return 2;
    default: return c < 0x20 ? 6 : 1;
  }
}

}  // namespace

std::size_t escaped_size(std::string_view piece) {
  std::size_t n = 0;
  for (const char ch : piece) n += escape_size(static_cast<unsigned char>(ch));
  return n;
}

void append_escaped(std::string& out, std::string_view piece) {
  static constexpr char hex[] = "0123456789abcdef";
  for (const char ch : piece) {
    // Where `char` is signed, bytes from 0x80 up would be negative and look like control
    // characters without this cast.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
}

std::string quoted(std::string_view text) {
  std::string out;
  // The 2 is for the quotes: a, newline, b needs 1 + 2 + 1 + 2 = 6 characters.
  out.reserve(escaped_size(text) + 2);
  out += '"';
  append_escaped(out, text);
  out += '"';
  return out;
}

void write(Writer& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: out.null(); return;
    case Value::Kind::Bool: out.boolean(*value.get<bool>()); return;
    case Value::Kind::Integer: {
      const Integer i = *value.get<Integer>();
      // The sign goes into the major type and the rest into the argument: -500 is written as
      // Negative with 499.
      out.head(i.is_negative() ? Major::Negative : Major::Unsigned, i.argument());
      return;
    }
    case Value::Kind::Float: out.float64(*value.get<double>()); return;
    case Value::Kind::Bytes: out.bytes(value.get<Bytes>()->span()); return;
    case Value::Kind::Text: out.text(*value.get<std::string>()); return;
    case Value::Kind::Tag: {
      const Tag& t = *value.get<Tag>();
      out.tag(t.number());
      write(out, t.inner());
      return;
    }
    case Value::Kind::Array: {
      const Array& a = *value.get<Array>();
      out.array(a.size());
      for (const Value& v : a) write(out, v);
      return;
    }
    case Value::Kind::Map: {
      const Map& m = *value.get<Map>();
      out.map(m.size());
      for (const MapEntry& e : m) {
        write(out, e.key);
        write(out, e.value);
      }
      return;
    }
  }
}

Bytes encode(const Value& value) {
  Bytes out;
  Writer w(out);
  write(w, value);
  return out;
}

}  // namespace velkor::cbor
