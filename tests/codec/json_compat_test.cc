/*
 * Pins the exact bytes that `encode_json_compat` and `encode_broadcast` produce, as hex text.
 * `encoded` turns a value into hex, `text_hex` builds the expected hex of a text, and the tables
 * compare the two. The record, enum and union types in the middle exist to exercise the codec
 * options for naming, omission and tagging. The last test leaves CBOR and sends the JSON-RPC types
 * through JSON text and back.
 */
#include "testing/hex.h"
#include "codec/json_compat.h"

#include "client/json_rpc.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cmath>
#include <limits>
#include <map>
#include <string>

namespace velkor::cbor {
namespace {

// Turns bytes into hex text, the reverse of `velkor::testing::hex`.
std::string hex(const Bytes& b) { return velkor::testing::hex_of(b); }

template <class T>
std::string encoded(const T& v) {
  // A failed encoding is recorded here and gives "", which then also fails the comparison in the
  // table and so names the row.
  auto r = encode_json_compat(v);
  EXPECT_TRUE(r.has_value());
  return r ? hex(*r) : "";
}


struct Case {
  const char* what;
  // Hex text as well, already made by `encoded`; `hex` is what it should be.
  std::string bytes;
  std::string hex;
};

TEST(JsonCompat, IntegersUseTheShortestHead) {
  // The rows sit at the edges where the head grows: up to 23 fits in the first byte, 24 needs one
  // more, 256 two, 65536 four and 2^32 eight. A negative number n is stored as -1 - n, so -24
  // still fits in one byte and -25 gives 38 18.
  const Case cases[] = {
      {"0", encoded(0), "00"},
      {"23", encoded(23u), "17"},
      {"24", encoded(24), "1818"},
      {"255", encoded(std::uint8_t{255}), "18ff"},
      {"256", encoded(256), "190100"},
      {"65535", encoded(65535), "19ffff"},
      {"65536", encoded(65536), "1a00010000"},
      {"2^32", encoded(std::uint64_t{1} << 32), "1b0000000100000000"},
      {"u64 max", encoded(std::numeric_limits<std::uint64_t>::max()), "1bffffffffffffffff"},
      {"-1", encoded(-1), "20"},
      {"-24", encoded(-24), "37"},
      {"-25", encoded(-25), "3818"},
      {"i64 min", encoded(std::numeric_limits<std::int64_t>::min()), "3b7fffffffffffffff"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.bytes, c.hex) << c.what;
}

TEST(JsonCompat, FloatsUseTheShortestExactPrecision) {
  // The narrowest width that holds the value exactly is used. 65504 is the largest half, so 65536
  // takes a single; 0.1 is exact in none and keeps all eight bytes of the double. The rule goes by
  // value, so a `float` of 0.25 also shrinks to a half.
  const Case cases[] = {
      {"1.5", encoded(1.5), "f93e00"},
      {"0.0", encoded(0.0), "f90000"},
      {"-0.0", encoded(-0.0), "f98000"},
      {"65504", encoded(65504.0), "f97bff"},
      {"smallest half subnormal", encoded(5.960464477539063e-8), "f90001"},
      {"infinity", encoded(std::numeric_limits<double>::infinity()), "f97c00"},
      {"nan", encoded(std::nan("")), "f97e00"},
      {"65536 needs single", encoded(65536.0), "fa47800000"},
      {"100000", encoded(100000.0), "fa47c35000"},
      {"largest single", encoded(3.4028234663852886e38), "fa7f7fffff"},
      {"0.1 needs double", encoded(0.1), "fb3fb999999999999a"},
      {"float 0.25f", encoded(0.25f), "f93400"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.bytes, c.hex) << c.what;
}

struct WithBytes {
  std::string path;
  std::optional<Bytes> content;
  std::optional<std::uint32_t> exit_code;
  std::optional<std::string> cwd;
};
// `exit_code` is written as exitCode. Only `cwd` is left out when empty; an empty `content` or
// `exit_code` is still written, as null, so the sparse record has three entries and not four.
VELKOR_RECORD(WithBytes, (path, content, exit_code, cwd), codec::camel_case, codec::omit_absent("cwd"))

enum class ProcessStatus { Running, Exited };
VELKOR_ENUM(ProcessStatus, codec::lower_case, Running, Exited)

struct ExecAction {
  std::string command;
};
VELKOR_RECORD(ExecAction, (command))
struct SessionAction {
  std::string agent_type;
};
VELKOR_RECORD(SessionAction, (agent_type))
struct CronAction {
  std::variant<ExecAction, SessionAction> value;
};
// The tag joins the fields of the alternative in one map, ahead of them: type, then agent_type.
VELKOR_UNION(CronAction, codec::internally_tagged("type"), "exec", "session")
struct Outer {
  std::variant<ExecAction, std::uint8_t> value;
};
// Here the name wraps the content as the key of a map of one entry, so a plain number can be an
// alternative too.
VELKOR_UNION(Outer, codec::externally_tagged, "Exec", "Code")

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string text_hex(std::string_view s) {
  Bytes b;
  Writer(b).text(s);
  return hex(b);
}

TEST(JsonCompat, ContainersRecordsAndByteStrings) {
  const std::string dollar = text_hex("$Uint8Array");
  // The expected strings below are built with `text_hex`, so it is first held against literal
  // bytes: 6b is a text of 11 bytes.
  ASSERT_EQ(dollar, "6b2455696e743841727261" "79");
  Bytes b123;
  for (std::uint8_t c : {1, 2, 3}) b123.push_back(c);
  WithBytes full{"/a", b123, 7, "/w"};
  WithBytes sparse{"/a", std::nullopt, std::nullopt, std::nullopt};
  // A byte string becomes an array of two texts, the marker and the base64 form: 01 02 03 gives
  // AQID, hex 41514944. Text that was already checked as base64 must give the same bytes as the
  // raw ones.
  const Case cases[] = {
      {"empty list", encoded(std::vector<int>{}), "80"},
      {"empty map", encoded(std::map<std::string, std::string>{}), "a0"},
      {"empty bytes", encoded(Bytes()), "82" + dollar + "60"},
      {"bytes 01 02 03", encoded(b123), "82" + dollar + "64" "41514944"},
      {"bytes 01 02 03 as checked base64", encoded(base64::Text::check("AQID").value()), "82" + dollar + "64" "41514944"},
      {"empty bytes as checked base64", encoded(base64::Text::check("").value()), "82" + dollar + "60"},
      {"map in key order", encoded(std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}}), "a2" "6161" "6131" "6162" "6132"},
      {"record with bytes", encoded(full),
       "a4" + text_hex("path") + text_hex("/a") + text_hex("content") + "82" + dollar + "64" "41514944" +
           text_hex("exitCode") + "07" + text_hex("cwd") + text_hex("/w")},
      {"absent optionals: null, or left out", encoded(sparse),
       "a3" + text_hex("path") + text_hex("/a") + text_hex("content") + "f6" + text_hex("exitCode") + "f6"},
      {"enum", encoded(ProcessStatus::Exited), text_hex("exited")},
      {"internally tagged", encoded(CronAction{SessionAction{"pi"}}),
       "a2" + text_hex("type") + text_hex("session") + text_hex("agent_type") + text_hex("pi")},
      {"externally tagged", encoded(Outer{std::uint8_t{5}}), "a1" + text_hex("Code") + "05"},
      {"long text", encoded(std::string(24, 'x')), "7818" + repeat("78", 24)},
      {"true", encoded(true), "f5"},
      {"absent optional", encoded(std::optional<int>{}), "f6"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.bytes, c.hex) << c.what;
}

TEST(JsonCompat, JsonRpcValuesAndJsonTrees) {
  using client::JsonRpcError;
  using client::JsonRpcId;
  // -32601 is stored as 32600, which is 7f58. Missing data drops the entry, while data that is a
  // JSON null keeps it as f6, so the two stay distinct. Object keys are sorted, which puts a
  // before z.
  const Case cases[] = {
      {"id integer", encoded(JsonRpcId{std::int64_t{7}}), "07"},
      {"id text", encoded(JsonRpcId{std::string("a")}), "6161"},
      {"id null", encoded(JsonRpcId{std::monostate{}}), "f6"},
      {"error without data", encoded(JsonRpcError{-32601, "x", std::nullopt}),
       "a2" + text_hex("code") + "397f58" + text_hex("message") + text_hex("x")},
      {"error with data", encoded(JsonRpcError{1, "m", boost::json::value(nullptr)}),
       "a3" + text_hex("code") + "01" + text_hex("message") + text_hex("m") + text_hex("data") + "f6"},
      {"json object keys ascending, numbers as parsed",
       encoded(boost::json::parse(R"({"z":1,"a":[true,null,1.5,-2,18446744073709551615]})")),
       "a2" + text_hex("a") + "85" "f5" "f6" "f93e00" "21" "1bffffffffffffffff" + text_hex("z") + "01"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.bytes, c.hex) << c.what;
}

TEST(JsonCompat, BroadcastsAreOneElementArrays) {
  // An empty object still fills its place in the array: 81, then a0.
  auto empty_object = encode_broadcast(boost::json::value(boost::json::object()));
  ASSERT_TRUE(empty_object);
  EXPECT_EQ(hex(*empty_object), "81a0");
  auto reason = encode_broadcast(boost::json::parse(R"({"reason":"sleep"})"));
  EXPECT_EQ(hex(*reason), "81a1" + text_hex("reason") + text_hex("sleep"));
}

}  // namespace
}  // namespace velkor::cbor

#include "codec/json.h"

namespace velkor::cbor {
namespace {

TEST(JsonRpcValues, RoundTripThroughJson) {
  using client::JsonRpcError;
  using client::JsonRpcId;
  for (const JsonRpcId& id : {JsonRpcId{std::int64_t{-4}}, JsonRpcId{std::string("req-1")}, JsonRpcId{std::monostate{}}}) {
    auto back = json::read<JsonRpcId>(json::to_string(id));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, id);
  }
  for (const JsonRpcError& e : {JsonRpcError{-32601, "Method not found: x", std::nullopt},
                                JsonRpcError{-32602, "bad", boost::json::parse(R"({"k":[1,2.5]})")}}) {
    const std::string text = json::to_string(e);
    // Searches the whole text for the key, so the messages used here must not contain the word
    // "data".
    EXPECT_EQ(text.find("data") != std::string::npos, e.data.has_value()) << text;
    auto back = json::read<JsonRpcError>(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, e);
  }
}

}  // namespace
}  // namespace velkor::cbor
