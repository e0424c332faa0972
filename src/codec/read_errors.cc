/*
 * Builds each message by formatting fixed wording around the caller's pieces, with no state kept
 * between calls. Pieces go in verbatim, without escaping, so a backtick inside a key appears
 * unchanged between the backticks added here.
 */
#include "codec/read_errors.h"

#include <fmt/format.h>

namespace velkor::codec::read_errors {

std::string invalid_type(std::string_view found, std::string_view expected) {
  // Both constants carry their own spaces and punctuation, so the format string adds none: "null"
  // and "a string" give "invalid type: null, expected a string".
  return fmt::format("{}{}{}{}", kInvalidType, found, kExpected, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}{}{}", found, kExpected, expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

namespace {

// `a`; `a` or `b`; one of `a`, `b`, `c`.
std::string one_of(std::span<const std::string_view> names) {
  // An empty span would fall through to a bare "one of ", so both callers handle that case before
  // calling.
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

}  // namespace

std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
  if (variants.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, one_of(variants));
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> fields) {
  if (fields.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, expected {}", key, one_of(fields));
}

std::string invalid_length(std::size_t index, std::string_view record, std::size_t fields) {
  // Only a count of exactly 1 drops the plural: 0 gives "0 elements", 1 gives "1 element".
  return fmt::format("invalid length {}, expected struct {} with {} element{}", index, record, fields,
                     fields == 1 ? "" : "s");
}

// Overloads are told apart by argument count: two arguments land here, three in the record form.
std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string no_untagged_match(std::string_view name) {
  return fmt::format("data did not match any variant of untagged enum {}", name);
}

}  // namespace velkor::codec::read_errors
