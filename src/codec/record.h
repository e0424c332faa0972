// Records, enumerations and unions declared once, for every format they travel in.
//
// A record is a plain struct whose fields are listed once with `VELKOR_RECORD`; its CBOR, JSON,
// BARE and debug forms all follow from that declaration and its attributes, through one visitor per
// format (`for_each_field` below). No record has a hand-written serialiser.
//
//   struct JsonRpcError {
//     std::int64_t code = 0;
//     std::string message;
//     std::optional<boost::json::value> data;
//   };
//   VELKOR_RECORD(JsonRpcError, (code, message, data), codec::omit_absent("data"))
//
// Record attributes (any order, after the field list):
// - a key case: `codec::camel_case` (snake_case field names become camelCase keys), `codec::keep_case`
//   (the default);
// - `codec::key("field", "wireKey")`: one key named outright;
// - `codec::defaulted("field")`: a missing field takes the struct's default instead of failing;
//   `codec::all_defaulted`: the same for every field;
// - `codec::omit_absent("field")`: an absent optional is not written at all (otherwise it is null);
//   `codec::all_omit_absent`: the same for every optional field;
// - `codec::omit_empty("field")`: JSON leaves an empty list, map or text out (other formats write
//   it);
// - `codec::secret("field")`: the debug form shows <redacted> in place of the value (every other
//   format carries it);
// - `codec::flatten("field")`: the field is a record whose own fields stand in this one's place;
// - `codec::deny_unknown_fields`: reading from a map refuses a key the record does not know
//   (otherwise such keys are skipped).
// Attribute names are checked against the field list at compile time.
//
// An enumeration of unit variants is an `enum class` declared with `VELKOR_ENUM(Type, case,
// enumerators...)`; its variants are written as their names in the given case.
//
// A union (a value of one of several shapes) is a struct holding one `std::variant` member named
// `value`, declared with `VELKOR_UNION(Type, tagging, variant names...)`. Tagging is
// `codec::externally_tagged` ({"name": content}), `codec::internally_tagged("key")` (the name as one
// more entry of the content's map) or `codec::untagged` (the content alone; names may be omitted).
// Binary formats write the alternative's index instead of its name.
//
// Everything here is compile-time data; the visitors live with their formats.
#pragma once

