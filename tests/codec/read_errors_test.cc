#include "codec/read_errors.h"

#include <gtest/gtest.h>

#include <array>

namespace velkor::codec::read_errors {
namespace {

TEST(ReadErrors, BothReadersSayTheSameThings) {
  const std::array<std::string_view, 1> one = {"maxFetchResponseBytes"};
  const std::array<std::string_view, 2> two = {"allow", "deny"};
  const std::array<std::string_view, 3> three = {"a", "b", "c"};
  const std::pair<std::string, std::string> cases[] = {
      {invalid_type("integer `5`", "a string"), "invalid type: integer `5`, expected a string"},
      {invalid_value("integer `7`", "a u8"), "invalid value: integer `7`, expected a u8"},
      {missing_field("cols"), "missing field `cols`"},
      {duplicate_field("id"), "duplicate field `id`"},
      {unknown_variant("ask", two), "unknown variant `ask`, expected `allow` or `deny`"},
      {unknown_variant("d", three), "unknown variant `d`, expected one of `a`, `b`, `c`"},
      {unknown_field("x", one), "unknown field `x`, expected `maxFetchResponseBytes`"},
      {unknown_field("x", {}), "unknown field `x`, there are no fields"},
      {unknown_variant("x", {}), "unknown variant `x`, there are no variants"},
      {invalid_length(1, "ExecActionOptions", 2), "invalid length 1, expected struct ExecActionOptions with 2 elements"},
      {invalid_length(0, "PackageJson", 1), "invalid length 0, expected struct PackageJson with 1 element"},
      {invalid_length(9, "fewer elements in array"), "invalid length 9, expected fewer elements in array"},
      {no_untagged_match("FsPermissions"), "data did not match any variant of untagged enum FsPermissions"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace velkor::codec::read_errors
