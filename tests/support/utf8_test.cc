/*
 * Runs is_valid, check and lossy over the same inputs, so that they agree on what is well formed.
 * check reports the first fault only, while lossy replaces every faulty stretch with U+FFFD. The
 * table covers the edges of the encoding, and a second test moves one fault through a long text.
 */
#include "support/utf8.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace velkor::utf8 {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view fffd = "\xEF\xBF\xBD";

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct Case {
  std::string_view input;
  // Start of the first fault and its length in bytes; no length means the input ends in the middle
  // of a sequence that could still be completed.
  std::optional<Utf8Error> fault;
  std::string lossy;
};

// Bytes that start a valid sequence and then break off are replaced together: E1 80 41 gives one
// U+FFFD and A. Where the second byte is already impossible after the lead, each byte counts
// alone, so E0 80 AF gives three.
TEST(Utf8, ClassifiesAndRepairsMaximalSubparts) {
  const std::string r1 = std::string(fffd), r2 = repeat(fffd, 2), r3 = repeat(fffd, 3), r4 = repeat(fffd, 4);
  const std::vector<Case> cases = {
      {""sv, std::nullopt, ""},
      {"plain ascii\0with nul"sv, std::nullopt, std::string("plain ascii\0with nul"sv)},
      {"\xC3\xA9\xE2\x82\xAC\xED\x9F\xBF\xEE\x80\x80\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"sv, std::nullopt,
       "\xC3\xA9\xE2\x82\xAC\xED\x9F\xBF\xEE\x80\x80\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},  // é € U+D7FF U+E000 😀 U+10FFFF
      {"\x80"sv, Utf8Error{0, 1}, r1},                             // lone continuation
      {"ab\xBF"sv, Utf8Error{2, 1}, "ab" + r1},
      {"\xC0\xAF"sv, Utf8Error{0, 1}, r2},                         // overlong '/'
      {"\xC1\xBF"sv, Utf8Error{0, 1}, r2},
      {"\xE0\x80\xAF"sv, Utf8Error{0, 1}, r3},                     // overlong, 3 bytes
      {"\xE0\x9F\xBF"sv, Utf8Error{0, 1}, r3},
      {"\xF0\x80\x80"sv, Utf8Error{0, 1}, r3},                     // F0 80 is no valid prefix
      {"\xF0\x8F\xBF\xBF"sv, Utf8Error{0, 1}, r4},                 // overlong, 4 bytes
      {"\xED\xA0\x80"sv, Utf8Error{0, 1}, r3},                     // surrogate U+D800
      {"\xED\xBF\xBF"sv, Utf8Error{0, 1}, r3},                     // surrogate U+DFFF
      {"\xF4\x90\x80\x80"sv, Utf8Error{0, 1}, r4},                 // U+110000
      {"\xF5\x80\x80\x80"sv, Utf8Error{0, 1}, r4},
      {"\xFE\xFF"sv, Utf8Error{0, 1}, r2},
      {"\xE1\x80\x41"sv, Utf8Error{0, 2}, r1 + "A"},                // truncated, then ASCII
      {"\xF1\x80\x80\x41"sv, Utf8Error{0, 3}, r1 + "A"},
      {"\xC3\xC3\xA9"sv, Utf8Error{0, 1}, r1 + "\xC3\xA9"},         // a lead cut short by another lead
      {"a\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64"sv, Utf8Error{1, 3},
       "a" + r1 + r1 + r1 + "b" + r1 + "c" + r1 + r1 + "d"},     // Unicode table 3-8
      {"ab\xE2\x82"sv, Utf8Error{2, std::nullopt}, "ab" + r1},      // ends inside a sequence
      {"\xC3"sv, Utf8Error{0, std::nullopt}, r1},
      {"x\xF4\x8F\xBF"sv, Utf8Error{1, std::nullopt}, "x" + r1},
      {"\x80\xE2\x82"sv, Utf8Error{0, 1}, r2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
    EXPECT_EQ(is_valid(c.input), !c.fault.has_value());
    EXPECT_EQ(check(c.input), c.fault);
    EXPECT_EQ(lossy(c.input), c.lossy);
    // Repaired text must itself pass the check.
    EXPECT_TRUE(is_valid(lossy(c.input)));
  }
}

// The fast path works on blocks; the fault must be found wherever it sits relative to them.
TEST(Utf8, FindsTheFaultAtAnyOffsetInLongText) {
  for (std::size_t at = 0; at < 300; ++at) {
    std::string text = repeat("\xC3\xA9", 100) + repeat("x", 100);  // 300 bytes
    text.insert(at, "\xED\xA0\x80");
    // The first 200 bytes are two-byte characters, so an odd offset there falls between lead and
    // continuation: at 3 the insertion cuts the character begun at 2, and the fault is at 2. At 4
    // it sits between characters and the fault is at 4.
    const std::size_t first_fault = at % 2 == 1 && at < 200 ? at - 1 : at;  // inside é: é is cut
    SCOPED_TRACE(at);
    const auto fault = check(text);
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(fault->valid_up_to, first_fault);
    EXPECT_TRUE(is_valid(lossy(text)));
  }
}

TEST(Utf8, DescribesFaults) {
  EXPECT_EQ(describe({3, 2}), "invalid utf-8 sequence of 2 bytes from index 3");
  EXPECT_EQ(describe({0, 1}), "invalid utf-8 sequence of 1 bytes from index 0");
  // Without a length the wording changes to incomplete.
  EXPECT_EQ(describe({5, std::nullopt}), "incomplete utf-8 byte sequence from index 5");
}

}  // namespace
}  // namespace velkor::utf8
