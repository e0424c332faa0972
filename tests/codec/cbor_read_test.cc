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

namespace velkor::cbor::test {
namespace {

constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// "ok" for a success, otherwise the error's one message.
template <class T>
std::string outcome(const Value& v) {
  const auto r = read_value<T>(v);
  if (r) return "ok";
  EXPECT_EQ(r.error().chain().size(), 1u);
  return r.error().text();
}

TEST(CborRead, MismatchesDescribeTheValueTheyGot) {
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
  EXPECT_EQ(read_value<Args>(Array{"ls", 80, Array{"-l", "-a"}}),
            Args("ls", 80, std::vector<std::string>{"-l", "-a"}));
  EXPECT_EQ(read_value<Args>(Array{"ls", 80, Null{}}), Args("ls", 80, std::nullopt));
  // The last of repeated keys wins; the result is sorted by key.
  EXPECT_EQ((read_value<std::map<std::string, std::string>>(Map{{"b", "1"}, {"a", "2"}, {"b", "3"}})),
            (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
  const Value original = Array{"x"};
  ASSERT_TRUE(read_value<std::vector<std::string>>(original));
  EXPECT_EQ(original, Value(Array{"x"}));  // reading leaves the value as it was
}

TEST(CborRead, ContentAlsoTakesByteStringsOfValidUtf8AsText) {
  const Content valid = *buffer(Bytes(std::string_view("h\xc3\xa9")));
  const Content invalid = *buffer(Bytes(std::string_view("h\xc3")));
  EXPECT_EQ(read_content<std::string>(valid), "h\xc3\xa9");
  EXPECT_EQ(read_content<std::string>(invalid).error().text(), "invalid type: byte array, expected a string");
  EXPECT_EQ(read_value<std::string>(valid.value()).error().text(), "invalid type: byte array, expected a string");
}

}  // namespace
}  // namespace velkor::cbor::test
