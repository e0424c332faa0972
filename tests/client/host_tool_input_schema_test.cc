// The check of a host tool's input against its schema: the subset of keywords read, the first
// violation with its path and texts, the equality of "enum" and "const", and a walk that keeps
// its stack on the heap.
#include "client/host_tools/input_schema.h"
#include "codec/json.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velkor::client {
namespace {

namespace bj = boost::json;

bj::value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : bj::value();
}

// "ok", or the violation's text after "ToolInputSchemaViolation at ".
std::string outcome(std::string_view schema, const bj::value& value) {
  const auto violation = validate_tool_input_at_path(parsed(schema), value, "$");
  if (!violation) return "ok";
  const std::string text = violation->text();
  constexpr std::string_view prefix = "ToolInputSchemaViolation at ";
  EXPECT_TRUE(text.starts_with(prefix)) << text;
  return text.substr(prefix.size());
}

struct Case {
  std::string_view schema;
  std::string_view value;
  std::string_view want;
};

template <std::size_t N>
void check(const Case (&cases)[N]) {
  for (const Case& c : cases) EXPECT_EQ(outcome(c.schema, parsed(c.value)), c.want) << c.schema << " on " << c.value;
}

TEST(ToolInputSchema, SaysWhereWhatWasExpectedAndWhatWasFound) {
  const auto violation = validate_tool_input_at_path(parsed(R"({"properties":{"a":{"type":"integer"}}})"),
                                                     parsed(R"({"a":1.5})"), "$");
  ASSERT_TRUE(violation);
  EXPECT_EQ(*violation, (ToolInputSchemaViolation{"$.a", "integer", "number"}));
  EXPECT_EQ(violation->text(), "ToolInputSchemaViolation at $.a: expected integer, got number");
  EXPECT_EQ(validate_tool_input_at_path(parsed(R"({"type":"string"})"), parsed("1"), "$.input")->path, "$.input");
}

TEST(ToolInputSchema, AcceptsEverythingUnderASchemaWithoutKeywordsItReads) {
  const Case cases[] = {
      {"{}", R"({"a":[1,"x",null]})", "ok"},
      {"null", "1", "ok"},
      {"true", "null", "ok"},
      {"false", "1", "ok"},
      {R"("string")", "1", "ok"},
      {"[1]", "1", "ok"},
      {R"({"minItems":2,"pattern":"x","allOf":[{"type":"string"}]})", "[1]", "ok"},
      {R"({"type":7})", "1", "ok"},
      {R"({"type":"date"})", "1", "ok"},
      {R"({"anyOf":{"type":"string"},"type":"integer"})", R"("x")", "$: expected integer, got string"},
  };
  check(cases);
}