#include "codec/traits.h"

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/describe/enumerators.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace velkor::codec {

enum class Case { Keep, Camel, Lower, Kebab };

struct FieldAttr {
  std::string_view field;
  std::string_view key = {};
  bool defaulted = false;
  bool omit_absent = false;
  bool omit_empty = false;
  bool flatten = false;
  bool secret = false;
};

inline constexpr Case keep_case = Case::Keep;
inline constexpr Case camel_case = Case::Camel;
inline constexpr Case lower_case = Case::Lower;
inline constexpr Case kebab_case = Case::Kebab;
struct AllDefaulted {};
inline constexpr AllDefaulted all_defaulted{};
struct AllOmitAbsent {};
inline constexpr AllOmitAbsent all_omit_absent{};
struct DenyUnknownFields {};
inline constexpr DenyUnknownFields deny_unknown_fields{};

constexpr FieldAttr key(std::string_view field, std::string_view k) { return {.field = field, .key = k}; }
constexpr FieldAttr defaulted(std::string_view field) { return {.field = field, .defaulted = true}; }
constexpr FieldAttr omit_absent(std::string_view field) { return {.field = field, .omit_absent = true}; }
constexpr FieldAttr omit_empty(std::string_view field) { return {.field = field, .omit_empty = true}; }
constexpr FieldAttr secret(std::string_view field) { return {.field = field, .secret = true}; }
constexpr FieldAttr flatten(std::string_view field) { return {.field = field, .flatten = true}; }

template <std::size_t N>
struct RecordSpec {
  std::string_view name;
  Case key_case = Case::Keep;
  bool all_defaulted = false;
  bool deny_unknown = false;
  bool all_omit_absent = false;
  std::array<FieldAttr, N> attrs{};
};

namespace detail {
constexpr std::size_t count_attrs() { return 0; }
template <class A, class... R>
constexpr std::size_t count_attrs(const A&, const R&... rest) {
  return (std::is_same_v<A, FieldAttr> ? 1 : 0) + count_attrs(rest...);
}
template <std::size_t N, class A>
constexpr void apply_option(RecordSpec<N>& spec, std::size_t& i, const A& a) {
  if constexpr (std::is_same_v<A, Case>) spec.key_case = a;
  else if constexpr (std::is_same_v<A, AllDefaulted>) spec.all_defaulted = true;
  else if constexpr (std::is_same_v<A, DenyUnknownFields>) spec.deny_unknown = true;
  else if constexpr (std::is_same_v<A, AllOmitAbsent>) spec.all_omit_absent = true;
  else spec.attrs[i++] = a;
}
}  // namespace detail

template <std::size_t N, class... Options>
constexpr RecordSpec<N> make_record_spec(std::string_view name, const Options&... options) {
  RecordSpec<N> spec{.name = name};
  std::size_t i = 0;
  (detail::apply_option(spec, i, options), ...);
  return spec;
}

// --- enums -----------------------------------------------------------------------------------

struct EnumSpec {
  std::string_view name;
  Case key_case = Case::Keep;
};

// --- unions ----------------------------------------------------------------------------------

enum class Tagging { External, Internal, Untagged };
struct TaggingSpec {
  Tagging kind;
  std::string_view tag = {};
};
inline constexpr TaggingSpec externally_tagged{Tagging::External};
inline constexpr TaggingSpec untagged{Tagging::Untagged};
constexpr TaggingSpec internally_tagged(std::string_view tag) { return {Tagging::Internal, tag}; }

template <std::size_t N>
struct UnionSpec {
  std::string_view name;
  TaggingSpec tagging;
  std::array<std::string_view, N> names{};  // empty names for an untagged union declared without them
};

// --- queries ---------------------------------------------------------------------------------

template <class T>
concept Record = requires { velkor_record_spec(static_cast<T*>(nullptr)); };
template <class T>
concept Enum = std::is_enum_v<T> && requires { velkor_enum_spec(static_cast<T*>(nullptr)); };
template <class T>
concept Union = requires(T t) {
  velkor_union_spec(static_cast<T*>(nullptr));
  t.value;
};

template <Record T>
inline constexpr auto record_spec = velkor_record_spec(static_cast<T*>(nullptr));
template <Enum T>
inline constexpr EnumSpec enum_spec = velkor_enum_spec(static_cast<T*>(nullptr));
template <Union T>
inline constexpr auto union_spec = velkor_union_spec(static_cast<T*>(nullptr));
template <Union T>
using union_variant_t = decltype(std::declval<T&>().value);

namespace detail {

constexpr std::size_t cstr_len(const char* s) {
  std::size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// A name spelled in another case, held in static storage.
template <std::size_t N>
struct FixedName {
  std::array<char, N + 1> chars{};
  std::size_t size = 0;
  constexpr std::string_view view() const { return {chars.data(), size}; }
};

template <std::size_t N>
constexpr FixedName<N> respell(std::string_view in, Case c) {
  FixedName<N> out;
  bool upper_next = false;
  for (std::size_t i = 0; i < in.size(); ++i) {
    char ch = in[i];
    const bool is_upper = ch >= 'A' && ch <= 'Z';
    switch (c) {
      case Case::Keep: out.chars[out.size++] = ch; break;
      case Case::Camel:
        if (ch == '_') {
          upper_next = out.size > 0;
          continue;
        }
        if (upper_next && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
        else if (out.size == 0 && is_upper) ch = static_cast<char>(ch - 'A' + 'a');
        upper_next = false;
        out.chars[out.size++] = ch;
        break;
      case Case::Lower:
        out.chars[out.size++] = is_upper ? static_cast<char>(ch - 'A' + 'a') : ch;
        break;
      case Case::Kebab:
        if (is_upper && out.size > 0) out.chars[out.size++] = '-';
        out.chars[out.size++] = is_upper ? static_cast<char>(ch - 'A' + 'a') : (ch == '_' ? '-' : ch);
        break;
    }
  }
  return out;
}

template <class D, Case C>
struct Respelled {
  static constexpr std::size_t n = cstr_len(D::name);
  static constexpr FixedName<n + n> value = respell<n + n>(std::string_view(D::name, n), C);
};

template <class R>
using members_of = boost::describe::describe_members<R, boost::describe::mod_public>;

template <class R>
constexpr bool has_member(std::string_view name) {
  bool found = false;
  boost::mp11::mp_for_each<members_of<R>>([&](auto d) { found = found || name == decltype(d)::name; });
  return found;
}

template <class R>
constexpr bool attrs_name_members() {
  for (const auto& a : record_spec<R>.attrs)
    if (!has_member<R>(a.field)) return false;
  return true;
}

template <class R>
constexpr FieldAttr merged_attr(std::string_view field) {
  FieldAttr m{.field = field};
  for (const auto& a : record_spec<R>.attrs) {
    if (a.field != field) continue;
    if (!a.key.empty()) m.key = a.key;
    m.defaulted = m.defaulted || a.defaulted;
    m.omit_absent = m.omit_absent || a.omit_absent;
    m.omit_empty = m.omit_empty || a.omit_empty;
    m.secret = m.secret || a.secret;
    m.flatten = m.flatten || a.flatten;
  }
  if (record_spec<R>.all_defaulted) m.defaulted = true;
  return m;
}

}  // namespace detail

// One field of record R: its descriptor D (Boost.Describe), index, key and attributes.
template <class R, class D, std::size_t I>
struct Field {
  using record_type = R;
  using type = std::remove_cvref_t<decltype(std::declval<R&>().*D::pointer)>;
  static constexpr std::size_t index = I;
  static constexpr std::string_view name = D::name;
  static constexpr FieldAttr attr = detail::merged_attr<R>(D::name);
  static constexpr std::string_view key =
      attr.key.empty() ? detail::Respelled<D, record_spec<R>.key_case>::value.view() : attr.key;
  static constexpr bool defaulted = attr.defaulted;
  static constexpr bool omit_absent = attr.omit_absent || (record_spec<R>.all_omit_absent && is_optional<type>::value);
  static constexpr bool omit_empty = attr.omit_empty;
  static constexpr bool secret = attr.secret;
  static constexpr bool flatten = attr.flatten;
  static type& get(R& r) { return r.*D::pointer; }
  static const type& get(const R& r) { return r.*D::pointer; }
};

template <Record R>
inline constexpr std::size_t field_count = boost::mp11::mp_size<detail::members_of<R>>::value;

// Calls f(Field<R, D, I>{}) for every field, in declaration order.
template <Record R, class F>
constexpr void for_each_field(F&& f) {
  static_assert(detail::attrs_name_members<R>(), "a record attribute names a field the record does not have");
  boost::mp11::mp_for_each<boost::mp11::mp_iota_c<field_count<R>>>([&](auto i) {
    using D = boost::mp11::mp_at_c<detail::members_of<R>, decltype(i)::value>;
    f(Field<R, D, decltype(i)::value>{});
  });
}

template <Record R>
constexpr std::string_view record_name = record_spec<R>.name;

// The name of an enumerator as written, or an empty view for a value outside the enumeration.
template <Enum E>
constexpr std::string_view enum_name(E value) {
  std::string_view out;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) {
    using D = decltype(d);
    if (value == D::value) out = detail::Respelled<D, enum_spec<E>.key_case>::value.view();
  });
  return out;
}

// Calls f(value, written name) for every enumerator, in declaration order.
template <Enum E, class F>
constexpr void for_each_enumerator(F&& f) {
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) {
    using D = decltype(d);
    f(D::value, detail::Respelled<D, enum_spec<E>.key_case>::value.view());
  });
}

