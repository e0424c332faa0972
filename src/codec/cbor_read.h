// Reading CBOR items as typed data.
//
// `read_item<T>(item)` reads one item of validated bytes (cbor_view.h) as a T straight from the bytes:
// no generic value is built, and what a read allocates is the T itself, its failure, and copies of
// single pieces of the item while they are read (a text or byte string sent in chunks, the rest of an
// internally tagged union). `read_value<T>(value)` reads a generic value (cbor_value.h) by the same
// rules, through an encoding of it that keeps every tag a tag; the value is left as it was, so a
// caller may read it again as something else. The kinds a request accepts:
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
//   unions (VELKOR_UNION)                internally tagged or untagged, by content rules (below)
//   Content                              every kind but tag (see below)
//   Ignored                              anything; the item is not looked at
//
// Integers never become floats nor floats integers, text never becomes bytes nor bytes text, and a tag
// is refused wherever an item is read (its description is "tag"). Integers, texts and the rest are
// as the reader sees them (cbor_reader.h): a bignum of at most 8 significant bytes is an integer, a
// text in chunks is one text.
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
// expected `a` or `b`"; a map key that is not text fails with the expectation "a string enum
// variant"; content other than null fails with the expectation "null".
//
// Content rules. Readers that try several shapes (untagged unions) or take a tag out first (internally
// tagged unions) read buffered content: an item known to hold no tag and no integer below -2^63. The
// check fails on a tag with "tagged action payloads are not supported", on such an integer with
// "invalid type: integer `N` as i128, expected any value". Content is then read by the same rules,
// except that a byte string holding valid UTF-8 is also taken as text. `Content` is such an item held
// as a generic value (`buffer`); `read_content` reads it by content rules, and reading an item as
// `Content` builds that value.
//
// An internally tagged union takes a map, whose entry keyed by the tag text names the variant (missing:
// "missing field `tag`", twice: "duplicate field `tag`"), or an array whose first element names it; the
// other entries or elements are checked as content, copied out as one map or array and read as the
// variant's record. An untagged union checks the item and tries its alternatives in order on that
// same item, their failures dropped: "data did not match any variant of untagged enum Name".
//
// A type supplies its own reader by declaring, in its namespace (found by argument-dependent lookup),
//   velkor::Result<T> cbor_read(std::type_identity<T>, velkor::cbor::View item);
// which replaces everything above for T.
//
// Every error is one message (see invalid_type for the type-mismatch text). A list reserves room for
// its elements up to the size of its own encoding or 1 MiB, whichever is more, so a list that fails
// early has cost no more than that. Reading recurses once per nesting level of the type; what lies
// deeper in the item is walked without recursion, except by the content check, which recurses once per
// nesting level of the item (at most cbor::max_depth). All functions are pure.
#pragma once

#include <algorithm>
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
#include "codec/cbor_view.h"
#include "codec/record.h"
#include "codec/traits.h"
#include "support/bytes.h"
#include "support/result.h"

