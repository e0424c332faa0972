// Declared records, enumerations and unions in JSON: their written form, reading it back, and the
// errors of what does not fit.
#include "codec/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velkor::json::test {
namespace {

enum class Mode { ReadOnly, ReadWrite };
VELKOR_ENUM(Mode, codec::kebab_case, ReadOnly, ReadWrite)

struct Size {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const Size&, const Size&) = default;
};
VELKOR_RECORD(Size, (cols, rows))

struct Spawn {
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> work_dir;
  std::optional<std::int32_t> exit_code;
  std::map<std::string, std::string> env;
  bool tty = true;
  Size size;
  double timeout_secs = 0;
  Mode mode = Mode::ReadOnly;
  boost::json::value meta;
  friend bool operator==(const Spawn&, const Spawn&) = default;
};
VELKOR_RECORD(Spawn, (command, args, work_dir, exit_code, env, tty, size, timeout_secs, mode, meta), codec::camel_case,
              codec::key("command", "cmd"), codec::omit_absent("work_dir"), codec::defaulted("env"),
              codec::defaulted("tty"), codec::flatten("size"))

struct Settings {
  std::int32_t level = 3;
  std::string name = "default";
  friend bool operator==(const Settings&, const Settings&) = default;
};
VELKOR_RECORD(Settings, (level, name), codec::all_defaulted)

struct Ping {
  std::uint64_t seq = 0;
  friend bool operator==(const Ping&, const Ping&) = default;
};
VELKOR_RECORD(Ping, (seq))

struct Message {
  std::variant<Ping, Spawn> value;
  friend bool operator==(const Message&, const Message&) = default;
};
VELKOR_UNION(Message, codec::externally_tagged, "ping", "spawn")

struct Event {
  std::variant<Ping, Size> value;
  friend bool operator==(const Event&, const Event&) = default;
};
VELKOR_UNION(Event, codec::internally_tagged("type"), "ping", "size")

struct Strict {
  std::uint32_t id = 0;
  std::optional<std::string> name;
  friend bool operator==(const Strict&, const Strict&) = default;
};
VELKOR_RECORD(Strict, (id, name), codec::deny_unknown_fields)

struct Scalar {
  std::variant<std::int64_t, std::string, Size> value;
  friend bool operator==(const Scalar&, const Scalar&) = default;
};
VELKOR_UNION(Scalar, codec::untagged)

template <class T>
void expect_round_trip(const T& value, std::string_view text) {
  EXPECT_EQ(to_string(value), text);
  auto back = read<T>(text);
  ASSERT_TRUE(back) << text << ": " << back.error().text();
  EXPECT_EQ(*back, value) << text;
  EXPECT_EQ(to_value(value), *parse(text)) << text;
}

Spawn sample_spawn() {
  Spawn s;
  s.command = "ls";
  s.args = {"-la", "/data"};
  s.env = {{"PATH", "/bin"}, {"HOME", "/root"}};
  s.size = {80, 24};
  s.timeout_secs = 1.5;
  s.mode = Mode::ReadWrite;
  s.meta = {{"z", 1}, {"a", nullptr}};
  return s;
}

TEST(JsonTyped, RecordsAreWrittenInFieldOrderAndReadBack) {
  Spawn s = sample_spawn();
  expect_round_trip(s,
                    R"({"cmd":"ls","args":["-la","/data"],"exitCode":null,"env":{"HOME":"/root","PATH":"/bin"},)"
                    R"("tty":true,"cols":80,"rows":24,"timeoutSecs":1.5,"mode":"read-write","meta":{"a":null,"z":1}})");
  s.work_dir = "/w";
  s.exit_code = -1;
  s.env.clear();
  s.timeout_secs = 2;
  s.meta = nullptr;
  expect_round_trip(s, R"({"cmd":"ls","args":["-la","/data"],"workDir":"/w","exitCode":-1,"env":{},)"
                       R"("tty":true,"cols":80,"rows":24,"timeoutSecs":2.0,"mode":"read-write","meta":null})");
  expect_round_trip(Settings{7, "n"}, R"({"level":7,"name":"n"})");
  expect_round_trip(std::vector<std::optional<double>>{1e300, std::nullopt}, "[1e+300,null]");
  expect_round_trip(std::map<std::string, std::uint8_t>{{"b", 255}, {"a", 0}}, R"({"a":0,"b":255})");
}

TEST(JsonTyped, MissingOptionalAndDefaultedFieldsAndUnknownKeysAreAccepted) {
  auto s = read<Spawn>(R"({"cmd":"sh","args":[],"cols":1,"rows":2,"timeoutSecs":3,"mode":"read-only",)"
                       R"("meta":[1],"unknown":{"deep":[1,2]},"workDir":null})");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->command, "sh");
  EXPECT_EQ(s->work_dir, std::nullopt);
  EXPECT_EQ(s->exit_code, std::nullopt);
  EXPECT_TRUE(s->env.empty());
  EXPECT_TRUE(s->tty);
  EXPECT_EQ(s->size, (Size{1, 2}));
  EXPECT_EQ(s->timeout_secs, 3.0);
  EXPECT_EQ(read<Settings>("{}"), Settings{});
  EXPECT_EQ(read<Settings>(R"({"name":"x"})"), (Settings{3, "x"}));
}

