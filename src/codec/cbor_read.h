// Reading a generic CBOR value (cbor_value.h) as typed data.
//
// `read_value<T>(value)` answers one request for a value, as if on its own copy: the value itself is
// left as it was, so a caller may read it again as something else. The kinds a request accepts:
//
//   bool                                 bool                      otherwise invalid type, "a bool"
//   std::uint8_t/16/32/64                integer that fits         invalid type, "a u8" .. "a u64";
//                                                                  an integer that does not fit:
//                                                                  "expected a u8" .. "expected a u64"
//   std::string                          text                      invalid type, "a string"
//   std::vector<T>                       array, each element a T   invalid type, "an array" (byte
//                                                                  strings too, also for T = u8)
//   std::map<std::string, std::string>   map of text to text; the last of repeated keys wins
//                                                                  invalid type, "a map"
//   std::optional<T>                     null is absent, anything else is read as a T
//   std::tuple<T...> (argument list)     array of exactly N elements, element i as the i-th type;
//                                        invalid type, "an array"; another length: "expected tuple
//                                        action payload with N elements, got L". The empty list
//                                        takes null only (invalid type, "null").
//   records (VELKOR_RECORD)              map or array              invalid type, "a map or array"
//   enumerations (VELKOR_ENUM)           the name as text, or a one-entry map from the name to null;
//                                        invalid type, "an externally tagged enum"
//   unions (VELKOR_UNION)                internally tagged or untagged, through buffered content
//   Content                              every kind but tag (see below)
//   Ignored                              anything; the value is not looked at
//
// Integers never become floats nor floats integers, text never becomes bytes nor bytes text, and a tag
// is refused wherever a value is read (its description is "tag").
//
// Records. In map form the entries are taken in order: a key must be text (invalid type, "a string"),
// a key that names no field is skipped with its value unread, a field given twice fails with
// "duplicate field `key`", and a field's own error is the result. Then, in field order, a missing
// field takes its default when declared `defaulted`, an optional field is absent, and any other fails
// with "missing field `key`". In array form element i is field i; elements past the last field are
// ignored; when the array ends early, each remaining `defaulted` field takes its default and the first
// other one (optional or not) fails with "invalid length I, expected struct Name with N elements", I
// being that field's index.
//
// Enumerations match the name against their variants in declaration order: "unknown variant `x`,
// expected one of `a`, `b`"; a map key that is not text fails with the expectation "a string enum
// variant"; content other than null fails with the expectation "null".
//
// Buffered content (`Content`) is a value known to hold no tag and no integer below -2^63: readers that
// try several shapes (untagged unions) or take a tag out first (internally tagged unions) copy the
// value into it once. Copying a tag fails with "tagged action payloads are not supported", an integer
// below -2^63 with "invalid type: integer `N` as i128, expected any value". `read_content` reads
// content by the same rules, except that a byte string holding valid UTF-8 is also taken as text.
//
// An internally tagged union takes a map, whose entry keyed by the tag text names the variant (missing:
// "missing field `tag`", twice: "duplicate field `tag`"), or an array whose first element names it; the
// other entries or elements are buffered and read as the variant's record. An untagged union buffers
// the value and tries its alternatives in order: "data did not match any variant of untagged enum Name".
//
// A type supplies its own reader by declaring, in its namespace (found by argument-dependent lookup),
//   velkor::Result<T> cbor_read(std::type_identity<T>, const velkor::cbor::Value& value);
// which replaces everything above for T.
//
// Every error is one message (see invalid_type for the type-mismatch text). Reading recurses once per
// nesting level of the value. All functions are pure.
#pragma once

#include <array>
#include <boost/mp11/algorithm.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "codec/cbor_value.h"
#include "codec/traits.h"
#include "codec/record.h"
#include "support/result.h"

namespace velkor::cbor {

struct Ignored {
  friend constexpr bool operator==(Ignored, Ignored) = default;
};

class Content;
namespace detail {
struct ContentAccess;
}

// Copies a value into buffered content; fails on a tag or an integer below -2^63.
Result<Content> buffer(Value value);

class Content {
 public:
  Content() = default;
  const Value& value() const& { return value_; }
  // The value itself, for a reader that takes pieces of content it owns.
  Value& value() & { return value_; }
  Value value() && { return std::move(value_); }

