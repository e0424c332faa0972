// The binary record encoding of the sidecar protocol.
//
// Records carry no field names and no field count: both ends must agree on every field list and its
// order, which is the declaration order of `VELKOR_RECORD`. Every value is written from its C++ type:
//
//   std::uint8_t, uint16_t, uint32_t, uint64_t,   fixed width, little-endian (signed in two's
//   std::int32_t, int64_t                         complement)
//   bool                                          one byte, 0 or 1; read: any non-zero byte is true
//   std::string                                   text: varint byte length, then UTF-8 (checked on read)
//   velkor::Bytes, std::vector<std::uint8_t>      byte string: varint length, then the bytes
//   std::optional<T>                              presence byte (read: non-zero is present), then T
//   std::vector<T>                                varint count, then the elements
//   std::map<K, V>                                varint count, then key and value per entry, in the
//                                                 map's order; K is std::string or std::uint32_t; on
//                                                 read a repeated key keeps the value read last
//   VELKOR_ENUM                                   varint index in declaration order
//   VELKOR_UNION (externally tagged)              varint index of the alternative, then its value; an
//                                                 alternative holding an empty record is the tag alone
//   VELKOR_RECORD                                 its fields in order, nothing else
//
// A varint is unsigned LEB128 of at most ten bytes. Any other type, a flattened field, or a list whose
// elements could encode as no bytes at all is refused at compile time.
//
// Declaring the catalogue: enumerations take `codec::keep_case` and PascalCase enumerators
// (`ReadFile`, `Utf8`), and each union variant is named after the record it holds
// (`VELKOR_UNION(ResponsePayload, codec::externally_tagged, "ZombieTimerCountResponse", ...)`), so the
// debug form (codec/debug_form.h) shows the names the protocol uses.
//
// Reading trusts nothing. A failure is one message, the first fault found, and no partial value is
// returned:
//   "Enum identifiers larger than u32 are not supported"       a tag that does not fit in 32 bits
//   "invalid value: integer `7`, expected variant index 0 <= i < 5"
//   "invalid utf-8 in string"
//   "unexpected end of input"
//   "continuation bit indicated an invalid variable-length integer"   a varint longer than ten
//                                                                     bytes, or a tenth byte above 1
// No count read from the input reserves memory before its bytes are there: a length is checked
// against the remaining input first, a list grows as its elements arrive (each takes at least one
// byte, so a huge count ends at the end of the input). Recursion follows the declared types, so the
// depth is bounded by the types; the protocol has no recursive types, and a type that contained itself
// (through a list or an optional) would make the depth follow the input instead.
//
// Byte strings and texts are copied with one memcpy each way. Everything here is pure and
// thread-safe; a `Reader` is used by one thread and must not outlive its input.
#pragma once

#include "codec/record.h"
#include "codec/traits.h"
#include "support/bytes.h"
#include "support/result.h"

#include <boost/mp11/algorithm.hpp>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace velkor::bare {

namespace detail {

using codec::is_map;
using codec::is_optional;
using codec::is_vector;

template <class T>
inline constexpr bool is_fixed_int =
    std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint32_t> ||
    std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>;

template <class K>
inline constexpr bool is_map_key = std::is_same_v<K, std::string> || std::is_same_v<K, std::uint32_t>;

// The fewest bytes a value of T can take; a list needs it above zero, so that every element read
// consumes input.
template <class T>
constexpr std::size_t min_size() {
  if constexpr (is_fixed_int<T> || std::is_same_v<T, bool>) {
    return sizeof(T);
  } else if constexpr (codec::Record<T>) {
    std::size_t n = 0;
    codec::for_each_field<T>([&](auto f) { n += min_size<typename decltype(f)::type>(); });
    return n;
  } else {
    return 1;  // a length, count, presence byte or tag
  }
}

template <codec::Enum E>
inline constexpr std::size_t enumerator_count =
    boost::mp11::mp_size<boost::describe::describe_enumerators<E>>::value;

template <codec::Enum E>
constexpr std::array<E, enumerator_count<E>> enumerators() {
  std::array<E, enumerator_count<E>> out{};
  std::size_t i = 0;
  codec::for_each_enumerator<E>([&](E value, std::string_view) { out[i++] = value; });
  return out;
}

void put_varint(Bytes& out, std::uint64_t value);
void put_bytes(Bytes& out, const void* data, std::size_t size);  // length, then the bytes

template <class I>
void put_fixed(Bytes& out, I value) {
  if constexpr (std::endian::native == std::endian::big && sizeof(I) > 1) value = std::byteswap(value);
  std::memcpy(out.extend(sizeof(I)), &value, sizeof(I));
}

}  // namespace detail

// One text of a value written from pieces held elsewhere: where `write` meets the text at `at` (a
// member of the value, left empty), it writes the concatenation of `pieces` instead, each copied once,
// straight into the output. A large text is thus written where it lies, not first gathered into the
// value and then copied again.
struct Splice {
  const std::string* at = nullptr;
  std::span<const std::string_view> pieces;
  std::size_t size() const {
    std::size_t n = 0;
    for (std::string_view piece : pieces) n += piece.size();
    return n;
  }
};