TEST(ToolInputSchema, ChecksTypesAndBounds) {
  const Case cases[] = {
      {R"({"type":"null"})", "0", "$: expected null, got integer"},
      {R"({"type":"boolean"})", R"("true")", "$: expected boolean, got string"},
      {R"({"type":"integer"})", "2.0", "ok"},
      {R"({"type":"integer"})", "2.5", "$: expected integer, got number"},
      {R"({"type":"integer"})", R"("2")", "$: expected integer, got string"},
      {R"({"type":"number"})", "true", "$: expected number, got boolean"},
      {R"({"type":"integer","minimum":5})", "3", "$: expected integer >= 5, got 3"},
      {R"({"type":"integer","minimum":5})", "3.0", "$: expected integer >= 5, got 3.0"},
      {R"({"type":"number","exclusiveMinimum":0})", "0", "$: expected number > 0, got 0"},
      {R"({"type":"number","exclusiveMinimum":true})", "-1", "ok"},
      {R"({"type":"number","maximum":2.5})", "3", "$: expected number <= 2.5, got 3"},
      {R"({"type":"integer","maximum":2.5})", "3", "$: expected integer <= 2.5, got 3"},
      {R"({"type":"number","minimum":0.001})", "0", "$: expected number >= 0.001, got 0"},
      {R"({"type":"number","exclusiveMaximum":1e21})", "1e22", "$: expected number < 1000000000000000000000, got 1e+22"},
      {R"({"type":"number","minimum":"5"})", "1", "ok"},
      {R"({"type":"number","minimum":1,"maximum":0})", "0.5", "$: expected number >= 1, got 0.5"},
      {R"({"type":"string","maxLength":3})", R"("日本語字")", "$: expected string with maxLength 3, got string length 4"},
      {R"({"type":"string","maxLength":4})", R"("日本語字")", "ok"},
      {R"({"type":"string","minLength":2})", R"("é")", "$: expected string with minLength 2, got string length 1"},
      {R"({"type":"string","minLength":2.0,"maxLength":-1})", R"("")", "ok"},
      {R"({"type":"string","minLength":"2"})", R"("")", "ok"},
      {R"({"type":"array","minItems":2})", "[1]", "$: expected array with minItems 2, got array length 1"},
      {R"({"type":"array","minItems":2.0})", "[1]", "ok"},
      {R"({"type":"array","maxItems":1})", "[1,2]", "$: expected array with maxItems 1, got array length 2"},
      {R"({"type":"array","maxItems":1,"items":{"type":"string"}})", "[1,2]", "$: expected array with maxItems 1, got array length 2"},
      {R"({"type":"array","items":{"type":"string"}})", R"(["x",2])", "$[1]: expected string, got integer"},
      {R"({"type":"array","items":[{"type":"string"}]})", "[1]", "ok"},
      {R"({"type":"array","items":false})", "[1]", "ok"},
      {R"({"type":"array"})", "{}", "$: expected array, got object"},
      {R"({"type":"object"})", "[]", "$: expected object, got array"},
      {R"({"items":{"type":"string"}})", "[1]", "ok"},
  };
  check(cases);
}

TEST(ToolInputSchema, ReadsOnlyTheFirstOfAnyOfOneOfEnumConstAndType) {
  const Case cases[] = {
      {R"({"anyOf":[{"type":"string"},{"type":"integer"}]})", "true", "$: expected string, got boolean"},
      {R"({"anyOf":[{"type":"string"},{"type":"integer"}]})", R"("x")", "ok"},
      {R"({"anyOf":[{"type":"string"},{"type":"integer"}]})", "3", "ok"},
      {R"({"anyOf":[]})", "1", "$: expected anyOf branch (), got integer"},
      {R"({"oneOf":[]})", "null", "$: expected oneOf branch (), got null"},
      // Several accepting branches are no violation.
      {R"({"oneOf":[{"type":"number"},{"type":"integer"}]})", "3", "ok"},
      {R"({"anyOf":[{"type":"string"}],"oneOf":[{"type":"integer"}]})", R"("x")", "ok"},
      {R"({"oneOf":[{"type":"string"}],"enum":[1]})", "1", "$: expected string, got integer"},
      {R"({"enum":[1,2]})", "1.0", "$: expected one of 1, 2, got integer"},
      {R"({"enum":[1,2]})", R"("1")", "$: expected one of 1, 2, got string"},
      {R"({"enum":[1,"a",{"b":[true]}]})", R"({"b":[true]})", "ok"},
      {R"({"enum":[]})", "1", "$: expected one of , got integer"},
      {R"({"enum":1,"type":"string"})", "1", "$: expected string, got integer"},
      {R"({"type":"string","enum":[1]})", "1", "ok"},
      {R"({"const":3,"minimum":5})", "3", "ok"},
      {R"({"const":3})", "3.0", "$: expected constant 3, got integer"},
      {R"({"const":null})", "0", "$: expected constant null, got integer"},
      {R"({"const":{"b":1,"a":[2.5]}})", R"({"a":[2.5],"b":1})", "ok"},
      {R"({"type":["string","null"]})", "3", "$: expected string, got integer"},
      {R"({"type":["string","null"]})", "null", "ok"},
      {R"({"type":[1,"integer"]})", "2.5", "$: expected integer, got number"},
      {R"({"type":[1,2]})", "3", "$: expected , got integer"},
      {R"({"type":[]})", "3", "$: expected , got integer"},
  };
  check(cases);
}

