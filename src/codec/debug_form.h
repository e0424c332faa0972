// The debug form: values as error messages quote them.
//
// When a requester receives an answer it does not expect, its error message shows what came, in a
// human-readable form that follows from the declarations (codec/record.h), like every other form:
//
//   union         its variant name, then the debug form of the alternative in parentheses:
//                 ZombieTimerCountResponse(ZombieTimerCountResponse { count: 3 })
//   record        its name, then `{ name: value, ... }` (a record without fields is its name alone)
//   text          in double quotes; `"` and `\` get a backslash, line feed, carriage return, tab and
//                 NUL show as \n \r \t \0, other non-printable characters as \u{hex}; bytes that are
//                 not UTF-8 show as U+FFFD
//   integer       decimal;  bool  true / false;  optional  None / Some(value)
//   list          [a, b];  byte string  [1, 2] (decimal byte values)
//   map           {key: value, ...} in the map's order
//   enumeration   its declared name (an undeclared value shows as its number)
//   secret field  <redacted>
//
// The types are those of the binary form (codec/bare.h); anything else is refused at compile time.
// Pure and thread-safe.
#pragma once

#include "codec/record.h"
#include "codec/traits.h"
#include "support/bytes.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace velkor::debug {

namespace detail {

using codec::is_map;
using codec::is_optional;
using codec::is_vector;

void append_text(std::string& out, std::string_view text);
void append_byte_list(std::string& out, std::span<const std::uint8_t> bytes);
void append_unsigned(std::string& out, std::uint64_t value);
void append_signed(std::string& out, std::int64_t value);

}  // namespace detail

template <class T>
void append(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, char>) {
    detail::append_unsigned(out, value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, char>) {
    detail::append_signed(out, value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    detail::append_text(out, value);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    detail::append_byte_list(out, value.span());
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    detail::append_byte_list(out, value);
  } else if constexpr (detail::is_optional<T>::value) {
    if (!value) {
      out += "None";
    } else {
      out += "Some(";
      append(out, *value);
      out += ')';
    }
  } else if constexpr (detail::is_vector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : value) {
      if (!first) out += ", ";
      first = false;
      append(out, e);
    }
    out += ']';
  } else if constexpr (detail::is_map<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : value) {
      if (!first) out += ", ";
      first = false;
      append(out, k);
      out += ": ";
      append(out, v);
    }
    out += '}';
  } else if constexpr (codec::Enum<T>) {
    const std::string_view name = codec::enum_name(value);
    if (!name.empty()) out += name;
    else append(out, static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (codec::Union<T>) {
    out += codec::variant_name<T>(value.value.index());
    out += '(';
    std::visit([&](const auto& alt) { append(out, alt); }, value.value);
    out += ')';
  } else if constexpr (codec::Record<T>) {
    out += codec::record_name<T>;
    if constexpr (codec::field_count<T> > 0) {
      out += " { ";
      codec::for_each_field<T>([&](auto f) {
        using F = decltype(f);
        static_assert(!F::flatten, "the debug form has no flattened fields");
        if constexpr (F::index > 0) out += ", ";
        out += F::key;
        out += ": ";
        if constexpr (F::secret) out += "<redacted>";
        else append(out, F::get(value));
      });
      out += " }";
    }
  } else {
    static_assert(sizeof(T) == 0, "no debug form for this type");
  }
}

template <class T>
std::string to_string(const T& value) {
  std::string out;
  append(out, value);
  return out;
}

}  // namespace velkor::debug
