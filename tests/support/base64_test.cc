#include "support/base64.h"

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velkor::base64 {
namespace {

using namespace std::string_view_literals;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool is_symbol(char c) {
  return std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/").find(c) != std::string_view::npos;
}

struct Decoded {
  std::string_view bytes;
};
struct Rejected {
  std::string_view message;
};
struct Case {
  std::string_view text;
  std::variant<Decoded, Rejected> expected;
};

TEST(Base64, DecodesCanonicalTextAndNamesTheFirstFault) {  // and a checked text takes exactly what decodes
  const std::vector<Case> cases = {
      {"", Decoded{""}},
      {"YQ==", Decoded{"a"}},
      {"YWI=", Decoded{"ab"}},
      {"YWJj", Decoded{"abc"}},
      {"aGk=", Decoded{"hi"}},
      {"Zm9vYmFy", Decoded{"foobar"}},
      {"Zm9vYmE=", Decoded{"fooba"}},
      {"AA==", Decoded{"\0"sv}},
      {"+/+/", Decoded{"\xFB\xFF\xBF"}},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
       Decoded{"\0\1\2\3\4\5\6\7\10\11\12\13\14\15\16\17\20\21\22\23\24\25\26\27\30\31\32\33\34\35\36\37"sv}},

      {"a", Rejected{"Invalid input length: 1"}},
      {"YQ", Rejected{"Invalid input length: 2"}},
      {"YQ=", Rejected{"Invalid input length: 3"}},
      {"=", Rejected{"Invalid input length: 1"}},
      {"YWJjZ", Rejected{"Invalid input length: 5"}},
      {"Y Q==", Rejected{"Invalid symbol 32, offset 1."}},
      {"YWJj\n", Rejected{"Invalid symbol 10, offset 4."}},  // a bad symbol is named before the length
      {"YW-j", Rejected{"Invalid symbol 45, offset 2."}},    // URL-safe alphabet
      {"YW_j", Rejected{"Invalid symbol 95, offset 2."}},
      {"\xFFWJj", Rejected{"Invalid symbol 255, offset 0."}},
      {"=YWJ", Rejected{"Invalid symbol 61, offset 0."}},
      {"ab=c", Rejected{"Invalid symbol 61, offset 2."}},
      {"ab=!", Rejected{"Invalid symbol 61, offset 2."}},
      {"YQ==YQ==", Rejected{"Invalid symbol 61, offset 2."}},
      {"YQ==Y", Rejected{"Invalid symbol 61, offset 2."}},
      {"====", Rejected{"Invalid padding"}},
      {"a===", Rejected{"Invalid padding"}},
      {"YWJjZ===", Rejected{"Invalid padding"}},
      {"YWJj====", Rejected{"Invalid padding"}},
      {"aGl=", Rejected{"Invalid last symbol 108, offset 2."}},
      {"YR==", Rejected{"Invalid last symbol 82, offset 1."}},
      {"YWJjYR==", Rejected{"Invalid last symbol 82, offset 5."}},
      {"YWJjYWJ=", Rejected{"Invalid last symbol 74, offset 6."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    const Result<Bytes> decoded = decode(c.text);
    const Result<std::size_t> len = decoded_len(c.text);
    const Result<Text> checked = Text::check(std::string(c.text));
    if (const auto* ok = std::get_if<Decoded>(&c.expected)) {
      ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
      EXPECT_EQ(decoded->view(), ok->bytes);
      ASSERT_TRUE(len.has_value()) << len.error().text();
      EXPECT_EQ(*len, ok->bytes.size());
      EXPECT_EQ(encode(bytes_of(ok->bytes)), c.text);
      ASSERT_TRUE(checked.has_value()) << checked.error().text();
      EXPECT_EQ(checked->str(), c.text);
      EXPECT_EQ(Text::of(bytes_of(ok->bytes)), *checked);
    } else {
      const std::string_view message = std::get<Rejected>(c.expected).message;
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().text(), message);
      ASSERT_FALSE(len.has_value());
      EXPECT_EQ(len.error().text(), message);
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().text(), message);
    }
  }
}

TEST(Base64, EncodesIntoExactlyItsRegionAndRoundTrips) {
  std::mt19937 random(42);
  // Beyond several blocks of the vector encoder (24 bytes each, from 28 on), both ways of encoding.
  for (std::size_t n : [] {
         std::vector<std::size_t> sizes;
         for (std::size_t i = 0; i <= 130; ++i) sizes.push_back(i);
         sizes.push_back(70'001);  // thousands of blocks each way
         return sizes;
       }()) {
    SCOPED_TRACE(n);
    std::vector<std::uint8_t> in(n);
    for (auto& b : in) b = static_cast<std::uint8_t>(random());

    const std::size_t size = encoded_size(n);
    EXPECT_EQ(size, (n + 2) / 3 * 4);
    std::string region(size + 8, '#');
    encode_into(in, region.data());
    EXPECT_EQ(region.substr(size), "########");
    std::string scalar(size + 8, '#');
    detail::encode_into(in, scalar.data(), false);
    EXPECT_EQ(scalar, region);
    region.resize(size);
    EXPECT_EQ(encode(in), region);

    const Result<Bytes> back = decode(region);
    EXPECT_EQ(detail::decode(region, false), back);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, Bytes(std::span<const std::uint8_t>(in)));
    EXPECT_EQ(decoded_len(region).value_or(~0u), n);
  }
}

// The quick check goes through the text a block at a time (64, then 16 bytes, then one by one), so a
// symbol is changed at every offset of texts of every length up to beyond two blocks of 64: to every
// byte value at a spread of offsets, to the alphabet's bounds and their neighbours at the others.
TEST(Base64, QuickCheckAgreesWithTheCarefulOneAtEveryOffset) {
  constexpr std::string_view bounds = "\0\x01 \n*+,-./09:=@AZ[`az{\x7F\x80\xAA\xC0\xFE\xFF"sv;
  std::string every_byte(256, '\0');
  for (int b = 0; b < 256; ++b) every_byte[b] = static_cast<char>(b);
  std::mt19937 random(7);
  for (std::size_t n = 0; n <= 100; ++n) {
    std::vector<std::uint8_t> in(n);
    for (auto& b : in) b = static_cast<std::uint8_t>(random());
    const std::string text = encode(in);
    const std::size_t first_pad = std::min(text.find('='), text.size());
    ASSERT_EQ(detail::canonical_len(text), n);
    std::string changed = text;
    for (std::size_t at = 0; at < text.size(); ++at) {
      for (const char c : at % 19 == 0 ? std::string_view(every_byte) : bounds) {
        changed[at] = c;
        const auto where = [&] { return fmt::format("length {}, offset {}, byte {}", n, at, std::uint8_t(c)); };
        const std::optional<std::size_t> quick = detail::canonical_len(changed);
        const std::optional<std::string> fault = detail::find_error(changed);
        ASSERT_EQ(quick.has_value(), !fault.has_value()) << where() << ": " << fault.value_or("");
        const Result<std::size_t> len = decoded_len(changed);
        ASSERT_EQ(decode(changed), detail::decode(changed, false)) << where();
        if (quick) {
          ASSERT_EQ(len.value_or(~0u), *quick) << where();
          ASSERT_EQ(decode(changed).value().size(), *quick) << where();
        } else {
          ASSERT_EQ(decode(changed).error().text(), *fault) << where();
          ASSERT_EQ(len.error().text(), *fault) << where();
          if (c != '=' && at < first_pad && !is_symbol(c))
            ASSERT_EQ(*fault, fmt::format("Invalid symbol {}, offset {}.", std::uint8_t(c), at)) << where();
        }
      }
      changed[at] = text[at];
    }
  }
}

}  // namespace
}  // namespace velkor::base64
