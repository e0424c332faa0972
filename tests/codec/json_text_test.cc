// Reading and writing JSON text: exact numbers, repeated keys, nesting, syntax errors, canonical output.
#include "codec/json.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace velkor::json::test {
namespace {

namespace bj = boost::json;

// Gives "parsed" for success, so one string comparison covers both outcomes.
std::string error_of(std::string_view text, ParseOptions options = {}) {
  auto v = parse(text, options);
  return v ? "parsed" : v.error().text();
}

// `depth` empty arrays, one inside the other; the bracket that opens level n stands at offset n -
// 1.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The value `from_chars` gives, used as the yardstick. Its result code is not looked at, so a text
// it cannot convert would give 0.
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
  // The form of the number decides as well as its size: 1.0 and 1e2 are doubles although whole. An
  // integer past the signed range becomes unsigned, and one past 64 bits a double. Underflow gives
  // zero and is not an error.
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
    // Boost.JSON calls a signed and an unsigned integer of the same value equal, so the kind needs
    // its own check.
    EXPECT_EQ(v->kind(), expected.kind()) << text;
    EXPECT_EQ(*v, expected) << text;
  }
  // -0.0 == 0.0 holds, so a lost sign would not show in the table.
  EXPECT_TRUE(std::signbit(parse("-0.0")->get_double()));
  EXPECT_TRUE(std::signbit(parse("-1e-400")->get_double()));
}

TEST(JsonParse, SeventeenDigitDoublesReadExactly) {
  // Values where rounding is delicate: around the smallest normal double, the smallest subnormal,
  // the largest finite double, and 2^53 + 1, which lies half way between two doubles.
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
    // Infinities and NaNs have no JSON number form.
    if (!std::isfinite(d)) continue;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.16e", d);  // 17 significant digits
    auto from_17 = parse(buf);
    auto from_written = parse(write(bj::value(d)));
    ASSERT_TRUE(from_17 && from_written) << buf;
    // A whole number written without a fraction would come back as an integer, so the kind is
    // checked before `get_double`.
    ASSERT_TRUE(from_17->is_double() && from_written->is_double()) << buf;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(from_17->get_double()), std::bit_cast<std::uint64_t>(d)) << buf;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(from_written->get_double()), std::bit_cast<std::uint64_t>(d)) << buf;
  }
}

TEST(JsonParse, StringsOfAnySizeAndEscapingReadWhole) {
  // The two surrogate escapes join into one character, U+1F600.
  EXPECT_EQ(parse(R"("a\u00e9\ud83d\ude00\n\/")")->get_string(), "a\u00e9\U0001F600\n/");

  // Escapes make the parser hand a string over in pieces; keys too.
  std::string piece(5000, 'x');
  std::string text = "{\"";
  std::string expected_key;
  // Both statements hang on the loop through the comma: the text gets the escape, the expected key
  // the character it stands for. The key ends up 3 x 5001 = 15003 bytes long.
  for (int i = 0; i < 3; ++i) text += piece + "\\t", expected_key += piece + "\t";
  text += "\":\"";
  std::string expected;
  // The value is 200 x 5001 bytes, about a million, with an escape after each 5000.
  for (int i = 0; i < 200; ++i) text += piece + "\\/", expected += piece + "/";
  text += "\"}";
  auto v = parse(text);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->at(expected_key).get_string(), expected);

  // Three MiB without an escape, the opposite case to the one above.
  const std::string big(3 << 20, 'Q');
  EXPECT_EQ(parse("{\"content\":\"" + big + "\"}")->at("content").get_string(), big);
}

TEST(JsonParse, OfAKeyRepeatedWithinOneObjectTheLastValueStays) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"a":1,"\u0061":[true]})", R"({"a":[true]})"},
      {R"([{"x":{"k":[],"k":null,"j":1}}])", R"([{"x":{"j":1,"k":null}}])"},
      {R"({"a":{"a":1},"b":{"a":2}})", R"({"a":{"a":1},"b":{"a":2}})"},
  };
  for (const auto& [text, last] : cases) {
    auto v = parse(text);
    ASSERT_TRUE(v) << text << ": " << v.error().text();
    EXPECT_EQ(write(*v), last) << text;
  }
}

