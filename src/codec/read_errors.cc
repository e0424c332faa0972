#include "codec/read_errors.h"

#include <fmt/format.h>

namespace velkor::codec::read_errors {

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("{}{}{}{}", kInvalidType, found, kExpected, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}{}{}", found, kExpected, expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
  std::string out = fmt::format("unknown variant `{}`, ", name);
  if (variants.empty()) return out + "there are no variants";
  out += "expected one of ";
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", variants[i]);
  }
  return out;
}

std::string invalid_length(std::size_t index, std::string_view record, std::size_t fields) {
  return fmt::format("invalid length {}, expected struct {} with {} elements", index, record, fields);
}

std::string no_untagged_match(std::string_view name) {
  return fmt::format("data did not match any variant of untagged enum {}", name);
}

}  // namespace velkor::codec::read_errors
