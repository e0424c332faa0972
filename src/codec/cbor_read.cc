#include "codec/cbor_read.h"
#include "codec/read_errors.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "codec/cbor_reader.h"
#include "codec/cbor_writer.h"
#include "support/utf8.h"

namespace velkor::cbor {
namespace {

using Kind = View::Kind;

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

std::string_view chars(std::span<const std::uint8_t> piece) {
  return {reinterpret_cast<const char*>(piece.data()), piece.size()};
}

// The text of an item, also from a byte string under content rules; viewed in place or gathered into
// `scratch`.
std::optional<std::string_view> text_of(View v, ReadMode mode, std::string& scratch) {
  const Kind kind = v.kind();
  if (kind == Kind::Text) return v.string(scratch);
  if (mode.content && kind == Kind::Bytes)
    if (const std::string_view bytes = v.string(scratch); utf8::is_valid(bytes)) return bytes;
  return std::nullopt;
}

Result<std::size_t> variant_index(View v, ReadMode mode, std::span<const std::string_view> variants) {
  std::string scratch;
  const auto name = text_of(v, mode, scratch);
  if (!name) return fail(detail::mismatch(v, "a string enum variant", mode));
  for (std::size_t i = 0; i < variants.size(); ++i)
    if (variants[i] == *name) return i;
  return fail(detail::unknown_variant(*name, variants, mode));
}

// The content check of the item at `p`; on success, where the item ends. Each byte is looked at once,
// however deep the item.
Result<const std::uint8_t*> checked_content(const std::uint8_t* p) {
  const View v = detail::ViewAccess::trusted(p);
  switch (v.kind()) {
    case Kind::Tag: return fail("tagged action payloads are not supported");
    case Kind::Integer:
      if (const __int128 n = v.integer().value(); n < i64_min)
        return fail(codec::read_errors::invalid_type(fmt::format("integer `{}` as i128", decimal(n)), "any value"));
      return p + v.size();
    case Kind::Array:
    case Kind::Map: {
      const detail::ViewHead h = detail::view_head(p);
      const std::uint8_t* at = h.content;
      if (h.info == 31) {
        while (*at != 0xFF) at = TRY(checked_content(at));
        return at + 1;
      }
      const std::uint64_t items = h.major == 5 ? 2 * h.argument : h.argument;  // keys, then values
      for (std::uint64_t i = 0; i < items; ++i) at = TRY(checked_content(at));
      return at;
    }
    default: return p + v.size();
  }
}

// The value written as CBOR that reads back as it, tags staying tags (see detail::Encoded).
void write_readable(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Tag: {
      const Tag& t = *v.get<Tag>();
      w.tag(t.number());
      const Bytes* digits = t.inner().get<Bytes>();
      if ((t.number() == 2 || t.number() == 3) && digits != nullptr && digits->size() <= 16) {
        constexpr std::size_t width = 17;
        w.head(Major::Bytes, width);
        std::uint8_t* at = w.out().extend(width);
        std::fill(at, at + width - digits->size(), std::uint8_t{0});
        std::copy(digits->span().begin(), digits->span().end(), at + width - digits->size());
        return;
      }
      write_readable(w, t.inner());
      return;
    }
    case Value::Kind::Array:
      w.array(v.get<Array>()->size());
      for (const Value& item : *v.get<Array>()) write_readable(w, item);
      return;
    case Value::Kind::Map:
      w.map(v.get<Map>()->size());
      for (const MapEntry& e : *v.get<Map>()) {
        write_readable(w, e.key);
        write_readable(w, e.value);
      }
      return;
    default: write(w, v); return;
  }
}

}  // namespace

namespace detail {
struct ContentAccess {
  static Content trusted(Value v) { return Content(std::move(v)); }
};
}  // namespace detail

Result<Content> buffer(Value value) {
  const detail::Encoded encoded = TRY(detail::Encoded::of(value));
  TRY(check_content(encoded.item()));
  return Content(std::move(value));
}

std::string describe(View v) {
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.boolean() ? "boolean `true`" : "boolean `false`";
    case Kind::Integer: {
      const __int128 n = v.integer().value();
      if (n < i64_min) return "integer";
      return fmt::format("integer `{}`", decimal(n));
    }
    case Kind::Float: return fmt::format("floating point `{}`", float_text(v.number()));
    case Kind::Bytes: return "byte array";
    case Kind::Text: {
      std::string out = "string \"";
      std::size_t size = 0;
      v.for_each_chunk([&](std::span<const std::uint8_t> piece) { size += escaped_size(chars(piece)); });
      out.reserve(out.size() + size + 1);
      v.for_each_chunk([&](std::span<const std::uint8_t> piece) { append_escaped(out, chars(piece)); });
      out += '"';
      return out;
    }
    case Kind::Tag: return "tag";
    case Kind::Array: return "sequence";
    case Kind::Map: return "map";
  }
  return {};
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

Error invalid_type(View v, std::string_view expected) {
  static constexpr std::string_view lead = codec::read_errors::kInvalidType;
  static constexpr std::string_view middle = codec::read_errors::kExpected;
  if (v.kind() != Kind::Text) return Error(codec::read_errors::invalid_type(describe(v), expected));
  // A text is quoted whole: the message is written once, at its final size.
  static constexpr std::string_view text_lead = "string \"";
  std::size_t size = 0;
  v.for_each_chunk([&](std::span<const std::uint8_t> piece) { size += escaped_size(chars(piece)); });
  std::string message;
  message.reserve(lead.size() + text_lead.size() + size + 1 + middle.size() + expected.size());
  message += lead;
  message += text_lead;
  v.for_each_chunk([&](std::span<const std::uint8_t> piece) { append_escaped(message, chars(piece)); });
  message += '"';
  message += middle;
  message += expected;
  return Error(std::move(message));
}

