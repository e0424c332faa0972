// The JSON-RPC values: read from agents' texts by their members' rules, written back as
// JSON-compatible CBOR with absent members left out, and the answer a session's close gives.
#include "client/json_rpc.h"
#include "codec/json.h"
#include "codec/json_compat.h"
#include "testing/hex.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string>
#include <string_view>

namespace velkor::client {
namespace {

namespace bj = boost::json;

JsonRpcId number(std::int64_t n) { return {n}; }
JsonRpcId text(std::string s) { return {std::move(s)}; }

std::string cbor_hex(const JsonRpcResponse& response) {
  auto bytes = cbor::encode_json_compat(response);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? testing::hex_of(*bytes) : "";
}

TEST(JsonRpcResponse, ReadsWhatArrivedWithNullAsAbsentAndUnknownMembersSkipped) {
  const JsonRpcError no_data{-32601, "Method not found: x", std::nullopt};
  const struct {
    std::string_view text;
    JsonRpcResponse want;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})", {"2.0", number(1), bj::parse(R"({"ok":true})"), {}}},
      {R"({"jsonrpc":"2.0","id":1,"result":null})", {"2.0", number(1), {}, {}}},
      {R"({"jsonrpc":"2.0","result":0})", {"2.0", {}, 0, {}}},
      {R"({"jsonrpc":"2.0","id":null,"result":0})", {"2.0", {}, 0, {}}},
      {R"({"jsonrpc":"2.0","id":-7})", {"2.0", number(-7), {}, {}}},
      {R"({"jsonrpc":"2.0","id":"req-1"})", {"2.0", text("req-1"), {}, {}}},
      {R"({"jsonrpc":"2.0","id":9223372036854775807})", {"2.0", number(INT64_MAX), {}, {}}},
      {R"({"jsonrpc":"2.0","id":-9223372036854775808})", {"2.0", number(INT64_MIN), {}, {}}},
      {R"({"jsonrpc":"1.0"})", {"1.0", {}, {}, {}}},
      {R"({"jsonrpc":"2.0","Result":1,"ID":2})", {"2.0", {}, {}, {}}},
      {R"({"extra":[1,{"a":{}}],"jsonrpc":"2.0","more":null})", {"2.0", {}, {}, {}}},
      {R"({"jsonrpc":"2.0","id":2,"result":[],"error":{"code":-32601,"message":"Method not found: x"}})",
       {"2.0", number(2), bj::array(), no_data}},
      {R"({"jsonrpc":"2.0","error":{"code":1,"message":"m","data":null,"other":true}})",
       {"2.0", {}, {}, JsonRpcError{1, "m", std::nullopt}}},
      {R"({"jsonrpc":"2.0","error":{"code":1,"message":"m","data":{"k":[1,2.5]}}})",
       {"2.0", {}, {}, JsonRpcError{1, "m", bj::parse(R"({"k":[1,2.5]})")}}},
      {R"({"jsonrpc":"2.0","result":{"k":1,"k":2}})", {"2.0", {}, bj::parse(R"({"k":2})"), {}}},
      {R"(["2.0",3,null,[-32000,"gone"]])", {"2.0", number(3), {}, JsonRpcError{-32000, "gone", std::nullopt}}},
      {R"(["2.0"])", {"2.0", {}, {}, {}}},
  };
  for (const auto& c : cases) {
    auto read = read_json_rpc_response(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().text();
    EXPECT_EQ(*read, c.want) << c.text;
  }
}

TEST(JsonRpcResponse, ReadingFailsWithTheReadersMessage) {
  constexpr std::string_view kNoId = "data did not match any variant of untagged enum JsonRpcId";
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"jsonrpc":"2.0","id":1.5})", kNoId},
      {R"({"jsonrpc":"2.0","id":1e3})", kNoId},
      {R"({"jsonrpc":"2.0","id":true})", kNoId},
      {R"({"jsonrpc":"2.0","id":18446744073709551615})", kNoId},
      {R"({"jsonrpc":"2.0","id":[1]})", kNoId},
      {R"({"jsonrpc":"2.0","id":{"n":1}})", kNoId},
      {R"({"id":1,"result":{}})", "missing field `jsonrpc`"},
      {R"({"jsonrpc":"2.0","error":{"code":1}})", "missing field `message`"},
      {R"({"jsonrpc":"2.0","error":{"message":"m"}})", "missing field `code`"},
      {R"({"jsonrpc":"2.0","id":1,"id":2})", "duplicate field `id`"},
      {R"({"jsonrpc":"2.0","result":1,"result":null})", "duplicate field `result`"},
      {R"({"jsonrpc":"2.0","error":{"code":1,"message":"m","code":2}})", "duplicate field `code`"},
      {R"({"jsonrpc":"2.0","error":{"code":1.0,"message":"m"}})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"jsonrpc":"2.0","error":{"code":9223372036854775808,"message":"m"}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"jsonrpc":2})", "invalid type: integer `2`, expected a string"},
      {R"({"jsonrpc":"2.0","error":"boom"})", R"(invalid type: string "boom", expected struct JsonRpcError)"},
      {R"("2.0")", R"(invalid type: string "2.0", expected struct JsonRpcResponse)"},
      {"null", "invalid type: null, expected struct JsonRpcResponse"},
      {"[]", "invalid length 0, expected struct JsonRpcResponse with 4 elements"},
  };
  for (const auto& [text, want] : cases) {
    auto read = read_json_rpc_response(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().text(), want) << text;
  }
  auto truncated = read_json_rpc_response(R"({"jsonrpc":"2.0")");
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().text(), json::parse(R"({"jsonrpc":"2.0")").error().text());
}