TEST(JsonParse, NestingIsBounded) {
  EXPECT_EQ(error_of(nested(128)), "parsed");
  // Offset 128 is the 129th bracket, the first one too deep.
  EXPECT_EQ(error_of(nested(129)), "syntax error at offset 128: nested deeper than 128 levels");
  EXPECT_EQ(error_of(R"({"a":[{"b":1}]})", {.max_depth = 3}), "parsed");
  // Object, array, object make three levels; the bracket at offset 11 would open a fourth.
  EXPECT_EQ(error_of(R"({"a":[{"b":[]}]})", {.max_depth = 3}), "syntax error at offset 11: nested deeper than 3 levels");
  // The limit must stop the reader before it goes deeper or finds that the closing brackets are
  // missing.
  EXPECT_EQ(error_of(std::string(100000, '[')), "syntax error at offset 128: nested deeper than 128 levels");
}

TEST(JsonParse, SyntaxErrorsSayWhereAndWhat) {
  // An offset counts bytes to the first one that cannot go on, or to the length of the text when
  // it just ends. After a complete value the complaint is about what follows: 01 is the number 0
  // with a trailing character. A number out of range is reported where it starts, so [1e400] gives
  // 1. Control bytes and bad UTF-8 are shown in hex.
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
  // The offset must hold far into a long text: one bracket and 30000 times two bytes put the last
  // bracket at 60001.
  EXPECT_EQ(error_of(long_array + "]"), "syntax error at offset 60001: unexpected character `]`");
  // The quote stands at 60001 and the 10000 letters start at 60002, so the raw newline is at
  // 70002.
  EXPECT_EQ(error_of(long_array + "\"" + std::string(10000, 'x') + "\n\"]"),
            "syntax error at offset 70002: unexpected byte 0x0a");
  EXPECT_EQ(error_of(" \t\r\n{ \"a\" : [ 1 , 2 ] }\r\n\t "), "parsed");
}

TEST(JsonWrite, OutputIsCanonical) {
  // Members are sorted by the bytes of their keys: "" first, then A, z and é, which starts with
  // c3. A double keeps a fraction or an exponent, so 3.0 does not turn into 3, and an exponent has
  // a sign and at least two digits. A slash and byte 7f are written as they are.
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

  // JSON has no form for NaN or infinity, so they become null, and the stray byte becomes U+FFFD.
  // The literal is split because "\xffb" would be read as one hex escape.
  bj::value odd = {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity(),
                   bj::string("a\xff" "b")};
  EXPECT_EQ(write(odd), "[null,null,\"a\xef\xbf\xbd" "b\"]");
  std::string out = "x";
  write(out, bj::value(3.0));
  // This overload adds to the string and keeps what was there.
  EXPECT_EQ(out, "x3.0");
}

// Long strings are written a block at a time; whatever needs an escape, wherever it stands, is
// escaped as it is one byte at a time, and the rest copied.
TEST(JsonWrite, EscapesAtEveryOffsetOfLongStrings) {
  // Covers just the bytes used below. `write` has short forms for tab, return, backspace and form
  // feed too, so testing one of those needs a branch here first.
  const auto reference = [](std::string_view s) {
    std::string out = "\"";
    for (const char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == '"' || c == '\\') out += {'\\', ch};
      else if (c == '\n') out += "\\n";
      else if (c < 0x20) out += fmt::format("\\u{:04x}", c);
      else out += ch;
    }
    return out + "\"";
  };
  // Lengths just below, at and just above 16 and 64, and one that leaves a remainder after two
  // runs of 64.
  for (std::size_t n : {15, 16, 17, 63, 64, 65, 130}) {
    for (std::size_t at = 0; at < n; ++at) {
      for (const char c : {'"', '\\', '\n', '\x01', '\x1f'}) {
        std::string s(n, 'Q');
        s[at] = c;
        // A second escape mirrors the first, so two can fall close together or far apart. In the
        // middle of an odd length both hit the same place and the backslash stays.
        s[n - 1 - at] = '\\';
        std::string out;
        detail::write_string(out, s);
        ASSERT_EQ(out, reference(s)) << n << " " << at;
      }
    }
  }
}