// Appends the encoding of `value` to `out` (with the text of `splice`, when given, in its place).
// Writing cannot fail; an enumeration value outside its declaration is written as the number of
// enumerators, an index that no reader accepts.
template <class T>
void write(Bytes& out, const T& value, const Splice* splice = nullptr) {
  if constexpr (std::is_same_v<T, bool>) {
    out.push_back(value ? 1 : 0);
  } else if constexpr (detail::is_fixed_int<T>) {
    detail::put_fixed(out, value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (splice != nullptr && splice->at == &value) {
      detail::put_varint(out, splice->size());
      for (std::string_view piece : splice->pieces)
        if (!piece.empty()) std::memcpy(out.extend(piece.size()), piece.data(), piece.size());
    } else {
      detail::put_bytes(out, value.data(), value.size());
    }
  } else if constexpr (std::is_same_v<T, Bytes> || std::is_same_v<T, std::vector<std::uint8_t>>) {
    detail::put_bytes(out, value.data(), value.size());
  } else if constexpr (detail::is_optional<T>::value) {
    out.push_back(value ? 1 : 0);
    if (value) write(out, *value, splice);
  } else if constexpr (detail::is_vector<T>::value) {
    static_assert(detail::min_size<typename T::value_type>() > 0, "list elements must take at least one byte");
    detail::put_varint(out, value.size());
    for (const auto& e : value) write(out, e, splice);
  } else if constexpr (detail::is_map<T>::value) {
    static_assert(detail::is_map_key<typename T::key_type>, "map keys are texts or std::uint32_t");
    detail::put_varint(out, value.size());
    for (const auto& [k, v] : value) {
      write(out, k, splice);
      write(out, v, splice);
    }
  } else if constexpr (codec::Enum<T>) {
    constexpr auto values = detail::enumerators<T>();
    std::size_t index = 0;
    while (index < values.size() && values[index] != value) ++index;
    detail::put_varint(out, index);
  } else if constexpr (codec::Union<T>) {
    static_assert(codec::union_spec<T>.tagging.kind == codec::Tagging::External,
                  "the binary form takes externally tagged unions");
    detail::put_varint(out, value.value.index());
    std::visit([&](const auto& alt) { write(out, alt, splice); }, value.value);
  } else if constexpr (codec::Record<T>) {
    codec::for_each_field<T>([&](auto f) {
      using F = decltype(f);
      static_assert(!F::flatten, "the binary form has no flattened fields");
      write(out, F::get(value), splice);
    });
  } else {
    static_assert(sizeof(T) == 0, "no binary form for this type");
  }
}

namespace detail {
constexpr std::size_t varint_size(std::uint64_t value) {
  std::size_t n = 1;
  for (; value >= 0x80; value >>= 7) ++n;
  return n;
}
}  // namespace detail

// The number of bytes `write` appends for `value` (with the same `splice`), found without touching the
// content of its texts and byte strings: a buffer reserved at that size takes the encoding without
// growing.
template <class T>
std::size_t encoded_size(const T& value, const Splice* splice = nullptr) {
  if constexpr (std::is_same_v<T, bool>) {
    return 1;
  } else if constexpr (detail::is_fixed_int<T>) {
    return sizeof(T);
  } else if constexpr (std::is_same_v<T, std::string>) {
    const std::size_t n = splice != nullptr && splice->at == &value ? splice->size() : value.size();
    return detail::varint_size(n) + n;
  } else if constexpr (std::is_same_v<T, Bytes> || std::is_same_v<T, std::vector<std::uint8_t>>) {
    return detail::varint_size(value.size()) + value.size();
  } else if constexpr (detail::is_optional<T>::value) {
    return 1 + (value ? encoded_size(*value, splice) : 0);
  } else if constexpr (detail::is_vector<T>::value) {
    std::size_t n = detail::varint_size(value.size());
    for (const auto& e : value) n += encoded_size(e, splice);
    return n;
  } else if constexpr (detail::is_map<T>::value) {
    std::size_t n = detail::varint_size(value.size());
    for (const auto& [k, v] : value) n += encoded_size(k, splice) + encoded_size(v, splice);
    return n;
  } else if constexpr (codec::Enum<T>) {
    constexpr auto values = detail::enumerators<T>();
    std::size_t index = 0;
    while (index < values.size() && values[index] != value) ++index;
    return detail::varint_size(index);
  } else if constexpr (codec::Union<T>) {
    return detail::varint_size(value.value.index()) +
           std::visit([&](const auto& alt) { return encoded_size(alt, splice); }, value.value);
  } else if constexpr (codec::Record<T>) {
    std::size_t n = 0;
    codec::for_each_field<T>([&](auto f) { n += encoded_size(decltype(f)::get(value), splice); });
    return n;
  } else {
    static_assert(sizeof(T) == 0, "no binary form for this type");
  }
}

template <class T>
Bytes encode(const T& value) {
  Bytes out = Bytes::with_capacity(encoded_size(value));
  write(out, value);
  return out;
}

// Reads values one after another from the front of `input`.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> input) noexcept : in_(input) {}

  // The next value. A failure leaves `offset()` where the fault was found.
  template <class T>
  Result<T> read() {
    T out{};
    fault_ = Fault::None;
    if (!value(out)) return std::unexpected(error());
    return out;
  }

  // Bytes consumed so far.
  std::size_t offset() const noexcept { return pos_; }
  bool at_end() const noexcept { return pos_ == in_.size(); }

 private:
  enum class Fault : std::uint8_t { None, TagTooLarge, VariantIndex, Utf8, End, Varint };

  bool fault(Fault f) noexcept {
    fault_ = f;
    return false;
  }
  std::size_t remaining() const noexcept { return in_.size() - pos_; }
  bool varint(std::uint64_t& v) noexcept;
  bool length(std::size_t& n) noexcept;  // a varint no larger than the remaining input
  bool tag(std::size_t limit, std::size_t& index) noexcept;
  bool text(std::string& out);
  Error error() const;

  template <class I>
  bool fixed(I& out) noexcept {
    if (remaining() < sizeof(I)) return fault(Fault::End);
    std::memcpy(&out, in_.data() + pos_, sizeof(I));
    if constexpr (std::endian::native == std::endian::big && sizeof(I) > 1) out = std::byteswap(out);
    pos_ += sizeof(I);
    return true;
  }

  template <class T>
  bool value(T& out);

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  Fault fault_ = Fault::None;
  std::uint64_t bad_tag_ = 0;
  std::size_t tag_limit_ = 0;
};