template <Union U>
constexpr std::string_view variant_name(std::size_t index) {
  return index < union_spec<U>.names.size() ? union_spec<U>.names[index] : std::string_view{};
}

}  // namespace velkor::codec

#define VELKOR_RECORD(Type, Members, ...)                                                   \
  BOOST_DESCRIBE_STRUCT(Type, (), Members)                                                  \
  [[maybe_unused]] constexpr auto velkor_record_spec(Type*) {                               \
    return ::velkor::codec::make_record_spec<::velkor::codec::detail::count_attrs(__VA_ARGS__)>( \
        #Type __VA_OPT__(, ) __VA_ARGS__);                                                  \
  }

#define VELKOR_ENUM(Type, KeyCase, ...)             \
  BOOST_DESCRIBE_ENUM(Type, __VA_ARGS__)            \
  [[maybe_unused]] constexpr ::velkor::codec::EnumSpec velkor_enum_spec(Type*) { return {#Type, KeyCase}; }

#define VELKOR_UNION(Type, Tagging, ...)                                                      \
  [[maybe_unused]] constexpr auto velkor_union_spec(Type*) {                                  \
    constexpr std::string_view names[] = {"" __VA_OPT__(, ) __VA_ARGS__};                   \
    ::velkor::codec::UnionSpec<std::variant_size_v<decltype(Type::value)>> spec{#Type, Tagging}; \
    for (std::size_t i = 1; i < std::size(names) && i - 1 < spec.names.size(); ++i) spec.names[i - 1] = names[i]; \
    return spec;                                                                              \
  }