// Node for node, bit for bit, members in order.
void expect_same_nodes(const Node& a, const Node& b, const std::string& where) {
  // The kinds must match before the accessors of one kind are used on both nodes. An ASSERT ends
  // just this call; the caller goes on with the next node.
  ASSERT_EQ(a.kind(), b.kind()) << where;
  EXPECT_EQ(a.negative_zero(), b.negative_zero()) << where;
  switch (a.kind()) {
    case Kind::null: return;
    case Kind::boolean: EXPECT_EQ(a.boolean(), b.boolean()) << where; return;
    case Kind::int64: EXPECT_EQ(a.int64(), b.int64()) << where; return;
    case Kind::uint64: EXPECT_EQ(a.uint64(), b.uint64()) << where; return;
    case Kind::double_:
      // Compared as bits because 0.0 == -0.0 would hide a lost sign.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(a.number()), std::bit_cast<std::uint64_t>(b.number())) << where;
      return;
    case Kind::string: EXPECT_EQ(a.string(), b.string()) << where; return;
    case Kind::array: {
      ASSERT_EQ(a.size(), b.size()) << where;
      // `j` walks `b` in step with the loop over `a`; the size check above keeps it from running
      // past the end.
      auto j = b.elements().begin();
      for (const Node& e : a.elements()) expect_same_nodes(e, *j++, where);
      return;
    }
    case Kind::object: {
      ASSERT_EQ(a.size(), b.size()) << where;
      auto j = b.members().begin();
      for (const Member& m : a.members()) {
        const Member n = *j++;
        EXPECT_EQ(m.key, n.key) << where;
        expect_same_nodes(m.value, n.value, where);
      }
      return;
    }
  }
}

// Reading straight from the text gives what the reference reader gives, in a document (also in one
// that keeps the text, moved after reading) and in a value tree, or fails with the same words.
void expect_read_as_reference(std::string_view text, ParseOptions options = {}) {
  // Failure messages quote at most the first 200 bytes.
  const std::string where(text.substr(0, 200));
  auto reference = detail::read_reference(text, options);
  auto doc = Document::read(text, options);
  auto read_owned = Document::read_owned(std::string(text), options);
  // `std::string` may hold a short text inside itself, so a move can change the address of the
  // characters; nodes that refer to the text must still find it afterwards.
  auto owned = std::move(read_owned);
  auto value = parse(text, options);
  // Agreement on success comes first, since the lines below use either the error or the value of
  // all four results.
  ASSERT_EQ(doc.has_value(), reference.has_value()) << where;
  ASSERT_EQ(owned.has_value(), reference.has_value()) << where;
  ASSERT_EQ(value.has_value(), reference.has_value()) << where;
  if (!reference) {
    EXPECT_EQ(doc.error().text(), reference.error().text()) << where;
    EXPECT_EQ(owned.error().text(), reference.error().text()) << where;
    EXPECT_EQ(value.error().text(), reference.error().text()) << where;
    return;
  }
  expect_same_nodes(doc->root(), reference->root(), where);
  expect_same_nodes(owned->root(), reference->root(), where);
  // Compared as written text, which sorts members, so their order in the value tree is not covered
  // here.
  EXPECT_EQ(write(*value), write(reference->root().to_value())) << where;
}

