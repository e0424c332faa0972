// The messages of the typed readers. CBOR arguments and JSON documents are read by the same rules, and
// their failures say the same things, built here:
//   invalid type: <found>, expected <expected>        invalid value: <found>, expected <expected>
//   missing field `<key>`                             duplicate field `<key>`
//   unknown variant `<name>`, expected `a`          (`a` or `b`; one of `a`, `b`, `c`; there are no variants)
//   unknown field `<key>`, expected `a`            (the same forms; there are no fields)
//   invalid length <i>, expected struct <Record> with <n> elements   (1 element)
//   invalid length <i>, expected <what>
//   data did not match any variant of untagged enum <Name>
// `found` and `name` come as the reader shows them (quoted and escaped where it quotes).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace velkor::codec::read_errors {

// The parts of an invalid-type message, for a reader that writes a long one in place.
inline constexpr std::string_view kInvalidType = "invalid type: ";
inline constexpr std::string_view kExpected = ", expected ";

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants);
std::string unknown_field(std::string_view key, std::span<const std::string_view> fields);
std::string invalid_length(std::size_t index, std::string_view record, std::size_t fields);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string no_untagged_match(std::string_view name);

}  // namespace velkor::codec::read_errors