TEST(ToolInputSchema, WalksObjectsRequiredFirstThenMembersInKeyOrder) {
  const Case cases[] = {
      {R"({"type":"object","properties":{"a":{"type":"integer"}}})", R"({"a":1.5})", "$.a: expected integer, got number"},
      {R"({"type":"object","properties":{"a":{"type":"integer"}}})", R"({"b":1})", "ok"},
      {R"({"type":"object","properties":{"a":{"type":"integer"}},"additionalProperties":false})", R"({"b":1})",
       "$.b: expected no additional properties, got integer"},
      {R"({"additionalProperties":true})", R"({"b":1})", "ok"},
      {R"({"additionalProperties":{"type":"integer"}})", R"({"x":"s"})", "$.x: expected integer, got string"},
      {R"({"properties":{"a":{}},"additionalProperties":false})", R"({"a":1})", "ok"},
      {R"({"required":["a","b",5]})", R"({"b":1})", "$.a: expected required value, got missing value"},
      {R"({"required":[5]})", "{}", "ok"},
      {R"({"required":"a"})", "{}", "ok"},
      {R"({"properties":{"q":{"type":"string"}},"required":["q"]})", "{}", "$.q: expected string, got missing value"},
      {R"({"properties":{"m":{"enum":["a","b"]}},"required":["m"]})", "{}", R"($.m: expected one of "a", "b", got missing value)"},
      {R"({"properties":{"m":{"const":1}},"required":["m"]})", "{}", "$.m: expected constant 1, got missing value"},
      {R"({"properties":{"m":{"type":["a","b"]}},"required":["m"]})", "{}", "$.m: expected a | b, got missing value"},
      {R"({"properties":{"m":{"required":[]}},"required":["m"]})", "{}", "$.m: expected object, got missing value"},
      {R"({"properties":{"m":{"minimum":1}},"required":["m"]})", "{}", "$.m: expected value, got missing value"},
      {R"({"properties":{"m":true},"required":["m"]})", "{}", "$.m: expected value, got missing value"},
      {R"({"required":["z"],"properties":{"a":{"type":"string"}}})", R"({"a":1})", "$.z: expected required value, got missing value"},
      {R"({"properties":{"a":{"type":"string"},"b":{"type":"string"}}})", R"({"b":1,"a":2})", "$.a: expected string, got integer"},
      {R"({"properties":{"a":{"type":"string"}},"additionalProperties":false})", R"({"z":1,"a":"x","c":2})",
       "$.c: expected no additional properties, got integer"},
      {R"({"properties":{"m":{"properties":{"y":{"type":"string"}}},"b":{"type":"string"}}})", R"({"m":{"y":1},"b":2})",
       "$.b: expected string, got integer"},
      {R"({"properties":{"m":{"properties":{"y":{"type":"string"},"x":{"type":"string"}}}}})", R"({"m":{"y":1,"x":2}})",
       "$.m.x: expected string, got integer"},
      {R"({"properties":{"x.y":{"type":"string"}}})", R"({"x.y":1})", "$.x.y: expected string, got integer"},
      {R"({"properties":{"a":{"type":"array","items":{"properties":{"b":{"type":"string"}}}}}})",
       R"({"a":[{"b":"x"},{"b":1}]})", "$.a[1].b: expected string, got integer"},
      {R"({"anyOf":[{"properties":{"a":{"type":"string"}}},{"type":"integer"}]})", R"({"a":1})", "$.a: expected string, got integer"},
      {R"({"type":["integer",{"x":1},"object"],"properties":{"a":{"type":"string"}}})", R"({"a":1})",
       "$: expected integer, got object"},
      {R"({"type":["object","integer"],"properties":{"a":{"type":"string"}}})", R"({"a":1})", "$.a: expected string, got integer"},
      {R"({"type":["object","integer"],"properties":{"a":{"type":"string"}}})", "7", "ok"},
      {R"({"properties":7,"required":["a"]})", R"({"a":"x"})", "ok"},
  };
  check(cases);
}

TEST(ToolInputSchema, NamesKindsOfValues) {
  const std::pair<bj::value, std::string_view> cases[] = {
      {nullptr, "null"},
      {true, "boolean"},
      {std::int64_t{-3}, "integer"},
      {std::uint64_t{18446744073709551615ULL}, "integer"},
      {2.0, "integer"},
      {-0.0, "integer"},
      {2.5, "number"},
      {std::numeric_limits<double>::infinity(), "number"},
      {std::numeric_limits<double>::quiet_NaN(), "number"},
      {"x", "string"},
      {bj::array{}, "array"},
      {bj::object{}, "object"},
  };
  for (const auto& [value, kind] : cases) EXPECT_EQ(describe_value(value), kind) << json::write(value);
  EXPECT_EQ(outcome(R"({"type":"integer"})", bj::value(std::numeric_limits<double>::infinity())), "$: expected integer, got number");
  EXPECT_EQ(outcome(R"({"type":"number","maximum":1})", bj::value(std::numeric_limits<double>::quiet_NaN())), "ok");
}