TEST(JsonTyped, UnionsFollowTheirTagging) {
  expect_round_trip(Message{Ping{5}}, R"({"ping":{"seq":5}})");
  Spawn s = sample_spawn();
  expect_round_trip(Message{s}, "{\"spawn\":" + to_string(s) + "}");
  expect_round_trip(Event{Ping{1}}, R"({"type":"ping","seq":1})");
  expect_round_trip(Event{Size{3, 4}}, R"({"type":"size","cols":3,"rows":4})");
  EXPECT_EQ(read<Event>(R"({"cols":3,"rows":4,"type":"size"})"), (Event{Size{3, 4}}));
  expect_round_trip(Scalar{std::int64_t{-2}}, "-2");
  expect_round_trip(Scalar{std::string("two")}, R"("two")");
  expect_round_trip(Scalar{Size{1, 1}}, R"({"cols":1,"rows":1})");
}

TEST(JsonTyped, RecordsReadFromArraysInFieldOrder) {
  EXPECT_EQ(read<Size>("[3,4]"), (Size{3, 4}));
  EXPECT_EQ(read<Strict>("[7]"), (Strict{7, std::nullopt}));
  EXPECT_EQ(read<Strict>(R"([7,"n"])"), (Strict{7, "n"}));
  EXPECT_EQ(read<Settings>("[]"), Settings{});
  EXPECT_EQ(read<Settings>("[9]"), (Settings{9, "default"}));
  // A flattened record's fields stand in their parent's place here too.
  auto s = read<Spawn>(R"(["ls",["-l"],null,null,{},false,80,24,1.5,"read-write",{"k":1}])");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->size, (Size{80, 24}));
  EXPECT_EQ(s->meta, boost::json::value({{"k", 1}}));
  EXPECT_FALSE(s->tty);
  // An internally tagged union's array: the tag, then the content's fields.
  EXPECT_EQ(read<Event>(R"(["size",3,4])"), (Event{Size{3, 4}}));
  EXPECT_EQ(read<Event>(R"([1,3,4])"), (Event{Size{3, 4}}));
}

TEST(JsonTyped, ARecordRefusesItsOwnRepeatedKeysWhileItsFreeFormValuesKeepTheLast) {
  auto s = read<Spawn>(R"({"cmd":"x","args":[],"cols":1,"rows":2,"timeoutSecs":0,"mode":"read-only",)"
                       R"("meta":{"k":1,"k":[2]},"unknown":1,"unknown":2})");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->meta, boost::json::value({{"k", {2}}}));
  EXPECT_EQ(read<Size>(R"({"cols":1,"rows":2,"rows":null})").error().text(), "duplicate field `rows`");
  EXPECT_EQ(read<Strict>(R"({"name":null,"name":"x","id":1})").error().text(), "duplicate field `name`");
  // The same record from a value tree, which holds one entry per key.
  EXPECT_EQ(from_json<Strict>(*parse(R"({"id":1,"name":"a","name":"b"})")), (Strict{1, "b"}));
}

TEST(JsonTyped, UnitVariantsReadAsTheirNameOrAsAMapOfTheirNameToNull) {
  EXPECT_EQ(read<Mode>(R"({"read-write":null})"), Mode::ReadWrite);
  EXPECT_EQ(read<Mode>(R"("read-only")"), Mode::ReadOnly);
  EXPECT_EQ(read<Event>(R"({"type":0,"seq":4})"), (Event{Ping{4}}));
}

