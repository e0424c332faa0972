// Reading and writing JSON text: exact numbers, repeated keys, nesting, syntax errors, canonical output.
#include "codec/json.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

namespace velkor::json::test {
namespace {

namespace bj = boost::json;

std::string error_of(std::string_view text, ParseOptions options = {}) {
  auto v = parse(text, options);
  return v ? "parsed" : v.error().text();
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

double exact(std::string_view text) {
  double d = 0;
  std::from_chars(text.data(), text.data() + text.size(), d);
  return d;
}

TEST(JsonParse, IntegerSyntaxWithinSixtyFourBitsIsAnIntegerAndAllElseADouble) {
  struct Case {
    std::string_view text;
    bj::value expected;
  };
  const Case cases[] = {
      {"0", std::int64_t{0}},
      {"-0", std::int64_t{0}},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", std::uint64_t{9223372036854775808u}},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", 18446744073709551616.0},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775809", -9223372036854775809.0},
      {"1.0", 1.0},
      {"1e2", 100.0},
      {"-1E-2", -0.01},
      {"1e-400", 0.0},
      {"123456789012345678901234567890", 1.2345678901234568e29},
  };
  for (const auto& [text, expected] : cases) {
    auto v = parse(text);
    ASSERT_TRUE(v) << text << ": " << v.error().text();
    EXPECT_EQ(v->kind(), expected.kind()) << text;
    EXPECT_EQ(*v, expected) << text;
  }
  EXPECT_TRUE(std::signbit(parse("-0.0")->get_double()));
  EXPECT_TRUE(std::signbit(parse("-1e-400")->get_double()));
}

TEST(JsonParse, SeventeenDigitDoublesReadExactly) {
  const std::string_view hard[] = {
      "2.2250738585072011e-308", "2.2250738585072014e-308", "4.9406564584124654e-324",
      "1.7976931348623157e308",  "9007199254740993.0",      "0.30000000000000004",
  };
  for (std::string_view text : hard)
    EXPECT_EQ(std::bit_cast<std::uint64_t>(parse(text)->get_double()), std::bit_cast<std::uint64_t>(exact(text)))
        << text;

  // Random bit patterns, each in its 17-digit form and in the shortest form we write.
  std::mt19937_64 random(20240601);
  for (int i = 0; i < 20000; ++i) {
    const double d = std::bit_cast<double>(random());
    if (!std::isfinite(d)) continue;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.16e", d);  // 17 significant digits
    auto from_17 = parse(buf);
    auto from_written = parse(write(bj::value(d)));
    ASSERT_TRUE(from_17 && from_written) << buf;
    ASSERT_TRUE(from_17->is_double() && from_written->is_double()) << buf;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(from_17->get_double()), std::bit_cast<std::uint64_t>(d)) << buf;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(from_written->get_double()), std::bit_cast<std::uint64_t>(d)) << buf;
  }
}

TEST(JsonParse, StringsOfAnySizeAndEscapingReadWhole) {
  EXPECT_EQ(parse(R"("a\u00e9\ud83d\ude00\n\/")")->get_string(), "a\u00e9\U0001F600\n/");

  // Escapes make the parser hand a string over in pieces; keys too.
  std::string piece(5000, 'x');
  std::string text = "{\"";
  std::string expected_key;
  for (int i = 0; i < 3; ++i) text += piece + "\\t", expected_key += piece + "\t";
  text += "\":\"";
  std::string expected;
  for (int i = 0; i < 200; ++i) text += piece + "\\/", expected += piece + "/";
  text += "\"}";
  auto v = parse(text);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->at(expected_key).get_string(), expected);

  const std::string big(3 << 20, 'Q');
  EXPECT_EQ(parse("{\"content\":\"" + big + "\"}")->at("content").get_string(), big);
}

TEST(JsonParse, RepeatedKeyWithinOneObjectFails) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"a":1,"\u0061":1})", "duplicate field `a`"},
      {R"([{"x":{"k":[],"k":null}}])", "duplicate field `k`"},
      {R"({"a\nb":1,"a\nb":2})", "duplicate field `a\\nb`"},
      {R"({"a":{"a":1},"b":{"a":2}})", "parsed"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(error_of(text), error) << text;
}