Result<void> check_content(View v) {
  TRY(checked_content(v.data()));
  return {};
}

Error invalid_type(const Value& value, std::string_view expected) {
  return Error(codec::read_errors::invalid_type(describe(value), expected));
}

namespace detail {

Error mismatch(View v, std::string_view expected, ReadMode mode) {
  if (mode.quiet) return Error("invalid type");
  return invalid_type(v, expected);
}

Result<bool> read_bool(View v, ReadMode mode) {
  if (v.kind() == Kind::Bool) return v.boolean();
  return fail(mismatch(v, "a bool", mode));
}

Result<std::uint64_t> read_unsigned(View v, std::uint64_t max, std::string_view expected, ReadMode mode) {
  if (v.kind() != Kind::Integer) return fail(mismatch(v, expected, mode));
  const __int128 n = v.integer().value();
  if (n < 0 || n > max) return fail(fmt::format("expected {}", expected));
  return static_cast<std::uint64_t>(n);
}

Result<std::string> read_text(View v, ReadMode mode) {
  std::string scratch;
  const auto text = text_of(v, mode, scratch);
  if (!text) return fail(mismatch(v, "a string", mode));
  if (text->data() == scratch.data()) return scratch;  // gathered from chunks already
  return std::string(*text);
}

Result<std::string_view> read_key(View v, ReadMode mode, std::string& scratch) {
  if (const auto text = text_of(v, mode, scratch)) return *text;
  return fail(mismatch(v, "a string", mode));
}

Result<void> check_tuple(View v, std::size_t count, ReadMode mode) {
  if (v.kind() != Kind::Array) return fail(mismatch(v, "an array", mode));
  if (const std::size_t got = v.count(); got != count)
    return fail(fmt::format("expected tuple action payload with {} elements, got {}", count, got));
  return {};
}

Result<EnumParts> read_enum_parts(View v, ReadMode mode, std::string& scratch) {
  const Kind kind = v.kind();
  if (kind == Kind::Text) return EnumParts{v.string(scratch), std::nullopt};
  if (kind == Kind::Map && v.count() == 1) {
    const View::Entry e = *v.entries().begin();
    if (e.key.kind() != Kind::Text) return fail(mismatch(e.key, "a string enum variant", mode));
    return EnumParts{e.key.string(scratch), e.value};
  }
  return fail(mismatch(v, "an externally tagged enum", mode));
}

Error unknown_variant(std::string_view name, std::span<const std::string_view> names, ReadMode mode) {
  if (mode.quiet) return Error("unknown variant");
  return Error(codec::read_errors::unknown_variant(name, names));
}

Error duplicate_field(std::string_view key) { return Error(codec::read_errors::duplicate_field(key)); }
Error missing_field(std::string_view key) { return Error(codec::read_errors::missing_field(key)); }

Error invalid_length(std::size_t index, std::string_view record, std::size_t fields) {
  return Error(codec::read_errors::invalid_length(index, record, fields));
}

Error no_untagged_match(std::string_view name) { return Error(codec::read_errors::no_untagged_match(name)); }

Result<Content> read_buffered(View v) {
  TRY(check_content(v));
  // The bytes passed validation, so reading them succeeds.
  return ContentAccess::trusted(std::move(cbor::read(v.encoded())->value));
}

Result<Tagged> split_internally_tagged(View v, ReadMode mode, std::string_view tag, std::string_view name,
                                       std::span<const std::string_view> variants) {
  const Kind kind = v.kind();
  if (kind == Kind::Map) {
    // The rest is every entry but the tag's: the entries before it and the entries after it.
    const std::uint8_t* const first = v.data() + v.head_size();
    const std::uint8_t* tag_begin = first;
    const std::uint8_t* tag_end = first;
    const std::uint8_t* last = first;
    std::optional<std::size_t> index;
    std::size_t kept = 0;
    std::string scratch;
    for (const auto [key, value] : v.entries()) {
      const std::uint8_t* const after = value.data() + value.size();
      if (text_of(key, mode, scratch) == tag) {
        if (index) return fail(duplicate_field(tag));
        index = TRY(variant_index(value, mode, variants));
        tag_begin = key.data();
        tag_end = after;
      } else {
        TRY(check_content(key));
        TRY(check_content(value));
        ++kept;
      }
      last = after;
    }
    if (!index) return fail(missing_field(tag));
    Tagged out{*index, Bytes()};
    Writer w(out.rest);
    w.map(kept);
    out.rest.append(std::span(first, tag_begin));
    out.rest.append(std::span(tag_end, last));
    return out;
  }
  if (kind == Kind::Array) {
    const View::Elements items = v.elements();
    auto item = items.begin();
    if (item == items.end()) return fail(missing_field(tag));
    const View named = *item;
    const std::size_t index = TRY(variant_index(named, mode, variants));
    const std::uint8_t* const from = named.data() + named.size();
    const std::uint8_t* to = from;
    std::size_t kept = 0;
    for (++item; item != items.end(); ++item) {
      const View element = *item;
      TRY(check_content(element));
      to = element.data() + element.size();
      ++kept;
    }
    Tagged out{index, Bytes()};
    Writer w(out.rest);
    w.array(kept);
    out.rest.append(std::span(from, to));
    return out;
  }
  if (kind == Kind::Tag) return fail("tagged action payloads are not supported");
  return fail(mismatch(v, fmt::format("internally tagged enum {}", name), mode));
}

Result<Encoded> Encoded::of(const Value& value) {
  Encoded out;
  Writer w(out.bytes_);
  write_readable(w, value);
  if (auto checked = validate(out.bytes_.span()); !checked) return fail(checked.error().text());
  return out;
}

}  // namespace detail
}  // namespace velkor::cbor
