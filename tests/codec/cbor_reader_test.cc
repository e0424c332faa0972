/*
 * Runs hand-written hex inputs through `read` and `validate` and compares values, byte counts and
 * error texts. Error tables go through `error_of`, which calls both passes and demands that they
 * agree, so one row tests the two at once. The later tests turn to `Value` itself, its copies,
 * moves and equality, and then to `encode`, whose output is read back. Table rows share no state,
 * so one can be added without touching the rest.
 */
#include "testing/hex.h"
#include "codec/cbor_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "codec/cbor_value.h"
#include "codec/cbor_writer.h"

namespace velkor::cbor::test {
namespace {

using velkor::testing::hex;

using velkor::testing::hex_of;

// `piece` is hex text, so "a100" adds two bytes a round; with `n` of 0 the result is empty.
Bytes repeated(std::string_view piece, std::size_t n) {
  Bytes out;
  for (std::size_t i = 0; i < n; ++i) out.append(hex(piece).span());
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.append(p.span());
  return out;
}

// The reader's verdict on the input; the validation pass must reach the same one.
std::string error_of(const Bytes& input) {
  const auto r = read(input.span());
  const auto v = validate(input.span());
  // A disagreement is recorded without stopping, so the caller still gets the reader's verdict to
  // compare.
  EXPECT_EQ(v.has_value(), r.has_value()) << hex_of(input);
  if (r && v) EXPECT_EQ(*v, r->size);
  if (!r && !v) EXPECT_EQ(v.error(), r.error());
  return r ? "read" : r.error().text();
}

TEST(CborReader, ReadsEveryKindAndReportsTheBytesUsed) {
  struct Case {
    const char* hex;
    Value want;
    // Bytes taken from the start, not the input's length: "0102" gives 1 after one byte and the 02
    // is left unread.
    std::size_t used;
  };
  const Case cases[] = {
      {"00", 0, 1},
      {"17", 23, 1},
      {"1818", 24, 2},
      {"190100", 256, 3},
      {"1bffffffffffffffff", std::numeric_limits<std::uint64_t>::max(), 9},
      {"20", -1, 1},
      {"3bffffffffffffffff", Integer::negative(std::numeric_limits<std::uint64_t>::max()), 9},
      {"40", Bytes(), 1},
      {"4401020304", hex("01020304"), 5},
      {"5f42010243030405ff", hex("0102030405"), 9},
      {"5fff", Bytes(), 2},
      {"60", "", 1},
      {"6449455446", "IETF", 5},
      {"7f61616162ff", "ab", 6},
      {"62c3a9", "\xc3\xa9", 3},
      {"f4", false, 1},
      {"f5", true, 1},
      {"f6", Null{}, 1},
      {"f7", Null{}, 1},
      {"f93c00", 1.0, 3},
      {"f9c400", -4.0, 3},
      {"f90001", std::ldexp(1.0, -24), 3},
      {"f97c00", std::numeric_limits<double>::infinity(), 3},
      {"fa47c35000", 100000.0, 5},
      {"fb3ff199999999999a", 1.1, 9},
      {"80", Array{}, 1},
      {"83010203", Array{1, 2, 3}, 4},
      {"9f01820203ff", Array{1, Array{2, 3}}, 6},
      {"a0", Map{}, 1},
      {"a2616101616202", Map{{"a", 1}, {"b", 2}}, 7},
      {"a2616101616102", Map{{"a", 1}, {"a", 2}}, 7},
      {"a1f6f5", Map{{Null{}, true}}, 3},
      {"bf616101ff", Map{{"a", 1}}, 5},
      {"d82a6161", Value::tag(42, "a"), 4},
      {"c11a514b67b0", Value::tag(1, 1363896240), 6},
      {"0102", 1, 1},
      {"8101ff00", Array{1}, 2},
  };
  for (const auto& c : cases) {
    const auto r = read(hex(c.hex).span());
    ASSERT_TRUE(r) << c.hex << ": " << r.error().text();
    EXPECT_EQ(r->value, c.want) << c.hex;
    EXPECT_EQ(r->size, c.used) << c.hex;
    EXPECT_EQ(validate(hex(c.hex).span()), c.used) << c.hex;
  }
  EXPECT_TRUE(std::isnan(*read(hex("f97e00").span())->value.get<double>()));
}

TEST(CborReader, BignumsBecomeIntegersWithinRangeAndShortestTagsBeyond) {
  // Nine bytes worth 2^64, one more than an unsigned 64-bit integer holds, so the value has to
  // stay a tag. Under tag 3 the same digits mean -1 - 2^64.
  const Bytes two64 = hex("010000000000000000");
  // Digits of up to 16 bytes lose their leading zeros: the ten bytes 00 01 00.. become the nine of
  // `two64`. Longer strings stay as sent, so 17 chunked bytes worth 5 keep their zeros and their
  // tag. A tag 2 or 3 around something other than a byte string stays a plain tag.
  struct Case {
    const char* hex;
    Value want;
  };
  const Case cases[] = {
      {"c240", 0},
      {"c2420001", 1},
      {"c248ffffffffffffffff", std::numeric_limits<std::uint64_t>::max()},
      {"c249010000000000000000", Value::tag(2, two64)},
      {"c24a00010000000000000000", Value::tag(2, two64)},
      {"c250ffffffffffffffffffffffffffffffff", Value::tag(2, hex("ffffffffffffffffffffffffffffffff"))},
      {"c25100ffffffffffffffffffffffffffffffff", Value::tag(2, hex("00ffffffffffffffffffffffffffffffff"))},
      {"c201", Value::tag(2, 1)},
      {"c340", -1},
      {"c348ffffffffffffffff", Integer::negative(std::numeric_limits<std::uint64_t>::max())},
      {"c349010000000000000000", Value::tag(3, two64)},
      {"c3507fffffffffffffffffffffffffffffff", Value::tag(3, hex("7fffffffffffffffffffffffffffffff"))},
      {"c36161", Value::tag(3, "a")},
      {"c25f41014102ff", 258},  // a bignum's byte string may come in chunks
      {"c25f4501000000004400000000ff", Value::tag(2, two64)},
      {"c25f50000000000000000000000000000000004105ff",
       Value::tag(2, hex("0000000000000000000000000000000005"))},
  };
  for (const auto& c : cases) {
    const auto r = read(hex(c.hex).span());
    ASSERT_TRUE(r) << c.hex << ": " << r.error().text();
    EXPECT_EQ(r->value, c.want) << c.hex;
    EXPECT_EQ(error_of(hex(c.hex)), "read") << c.hex;
  }
  // The digits are 2^127, so the value is -1 - 2^127, one below the signed 128-bit minimum; 7f and
  // fifteen ff bytes, in the table, are the last that fit. Offset 2 is that of the tag, after the
  // array head and the 00.
  EXPECT_EQ(error_of(hex("82 00 c35080000000000000000000000000000000")),
            "Semantic(Some(2), \"negative bignum beyond the 128-bit signed range\")");
  EXPECT_EQ(error_of(hex("c35f488000000000000000480000000000000000ff")),
            "Semantic(Some(0), \"negative bignum beyond the 128-bit signed range\")");
}

TEST(CborReader, FailuresNameTheirKindAndTheOffsetOfTheFailingItem) {
  const std::string io = "Io(unexpected end of input)";
  const std::string simple = "\"invalid type: simple, expected known simple value\"";
  // An offset leads to the head of the failing item, not to the bad byte inside it. In a chunked
  // text that item is the chunk: c3 and a9 would form one character together, yet the chunk at 1
  // fails, since a chunk must be valid UTF-8 alone. What follows the first item is not looked at,
  // which is why "8101f8ff" reads.
  const std::pair<const char*, std::string> cases[] = {
      {"", io},
      {"18", io},
      {"1901", io},
      {"1b00000000", io},
      {"6261", io},
      {"4301", io},
      {"8201", io},
      {"a101", io},
      {"9f01", io},
      {"bf", io},
      {"5f4100", io},
      {"7f", io},
      {"c1", io},
      {"1c", "Syntax(0)"},
      {"811d", "Syntax(1)"},
      {"ff", "Syntax(0)"},
      {"8201ff", "Syntax(2)"},
      {"1f", "Syntax(0)"},
      {"3f", "Syntax(0)"},
      {"df00", "Syntax(0)"},
      {"825f6161ff", "Syntax(2)"},
      {"5f5fffff", "Syntax(1)"},
      {"bf01ff", "Syntax(2)"},
      {"a1ff01", "Syntax(1)"},
      {"f81f", "Syntax(0)"},
      {"f0", "Semantic(Some(0), " + simple + ")"},
      {"f820", "Semantic(Some(0), " + simple + ")"},
      {"8101f8ff", "read"},
      {"8201f8ff", "Semantic(Some(2), " + simple + ")"},
      {"62c328", "Semantic(Some(0), \"invalid utf-8 sequence of 1 bytes from index 0\")"},
      {"81 7f616161ffff", "Semantic(Some(4), \"invalid utf-8 sequence of 1 bytes from index 0\")"},
      {"7f61c361a9ff", "Semantic(Some(1), \"incomplete utf-8 byte sequence from index 0\")"},
      {"63eda080", "Semantic(Some(0), \"invalid utf-8 sequence of 1 bytes from index 0\")"},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(error_of(hex(input)), want) << input;
  EXPECT_EQ(ReadError::semantic(std::nullopt, "say \"no\"").text(), "Semantic(None, \"say \\\"no\\\"\")");
}

// Arrays, maps and tags count one level each, plain items such as 00 none. So 256 openers around
// 00 read, while the same around an empty array or a bignum tag make 257. The limit is met when
// the opener is read: 257 unfinished arrays report it, not the missing input.
TEST(CborReader, NestingStopsAtLevel257ForArraysMapsAndTags) {
  struct Case {
    std::size_t levels;
    const char* opener;  // one level
    const char* leaf;
    std::string want;
  };
  const Case cases[] = {
      {256, "81", "00", "read"},
      {257, "81", "00", "RecursionLimitExceeded"},
      {256, "9f", "", "Io(unexpected end of input)"},  // 256 open indefinite arrays, no breaks
      {257, "9f", "", "RecursionLimitExceeded"},
      {256, "a100", "00", "read"},
      {257, "a100", "00", "RecursionLimitExceeded"},
      {256, "c1", "00", "read"},
      {257, "c1", "00", "RecursionLimitExceeded"},
      {256, "81", "80", "RecursionLimitExceeded"},  // the empty array at the bottom is level 257
      {256, "81", "c24100", "RecursionLimitExceeded"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(join({repeated(c.opener, c.levels), hex(c.leaf)})), c.want) << c.levels << " x " << c.opener;

  Bytes deep = join({repeated("81", 255), hex("80")});
  const auto r = read(deep.span());
  ASSERT_TRUE(r);
  const Value copy = r->value;  // copies, compares and destroys at the deepest accepted nesting
  EXPECT_EQ(copy, r->value);
  EXPECT_EQ(encode(copy), deep);
}

TEST(CborReader, HugeDeclaredLengthsFailAtTheEndOfTheInputWithoutReserving) {
  // These lengths go up to 2^64 - 1, so a reader that reserved what a head declares would fail in
  // another way, and adding the largest to a 64-bit position would wrap.
  const char* cases[] = {
      "9b1000000000000000 00",  // array of 2^60 elements
      "bb1000000000000000 0000",
      "5b1000000000000000 00",
      "7b1000000000000000 61",
      "7bffffffffffffffff",
      "5f5bffffffffffffffff00",
      "9bffffffffffffffff 9bffffffffffffffff 9bffffffffffffffff 00",
  };
  for (const char* input : cases) EXPECT_EQ(error_of(hex(input)), "Io(unexpected end of input)") << input;
  // Every level of a deep nest declaring a huge length costs only what its items use.
  EXPECT_EQ(error_of(repeated("9b0fffffffffffffff", 200)), "Io(unexpected end of input)");
}

TEST(CborValue, CopiesAreDeepMovesLeaveNullAndEqualityIsStructural) {
  Value original = Array{Map{{"k", Value::tag(7, Array{1, "x"})}}, hex("00ff"), -3, 2.5};
  Value copy = original;
  // `get` hands out pointers into the value, so the change lands deep inside `copy`; a node shared
  // by the two would show it in `original` as well.
  copy.get<Array>()->front().get<Map>()->front().value.get<Tag>()->inner() = "changed";
  EXPECT_NE(copy, original);
  EXPECT_EQ(original.get<Array>()->front().get<Map>()->front().value, Value::tag(7, Array{1, "x"}));

  Value moved = std::move(copy);
  EXPECT_TRUE(copy.is_null());  // NOLINT(bugprone-use-after-move): the contract under test
  EXPECT_EQ(moved.kind(), Value::Kind::Array);

  Value outer = Array{Value::tag(1, 5), 2};  // assigned one of its own parts
  // The source lives inside the value it replaces, so the assignment must secure it before the old
  // content is destroyed.
  outer = outer.get<Array>()->front().get<Tag>()->inner();
  EXPECT_EQ(outer, Value(5));
  outer = Array{"inner", 2};
  outer = std::move(outer.get<Array>()->front());
  EXPECT_EQ(outer, Value("inner"));

  const double nan = std::numeric_limits<double>::quiet_NaN();
  // This is not the equality of doubles: NaNs match whatever their sign, while 0.0 and -0.0
  // differ.
  EXPECT_EQ(Value(nan), Value(-nan));
  EXPECT_NE(Value(0.0), Value(-0.0));
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_NE(Value("a"), Value(Bytes(std::string_view("a"))));
  // Entries are compared in order, so the same pairs in another order make a different map.
  EXPECT_NE(Value(Map{{"a", 1}, {"b", 2}}), Value(Map{{"b", 2}, {"a", 1}}));
}

TEST(CborValue, EncodingReadsBackAsAnEqualValue) {
  Bytes in;
  Writer w(in);
  // The head promises nine items, so the calls below must add up to nine: the tag with its null is
  // one, the map with `true` and the empty array another.
  w.array(9);
  w.signed_int(-5);
  w.unsigned_int(1ull << 40);
  w.float64(-0.0);
  w.float64(0.1);
  w.text("t\xc3\xa9xt");
  w.bytes(hex("0001").span());
  w.tag(1);
  w.null();
  w.map(1);
  w.boolean(true);
  w.array(0);
  // An argument n under this major type means -1 - n, here -2^64, far below the signed 64-bit
  // range.
  w.head(Major::Negative, std::numeric_limits<std::uint64_t>::max());
  const Value value = read(in.span())->value;
  EXPECT_EQ(encode(value), in);
  const Value big = read(hex("c3507fffffffffffffffffffffffffffffff").span())->value;
  EXPECT_EQ(read(encode(big).span())->value, big);
  // Open-ended and chunked forms come back with definite lengths: an array of two, then 41 01 and
  // 61 61.
  EXPECT_EQ(encode(read(hex("9f5f4101ff7f6161ffff").span())->value), hex("82410161 61"));
}

}  // namespace
}  // namespace velkor::cbor::test