template <class T>
bool Reader::value(T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    std::uint8_t b = 0;
    if (!fixed(b)) return false;
    out = b != 0;
    return true;
  } else if constexpr (detail::is_fixed_int<T>) {
    return fixed(out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return text(out);
  } else if constexpr (std::is_same_v<T, Bytes> || std::is_same_v<T, std::vector<std::uint8_t>>) {
    std::size_t n = 0;
    if (!length(n)) return false;
    const std::uint8_t* at = in_.data() + pos_;
    if constexpr (std::is_same_v<T, Bytes>) out = Bytes(std::span(at, n));
    else out.assign(at, at + n);
    pos_ += n;
    return true;
  } else if constexpr (detail::is_optional<T>::value) {
    std::uint8_t present = 0;
    if (!fixed(present)) return false;
    if (present == 0) {
      out.reset();
      return true;
    }
    return value(out.emplace());
  } else if constexpr (detail::is_vector<T>::value) {
    using E = typename T::value_type;
    static_assert(detail::min_size<E>() > 0, "list elements must take at least one byte");
    std::uint64_t count = 0;
    if (!varint(count)) return false;
    out.clear();
    if constexpr (detail::is_fixed_int<E> || std::is_same_v<E, bool>) {
      // Elements of one size: too few bytes can only end in "unexpected end of input".
      if (count > remaining() / sizeof(E)) return fault(Fault::End);
      out.reserve(count);
    }
    for (std::uint64_t i = 0; i < count; ++i)
      if (!value(out.emplace_back())) return false;
    return true;
  } else if constexpr (detail::is_map<T>::value) {
    static_assert(detail::is_map_key<typename T::key_type>, "map keys are texts or std::uint32_t");
    std::uint64_t count = 0;
    if (!varint(count)) return false;
    out.clear();
    for (std::uint64_t i = 0; i < count; ++i) {
      typename T::key_type k{};
      typename T::mapped_type v{};
      if (!value(k) || !value(v)) return false;
      out.insert_or_assign(std::move(k), std::move(v));
    }
    return true;
  } else if constexpr (codec::Enum<T>) {
    constexpr auto values = detail::enumerators<T>();
    std::size_t index = 0;
    if (!tag(values.size(), index)) return false;
    out = values[index];
    return true;
  } else if constexpr (codec::Union<T>) {
    using V = codec::union_variant_t<T>;
    static_assert(codec::union_spec<T>.tagging.kind == codec::Tagging::External,
                  "the binary form takes externally tagged unions");
    std::size_t index = 0;
    if (!tag(std::variant_size_v<V>, index)) return false;
    return boost::mp11::mp_with_index<std::variant_size_v<V>>(
        index, [&](auto i) { return value(out.value.template emplace<decltype(i)::value>()); });
  } else if constexpr (codec::Record<T>) {
    bool ok = true;
    codec::for_each_field<T>([&](auto f) {
      using F = decltype(f);
      static_assert(!F::flatten, "the binary form has no flattened fields");
      ok = ok && value(F::get(out));
    });
    return ok;
  } else {
    static_assert(sizeof(T) == 0, "no binary form for this type");
  }
}

// One T from the front of `input`. Bytes after it are not looked at: whether they are allowed is the
// caller's business (use a `Reader` to learn where the value ended).
template <class T>
Result<T> decode(std::span<const std::uint8_t> input) {
  return Reader(input).read<T>();
}

}  // namespace velkor::bare