 private:
  friend Result<Content> buffer(Value value);
  friend struct detail::ContentAccess;
  explicit Content(Value value) : value_(std::move(value)) {}
  Value value_;
};

// How a mismatch names a value: "boolean `true`", "integer `5`" (beyond the 64-bit ranges only
// "integer"), "floating point `1.0`", "string \"a\"", "byte array", "null", "tag", "sequence", "map".
std::string describe(const Value& value);
// "invalid type: <description>, expected <expected>".
Error invalid_type(const Value& value, std::string_view expected);

namespace detail {

enum class Rules : bool { Value, Content };

template <class T>
inline constexpr bool dependent_false = false;
template <class T>
inline constexpr bool is_optional = codec::is_optional<T>::value;
template <class T>
inline constexpr bool is_vector = codec::is_vector<T>::value;
template <class T>
inline constexpr bool is_tuple = false;
template <class... T>
inline constexpr bool is_tuple<std::tuple<T...>> = true;
template <class T>
inline constexpr bool is_text_map = false;
template <>
inline constexpr bool is_text_map<std::map<std::string, std::string>> = true;

template <class T>
concept HasReader = requires(const Value& v) {
  { cbor_read(std::type_identity<T>{}, v) } -> std::same_as<Result<T>>;
};

template <class T>
constexpr std::string_view unsigned_expectation() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "a u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "a u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "a u32";
  else return "a u64";
}
template <class T>
inline constexpr bool is_unsigned_width = std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
                                          std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>;

// The untemplated steps, in cbor_read.cc.
Result<bool> read_bool(const Value& v);
Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view expected);
Result<std::string> read_text(const Value& v, Rules rules);
Result<std::string_view> read_key(const Value& v, Rules rules);
Result<const Array*> read_tuple_array(const Value& v, std::size_t count);
struct EnumParts {
  std::string_view name;
  const Value* content = nullptr;  // null when the variant came as bare text
};
Result<EnumParts> read_enum_parts(const Value& v);
Error unknown_variant(std::string_view name, std::span<const std::string_view> names);
Error duplicate_field(std::string_view key);
Error missing_field(std::string_view key);
Error invalid_length(std::size_t index, std::string_view record, std::size_t fields);
Error no_untagged_match(std::string_view name);
struct Tagged {
  std::size_t index = 0;
  Content rest;
};
Result<Tagged> split_internally_tagged(const Value& v, Rules rules, std::string_view tag, std::string_view name,
                                       std::span<const std::string_view> variants);

template <class T>
Result<T> read(const Value& v, Rules rules);

template <class E>
Result<std::vector<E>> read_list(const Value& v, Rules rules) {
  const Array* items = v.get<Array>();
  if (items == nullptr) return fail(invalid_type(v, "an array"));
  std::vector<E> out;
  out.reserve(items->size());
  for (const Value& item : *items) out.push_back(TRY(read<E>(item, rules)));
  return out;
}

template <class M>
Result<M> read_text_map(const Value& v, Rules rules) {
  const Map* entries = v.get<Map>();
  if (entries == nullptr) return fail(invalid_type(v, "a map"));
  M out;
  for (const MapEntry& e : *entries) {
    std::string key = TRY(read_text(e.key, rules));
    out.insert_or_assign(std::move(key), TRY(read_text(e.value, rules)));
  }
  return out;
}

template <class Tuple>
Result<Tuple> read_tuple(const Value& v, Rules rules) {
  constexpr std::size_t n = std::tuple_size_v<Tuple>;
  if constexpr (n == 0) {
    if (!v.is_null()) return fail(invalid_type(v, "null"));
    return Tuple{};
  } else {
    const Array& items = *TRY(read_tuple_array(v, n));
    Tuple out;
    std::optional<Error> error;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (([&] {
         auto r = read<std::tuple_element_t<I, Tuple>>(items[I], rules);
         if (!r) {
           error = std::move(r.error());
           return false;
         }
         std::get<I>(out) = std::move(*r);
         return true;
       }()) &&
       ...);
    }(std::make_index_sequence<n>{});
    if (error) return fail(std::move(*error));
    return out;
  }
}

template <class F, class R>
void read_field(R& out, const Value& v, Rules rules, std::optional<Error>& error) {
  auto r = read<typename F::type>(v, rules);
  if (r) F::get(out) = std::move(*r);
  else error = std::move(r.error());
}

