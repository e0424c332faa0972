#include "codec/cbor_read.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "support/utf8.h"

namespace velkor::cbor {
namespace {

std::string decimal(__int128 v) {
  const bool negative = v < 0;
  auto magnitude = negative ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  char digits[48];
  char* end = digits + sizeof digits;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) *--p = '-';
  return std::string(p, end);
}

// The shortest decimal that reads back as `v`, without exponent, with ".0" on integral values.
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[400];  // the longest fixed form of a double (about 330 characters) fits
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string out(buf, ec == std::errc() ? end : buf);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

constexpr __int128 i64_min = std::numeric_limits<std::int64_t>::min();

// The text of a value, also from a byte string under content rules.
std::optional<std::string_view> text_of(const Value& v, detail::Rules rules) {
  if (const std::string* s = v.get<std::string>()) return *s;
  if (rules == detail::Rules::Content)
    if (const Bytes* b = v.get<Bytes>(); b != nullptr && utf8::is_valid(b->span())) return b->view();
  return std::nullopt;
}

Result<void> check_content(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Tag: return fail("tagged action payloads are not supported");
    case Value::Kind::Integer:
      if (const __int128 n = v.get<Integer>()->value(); n < i64_min)
        return fail(fmt::format("invalid type: integer `{}` as i128, expected any value", decimal(n)));
      return {};
    case Value::Kind::Array:
      for (const Value& item : *v.get<Array>()) TRY(check_content(item));
      return {};
    case Value::Kind::Map:
      for (const MapEntry& e : *v.get<Map>()) {
        TRY(check_content(e.key));
        TRY(check_content(e.value));
      }
      return {};
    default: return {};
  }
}

Result<std::size_t> variant_index(const Value& v, detail::Rules rules, std::span<const std::string_view> variants) {
  const auto name = text_of(v, rules);
  if (!name) return fail(invalid_type(v, "a string enum variant"));
  for (std::size_t i = 0; i < variants.size(); ++i)
    if (variants[i] == *name) return i;
  return fail(detail::unknown_variant(*name, variants));
}

}  // namespace

namespace detail {
struct ContentAccess {
  static Content trusted(Value v) { return Content(std::move(v)); }
};
}  // namespace detail

Result<Content> buffer(Value value) {
  TRY(check_content(value));
  return Content(std::move(value));
}

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return *v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Integer: {
      const __int128 n = v.get<Integer>()->value();
      if (n < i64_min) return "integer";
      return fmt::format("integer `{}`", decimal(n));
    }
    case Value::Kind::Float: return fmt::format("floating point `{}`", float_text(*v.get<double>()));
    case Value::Kind::Bytes: return "byte array";
    case Value::Kind::Text: return "string " + quoted(*v.get<std::string>());
    case Value::Kind::Tag: return "tag";
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Map: return "map";
  }
  return {};
}

Error invalid_type(const Value& value, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

namespace detail {

Result<bool> read_bool(const Value& v) {
  if (const bool* b = v.get<bool>()) return *b;
  return fail(invalid_type(v, "a bool"));
}

Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view expected) {
  const Integer* i = v.get<Integer>();
  if (i == nullptr) return fail(invalid_type(v, expected));
  if (i->value() < 0 || i->value() > max) return fail(fmt::format("expected {}", expected));
  return static_cast<std::uint64_t>(i->value());
}

Result<std::string> read_text(const Value& v, Rules rules) {
  if (const auto text = text_of(v, rules)) return std::string(*text);
  return fail(invalid_type(v, "a string"));
}

Result<std::string_view> read_key(const Value& v, Rules rules) {
  if (const auto text = text_of(v, rules)) return *text;
  return fail(invalid_type(v, "a string"));
}

Result<const Array*> read_tuple_array(const Value& v, std::size_t count) {
  const Array* items = v.get<Array>();
  if (items == nullptr) return fail(invalid_type(v, "an array"));
  if (items->size() != count)
    return fail(fmt::format("expected tuple action payload with {} elements, got {}", count, items->size()));
  return items;
}

Result<EnumParts> read_enum_parts(const Value& v) {
  if (const std::string* name = v.get<std::string>()) return EnumParts{*name, nullptr};
  if (const Map* entries = v.get<Map>(); entries != nullptr && entries->size() == 1) {
    const MapEntry& e = entries->front();
    const std::string* name = e.key.get<std::string>();
    if (name == nullptr) return fail(invalid_type(e.key, "a string enum variant"));
    return EnumParts{*name, &e.value};
  }
  return fail(invalid_type(v, "an externally tagged enum"));
}

Error unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  std::string expected = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) expected += ", ";
    expected += fmt::format("`{}`", names[i]);
  }
  return Error(fmt::format("unknown variant `{}`, expected {}", name, expected));
}

Error duplicate_field(std::string_view key) { return Error(fmt::format("duplicate field `{}`", key)); }
Error missing_field(std::string_view key) { return Error(fmt::format("missing field `{}`", key)); }

Error invalid_length(std::size_t index, std::string_view record, std::size_t fields) {
  return Error(fmt::format("invalid length {}, expected struct {} with {} elements", index, record, fields));
}

Error no_untagged_match(std::string_view name) {
  return Error(fmt::format("data did not match any variant of untagged enum {}", name));
}

Result<Tagged> split_internally_tagged(const Value& v, Rules rules, std::string_view tag, std::string_view name,
                                       std::span<const std::string_view> variants) {
  if (const Map* entries = v.get<Map>()) {
    std::optional<std::size_t> index;
    Map rest;
    for (const MapEntry& e : *entries) {
      if (text_of(e.key, rules) == tag) {
        if (index) return fail(duplicate_field(tag));
        index = TRY(variant_index(e.value, rules, variants));
        continue;
      }
      TRY(check_content(e.key));
      TRY(check_content(e.value));
      rest.push_back(e);
    }
    if (!index) return fail(missing_field(tag));
    return Tagged{*index, ContentAccess::trusted(Value(std::move(rest)))};
  }
  if (const Array* items = v.get<Array>()) {
    if (items->empty()) return fail(missing_field(tag));
    const std::size_t index = TRY(variant_index(items->front(), rules, variants));
    Array rest;
    for (std::size_t i = 1; i < items->size(); ++i) {
      TRY(check_content((*items)[i]));
      rest.push_back((*items)[i]);
    }
    return Tagged{index, ContentAccess::trusted(Value(std::move(rest)))};
  }
  if (v.kind() == Value::Kind::Tag) return fail("tagged action payloads are not supported");
  return fail(invalid_type(v, fmt::format("internally tagged enum {}", name)));
}

}  // namespace detail
}  // namespace velkor::cbor
