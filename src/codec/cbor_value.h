// One decoded CBOR item, held as plain data.
//
// The reader (cbor_reader.h) turns bytes into a `Value` for code that needs the whole item, at many
// times the size of the bytes; typed readers (cbor_read.h) read bytes through views (cbor_view.h)
// instead, and a `Value` through its encoding. A value is one of: null (CBOR null and undefined
// alike), bool, integer (-2^64 .. 2^64-1, the whole CBOR range), 64-bit float, byte string, text, tag
// (a number and one boxed inner value), array, or map (key/value entries in input order; keys of any
// kind, duplicates kept as separate entries).
//
// Values are regular: copies are deep, `==` compares structure (floats compare by bit pattern, except
// that every NaN equals every NaN). Moving is cheap and never allocates; a moved-from value is null.
// A value may be assigned one of its own parts.
// Copying, comparing and destroying recurse once per nesting level, which is bounded for everything the
// reader produces (cbor::max_depth).
#pragma once

#include <compare>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "codec/cbor_writer.h"
#include "support/bytes.h"

namespace velkor::cbor {

// An integer of the CBOR range, -2^64 .. 2^64-1. Every value of this type lies in that range.
class Integer {
 public:
  constexpr Integer() = default;
  template <std::integral I>
    requires(!std::same_as<I, bool> && sizeof(I) <= 8)
  constexpr Integer(I v) : v_(v) {}  // NOLINT(google-explicit-constructor): every such value fits

  // The CBOR negative integer with argument n, that is -1 - n.
  static constexpr Integer negative(std::uint64_t n) {
    Integer i;
    i.v_ = -1 - static_cast<__int128>(n);
    return i;
  }
  static constexpr std::optional<Integer> from_i128(__int128 v) {
    if (v < -(static_cast<__int128>(1) << 64) || v > static_cast<__int128>(UINT64_MAX)) return std::nullopt;
    Integer i;
    i.v_ = v;
    return i;
  }

  constexpr __int128 value() const { return v_; }
  constexpr bool is_negative() const { return v_ < 0; }
  // The head argument: the value itself, or -1 - value for a negative one.
  constexpr std::uint64_t argument() const {
    return static_cast<std::uint64_t>(v_ < 0 ? -1 - v_ : v_);
  }

  friend constexpr auto operator<=>(Integer, Integer) = default;

 private:
  __int128 v_ = 0;
};

class Value;
struct MapEntry;
using Array = std::vector<Value>;
using Map = std::vector<MapEntry>;

struct Null {
  friend constexpr bool operator==(Null, Null) = default;
};

// A tag number and the one value it applies to. A moved-from tag may only be assigned to or destroyed
// (a `Value` never holds one: moving a value leaves null behind).
class Tag {
 public:
  Tag(std::uint64_t number, Value inner);
  Tag(const Tag& other);
  Tag(Tag&& other) noexcept;
  Tag& operator=(const Tag& other);
  Tag& operator=(Tag&& other) noexcept;
  ~Tag();

  std::uint64_t number() const { return number_; }
  const Value& inner() const { return *inner_; }
  Value& inner() { return *inner_; }

  friend bool operator==(const Tag& a, const Tag& b);

 private:
  std::uint64_t number_;
  std::unique_ptr<Value> inner_;  // never null
};

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Integer, Float, Bytes, Text, Tag, Array, Map };

  Value() noexcept;
  Value(Null) noexcept;
  Value(bool v) noexcept;
  Value(Integer v) noexcept;
  template <std::integral I>
    requires(!std::same_as<I, bool> && sizeof(I) <= 8)
  Value(I v) noexcept;
  Value(double v) noexcept;
  Value(Bytes v) noexcept;
  Value(std::string v) noexcept;
  Value(std::string_view v);
  Value(const char* v);
  Value(Tag v) noexcept;
  Value(Array v) noexcept;
  Value(Map v) noexcept;

  static Value tag(std::uint64_t number, Value inner);

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }

  // The held alternative (one of Null, bool, Integer, double, Bytes, std::string, Tag, Array, Map),
  // or null when the value is of another kind.
  template <class T>
  const T* get() const noexcept {
    return std::get_if<T>(&v_);
  }
  template <class T>
  T* get() noexcept {
    return std::get_if<T>(&v_);
  }

  // Replaces the value by a T (one of the alternatives above) built from `args`, in place.
  template <class T, class... A>
  T& emplace(A&&... args) {
    return v_.template emplace<T>(std::forward<A>(args)...);
  }

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<Null, bool, Integer, double, Bytes, std::string, Tag, Array, Map> v_;
};

struct MapEntry {
  Value key;
  Value value;

  friend bool operator==(const MapEntry&, const MapEntry&) = default;
};

// Defined here, where every alternative is complete.
inline Value::Value() noexcept = default;
inline Value::Value(Null) noexcept {}
inline Value::Value(bool v) noexcept : v_(v) {}
inline Value::Value(Integer v) noexcept : v_(v) {}
template <std::integral I>
  requires(!std::same_as<I, bool> && sizeof(I) <= 8)
inline Value::Value(I v) noexcept : v_(Integer(v)) {}
inline Value::Value(double v) noexcept : v_(v) {}
inline Value::Value(Bytes v) noexcept : v_(std::move(v)) {}
inline Value::Value(std::string v) noexcept : v_(std::move(v)) {}
inline Value::Value(std::string_view v) : v_(std::string(v)) {}
inline Value::Value(const char* v) : v_(std::string(v)) {}
inline Value::Value(Tag v) noexcept : v_(std::move(v)) {}
inline Value::Value(Array v) noexcept : v_(std::move(v)) {}
inline Value::Value(Map v) noexcept : v_(std::move(v)) {}
inline Value Value::tag(std::uint64_t number, Value inner) { return Value(Tag(number, std::move(inner))); }
inline Value::Value(const Value& other) = default;
inline Value::Value(Value&& other) noexcept : v_(std::move(other.v_)) { other.v_.emplace<Null>(); }
// Both assignments take `other` out before letting go of the old value, which may hold it.
inline Value& Value::operator=(const Value& other) {
  Value copy(other);
  v_ = std::move(copy.v_);
  return *this;
}
inline Value& Value::operator=(Value&& other) noexcept {
  Value taken(std::move(other));
  v_ = std::move(taken.v_);
  return *this;
}
inline Value::~Value() = default;

// The text in double quotes, with the escapes of a JSON string, as error messages show texts.
std::string quoted(std::string_view text);
// The escapes of `quoted` for one piece of a text (no quotes): appended to `out`, and their size.
void append_escaped(std::string& out, std::string_view piece);
std::size_t escaped_size(std::string_view piece);

// Appends the value as CBOR: definite lengths, shortest heads, floats in the shortest exact width.
// Reading the result back gives an equal value.
void write(Writer& out, const Value& value);
Bytes encode(const Value& value);

}  // namespace velkor::cbor