TEST(JsonParse, NestingIsBounded) {
  EXPECT_EQ(error_of(nested(128)), "parsed");
  EXPECT_EQ(error_of(nested(129)), "syntax error at offset 128: nested deeper than 128 levels");
  EXPECT_EQ(error_of(R"({"a":[{"b":1}]})", {.max_depth = 3}), "parsed");
  EXPECT_EQ(error_of(R"({"a":[{"b":[]}]})", {.max_depth = 3}), "syntax error at offset 11: nested deeper than 3 levels");
  EXPECT_EQ(error_of(std::string(100000, '[')), "syntax error at offset 128: nested deeper than 128 levels");
}

TEST(JsonParse, SyntaxErrorsSayWhereAndWhat) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "syntax error at offset 0: unexpected end of input"},
      {" \n ", "syntax error at offset 3: unexpected end of input"},
      {"[1,2", "syntax error at offset 4: unexpected end of input"},
      {"tru", "syntax error at offset 3: unexpected end of input"},
      {"[1,]", "syntax error at offset 3: unexpected character `]`"},
      {"[1 2]", "syntax error at offset 3: unexpected character `2`"},
      {R"({"a" 1})", "syntax error at offset 5: unexpected character `1`"},
      {"nul!", "syntax error at offset 3: unexpected character `!`"},
      {"NaN", "syntax error at offset 0: unexpected character `N`"},
      {"{\"a\":1} x", "syntax error at offset 8: trailing characters"},
      {"1 2", "syntax error at offset 2: trailing characters"},
      {"01", "syntax error at offset 1: trailing characters"},
      {"\"a\x01\"", "syntax error at offset 2: unexpected byte 0x01"},
      {"\"\xff\"", "syntax error at offset 1: unexpected byte 0xff"},
      {"[1e400]", "number out of range at offset 1"},
      {"-1.7976931348623159e308", "number out of range at offset 0"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(error_of(text), error) << text;
  std::string long_array = "[";
  for (int i = 0; i < 30000; ++i) long_array += "1,";
  EXPECT_EQ(error_of(long_array + "]"), "syntax error at offset 60001: unexpected character `]`");
  EXPECT_EQ(error_of(long_array + "\"" + std::string(10000, 'x') + "\n\"]"),
            "syntax error at offset 70002: unexpected byte 0x0a");
  EXPECT_EQ(error_of(" \t\r\n{ \"a\" : [ 1 , 2 ] }\r\n\t "), "parsed");
}

TEST(JsonWrite, OutputIsCanonical) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"b":1,"a":{"d":[3.0,1e300,-0.0],"c":null}})", R"({"a":{"c":null,"d":[3.0,1e+300,-0.0]},"b":1})"},
      {"{\"\xc3\xa9\":1,\"z\":2,\"A\":3,\"\":4}", "{\"\":4,\"A\":3,\"z\":2,\"\xc3\xa9\":1}"},
      {"[0.1,1e21,1.5e-7,5e-324,100,-7,18446744073709551615]",
       "[0.1,1e+21,1.5e-07,5e-324,100,-7,18446744073709551615]"},
      {R"(["\"\\\/\b\f\n\r\t\u0001\u001f\u007f\u00e9\ud83d\ude00"])",
       "[\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\xf0\x9f\x98\x80\"]"},
      {"[true,false,{},[]]", "[true,false,{},[]]"},
  };
  for (const auto& [text, written] : cases) EXPECT_EQ(write(*parse(text)), written) << text;

  bj::value odd = {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity(),
                   bj::string("a\xff" "b")};
  EXPECT_EQ(write(odd), "[null,null,\"a\xef\xbf\xbd" "b\"]");
  std::string out = "x";
  write(out, bj::value(3.0));
  EXPECT_EQ(out, "x3.0");
}

}  // namespace
}  // namespace velkor::json::test