TEST(JsonDocument, ReadsAsTheReferenceReader) {
  // Each alone, in an array and as a member: one value that the reader gives up on hides nothing else.
  const std::string_view values[] = {
      // integers at and past 64 bits, signed zeros, underflow and overflow, exponents the parser
      // refuses, more digits than an integer holds, what is not a number
      "0", "-0", "-0.0", "-0e0", "-0E+3", "0e-0", "9223372036854775807", "9223372036854775808",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
      "123456789012345678901234567890", "1e-400", "-1e-400", "1e400", "-1e400", "1.7976931348623157e308",
      "1.7976931348623159e308", "2.2250738585072011e-308", "4.9406564584124654e-324", "2e-324", "0e2147483647",
      "0e2147483648", "0e-2147483648", "0e1000000000", "0.0e99999", "1e2147483647", "1e-2147483647",
      "1.2345678901234567e-5", "0.12345678901234567", "9007199254740993.0", "1e23", "1234567890123456789.5",
      "12345678901234567890.5", "0.00000000000000000000123", "1.000000000000000000000", "1e-129", "1e128",
      "100000000000000000000e-20", "1.", ".5", "01", "-", "1e", "1e+", "-01", "1.e5", "+1", "0x10", "NaN",
      // strings: escapes, surrogates, control characters, UTF-8 good and bad
      R"("a\u00e9\ud83d\ude00\n\/\"\\\b\f\r\t\u0000")", R"("\ud800")", R"("\udc00")", R"("\ud800\u0041")",
      R"("\ud800\udbff")", R"("\ud800\ue000")", R"("\udc00\udc00")", R"("\u00zz")", R"("\x")", R"("\u12")", R"("\)",
      "\"\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e\"", "\"\xc3\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"",
      "\"\xc0\xaf\"", "\"abc\x01\"", "\"abc\x7f\"", "\"\xc3\\n\"",
      // literals and containers
      "true", "false", "null", "tru", "nul", "falsey", "[]", "{}", "[1,]", "[,]", "{,}", "[1 2]",
  };
  // The wrapping changes what follows the value. An unfinished string that ends in a backslash
  // meets the end of the text when alone, but an invalid escape \] inside an array. It also shifts
  // the offsets in the error texts.
  for (std::string_view v : values) {
    expect_read_as_reference(v);
    expect_read_as_reference("[" + std::string(v) + "]");
    expect_read_as_reference("{\"k\":" + std::string(v) + "}");
  }
  const std::string_view texts[] = {
      // keys: escapes, repeats, bad UTF-8
      R"({"a\u00e9\ud83d\ude00\n\/\"\\\b\f\r\t":"\u0000x","":""})", "{\"k\xff\":1}", "{\"\\ud800\":1}",
      R"({"a":1,"a":2,"\u0061":[true,false,null],"b":{"k":[],"k":{}}})",
      // white space, broken objects, what follows the text
      " \t\r\n{ \"a\" : [ 1 , 2 ] , \"b\" : { } , \"c\" : [ ] } \n", "{\"a\"}", "{\"a\":}", "{\"a\" 1}", "{\"a\":1,}",
      "{1:2}", "{} {}", "[]]", "[", "{", "\"", "", "   ", "[1]x", "[1]  x", "[1] ", "1 2",
  };
  for (std::string_view text : texts) expect_read_as_reference(text);

  // Of a repeated key the last value stays, in the place of the first; in small objects and in those
  // large enough to be hashed.
  for (int extra : {0, 40}) {
    // The second b comes after a and the extra keys, so replacing its value and appending a new
    // member give different orders.
    std::string text = R"({"b":1,"a":2)";
    for (int i = 0; i < extra; ++i) text += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
    text += R"(,"b":3})";
    expect_read_as_reference(text);
    auto v = parse(text);
    ASSERT_TRUE(v) << text;
    const bj::object& object = v->get_object();
    // b counts once: two members and the extra ones.
    ASSERT_EQ(object.size(), 2u + extra);
    // Looks at the object directly, as written output would be sorted; b must still come first,
    // now with 3.
    EXPECT_EQ(object.begin()->key(), "b");
    EXPECT_EQ(object.begin()->value(), 3);
    EXPECT_EQ(std::next(object.begin())->key(), "a");
  }

  // Nesting at the limit and one past it, with either kind of container.
  const std::pair<std::size_t, std::size_t> depths[] = {{3, 3}, {4, 3}, {128, 128}, {129, 128}};
  for (const auto& [depth, limit] : depths) {
    const ParseOptions options{.max_depth = limit};
    expect_read_as_reference(nested(depth), options);
    std::string objects;
    // Each round opens an object whose value is the next one. The 0 at the bottom adds no level,
    // so the depth equals that of the arrays.
    for (std::size_t i = 0; i < depth; ++i) objects += "{\"k\":";
    objects += "0" + std::string(depth, '}');
    expect_read_as_reference(objects, options);
  }
  // With a limit of 0, a container and a bare number; what counts is that the readers agree.
  expect_read_as_reference("[]", {.max_depth = 0});
  expect_read_as_reference("1", {.max_depth = 0});

  // Strings long enough for the vectorised scan, with what stops it at every place in a block.
  for (std::size_t length : {15, 16, 17, 63, 64, 65, 200}) {
    // Steps of 7 reach 29 places in 200 characters, and as 7 and 16 share no factor these cover
    // each offset within a run of 16.
    for (std::size_t at = 0; at < length; at += 7) {
      // A valid escape, a quote that ends the string too early, a control byte, a character of two
      // bytes and a byte that is not UTF-8: some of these texts read and some fail, and both
      // outcomes are compared.
      for (std::string_view stop : {"\\n", "\"", "\x01", "\xc3\xa9", "\xff"}) {
        std::string s(length, 'x');
        s.replace(at, 1, stop);
        expect_read_as_reference("[\"" + s + "\"]");
        expect_read_as_reference("{\"" + s + "\":\"" + s + "\"}");
      }
    }
  }
}

