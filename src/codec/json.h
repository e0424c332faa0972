// JSON text, read exactly and written canonically, and the JSON form of declared records.
//
// Configuration documents and agent messages arrive as JSON from outside, so reading must be exact
// and bounded: numbers are read by their decimal text (an integer that fits 64 bits stays an
// integer, every 17-digit double reads back bit for bit), a key repeated within one object is an
// error rather than a silent choice, and every document has a nesting limit. Large strings (multi-
// megabyte base64 payloads) are copied a constant number of times.
//
// Writing is canonical: object keys of a `boost::json::value` in ascending byte order at every
// level, doubles in the shortest text that reads back to the same bits and always with a fraction or
// an exponent (3.0, 1e+300), strings escaped as RFC 8259 requires and otherwise left as they are.
// NaN and the infinities have no JSON form and are written as null; bytes that are not UTF-8 are
// written as U+FFFD, so what we write always reads back.
//
// Typed JSON follows the declarations of codec/record.h; a record has no hand-written form:
// - bool; integers of every width (range-checked on reading; a double never reads as an integer, and
//   numbers and strings never convert into each other); double (an integer reads as a double);
//   std::string; boost::json::value, taken and written as it is; std::monostate (a unit alternative
//   of a union) as null;
// - std::optional<T>: null or a missing field is absent; an absent value is written as null;
// - std::vector<T> as arrays; std::map<std::string, T> as objects, written in key order;
// - records as objects, written in declared field order under their keys. On reading, unknown keys
//   are skipped and a missing field fails unless it is optional or defaulted. An omit_absent field is
//   left out while absent; a flattened record reads from and writes into its parent's object;
// - VELKOR_ENUM enumerations as their names;
// - VELKOR_UNION unions: externally tagged {"name": content}; internally tagged, the tag entry first
//   and then the entries of the content record; untagged, the content alone, read as the first
//   alternative that accepts it.
//
// Every failure is one message, e.g. "syntax error at offset 12: unexpected character `]`",
// "duplicate field `id`", "missing field `cols`", "invalid type: string \"x\", expected u16",
// "unknown variant `x`, expected one of `a`, `b`".
//
// All functions are pure and thread-safe. Parsed values own their storage; nothing refers back to
// the input text.
#pragma once

#include "codec/read_errors.h"
#include "codec/record.h"
#include "codec/traits.h"
#include "support/result.h"

#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace velkor::json {

struct ParseOptions {
  // Arrays and objects nested deeper than this fail the parse. Reading recurses once per level, so
  // keep it modest.
  std::size_t max_depth = 128;
};

// One JSON text (RFC 8259), with white space around it and nothing else.
Result<boost::json::value> parse(std::string_view text, ParseOptions options = {});

// The canonical text of a value; the second form appends it to `out`.
std::string write(const boost::json::value& value);
void write(std::string& out, const boost::json::value& value);

template <class T>
Result<T> from_json(const boost::json::value& value);
template <class T>
Result<T> read(std::string_view text, ParseOptions options = {});
template <class T>
void write_to(std::string& out, const T& value);
template <class T>
std::string to_string(const T& value);
template <class T>
boost::json::value to_value(const T& value);

// --- implementation ----------------------------------------------------------------------------

namespace detail {

// A quoted, escaped JSON string.
void write_string(std::string& out, std::string_view s);
void write_double(std::string& out, double d);

// How a value reads in an error: "integer `5`", "string \"x\"", "sequence", ...
std::string describe(const boost::json::value& value);
Error invalid_type(const boost::json::value& value, std::string_view expected);
Error invalid_value(const boost::json::value& value, std::string_view expected);
Error missing_field(std::string_view key);
Error unknown_variant(std::string_view got, const std::string_view* names, std::size_t count);

template <std::size_t N>
Error unknown_variant(std::string_view got, const std::array<std::string_view, N>& names) {
  return unknown_variant(got, names.data(), N);
}

// Where the encoder puts what it visits: text (`TextSink`) or a value tree (`ValueSink`). A key is
// always followed by exactly one value.
class TextSink {
 public:
  explicit TextSink(std::string& out) : out_(out) {}
  void null() { scalar("null"); }
  void boolean(bool b) { scalar(b ? "true" : "false"); }
  void integer(std::int64_t i);
  void integer(std::uint64_t u);
  void number(double d);
  void string(std::string_view s);
  void json(const boost::json::value& v);
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void key(std::string_view k);

