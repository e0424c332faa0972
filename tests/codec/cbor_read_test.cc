/*
 * Checks how CBOR becomes C++ types, and with what message it fails, along two routes: read_value
 * starts from a Value already in memory, read_item from a View over encoded bytes. The helpers
 * outcome and outcome_of_bytes reduce a read to a string, so that tables can set successes and
 * failures of many types side by side. Further tests cover the more lenient content reads, the
 * quiet mode that keeps the item out of a failure, and values that decoding would not produce.
 */
#include "testing/hex.h"
#include "codec/cbor_read.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "codec/debug_form.h"

namespace velkor::cbor::test {

struct Endpoint {
  std::string host;
  // Being optional, the port may be null, undefined or absent from a map, and each of these reads
  // as None.
  std::optional<std::uint16_t> port;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};
VELKOR_RECORD(Endpoint, (host, port))

namespace {

using velkor::testing::hex;

constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();
// Integer::negative(n) stands for -1 - n, so with this value it gives -18446744073709551616, far
// below the i64 range.
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// "ok" for a success, otherwise the error's one message.
template <class T>
std::string outcome(const Value& v) {
  const auto r = read_value<T>(v);
  if (r) return "ok";
  // A chain of one means no context was wrapped around the error, so the text compared is the
  // whole of it.
  EXPECT_EQ(r.error().chain().size(), 1u);
  return r.error().text();
}

TEST(CborRead, MismatchesDescribeTheValueTheyGot) {
  // Integers are quoted from the i64 minimum up to the u64 maximum; one step below that minimum
  // only the word "integer" is left. Floats keep a decimal part and never use an exponent, so 1e21
  // is written out in full. In strings, quotes, backslashes and control characters are escaped,
  // while the two bytes of a valid non-ASCII character pass through unchanged. Containers, byte
  // strings and tags give their kind alone.
  const std::pair<Value, std::string> cases[] = {
      {true, "boolean `true`"},
      {false, "boolean `false`"},
      {5, "integer `5`"},
      {u64_max, "integer `18446744073709551615`"},
      {i64_min, "integer `-9223372036854775808`"},
      {*Integer::from_i128(static_cast<__int128>(i64_min) - 1), "integer"},
      {Integer::negative(u64_max), "integer"},
      {1.0, "floating point `1.0`"},
      {-0.0, "floating point `-0.0`"},
      {1.5, "floating point `1.5`"},
      {0.1, "floating point `0.1`"},
      {1e-7, "floating point `0.0000001`"},
      {1e21, "floating point `1000000000000000000000.0`"},
      {std::numeric_limits<double>::infinity(), "floating point `inf`"},
      {std::numeric_limits<double>::quiet_NaN(), "floating point `NaN`"},
      {"a\"b\\\n\x01\xc3\xa9", "string \"a\\\"b\\\\\\n\\u0001\xc3\xa9\""},
      {Bytes(), "byte array"},
      {Null{}, "null"},
      {Value::tag(1, 1), "tag"},
      {Array{}, "sequence"},
      {Map{}, "map"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(describe(value), want);
}

TEST(CborRead, EachRequestTakesOnlyItsKinds) {
  using List8 = std::vector<std::uint8_t>;
  using TextMap = std::map<std::string, std::string>;
  // A value of the wrong kind is "invalid type" and gets described; an integer of the right kind
  // but out of range gives only "expected a u8" or the like. Elements are read in order and the
  // first failure wins, so {1, "a", 256} complains about "a". A tuple needs exactly as many
  // elements as it has members, and the empty tuple is read from null, not from an empty array.
  // Content refuses a tag at any depth, even as a map key, whereas Ignored accepts one.
  const std::pair<std::string, std::string> cases[] = {
      {outcome<bool>(true), "ok"},
      {outcome<bool>(Null{}), "invalid type: null, expected a bool"},
      {outcome<bool>(1), "invalid type: integer `1`, expected a bool"},
      {outcome<std::uint8_t>(255), "ok"},
      {outcome<std::uint8_t>(256), "expected a u8"},
      {outcome<std::uint16_t>(65535), "ok"},
      {outcome<std::uint16_t>(65536), "expected a u16"},
      {outcome<std::uint16_t>(-1), "expected a u16"},
      {outcome<std::uint16_t>(1.0), "invalid type: floating point `1.0`, expected a u16"},
      {outcome<std::uint32_t>(4294967295u), "ok"},
      {outcome<std::uint32_t>(4294967296u), "expected a u32"},
      {outcome<std::uint32_t>("7"), "invalid type: string \"7\", expected a u32"},
      {outcome<std::uint64_t>(u64_max), "ok"},
      {outcome<std::uint64_t>(Integer::negative(u64_max)), "expected a u64"},
      {outcome<std::uint64_t>(Value::tag(2, Bytes())), "invalid type: tag, expected a u64"},
      {outcome<std::string>(Bytes(std::string_view("a"))), "invalid type: byte array, expected a string"},
      {outcome<std::string>(Value::tag(0, "a")), "invalid type: tag, expected a string"},
      {outcome<List8>(Array{0, 255}), "ok"},
      {outcome<List8>("ab"), "invalid type: string \"ab\", expected an array"},
      {outcome<List8>(Bytes(std::string_view("ab"))), "invalid type: byte array, expected an array"},
      {outcome<List8>(Array{1, 256}), "expected a u8"},
      {outcome<List8>(Array{1, "a", 256}), "invalid type: string \"a\", expected a u8"},
      {outcome<List8>(Array{-1}), "expected a u8"},
      {outcome<TextMap>(Array{}), "invalid type: sequence, expected a map"},
      {outcome<TextMap>(Map{{1, "a"}}), "invalid type: integer `1`, expected a string"},
      {outcome<TextMap>(Map{{"a", 1}}), "invalid type: integer `1`, expected a string"},
      {outcome<std::optional<std::string>>(Null{}), "ok"},
      {outcome<std::optional<std::string>>(1), "invalid type: integer `1`, expected a string"},
      {outcome<std::tuple<>>(Null{}), "ok"},
      {outcome<std::tuple<>>(Array{}), "invalid type: sequence, expected null"},
      {outcome<std::tuple<std::string>>("a"), "invalid type: string \"a\", expected an array"},
      {outcome<std::tuple<std::string>>(Array{}), "expected tuple action payload with 1 elements, got 0"},
      {outcome<std::tuple<std::string>>(Array{"a", "b"}), "expected tuple action payload with 1 elements, got 2"},
      {outcome<std::tuple<std::string, std::string>>(Array{"a", 1}), "invalid type: integer `1`, expected a string"},
      {outcome<std::tuple<std::string, std::string>>(Array{1, 2}), "invalid type: integer `1`, expected a string"},
      {outcome<Ignored>(Value::tag(1, Integer::negative(u64_max))), "ok"},
      {outcome<Content>(Array{Map{{"k", i64_min}}}), "ok"},
      {outcome<Content>(Array{1, Map{{"k", Value::tag(1, 1)}}}), "tagged action payloads are not supported"},
      {outcome<Content>(Map{{Value::tag(1, 1), 1}}), "tagged action payloads are not supported"},
      {outcome<Content>(*Integer::from_i128(static_cast<__int128>(i64_min) - 1)),
       "invalid type: integer `-9223372036854775809` as i128, expected any value"},
      {outcome<Content>(Integer::negative(u64_max)),
       "invalid type: integer `-18446744073709551616` as i128, expected any value"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(CborRead, ValuesComeOutWhole) {
  using Args = std::tuple<std::string, std::uint16_t, std::optional<std::vector<std::string>>>;
  // The three elements are matched to the tuple's members by position, each read as that member's
  // own type.
  EXPECT_EQ(read_value<Args>(Array{"ls", 80, Array{"-l", "-a"}}),
            Args("ls", 80, std::vector<std::string>{"-l", "-a"}));
  // The null still fills the third position, which keeps the element count at 3 while leaving the
  // optional empty.
  EXPECT_EQ(read_value<Args>(Array{"ls", 80, Null{}}), Args("ls", 80, std::nullopt));
  // The last of repeated keys wins; the result is sorted by key.
  EXPECT_EQ((read_value<std::map<std::string, std::string>>(Map{{"b", "1"}, {"a", "2"}, {"b", "3"}})),
            (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
  const Value original = Array{"x"};
  ASSERT_TRUE(read_value<std::vector<std::string>>(original));
  EXPECT_EQ(original, Value(Array{"x"}));  // reading leaves the value as it was
}

TEST(CborRead, ContentAlsoTakesByteStringsOfValidUtf8AsText) {
  // c3 opens a two-byte character that a9 completes. The second buffer stops after c3, so it is
  // not valid UTF-8.
  const Content valid = *buffer(Bytes(std::string_view("h\xc3\xa9")));
  const Content invalid = *buffer(Bytes(std::string_view("h\xc3")));
  EXPECT_EQ(read_content<std::string>(valid), "h\xc3\xa9");
  EXPECT_EQ(read_content<std::string>(invalid).error().text(), "invalid type: byte array, expected a string");
  // The buffered value is still a byte string: the leniency lies in read_content, and read_value
  // refuses the same bytes.
  EXPECT_EQ(read_value<std::string>(valid.value()).error().text(), "invalid type: byte array, expected a string");
}

// "ok <debug form>" for a success, otherwise the error's one message.
template <class T>
std::string outcome_of_bytes(std::string_view input, ReadMode mode = {}) {
  // Named so that the storage behind the span outlives the reads below.
  const Bytes bytes = hex(input);
  const auto item = View::first(bytes.span());
  // Malformed input ends here, before T plays a part. In 82 01 ff an array of two meets a break in
  // place of its second element, and Syntax(2) gives that byte's offset.
  if (!item) return item.error().text();
  // With content set in the mode, byte strings may serve as text and as field names. Chunks are
  // joined before the UTF-8 check: c3 and a9 are each invalid alone but together make one
  // character.
  const auto r = read_item<T>(*item, mode);
  if (!r) {
    EXPECT_EQ(r.error().chain().size(), 1u);
    return r.error().text();
  }
  // Content shows only what describe says of it, so a map is "ok map", and tuples show no value.
  // As the branches are if constexpr, debug::to_string is not instantiated for either.
  if constexpr (std::is_same_v<T, Content>) return "ok " + describe(r->value());
  else if constexpr (detail::is_tuple<T>) return "ok";
  else return "ok " + debug::to_string(*r);
}

TEST(CborRead, ItemsAreReadFromTheirBytesAsTheReaderSeesThem) {
  using TextMap = std::map<std::string, std::string>;
  // Chunked strings, wide integer heads and small bignums come out as plain values: c2 41 05 is 5,
  // and c3 40 is -1 - 0 = -1, out of range for a u8. Nine bignum bytes, 2^64, no longer fit and
  // stay a tag. A repeated key replaces the earlier entry in a map but is an error in a record.
  // Records may also come as arrays, where one element is too few and an extra third one is passed
  // over, even if tagged.
  const std::pair<std::string, std::string> cases[] = {
      {outcome_of_bytes<std::string>("7f 626162 6163 ff"), "ok \"abc\""},
      {outcome_of_bytes<std::uint8_t>("1b 0000000000000005"), "ok 5"},
      {outcome_of_bytes<std::uint8_t>("c2 41 05"), "ok 5"},
      {outcome_of_bytes<std::uint64_t>("c2 5f 44 ffffffff 44 ffffffff ff"), "ok 18446744073709551615"},
      {outcome_of_bytes<std::uint64_t>("c2 49 010000000000000000"), "invalid type: tag, expected a u64"},
      {outcome_of_bytes<std::uint8_t>("c3 40"), "expected a u8"},
      {outcome_of_bytes<std::string>("c2 41 05"), "invalid type: integer `5`, expected a string"},
      {outcome_of_bytes<std::uint32_t>("7f 6161 6101 ff"), "invalid type: string \"a\\u0001\", expected a u32"},
      {outcome_of_bytes<bool>("f9 3c00"), "invalid type: floating point `1.0`, expected a bool"},
      {outcome_of_bytes<std::optional<std::string>>("f7"), "ok None"},
      {outcome_of_bytes<std::tuple<std::string>>("9f 6161 6162 ff"),
       "expected tuple action payload with 1 elements, got 2"},
      {outcome_of_bytes<std::vector<std::uint8_t>>("9f 00 18ff ff"), "ok [0, 255]"},
      {outcome_of_bytes<std::vector<std::uint8_t>>("9f 00 f6 ff"), "invalid type: null, expected a u8"},
      {outcome_of_bytes<TextMap>("bf 7f6161ff 6131 6161 6132 ff"), "ok {\"a\": \"2\"}"},
      {outcome_of_bytes<TextMap>("a1 5f4161ff 6131"), "invalid type: byte array, expected a string"},
      {outcome_of_bytes<Endpoint>("bf 64686f7374 6178 7f62706f 627274 ff 191f90 ff"),
       "ok Endpoint { host: \"x\", port: Some(8080) }"},
      {outcome_of_bytes<Endpoint>("a2 64686f7374 6178 64686f7374 6179"), "duplicate field `host`"},
      {outcome_of_bytes<Endpoint>("9f 6178 ff"), "invalid length 1, expected struct Endpoint with 2 elements"},
      {outcome_of_bytes<Endpoint>("9f 6178 f7 d82a00 ff"), "ok Endpoint { host: \"x\", port: None }"},
      {outcome_of_bytes<Content>("c3 48 ffffffffffffffff"),
       "invalid type: integer `-18446744073709551616` as i128, expected any value"},
      {outcome_of_bytes<Content>("bf 616b 9f d82a00 ff ff"), "tagged action payloads are not supported"},
      {outcome_of_bytes<Content>("bf 616b 9f c24105 ff ff"), "ok map"},
      {outcome_of_bytes<std::string>("5f 4168 4169 ff", {.content = true}), "ok \"hi\""},
      {outcome_of_bytes<std::string>("5f 41c3 41a9 ff", {.content = true}), "ok \"\xc3\xa9\""},
      {outcome_of_bytes<std::string>("5f 41c3 ff", {.content = true}), "invalid type: byte array, expected a string"},
      {outcome_of_bytes<Endpoint>("a1 44686f7374 6178", {.content = true}), "ok Endpoint { host: \"x\", port: None }"},
      {outcome_of_bytes<std::string>("8201ff"), "Syntax(2)"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(CborRead, QuietReadsLeaveTheItemOutOfTheirFailures) {
  // A caller that drops the failure does not pay for quoting what came.
  const std::string text = "\x01" + std::string(1000, 'a');
  Bytes bytes;
  // The array head announces one element, so it must be written before the text that fills it.
  Writer w(bytes);
  w.array(1);
  w.text(text);
  const View item = *View::first(bytes.span());
  // The tuple places the mismatch one level down, so the quiet mode has to reach the elements as
  // well as the outer item.
  const auto loud = read_item<std::tuple<std::uint32_t>>(item);
  const auto quiet = read_item<std::tuple<std::uint32_t>>(item, {.quiet = true});
  ASSERT_FALSE(loud);
  ASSERT_FALSE(quiet);
  EXPECT_EQ(loud.error().text(), "invalid type: " + describe(Value(text)) + ", expected a u32");
  // The text alone is over 1000 characters, so a failure this short cannot be quoting it.
  EXPECT_LT(quiet.error().text().size(), 100u);
  // Quiet affects failures only: 81 05 is an array of one holding 5, and it reads as usual.
  EXPECT_EQ(read_item<std::tuple<std::uint32_t>>(*View::first(hex("8105").span()), {.quiet = true}),
            std::tuple<std::uint32_t>(5));
}

TEST(CborRead, ValuesTheReaderCouldNotHaveMadeFailAsItWould) {
  // A C++ string can hold a lone ff, though CBOR text must be valid UTF-8. The check therefore
  // happens during the read, and it fails in the decoder's own wording instead of as a type
  // mismatch.
  EXPECT_EQ(read_value<std::string>(Value(std::string("\xff"))).error().text(),
            "Semantic(Some(0), \"invalid utf-8 sequence of 1 bytes from index 0\")");
  // A bignum tag in a value stays a tag, whatever its digits.
  EXPECT_EQ(read_value<std::uint64_t>(Value::tag(3, hex("ffffffffffffffffffffffffffffffff"))).error().text(),
            "invalid type: tag, expected a u64");
}

}  // namespace
}  // namespace velkor::cbor::test