TEST(JsonDocument, DecimalFormsReadAsFromCharsReadsThem) {
  // Doubles in the forms writers use, values near the points half way between two doubles, and
  // digits and exponents at the edges of what is converted without `from_chars`.
  std::vector<std::string> texts = {"9007199254740993.0", "9007199254740992.5", "1e23", "5e-324", "1e-128",
                                    "9.999999999999999e127", "1e127", "1e-129", "0.1e-127", "1.8446744073709551615e1"};
  std::mt19937_64 random(20250101);
  char buf[64];
  for (int i = 0; i < 20000; ++i) {
    // The shift leaves 53 bits, which a double holds exactly, and the exponent runs from -330 to
    // 269, so the value stays finite and well away from the subnormals.
    const double d = std::ldexp(static_cast<double>(random() >> 11), static_cast<int>(random() % 600) - 330);
    const double next = std::nextafter(d, std::numeric_limits<double>::infinity());
    std::snprintf(buf, sizeof buf, "%.17g", d);
    texts.emplace_back(buf);
    // "%.17g" prints some whole values without a point or exponent, and the parser would read
    // those as integers.
    if (texts.back().find_first_of(".e") == std::string::npos) texts.back() += ".0";
    // The middle between two neighbouring doubles, in 19 significant digits: the last digits
    // decide which neighbour is the right result.
    std::snprintf(buf, sizeof buf, "%.18Le", (static_cast<long double>(d) + next) / 2);
    texts.emplace_back(buf);
    std::string digits = std::to_string(random() % 10000000000000000000u);
    // Up to 19 digits after the point, with an exponent from -150 to 149.
    std::snprintf(buf, sizeof buf, "0.%se%d", digits.c_str(), static_cast<int>(random() % 300) - 150);
    texts.emplace_back(buf);
  }
  for (const std::string& text : texts) {
    double expected = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), expected);
    auto v = parse(text);
    // `from_chars` gives no value to compare with in this case, so the text is skipped.
    if (r.ec == std::errc::result_out_of_range) continue;
    ASSERT_TRUE(v && v->is_double()) << text;
    // Equal bits are required, so a result off by one in the last place fails.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(v->get_double()), std::bit_cast<std::uint64_t>(expected)) << text;
  }
}

}  // namespace
}  // namespace velkor::json::test
