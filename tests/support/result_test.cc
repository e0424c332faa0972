/*
 * Checks how an error gathers context on its way up and how TRY hands it on.
 */
#include "support/result.h"

#include <gtest/gtest.h>

namespace velkor {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return fail(std::string("not a digit: ") + c);
  return c - '0';
}

Result<int> sum_two(char a, char b) {
  // TRY yields the value or returns the error from sum_two at once, so b is not parsed when a
  // fails.
  int x = TRY(with_context(parse_digit(a), "first"));
  int y = TRY(with_context(parse_digit(b), "second"));
  return x + y;
}

TEST(Error, ChainReadsOutermostFirstJoinedByColons) {
  Error e("inner cause");
  // Each context call wraps what is there, so the last one added is read first.
  e.context("middle").context("outer");
  EXPECT_EQ(e.text(), "outer: middle: inner cause");
  EXPECT_EQ(e.root_cause(), "inner cause");
  EXPECT_EQ(Error().text(), "");
  EXPECT_EQ(e.debug(), "outer\n\nCaused by:\n    0: middle\n    1: inner cause");
  EXPECT_EQ(Error("alone").debug(), "alone");
}

TEST(Error, TryPassesValuesThroughAndStopsAtTheFirstFailure) {
  EXPECT_EQ(sum_two('3', '4').value(), 7);
  auto r = sum_two('3', 'x');
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "second: not a digit: x");
}

}  // namespace
}  // namespace velkor