 private:
  void separate() {
    if (need_comma_) out_.push_back(',');
  }
  void scalar(std::string_view text) {
    separate();
    out_.append(text);
    need_comma_ = true;
  }
  void open(char c) {
    separate();
    out_.push_back(c);
    need_comma_ = false;
  }
  void close(char c) {
    out_.push_back(c);
    need_comma_ = true;
  }

  std::string& out_;
  bool need_comma_ = false;
};

class ValueSink {
 public:
  void null() { put(nullptr); }
  void boolean(bool b) { put(b); }
  void integer(std::int64_t i) { put(i); }
  void integer(std::uint64_t u) { put(u); }
  void number(double d);
  void string(std::string_view s);
  void json(const boost::json::value& v) { put(v); }
  void begin_array();
  void end_array() { open_.pop_back(); }
  void begin_object();
  void end_object() { open_.pop_back(); }
  void key(std::string_view k) { key_.assign(k); }
  boost::json::value take() { return std::move(root_); }

 private:
  boost::json::value& put(boost::json::value v);

  boost::json::value root_;
  // The containers being filled, innermost last. Each is the last entry of the one before, which
  // does not change while it is open, so the pointers stay valid.
  std::vector<boost::json::value*> open_;
  std::string key_;
};

using codec::is_optional;
using codec::is_vector;
template <class T>
struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                  !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
                  !std::same_as<T, char32_t>;

template <Integer T>
constexpr std::string_view integer_name() {
  constexpr std::string_view u[] = {"u8", "u16", "u32", "u64"};
  constexpr std::string_view s[] = {"i8", "i16", "i32", "i64"};
  constexpr std::size_t i = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
  return std::is_signed_v<T> ? s[i] : u[i];
}

// --- encoding ----------------------------------------------------------------------------------

template <class Sink, class T>
void encode(Sink& sink, const T& v);

template <class Sink, codec::Record R>
void encode_fields(Sink& sink, const R& r) {
  codec::for_each_field<R>([&](auto f) {
    using F = decltype(f);
    if constexpr (F::flatten) {
      static_assert(codec::Record<typename F::type>, "a flattened field holds a record");
      encode_fields(sink, F::get(r));
    } else {
      if constexpr (F::omit_absent) {
        static_assert(is_optional<typename F::type>::value, "omit_absent applies to optional fields");
        if (!F::get(r).has_value()) return;
      }
      sink.key(F::key);
      encode(sink, F::get(r));
    }
  });
}

template <class Sink, class T>
void encode(Sink& sink, const T& v) {
  if constexpr (std::same_as<T, bool>) {
    sink.boolean(v);
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>) sink.integer(static_cast<std::int64_t>(v));
    else sink.integer(static_cast<std::uint64_t>(v));
  } else if constexpr (std::same_as<T, double>) {
    sink.number(v);
  } else if constexpr (std::same_as<T, std::string>) {
    sink.string(v);
  } else if constexpr (std::same_as<T, boost::json::value>) {
    sink.json(v);
  } else if constexpr (std::same_as<T, std::monostate>) {
    sink.null();
  } else if constexpr (is_optional<T>::value) {
    if (v) encode(sink, *v);
    else sink.null();
  } else if constexpr (is_vector<T>::value) {
    sink.begin_array();
    for (const typename T::value_type& e : v) encode(sink, e);
    sink.end_array();
  } else if constexpr (is_string_map<T>::value) {
    sink.begin_object();
    for (const auto& [k, e] : v) {
      sink.key(k);
      encode(sink, e);
    }
    sink.end_object();
  } else if constexpr (codec::Enum<T>) {
    sink.string(codec::enum_name(v));
  } else if constexpr (codec::Union<T>) {
    constexpr codec::TaggingSpec tagging = codec::union_spec<T>.tagging;
    std::visit(
        [&](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          if constexpr (tagging.kind == codec::Tagging::Untagged) {
            encode(sink, alt);
          } else if constexpr (tagging.kind == codec::Tagging::External) {
            sink.begin_object();
            sink.key(codec::variant_name<T>(v.value.index()));
            encode(sink, alt);
            sink.end_object();
          } else {
            static_assert(codec::Record<A>, "an internally tagged union holds records");
            sink.begin_object();
            sink.key(tagging.tag);
            sink.string(codec::variant_name<T>(v.value.index()));
            encode_fields(sink, alt);
            sink.end_object();
          }
        },
        v.value);
  } else if constexpr (codec::Record<T>) {
    sink.begin_object();
    encode_fields(sink, v);
    sink.end_object();
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

// --- decoding ----------------------------------------------------------------------------------

template <class T>
Result<T> decode(const boost::json::value& v);

template <codec::Record R>
Result<void> decode_fields(const boost::json::object& object, R& out) {
  Result<void> result;
  codec::for_each_field<R>([&](auto f) {
    using F = decltype(f);
    using Type = typename F::type;
    if (!result) return;
    if constexpr (F::flatten) {
      static_assert(codec::Record<Type>, "a flattened field holds a record");
      result = decode_fields(object, F::get(out));
    } else {
      const boost::json::value* found = object.if_contains(F::key);
      if (found == nullptr) {
        if constexpr (F::defaulted) return;
        else if constexpr (is_optional<Type>::value) F::get(out).reset();
        else result = std::unexpected(missing_field(F::key));
        return;
      }
      Result<Type> field = decode<Type>(*found);
      if (!field) result = std::unexpected(std::move(field).error());
      else F::get(out) = std::move(*field);
    }
  });
  return result;
}

template <codec::Union U, std::size_t I>
Result<U> decode_alternative(const boost::json::value& content) {
  using A = std::variant_alternative_t<I, codec::union_variant_t<U>>;
  Result<A> alt = decode<A>(content);
  if (!alt) return std::unexpected(std::move(alt).error());
  U out;
  out.value.template emplace<I>(std::move(*alt));
  return out;
}

template <codec::Union U>
Result<U> decode_named(std::string_view name, const boost::json::value& content) {
  constexpr auto& names = codec::union_spec<U>.names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] != name) continue;
    return boost::mp11::mp_with_index<names.size()>(
        i, [&](auto index) { return decode_alternative<U, decltype(index)::value>(content); });
  }
  return std::unexpected(unknown_variant(name, names));
}