TEST(JsonTyped, ScalarsConvertOnlyWhereNothingIsLost) {
  EXPECT_EQ(read<double>("5"), 5.0);
  EXPECT_EQ(read<double>("18446744073709551615"), 18446744073709551615.0);
  EXPECT_EQ(read<std::int64_t>("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(read<std::uint64_t>("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(read<std::int8_t>("-128"), std::int8_t{-128});
  EXPECT_EQ(read<std::optional<std::int32_t>>("null"), std::nullopt);
  EXPECT_TRUE(std::signbit(*read<double>("-0")));
  EXPECT_EQ(read<boost::json::value>("-0"), boost::json::value(std::int64_t{0}));
  EXPECT_EQ(to_string(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(to_string(std::string("\"\n\x01")), R"("\"\n\u0001")");
}

TEST(JsonTyped, WhatDoesNotFitIsNamed) {
  using Reader = std::function<std::string(std::string_view)>;
  auto error_of = []<class T>(std::type_identity<T>) -> Reader {
    return [](std::string_view text) {
      auto v = read<T>(text);
      return v ? std::string("read") : v.error().text();
    };
  };
  struct Case {
    Reader reader;
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {error_of(std::type_identity<std::uint8_t>{}), "256", "invalid value: integer `256`, expected u8"},
      {error_of(std::type_identity<std::int8_t>{}), "-129", "invalid value: integer `-129`, expected i8"},
      {error_of(std::type_identity<std::uint64_t>{}), "-1", "invalid value: integer `-1`, expected u64"},
      {error_of(std::type_identity<std::int64_t>{}), "9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {error_of(std::type_identity<std::int32_t>{}), "1.0", "invalid type: floating point `1.0`, expected i32"},
      {error_of(std::type_identity<std::int32_t>{}), R"("5")", R"(invalid type: string "5", expected i32)"},
      {error_of(std::type_identity<std::string>{}), "5", "invalid type: integer `5`, expected a string"},
      {error_of(std::type_identity<double>{}), "true", "invalid type: boolean `true`, expected f64"},
      {error_of(std::type_identity<bool>{}), "null", "invalid type: null, expected a boolean"},
      {error_of(std::type_identity<bool>{}), "1.5", "invalid type: floating point `1.5`, expected a boolean"},
      {error_of(std::type_identity<std::vector<int>>{}), "{}", "invalid type: map, expected a sequence"},
      {error_of(std::type_identity<std::map<std::string, int>>{}), "[]", "invalid type: sequence, expected a map"},
      {error_of(std::type_identity<std::vector<int>>{}), "[1,\"a\\n\"]",
       R"(invalid type: string "a\n", expected i32)"},
      {error_of(std::type_identity<Size>{}), "[]", "invalid length 0, expected struct Size with 2 elements"},
      {error_of(std::type_identity<Size>{}), "[1,2,3]", "invalid length 3, expected fewer elements in array"},
      {error_of(std::type_identity<Size>{}), "[1,-0]", "invalid type: floating point `-0.0`, expected u16"},
      {error_of(std::type_identity<Size>{}), "5", "invalid type: integer `5`, expected struct Size"},
      {error_of(std::type_identity<Size>{}), R"({"cols":1})", "missing field `rows`"},
      {error_of(std::type_identity<Size>{}), R"({"cols":1,"rows":2,"cols":3})", "duplicate field `cols`"},
      {error_of(std::type_identity<Size>{}), R"({"cols":1,"rows":null})", "invalid type: null, expected u16"},
      {error_of(std::type_identity<Spawn>{}), R"({"args":[]})", "missing field `cmd`"},
      {error_of(std::type_identity<Spawn>{}), R"({"cmd":"x","args":[],"cols":1})", "missing field `rows`"},
      {error_of(std::type_identity<Mode>{}), R"("read")", "unknown variant `read`, expected `read-only` or `read-write`"},
      {error_of(std::type_identity<Mode>{}), "0", "invalid type: integer `0`, expected enum Mode"},
      {error_of(std::type_identity<Message>{}), R"({"pong":{}})", "unknown variant `pong`, expected `ping` or `spawn`"},
      {error_of(std::type_identity<Message>{}), R"({"ping":{"seq":1},"spawn":{}})",
       "invalid value: map, expected map with a single key"},
      {error_of(std::type_identity<Message>{}), R"("ping")", R"(invalid type: string "ping", expected a map with a single key)"},
      {error_of(std::type_identity<Message>{}), "0", "invalid type: integer `0`, expected enum Message"},
      {error_of(std::type_identity<Mode>{}), R"({"read-only":1})", "invalid type: integer `1`, expected unit variant"},
      {error_of(std::type_identity<Mode>{}), R"({"read-only":null,"read-write":null})",
       "invalid value: map, expected map with a single key"},
      {error_of(std::type_identity<Event>{}), R"({"seq":1})", "missing field `type`"},
      {error_of(std::type_identity<Event>{}), R"({"type":true})", "invalid type: boolean `true`, expected variant identifier"},
      {error_of(std::type_identity<Event>{}), R"({"type":2})", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {error_of(std::type_identity<Event>{}), R"({"type":"ping","seq":1,"type":"ping"})", "duplicate field `type`"},
      {error_of(std::type_identity<Event>{}), "[]", "invalid length 0, expected tag of enum Event"},
      {error_of(std::type_identity<Strict>{}), R"({"id":1,"idd":2})", "unknown field `idd`, expected `id` or `name`"},
      {error_of(std::type_identity<Event>{}), R"({"type":"size","cols":1})", "missing field `rows`"},
      {error_of(std::type_identity<Scalar>{}), "true", "data did not match any variant of untagged enum Scalar"},
      {error_of(std::type_identity<Scalar>{}), "[1", "syntax error at offset 2: unexpected end of input"},
  };
  for (const auto& [reader, text, error] : cases) EXPECT_EQ(reader(text), error) << text;
}

}  // namespace
}  // namespace velkor::json::test