TEST(JsonRpcResponse, IsWrittenWithAbsentMembersLeftOutAndTheIdAlwaysThere) {
  const std::string jsonrpc = "676a736f6e727063" "63322e30";
  const std::string id = "626964";
  const std::string result = "66726573756c74";
  const std::string error = "656572726f72";
  const std::string code = "64636f6465";
  const std::string message = "676d657373616765";
  const std::string data = "6464617461";
  const struct {
    const char* what;
    JsonRpcResponse response;
    std::string hex;
  } cases[] = {
      {"no id, nothing else", {"2.0", {}, {}, {}}, "a2" + jsonrpc + id + "f6"},
      {"id Null", {"2.0", JsonRpcId{std::monostate{}}, {}, {}}, "a2" + jsonrpc + id + "f6"},
      {"negative id and a result", {"2.0", number(-7), bj::parse(R"({"ok":1})"), {}},
       "a3" + jsonrpc + id + "26" + result + "a1" "626f6b" "01"},
      {"text id and an error without data", {"2.0", text("s1"), {}, JsonRpcError{-32601, "x", {}}},
       "a3" + jsonrpc + id + "627331" + error + "a2" + code + "397f58" + message + "6178"},
      {"both, the error with data", {"2.0", number(1), bj::value(true), JsonRpcError{5, "m", bj::value(nullptr)}},
       "a4" + jsonrpc + id + "01" + result + "f5" + error + "a3" + code + "05" + message + "616d" + data + "f6"},
      {"a text held as received", {"1.0", {}, {}, {}}, "a2" "676a736f6e727063" "63312e30" + id + "f6"},
  };
  for (const auto& c : cases) EXPECT_EQ(cbor_hex(c.response), c.hex) << c.what;

  // What a null result or id read as is written as no result and a null id.
  auto read = read_json_rpc_response(R"({"jsonrpc":"2.0","id":null,"result":null})");
  ASSERT_TRUE(read);
  EXPECT_EQ(cbor_hex(*read), "a2" + jsonrpc + id + "f6");
}

TEST(JsonRpcResponse, SessionClosedCarriesExactlyTheSessionId) {
  for (const std::string_view session : {"s1", "", "a b: c"}) {
    const JsonRpcResponse closed = session_closed_response(session);
    EXPECT_EQ(closed.jsonrpc, "2.0");
    EXPECT_EQ(closed.id, JsonRpcId{std::monostate{}});
    EXPECT_FALSE(closed.result);
    ASSERT_TRUE(closed.error);
    EXPECT_EQ(closed.error->code, -32000);
    EXPECT_EQ(closed.error->message, "Session closed: " + std::string(session));
    EXPECT_FALSE(closed.error->data);
  }
  EXPECT_EQ(cbor_hex(session_closed_response("s1")),
            "a3" "676a736f6e727063" "63322e30" "626964" "f6" "656572726f72" "a2" "64636f6465" "397cff"
            "676d657373616765" "72" "53657373696f6e20636c6f7365643a207331");
}

TEST(JsonRpcNotification, ReadsMethodAndParamsAndIsWrittenAsAnObject) {
  const struct {
    std::string_view text;
    std::string written;  // empty: the read fails with `error`
    std::string_view error;
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"session/update"})", R"({"jsonrpc":"2.0","method":"session/update"})", ""},
      {R"({"jsonrpc":"2.0","method":"m","params":null})", R"({"jsonrpc":"2.0","method":"m"})", ""},
      {R"({"params":{"z":1,"a":[2]},"id":4,"method":"m","jsonrpc":"2.0"})",
       R"({"jsonrpc":"2.0","method":"m","params":{"a":[2],"z":1}})", ""},
      {R"(["2.0","m",[1]])", R"({"jsonrpc":"2.0","method":"m","params":[1]})", ""},
      {R"({"jsonrpc":"2.0"})", "", "missing field `method`"},
      {R"({"method":"m"})", "", "missing field `jsonrpc`"},
      {R"({"jsonrpc":"2.0","method":"m","method":"n"})", "", "duplicate field `method`"},
      {R"({"jsonrpc":"2.0","method":7})", "", "invalid type: integer `7`, expected a string"},
      {"1", "", "invalid type: integer `1`, expected struct JsonRpcNotification"},
  };
  for (const auto& c : cases) {
    auto read = read_json_rpc_notification(c.text);
    if (c.written.empty()) {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error().text(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(read) << c.text << ": " << read.error().text();
    const bj::value value = notification_to_json(*read);
    ASSERT_TRUE(value.is_object());
    EXPECT_EQ(value.get_object().contains("params"), read->params.has_value()) << c.text;
    EXPECT_EQ(json::write(value), c.written) << c.text;
    // Taken over rather than copied, the params give the same object, its members in the same order.
    JsonRpcNotification taken = *read;
    EXPECT_EQ(bj::serialize(notification_to_json(std::move(taken))), bj::serialize(value)) << c.text;
  }
}

}  // namespace
}  // namespace velkor::client