template <codec::Union U>
Result<U> decode_union(const boost::json::value& v) {
  constexpr auto& decl = codec::union_spec<U>;
  constexpr std::size_t n = decl.names.size();
  if constexpr (decl.tagging.kind == codec::Tagging::Untagged) {
    Result<U> out = fail(codec::read_errors::no_untagged_match(decl.name));
    boost::mp11::mp_for_each<boost::mp11::mp_iota_c<n>>([&](auto index) {
      if (out) return;
      if (Result<U> alt = decode_alternative<U, decltype(index)::value>(v)) out = std::move(alt);
    });
    return out;
  } else if constexpr (decl.tagging.kind == codec::Tagging::External) {
    const boost::json::object* object = v.if_object();
    if (object == nullptr) return std::unexpected(invalid_type(v, "enum " + std::string(decl.name)));
    if (object->size() != 1) return std::unexpected(invalid_value(v, "map with a single key"));
    const auto& entry = *object->begin();
    return decode_named<U>(entry.key(), entry.value());
  } else {
    const boost::json::object* object = v.if_object();
    if (object == nullptr)
      return std::unexpected(invalid_type(v, "internally tagged enum " + std::string(decl.name)));
    const boost::json::value* tag = object->if_contains(decl.tagging.tag);
    if (tag == nullptr) return std::unexpected(missing_field(decl.tagging.tag));
    if (!tag->is_string()) return std::unexpected(invalid_type(*tag, "variant identifier"));
    // The content record reads the same object and skips the tag as an unknown key.
    return decode_named<U>(tag->get_string(), v);
  }
}

