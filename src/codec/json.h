// JSON text, read exactly and written canonically, and the JSON form of declared records.
//
// Configuration documents and agent messages arrive as JSON from outside, so reading must be exact
// and bounded: numbers are read by their decimal text (an integer that fits 64 bits stays an
// integer, every 17-digit double reads back bit for bit), every document has a nesting limit, and
// large strings (multi-megabyte base64 payloads) are copied a constant number of times. Of a key
// repeated within one object a value tree keeps the last value; a record refuses a repeat of one
// of its own keys (codec/json_document.h keeps the text's members in order for that).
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
// - records as objects, written in declared field order under their keys. On reading, a record
//   also accepts an array of its field values in that order (trailing optional or defaulted ones
//   may be left off); a key given twice fails; unknown keys are skipped, or refused where the
//   record says `deny_unknown_fields`; a missing field fails unless it is optional or defaulted. An
//   omit_absent field is left out while absent; a flattened record reads from and writes into its
//   parent's object;
// - VELKOR_ENUM enumerations as their names, read also as {"name": null};
// - VELKOR_UNION unions: externally tagged {"name": content} (a unit alternative also as its name
//   alone); internally tagged, the tag entry first and then the entries of the content record (on
//   reading, the tag may also be the alternative's position, and an array holds the tag and then
//   the content's fields); untagged, the content alone, read as the first alternative that accepts
//   it.
//
// Every failure is one message, e.g. "syntax error at offset 12: unexpected character `]`",
// "duplicate field `id`", "missing field `cols`", "invalid type: string \"x\", expected u16",
// "unknown variant `x`, expected `a` or `b`".
//
// All functions are pure and thread-safe. Parsed values own their storage; nothing refers back to
// the input text.
#pragma once

#include "codec/json_document.h"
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

// One JSON text (RFC 8259), with white space around it and nothing else.
Result<boost::json::value> parse(std::string_view text, ParseOptions options = {});

// The canonical text of a value; the second form appends it to `out`.
std::string write(const boost::json::value& value);
void write(std::string& out, const boost::json::value& value);

template <class T>
Result<T> from_json(const boost::json::value& value);
template <class T>
Result<T> from_json(const Node& node);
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