template <codec::Record R>
Result<R> read_record(const Value& v, Rules rules) {
  constexpr std::size_t fields = codec::field_count<R>;
  R out{};
  std::optional<Error> error;
  if (const Map* entries = v.get<Map>()) {
    std::array<bool, fields> seen{};
    for (const MapEntry& e : *entries) {
      const std::string_view key = TRY(read_key(e.key, rules));
      codec::for_each_field<R>([&](auto field) {
        using F = decltype(field);
        static_assert(!F::flatten, "flattened fields are not read from CBOR");
        if (error || key != F::key) return;
        if (seen[F::index]) error = duplicate_field(F::key);
        else read_field<F>(out, e.value, rules, error);
        seen[F::index] = true;
      });
      if (error) return fail(std::move(*error));
    }
    codec::for_each_field<R>([&](auto field) {
      using F = decltype(field);
      if (error || seen[F::index] || F::defaulted || is_optional<typename F::type>) return;
      error = missing_field(F::key);
    });
  } else if (const Array* items = v.get<Array>()) {
    codec::for_each_field<R>([&](auto field) {
      using F = decltype(field);
      if (error) return;
      if (F::index < items->size()) read_field<F>(out, (*items)[F::index], rules, error);
      else if (!F::defaulted) error = invalid_length(F::index, codec::record_name<R>, fields);
    });
  } else {
    return fail(invalid_type(v, "a map or array"));
  }
  if (error) return fail(std::move(*error));
  return out;
}

template <codec::Enum E>
Result<E> read_enum(const Value& v) {
  const EnumParts parts = TRY(read_enum_parts(v));
  std::optional<E> found;
  codec::for_each_enumerator<E>([&](E value, std::string_view name) {
    if (!found && name == parts.name) found = value;
  });
  if (!found) {
    std::vector<std::string_view> names;
    codec::for_each_enumerator<E>([&](E, std::string_view name) { names.push_back(name); });
    return fail(unknown_variant(parts.name, names));
  }
  if (parts.content != nullptr && !parts.content->is_null()) return fail(invalid_type(*parts.content, "null"));
  return *found;
}

template <codec::Union U>
Result<U> read_union(const Value& v, Rules rules) {
  using Variant = codec::union_variant_t<U>;
  constexpr std::size_t n = std::variant_size_v<Variant>;
  constexpr auto spec = codec::union_spec<U>;
  std::optional<U> out;
  std::optional<Error> error;
  if constexpr (spec.tagging.kind == codec::Tagging::Internal) {
    Tagged tagged = TRY(split_internally_tagged(v, rules, spec.tagging.tag, spec.name, spec.names));
    boost::mp11::mp_with_index<n>(tagged.index, [&](auto i) {
      auto r = read<std::variant_alternative_t<i, Variant>>(tagged.rest.value(), Rules::Content);
      if (r) out = U{Variant(std::in_place_index<i>, std::move(*r))};
      else error = std::move(r.error());
    });
    if (error) return fail(std::move(*error));
  } else if constexpr (spec.tagging.kind == codec::Tagging::Untagged) {
    const Content content = TRY(buffer(v));
    boost::mp11::mp_for_each<boost::mp11::mp_iota_c<n>>([&](auto i) {
      if (out) return;
      auto r = read<std::variant_alternative_t<i, Variant>>(content.value(), Rules::Content);
      if (r) out = U{Variant(std::in_place_index<i>, std::move(*r))};
    });
    if (!out) return fail(no_untagged_match(spec.name));
  } else {
    static_assert(dependent_false<U>, "externally tagged unions are not read from CBOR");
  }
  return std::move(*out);
}

template <class T>
Result<T> read(const Value& v, Rules rules) {
  if constexpr (HasReader<T>) return cbor_read(std::type_identity<T>{}, v);
  else if constexpr (std::is_same_v<T, Ignored>) return Ignored{};
  else if constexpr (std::is_same_v<T, Content>) return buffer(v);
  else if constexpr (std::is_same_v<T, bool>) return read_bool(v);
  else if constexpr (is_unsigned_width<T>)
    return static_cast<T>(TRY(read_unsigned(v, std::numeric_limits<T>::max(), unsigned_expectation<T>())));
  else if constexpr (std::is_same_v<T, std::string>) return read_text(v, rules);
  else if constexpr (is_optional<T>) {
    if (v.is_null()) return T{};
    return T(TRY(read<typename T::value_type>(v, rules)));
  } else if constexpr (is_vector<T>) return read_list<typename T::value_type>(v, rules);
  else if constexpr (is_text_map<T>) return read_text_map<T>(v, rules);
  else if constexpr (is_tuple<T>) return read_tuple<T>(v, rules);
  else if constexpr (codec::Record<T>) return read_record<T>(v, rules);
  else if constexpr (codec::Enum<T>) return read_enum<T>(v);
  else if constexpr (codec::Union<T>) return read_union<T>(v, rules);
  else static_assert(dependent_false<T>, "no CBOR reader for this type");
}

}  // namespace detail

template <class T>
Result<T> read_value(const Value& value) {
  return detail::read<T>(value, detail::Rules::Value);
}

template <class T>
Result<T> read_content(const Content& content) {
  return detail::read<T>(content.value(), detail::Rules::Content);
}

}  // namespace velkor::cbor