template <class T>
Result<T> decode(const boost::json::value& v) {
  if constexpr (std::same_as<T, bool>) {
    if (const bool* b = v.if_bool()) return *b;
    return std::unexpected(invalid_type(v, "a boolean"));
  } else if constexpr (Integer<T>) {
    if (const std::int64_t* i = v.if_int64()) {
      if (std::in_range<T>(*i)) return static_cast<T>(*i);
      return std::unexpected(invalid_value(v, integer_name<T>()));
    }
    if (const std::uint64_t* u = v.if_uint64()) {
      if (std::in_range<T>(*u)) return static_cast<T>(*u);
      return std::unexpected(invalid_value(v, integer_name<T>()));
    }
    return std::unexpected(invalid_type(v, integer_name<T>()));
  } else if constexpr (std::same_as<T, double>) {
    if (const double* d = v.if_double()) return *d;
    if (const std::int64_t* i = v.if_int64()) return static_cast<double>(*i);
    if (const std::uint64_t* u = v.if_uint64()) return static_cast<double>(*u);
    return std::unexpected(invalid_type(v, "f64"));
  } else if constexpr (std::same_as<T, std::string>) {
    if (const boost::json::string* s = v.if_string()) return std::string(s->data(), s->size());
    return std::unexpected(invalid_type(v, "a string"));
  } else if constexpr (std::same_as<T, boost::json::value>) {
    return v;
  } else if constexpr (is_optional<T>::value) {
    if (v.is_null()) return T{};
    Result<typename T::value_type> inner = decode<typename T::value_type>(v);
    if (!inner) return std::unexpected(std::move(inner).error());
    return T(std::move(*inner));
  } else if constexpr (is_vector<T>::value) {
    const boost::json::array* array = v.if_array();
    if (array == nullptr) return std::unexpected(invalid_type(v, "a sequence"));
    T out;
    out.reserve(array->size());
    for (const boost::json::value& e : *array) {
      Result<typename T::value_type> item = decode<typename T::value_type>(e);
      if (!item) return std::unexpected(std::move(item).error());
      out.push_back(std::move(*item));
    }
    return out;
  } else if constexpr (is_string_map<T>::value) {
    const boost::json::object* object = v.if_object();
    if (object == nullptr) return std::unexpected(invalid_type(v, "a map"));
    T out;
    for (const auto& entry : *object) {
      Result<typename T::mapped_type> item = decode<typename T::mapped_type>(entry.value());
      if (!item) return std::unexpected(std::move(item).error());
      out.insert_or_assign(std::string(entry.key()), std::move(*item));
    }
    return out;
  } else if constexpr (std::same_as<T, std::monostate>) {
    if (!v.is_null()) return std::unexpected(invalid_type(v, "unit"));
    return std::monostate{};
  } else if constexpr (codec::Enum<T>) {
    const boost::json::string* s = v.if_string();
    if (s == nullptr) return std::unexpected(invalid_type(v, "enum " + std::string(codec::enum_spec<T>.name)));
    std::optional<T> out;
    codec::for_each_enumerator<T>([&](T value, std::string_view name) {
      if (!out && name == std::string_view(*s)) out = value;
    });
    if (out) return *out;
    std::vector<std::string_view> names;
    codec::for_each_enumerator<T>([&](T, std::string_view name) { names.push_back(name); });
    return std::unexpected(unknown_variant(*s, names.data(), names.size()));
  } else if constexpr (codec::Union<T>) {
    return decode_union<T>(v);
  } else if constexpr (codec::Record<T>) {
    static_assert(std::default_initializable<T>, "a record read from JSON starts from its default");
    const boost::json::object* object = v.if_object();
    if (object == nullptr) return std::unexpected(invalid_type(v, "struct " + std::string(codec::record_name<T>)));
    T out{};
    Result<void> fields = decode_fields(*object, out);
    if (!fields) return std::unexpected(std::move(fields).error());
    return out;
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

}  // namespace detail

template <class T>
Result<T> from_json(const boost::json::value& value) {
  return detail::decode<T>(value);
}

template <class T>
Result<T> read(std::string_view text, ParseOptions options) {
  Result<boost::json::value> value = parse(text, options);
  if (!value) return std::unexpected(std::move(value).error());
  return detail::decode<T>(*value);
}

template <class T>
void write_to(std::string& out, const T& value) {
  detail::TextSink sink(out);
  detail::encode(sink, value);
}

template <class T>
std::string to_string(const T& value) {
  std::string out;
  write_to(out, value);
  return out;
}

template <class T>
boost::json::value to_value(const T& value) {
  detail::ValueSink sink;
  detail::encode(sink, value);
  return sink.take();
}

}  // namespace velkor::json