// How a scalar reads in an error: "integer `5`", "floating point `1.5`", "string \"x\"".
std::string describe_integer(std::int64_t i);
std::string describe_integer(std::uint64_t u);
std::string describe_double(double d);
std::string describe_string(std::string_view s);
// A text as JSON writes it, escapes and all, without its quotes.
std::string printable(std::string_view s);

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
      if constexpr (F::omit_empty) {
        if (F::get(r).empty()) return;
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
//
// Typed reading works on anything shaped like `Node`: a node of a document read from text, where a
// record sees repeated keys, or `ValueNode`, a view of a value tree.

class ValueNode {
 public:
  explicit ValueNode(const boost::json::value& v) : v_(&v) {}

  Kind kind() const {
    switch (v_->kind()) {
      case boost::json::kind::null: return Kind::null;
      case boost::json::kind::bool_: return Kind::boolean;
      case boost::json::kind::int64: return Kind::int64;
      case boost::json::kind::uint64: return Kind::uint64;
      case boost::json::kind::double_: return Kind::double_;
      case boost::json::kind::string: return Kind::string;
      case boost::json::kind::array: return Kind::array;
      case boost::json::kind::object: return Kind::object;
    }
    return Kind::null;
  }
  bool is_null() const { return v_->is_null(); }
  bool boolean() const { return v_->get_bool(); }
  std::int64_t int64() const { return v_->get_int64(); }
  std::uint64_t uint64() const { return v_->get_uint64(); }
  double number() const { return v_->get_double(); }
  bool negative_zero() const { return false; }
  std::string_view string() const { return v_->get_string(); }
  std::size_t size() const { return v_->is_array() ? v_->get_array().size() : v_->get_object().size(); }
  boost::json::value to_value() const { return *v_; }

  struct Elements;
  struct Members;
  Elements elements() const;
  Members members() const;

 private:
  const boost::json::value* v_;
};

struct ValueMember {
  std::string_view key;
  ValueNode value;
};

struct ValueNode::Elements {
  const boost::json::array* a;
  struct iterator {
    const boost::json::value* p;
    ValueNode operator*() const { return ValueNode(*p); }
    iterator& operator++() {
      ++p;
      return *this;
    }
    friend bool operator==(iterator, iterator) = default;
  };
  iterator begin() const { return {a->data()}; }
  iterator end() const { return {a->data() + a->size()}; }
};
struct ValueNode::Members {
  const boost::json::object* o;
  struct iterator {
    const boost::json::key_value_pair* p;
    ValueMember operator*() const { return {p->key(), ValueNode(p->value())}; }
    iterator& operator++() {
      ++p;
      return *this;
    }
    friend bool operator==(iterator, iterator) = default;
  };
  iterator begin() const { return {o->begin()}; }
  iterator end() const { return {o->end()}; }
};
inline ValueNode::Elements ValueNode::elements() const { return {&v_->get_array()}; }
inline ValueNode::Members ValueNode::members() const { return {&v_->get_object()}; }

template <class N>
std::string describe(const N& node) {
  switch (node.kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return node.boolean() ? "boolean `true`" : "boolean `false`";
    case Kind::int64: return node.negative_zero() ? describe_double(-0.0) : describe_integer(node.int64());
    case Kind::uint64: return describe_integer(node.uint64());
    case Kind::double_: return describe_double(node.number());
    case Kind::string: return describe_string(node.string());
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return {};
}

template <class N>
Error invalid_type(const N& node, std::string_view expected) {
  return Error(codec::read_errors::invalid_type(describe(node), expected));
}
template <class N>
Error invalid_value(const N& node, std::string_view expected) {
  return Error(codec::read_errors::invalid_value(describe(node), expected));
}
inline Error missing_field(std::string_view key) { return Error(codec::read_errors::missing_field(key)); }
inline Error duplicate_field(std::string_view key) { return Error(codec::read_errors::duplicate_field(printable(key))); }
template <std::size_t N>
Error unknown_variant(std::string_view got, const std::array<std::string_view, N>& names) {
  return Error(codec::read_errors::unknown_variant(printable(got), names));
}

template <class T, class N>
Result<T> decode(const N& node);

// The fields a record reads by key: its own, and in place of a flattened one that record's.
template <codec::Record R>
constexpr std::size_t slot_count() {
  std::size_t n = 0;
  codec::for_each_field<R>([&](auto f) {
    using F = decltype(f);
    if constexpr (F::flatten) n += slot_count<typename F::type>();
    else ++n;
  });
  return n;
}

// Calls f(field, reference, slot) for every slot of `r`, in declaration order.
template <codec::Record R, class F>
void for_each_slot(R& r, F& f, std::size_t& slot) {
  codec::for_each_field<R>([&](auto field) {
    using Fd = decltype(field);
    if constexpr (Fd::flatten) {
      static_assert(codec::Record<typename Fd::type>, "a flattened field holds a record");
      for_each_slot(Fd::get(r), f, slot);
    } else {
      f(field, Fd::get(r), slot++);
    }
  });
}
template <codec::Record R, class F>
void for_each_slot(R& r, F&& f) {
  std::size_t slot = 0;
  for_each_slot(r, f, slot);
}

template <codec::Record R>
std::vector<std::string_view> slot_keys() {
  std::vector<std::string_view> keys;
  R probe{};
  for_each_slot(probe, [&](auto field, auto&, std::size_t) { keys.push_back(decltype(field)::key); });
  return keys;
}

// Slots left unset take their default, become absent, or fail.
template <codec::Record R, std::size_t Slots>
Result<void> settle_unset(R& out, const std::array<bool, Slots>& set, auto&& missing) {
  Result<void> result;
  for_each_slot(out, [&](auto field, auto& ref, std::size_t i) {
    using Fd = decltype(field);
    if (!result || set[i]) return;
    if constexpr (Fd::defaulted) return;
    else if constexpr (is_optional<typename Fd::type>::value) ref.reset();
    else result = std::unexpected(missing(Fd::key));
  });
  return result;
}

// A record from an object's members. `skip` is a key that belongs to the reader (a union's tag).
template <codec::Record R, class N>
Result<void> decode_members(const N& node, R& out, std::string_view skip = {}) {
  constexpr std::size_t slots = slot_count<R>();
  std::array<bool, slots> set{};
  for (auto member : node.members()) {
    bool known = false;
    Result<void> result;
    for_each_slot(out, [&](auto field, auto& ref, std::size_t i) {
      using Fd = decltype(field);
      if (known || Fd::key != member.key) return;
      known = true;
      if (set[i]) {
        result = std::unexpected(duplicate_field(member.key));
        return;
      }
      set[i] = true;
      Result<typename Fd::type> value = decode<typename Fd::type>(member.value);
      if (!value) result = std::unexpected(std::move(value).error());
      else ref = std::move(*value);
    });
    if (!result) return result;
    if (known || (!skip.empty() && member.key == skip)) continue;
    if constexpr (codec::record_spec<R>.deny_unknown) {
      const std::vector<std::string_view> keys = slot_keys<R>();
      return fail(codec::read_errors::unknown_field(printable(member.key), keys));
    }
  }
  return settle_unset(out, set, [](std::string_view key) { return missing_field(key); });
}

// A record from an array of its field values in order, after the first `skip` elements.
template <codec::Record R, class N>
Result<void> decode_elements(const N& node, R& out, std::size_t skip = 0) {
  constexpr std::size_t slots = slot_count<R>();
  const std::size_t count = node.size() - skip;
  std::array<bool, slots> set{};
  auto it = node.elements().begin();
  for (std::size_t i = 0; i < skip; ++i) ++it;
  Result<void> result;
  for_each_slot(out, [&](auto field, auto& ref, std::size_t i) {
    using Fd = decltype(field);
    if (!result || i >= count) return;
    set[i] = true;
    Result<typename Fd::type> value = decode<typename Fd::type>(*it);
    ++it;
    if (!value) result = std::unexpected(std::move(value).error());
    else ref = std::move(*value);
  });
  if (!result) return result;
  result = settle_unset(out, set, [&](std::string_view) {
    return Error(codec::read_errors::invalid_length(count, codec::record_name<R>, slots));
  });
  if (!result) return result;
  if (count > slots) return fail(codec::read_errors::invalid_length(count, "fewer elements in array"));
  return {};
}

template <codec::Record R, class N>
Result<R> decode_record(const N& node) {
  static_assert(std::default_initializable<R>, "a record read from JSON starts from its default");
  R out{};
  Result<void> fields;
  if (node.kind() == Kind::object) fields = decode_members(node, out);
  else if (node.kind() == Kind::array) fields = decode_elements(node, out);
  else return std::unexpected(invalid_type(node, "struct " + std::string(codec::record_name<R>)));
  if (!fields) return std::unexpected(std::move(fields).error());
  return out;
}

template <codec::Union U, std::size_t I, class Content>
Result<U> decode_alternative(Content&& read_content) {
  using A = std::variant_alternative_t<I, codec::union_variant_t<U>>;
  Result<A> alt = read_content(std::type_identity<A>{});
  if (!alt) return std::unexpected(std::move(alt).error());
  U out;
  out.value.template emplace<I>(std::move(*alt));
  return out;
}

// The alternative at `index`, its content read by `read_content(std::type_identity<A>)`.
template <codec::Union U, class Content>
Result<U> decode_at(std::size_t index, Content&& read_content) {
  constexpr std::size_t n = codec::union_spec<U>.names.size();
  return boost::mp11::mp_with_index<n>(
      index, [&](auto i) { return decode_alternative<U, decltype(i)::value>(read_content); });
}

template <codec::Union U>
std::optional<std::size_t> variant_index(std::string_view name) {
  constexpr auto& names = codec::union_spec<U>.names;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return std::nullopt;
}

// An internally tagged union's tag: the name of an alternative, or its position.
template <codec::Union U, class N>
Result<std::size_t> decode_tag(const N& tag) {
  constexpr auto& names = codec::union_spec<U>.names;
  if (tag.kind() == Kind::string) {
    if (std::optional<std::size_t> i = variant_index<U>(tag.string())) return *i;
    return std::unexpected(unknown_variant(tag.string(), names));
  }
  std::optional<std::uint64_t> position;
  if (tag.kind() == Kind::uint64) position = tag.uint64();
  else if (tag.kind() == Kind::int64 && tag.int64() >= 0 && !tag.negative_zero()) position = tag.int64();
  if (!position) return std::unexpected(invalid_type(tag, "variant identifier"));
  if (*position >= names.size())
    return std::unexpected(invalid_value(tag, "variant index 0 <= i < " + std::to_string(names.size())));
  return static_cast<std::size_t>(*position);
}

template <codec::Union U, class N>
Result<U> decode_union(const N& node) {
  constexpr auto& decl = codec::union_spec<U>;
  constexpr std::size_t n = decl.names.size();
  if constexpr (decl.tagging.kind == codec::Tagging::Untagged) {
    Result<U> out = fail(codec::read_errors::no_untagged_match(decl.name));
    boost::mp11::mp_for_each<boost::mp11::mp_iota_c<n>>([&](auto index) {
      if (out) return;
      if (Result<U> alt = decode_alternative<U, decltype(index)::value>(
              [&]<class A>(std::type_identity<A>) { return decode<A>(node); }))
        out = std::move(alt);
    });
    return out;
  } else if constexpr (decl.tagging.kind == codec::Tagging::External) {
    // {"name": content}; a unit alternative may also be its name alone.
    if (node.kind() == Kind::string) {
      const std::optional<std::size_t> index = variant_index<U>(node.string());
      if (!index) return std::unexpected(unknown_variant(node.string(), decl.names));
      return decode_at<U>(*index, [&]<class A>(std::type_identity<A>) -> Result<A> {
        if constexpr (std::same_as<A, std::monostate>) return A{};
        else return std::unexpected(invalid_type(node, "a map with a single key"));
      });
    }
    if (node.kind() != Kind::object) return std::unexpected(invalid_type(node, "enum " + std::string(decl.name)));
    if (node.size() != 1) return std::unexpected(invalid_value(node, "map with a single key"));
    const auto entry = *node.members().begin();
    const std::optional<std::size_t> index = variant_index<U>(entry.key);
    if (!index) return std::unexpected(unknown_variant(entry.key, decl.names));
    return decode_at<U>(*index, [&]<class A>(std::type_identity<A>) { return decode<A>(entry.value); });
  } else {
    // The tag is one more member of the content's object, or the first element of its array.
    const std::string_view tag = decl.tagging.tag;
    if (node.kind() == Kind::object) {
      std::optional<decltype(node.members().begin())> found;
      for (auto it = node.members().begin(); it != node.members().end(); ++it) {
        if ((*it).key != tag) continue;
        if (found) return std::unexpected(duplicate_field(tag));
        found = it;
      }
      if (!found) return std::unexpected(missing_field(tag));
      const std::size_t index = TRY(decode_tag<U>((**found).value));
      return decode_at<U>(index, [&]<class A>(std::type_identity<A>) -> Result<A> {
        A content{};
        if constexpr (codec::Record<A>) {
          Result<void> fields = decode_members(node, content, tag);
          if (!fields) return std::unexpected(std::move(fields).error());
        }
        return content;
      });
    }
    if (node.kind() == Kind::array) {
      if (node.size() == 0) return std::unexpected(Error(codec::read_errors::invalid_length(0, "tag of enum " + std::string(decl.name))));
      const std::size_t index = TRY(decode_tag<U>(*node.elements().begin()));
      return decode_at<U>(index, [&]<class A>(std::type_identity<A>) -> Result<A> {
        A content{};
        if constexpr (codec::Record<A>) {
          Result<void> fields = decode_elements(node, content, 1);
          if (!fields) return std::unexpected(std::move(fields).error());
        } else if (node.size() > 1) {
          return std::unexpected(Error(codec::read_errors::invalid_length(node.size(), "1 element in sequence")));
        }
        return content;
      });
    }
    return std::unexpected(invalid_type(node, "internally tagged enum " + std::string(decl.name)));
  }
}

template <codec::Enum T, class N>
Result<T> decode_enum(const N& node) {
  std::string_view name;
  if (node.kind() == Kind::string) {
    name = node.string();
  } else if (node.kind() == Kind::object) {
    // {"name": null}, the unit variant in the form of the other variants.
    if (node.size() != 1) return std::unexpected(invalid_value(node, "map with a single key"));
    const auto entry = *node.members().begin();
    if (!entry.value.is_null()) return std::unexpected(invalid_type(entry.value, "unit variant"));
    name = entry.key;
  } else {
    return std::unexpected(invalid_type(node, "enum " + std::string(codec::enum_spec<T>.name)));
  }
  std::optional<T> out;
  codec::for_each_enumerator<T>([&](T value, std::string_view n) {
    if (!out && n == name) out = value;
  });
  if (out) return *out;
  std::vector<std::string_view> names;
  codec::for_each_enumerator<T>([&](T, std::string_view n) { names.push_back(n); });
  return fail(codec::read_errors::unknown_variant(printable(name), names));
}

template <class T, class N>
Result<T> decode(const N& node) {
  const Kind kind = node.kind();
  if constexpr (std::same_as<T, bool>) {
    if (kind == Kind::boolean) return node.boolean();
    return std::unexpected(invalid_type(node, "a boolean"));
  } else if constexpr (Integer<T>) {
    if (kind == Kind::int64 && !node.negative_zero()) {
      if (std::in_range<T>(node.int64())) return static_cast<T>(node.int64());
      return std::unexpected(invalid_value(node, integer_name<T>()));
    }
    if (kind == Kind::uint64) {
      if (std::in_range<T>(node.uint64())) return static_cast<T>(node.uint64());
      return std::unexpected(invalid_value(node, integer_name<T>()));
    }
    return std::unexpected(invalid_type(node, integer_name<T>()));
  } else if constexpr (std::same_as<T, double>) {
    if (kind == Kind::double_) return node.number();
    if (kind == Kind::int64) return node.negative_zero() ? -0.0 : static_cast<double>(node.int64());
    if (kind == Kind::uint64) return static_cast<double>(node.uint64());
    return std::unexpected(invalid_type(node, "f64"));
  } else if constexpr (std::same_as<T, std::string>) {
    if (kind == Kind::string) return std::string(node.string());
    return std::unexpected(invalid_type(node, "a string"));
  } else if constexpr (std::same_as<T, boost::json::value>) {
    return node.to_value();
  } else if constexpr (is_optional<T>::value) {
    if (kind == Kind::null) return T{};
    Result<typename T::value_type> inner = decode<typename T::value_type>(node);
    if (!inner) return std::unexpected(std::move(inner).error());
    return T(std::move(*inner));
  } else if constexpr (is_vector<T>::value) {
    if (kind != Kind::array) return std::unexpected(invalid_type(node, "a sequence"));
    T out;
    out.reserve(node.size());
    for (auto e : node.elements()) {
      Result<typename T::value_type> item = decode<typename T::value_type>(e);
      if (!item) return std::unexpected(std::move(item).error());
      out.push_back(std::move(*item));
    }
    return out;
  } else if constexpr (is_string_map<T>::value) {
    if (kind != Kind::object) return std::unexpected(invalid_type(node, "a map"));
    T out;
    for (auto m : node.members()) {
      Result<typename T::mapped_type> item = decode<typename T::mapped_type>(m.value);
      if (!item) return std::unexpected(std::move(item).error());
      out.insert_or_assign(std::string(m.key), std::move(*item));
    }
    return out;
  } else if constexpr (std::same_as<T, std::monostate>) {
    if (kind != Kind::null) return std::unexpected(invalid_type(node, "unit"));
    return std::monostate{};
  } else if constexpr (codec::Enum<T>) {
    return decode_enum<T>(node);
  } else if constexpr (codec::Union<T>) {
    return decode_union<T>(node);
  } else if constexpr (codec::Record<T>) {
    return decode_record<T>(node);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

template <class T>
Result<T> decode(const boost::json::value& v) {
  return decode<T>(ValueNode(v));
}

}  // namespace detail

template <class T>
Result<T> from_json(const boost::json::value& value) {
  return detail::decode<T>(detail::ValueNode(value));
}

template <class T>
Result<T> from_json(const Node& node) {
  return detail::decode<T>(node);
}

template <class T>
Result<T> read(std::string_view text, ParseOptions options) {
  Result<Document> doc = Document::read(text, options);
  if (!doc) return std::unexpected(std::move(doc).error());
  return detail::decode<T>(doc->root());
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
