#include "codec/read_errors.h"

#include <gtest/gtest.h>

#include <array>

namespace velkor::codec::read_errors {
namespace {

TEST(ReadErrors, BothReadersSayTheSameThings) {
  const std::array<std::string_view, 2> two = {"allow", "deny"};
  const std::pair<std::string, std::string> cases[] = {
      {invalid_type("integer `5`", "a string"), "invalid type: integer `5`, expected a string"},
      {invalid_value("integer `7`", "a u8"), "invalid value: integer `7`, expected a u8"},
      {missing_field("cols"), "missing field `cols`"},
      {duplicate_field("id"), "duplicate field `id`"},
      {unknown_variant("ask", two), "unknown variant `ask`, expected one of `allow`, `deny`"},
      {unknown_variant("x", {}), "unknown variant `x`, there are no variants"},
      {invalid_length(1, "ExecActionOptions", 2), "invalid length 1, expected struct ExecActionOptions with 2 elements"},
      {no_untagged_match("FsPermissions"), "data did not match any variant of untagged enum FsPermissions"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace velkor::codec::read_errors