namespace velkor::cbor {

struct Ignored {
  friend constexpr bool operator==(Ignored, Ignored) = default;
};

class Content;
namespace detail {
struct ContentAccess;
}

// Takes a value as buffered content; fails on a tag or an integer below -2^63.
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

// How a mismatch names an item: "boolean `true`", "integer `5`" (beyond the 64-bit ranges only
// "integer"), "floating point `1.0`", "string \"a\"", "byte array", "null", "tag", "sequence", "map".
std::string describe(View item);
std::string describe(const Value& value);
// "invalid type: <description>, expected <expected>".
Error invalid_type(View item, std::string_view expected);
Error invalid_type(const Value& value, std::string_view expected);

// The check of buffered content (above): fails on the first tag or integer below -2^63, keys and
// values taken in input order.
Result<void> check_content(View item);

// How one read goes.
struct ReadMode {
  // Content rules (above): a byte string holding valid UTF-8 is also text.
  bool content = false;
  // The caller drops whatever failure comes out, so messages that would quote the item (mismatches,
  // unknown variants) are left bare rather than written out.
  bool quiet = false;
};

namespace detail {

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
concept HasReader = requires(View item) {
  { cbor_read(std::type_identity<T>{}, item) } -> std::same_as<Result<T>>;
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

// The elements a list of `count` reserves: no more bytes than its encoding has (every element takes
// at least one byte), or than 1 MiB.
constexpr std::size_t reservation(std::size_t count, std::size_t element_size) {
  constexpr std::size_t limit = std::size_t{1} << 20;
  return std::min(count, std::max(count, limit) / element_size);
}

// The untemplated steps, in cbor_read.cc.
Error mismatch(View v, std::string_view expected, ReadMode mode);
Result<bool> read_bool(View v, ReadMode mode);
Result<std::uint64_t> read_unsigned(View v, std::uint64_t max, std::string_view expected, ReadMode mode);
Result<std::string> read_text(View v, ReadMode mode);
// A map key's text, viewed in place or gathered into `scratch`.
Result<std::string_view> read_key(View v, ReadMode mode, std::string& scratch);
Result<void> check_tuple(View v, std::size_t count, ReadMode mode);
struct EnumParts {
  std::string_view name;
  std::optional<View> content;  // none when the variant came as bare text
};
// The name is viewed in place or gathered into `scratch`.
Result<EnumParts> read_enum_parts(View v, ReadMode mode, std::string& scratch);
Error unknown_variant(std::string_view name, std::span<const std::string_view> names, ReadMode mode);
Error duplicate_field(std::string_view key);
Error missing_field(std::string_view key);
Error invalid_length(std::size_t index, std::string_view record, std::size_t fields);
Error no_untagged_match(std::string_view name);
Result<Content> read_buffered(View v);
// An internally tagged union's variant, and the rest of its item as a map or array of its own.
struct Tagged {
  std::size_t index = 0;
  Bytes rest;
  View item() const { return ViewAccess::trusted(rest.data()); }
};
Result<Tagged> split_internally_tagged(View v, ReadMode mode, std::string_view tag, std::string_view name,
                                       std::span<const std::string_view> variants);

// A generic value as validated bytes that read back as it: tags stay tags (a bignum tag, which the
// reader would turn into an integer, is written over 17 bytes, leading zeros first). Fails, with the
// reader's failure, on what the reader could not have produced: text that is not UTF-8, nesting beyond
// cbor::max_depth.
class Encoded {
 public:
  static Result<Encoded> of(const Value& value);
  View item() const { return ViewAccess::trusted(bytes_.data()); }

 private:
  Bytes bytes_;
};

template <class T>
Result<T> read(View v, ReadMode mode);

template <class E>
Result<std::vector<E>> read_list(View v, ReadMode mode) {
  if (v.kind() != View::Kind::Array) return fail(mismatch(v, "an array", mode));
  std::vector<E> out;
  if (!v.indefinite()) out.reserve(reservation(v.count(), sizeof(E)));
  for (const View item : v.elements()) out.push_back(TRY(read<E>(item, mode)));
  return out;
}

template <class M>
Result<M> read_text_map(View v, ReadMode mode) {
  if (v.kind() != View::Kind::Map) return fail(mismatch(v, "a map", mode));
  M out;
  for (const auto [key, value] : v.entries()) {
    std::string text = TRY(read_text(key, mode));
    out.insert_or_assign(std::move(text), TRY(read_text(value, mode)));
  }
  return out;
}

template <class Tuple>
Result<Tuple> read_tuple(View v, ReadMode mode) {
  constexpr std::size_t n = std::tuple_size_v<Tuple>;
  if constexpr (n == 0) {
    if (!v.is_null()) return fail(mismatch(v, "null", mode));
    return Tuple{};
  } else {
    TRY(check_tuple(v, n, mode));
    Tuple out;
    std::optional<Error> error;
    auto item = v.elements().begin();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (([&] {
         auto r = read<std::tuple_element_t<I, Tuple>>(*item, mode);
         if (!r) {
           error = std::move(r.error());
           return false;
         }
         std::get<I>(out) = std::move(*r);
         if constexpr (I + 1 < n) ++item;
         return true;
       }()) &&
       ...);
    }(std::make_index_sequence<n>{});
    if (error) return fail(std::move(*error));
    return out;
  }
}

template <class F, class R>
void read_field(R& out, View v, ReadMode mode, std::optional<Error>& error) {
  auto r = read<typename F::type>(v, mode);
  if (r) F::get(out) = std::move(*r);
  else error = std::move(r.error());
}

template <codec::Record R>
Result<R> read_record(View v, ReadMode mode) {
  constexpr std::size_t fields = codec::field_count<R>;
  R out{};
  std::optional<Error> error;
  const View::Kind kind = v.kind();
  if (kind == View::Kind::Map) {
    std::array<bool, fields> seen{};
    std::string scratch;
    for (const auto [k, value] : v.entries()) {
      const std::string_view key = TRY(read_key(k, mode, scratch));
      codec::for_each_field<R>([&](auto field) {
        using F = decltype(field);
        static_assert(!F::flatten, "flattened fields are not read from CBOR");
        if (error || key != F::key) return;
        if (seen[F::index]) error = duplicate_field(F::key);
        else read_field<F>(out, value, mode, error);
        seen[F::index] = true;
      });
      if (error) return fail(std::move(*error));
    }
    codec::for_each_field<R>([&](auto field) {
      using F = decltype(field);
      if (error || seen[F::index] || F::defaulted || is_optional<typename F::type>) return;
      error = missing_field(F::key);
    });
  } else if (kind == View::Kind::Array) {
    const View::Elements items = v.elements();
    auto item = items.begin();
    codec::for_each_field<R>([&](auto field) {
      using F = decltype(field);
      if (error) return;
      if (item != items.end()) {
        read_field<F>(out, *item, mode, error);
        if constexpr (F::index + 1 < fields) ++item;
      } else if (!F::defaulted) {
        error = invalid_length(F::index, codec::record_name<R>, fields);
      }
    });
  } else {
    return fail(mismatch(v, "a map or array", mode));
  }
  if (error) return fail(std::move(*error));
  return out;
}

template <codec::Enum E>
Result<E> read_enum(View v, ReadMode mode) {
  std::string scratch;
  const EnumParts parts = TRY(read_enum_parts(v, mode, scratch));
  std::optional<E> found;
  codec::for_each_enumerator<E>([&](E value, std::string_view name) {
    if (!found && name == parts.name) found = value;
  });
  if (!found) {
    std::vector<std::string_view> names;
    codec::for_each_enumerator<E>([&](E, std::string_view name) { names.push_back(name); });
    return fail(unknown_variant(parts.name, names, mode));
  }
  if (parts.content && !parts.content->is_null()) return fail(mismatch(*parts.content, "null", mode));
  return *found;
}

template <codec::Union U>
Result<U> read_union(View v, ReadMode mode) {
  using Variant = codec::union_variant_t<U>;
  constexpr std::size_t n = std::variant_size_v<Variant>;
  constexpr auto spec = codec::union_spec<U>;
  std::optional<U> out;
  std::optional<Error> error;
  if constexpr (spec.tagging.kind == codec::Tagging::Internal) {
    const Tagged tagged = TRY(split_internally_tagged(v, mode, spec.tagging.tag, spec.name, spec.names));
    const ReadMode variant_mode{.content = true, .quiet = mode.quiet};
    boost::mp11::mp_with_index<n>(tagged.index, [&](auto i) {
      auto r = read<std::variant_alternative_t<i, Variant>>(tagged.item(), variant_mode);
      if (r) out = U{Variant(std::in_place_index<i>, std::move(*r))};
      else error = std::move(r.error());
    });
    if (error) return fail(std::move(*error));
  } else if constexpr (spec.tagging.kind == codec::Tagging::Untagged) {
    TRY(check_content(v));
    // The alternatives' failures are dropped.
    const ReadMode alternative_mode{.content = true, .quiet = true};
    boost::mp11::mp_for_each<boost::mp11::mp_iota_c<n>>([&](auto i) {
      if (out) return;
      auto r = read<std::variant_alternative_t<i, Variant>>(v, alternative_mode);
      if (r) out = U{Variant(std::in_place_index<i>, std::move(*r))};
    });
    if (!out) return fail(no_untagged_match(spec.name));
  } else {
    static_assert(dependent_false<U>, "externally tagged unions are not read from CBOR");
  }
  return std::move(*out);
}

template <class T>
Result<T> read(View v, ReadMode mode) {
  if constexpr (HasReader<T>) return cbor_read(std::type_identity<T>{}, v);
  else if constexpr (std::is_same_v<T, Ignored>) return Ignored{};
  else if constexpr (std::is_same_v<T, Content>) return read_buffered(v);
  else if constexpr (std::is_same_v<T, bool>) return read_bool(v, mode);
  else if constexpr (is_unsigned_width<T>)
    return static_cast<T>(TRY(read_unsigned(v, std::numeric_limits<T>::max(), unsigned_expectation<T>(), mode)));
  else if constexpr (std::is_same_v<T, std::string>) return read_text(v, mode);
  else if constexpr (is_optional<T>) {
    if (v.is_null()) return T{};
    return T(TRY(read<typename T::value_type>(v, mode)));
  } else if constexpr (is_vector<T>) return read_list<typename T::value_type>(v, mode);
  else if constexpr (is_text_map<T>) return read_text_map<T>(v, mode);
  else if constexpr (is_tuple<T>) return read_tuple<T>(v, mode);
  else if constexpr (codec::Record<T>) return read_record<T>(v, mode);
  else if constexpr (codec::Enum<T>) return read_enum<T>(v, mode);
  else if constexpr (codec::Union<T>) return read_union<T>(v, mode);
  else static_assert(dependent_false<T>, "no CBOR reader for this type");
}

}  // namespace detail

template <class T>
Result<T> read_item(View item, ReadMode mode = {}) {
  return detail::read<T>(item, mode);
}

template <class T>
Result<T> read_value(const Value& value) {
  const detail::Encoded encoded = TRY(detail::Encoded::of(value));
  return detail::read<T>(encoded.item(), {});
}

template <class T>
Result<T> read_content(const Content& content) {
  const detail::Encoded encoded = TRY(detail::Encoded::of(content.value()));
  return detail::read<T>(encoded.item(), {.content = true});
}

}  // namespace velkor::cbor