TEST(ToolInputSchema, EqualsNumbersOnlyWhenStoredAlike) {
  const struct {
    bj::value a;
    bj::value b;
    bool equal;
  } cases[] = {
      {std::int64_t{3}, std::uint64_t{3}, true},
      {std::int64_t{3}, 3.0, false},
      {std::int64_t{-1}, std::int64_t{-1}, true},
      {std::int64_t{-1}, std::uint64_t{18446744073709551615ULL}, false},
      {0.0, -0.0, true},
      {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(), false},
      {nullptr, false, false},
      {"x", "x", true},
      {parsed(R"({"a":1,"b":[1,{"c":null}]})"), parsed(R"({"b":[1,{"c":null}],"a":1})"), true},
      {parsed(R"({"a":1,"b":[1,{"c":null}]})"), parsed(R"({"b":[1,{"c":0}],"a":1})"), false},
      {parsed("[1,2]"), parsed("[2,1]"), false},
      {parsed(R"({"a":1})"), parsed(R"({"a":1,"b":2})"), false},
      {parsed(R"({"a":1})"), parsed(R"({"b":1})"), false},
      {parsed("[[[]]]"), parsed("[[[]]]"), true},
      {parsed("[[[]]]"), parsed("[[[1]]]"), false},
  };
  for (const auto& [a, b, equal] : cases) {
    EXPECT_EQ(tool_input_equal(a, b), equal) << json::write(a) << " and " << json::write(b);
    EXPECT_EQ(tool_input_equal(b, a), equal) << json::write(b) << " and " << json::write(a);
  }
}

// Runs `f` on a thread of its own with `stack_bytes` of stack.
template <class F>
void on_small_stack(std::size_t stack_bytes, F f) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  (*static_cast<F*>(arg))();
                  return nullptr;
                },
                &f),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(ToolInputSchema, KeepsItsStackOnTheHeap) {
  // A JSON text nested 100,000 deep never becomes a value to check.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  EXPECT_FALSE(json::parse(deep));

  // The deepest input the reader takes, under a schema of anyOf branches nested 20,000 deep: a
  // walk that recursed would need far more than the thread's 256 KiB.
  constexpr int kSchemaDepth = 20'000;
  constexpr int kInputDepth = 127;
  bj::value schema = bj::object{{"type", "integer"}};
  for (int i = 0; i < kSchemaDepth; ++i) {
    bj::array branches;
    branches.emplace_back(bj::object{{"type", "string"}});
    branches.emplace_back(std::move(schema));
    bj::object any_of;
    any_of.emplace("anyOf", std::move(branches));
    schema = std::move(any_of);
  }
  for (int i = 0; i < kInputDepth; ++i) {
    bj::object array;
    array.emplace("type", "array");
    array.emplace("items", std::move(schema));
    schema = std::move(array);
  }
  const bj::value accepted = parsed(std::string(kInputDepth, '[') + "1" + std::string(kInputDepth, ']'));
  const bj::value refused = parsed(std::string(kInputDepth, '[') + "1.5" + std::string(kInputDepth, ']'));

  std::optional<ToolInputSchemaViolation> ok;
  std::optional<ToolInputSchemaViolation> bad;
  on_small_stack(256 * 1024, [&] {
    ok = validate_tool_input_at_path(schema, accepted, "$");
    bad = validate_tool_input_at_path(schema, refused, "$");
  });
  EXPECT_EQ(ok, std::nullopt);
  ASSERT_TRUE(bad);
  std::string path = "$";
  for (int i = 0; i < kInputDepth; ++i) path += "[0]";
  EXPECT_EQ(*bad, (ToolInputSchemaViolation{path, "string", "number"}));
}

}  // namespace
}  // namespace velkor::client
