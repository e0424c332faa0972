#include "codec/traits.h"
#include "testing/argument_bytes.h"
#include "testing/hex.h"
#include "actor-plugin-abi/positional.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "codec/cbor_reader.h"
#include "codec/cbor_writer.h"

namespace velkor::abi::test {
namespace {

using cbor::Array;
using cbor::Map;
using cbor::Null;
using cbor::Value;
// Note: `Array{Array{...}}` copies the inner array (a braced list of one element of the same type);
// nesting is written `Array{Value(Array{...})}`.

using velkor::testing::hex;
using namespace velkor::testing;  // argument bytes and the decoder's messages

TEST(PositionalArgs, ShortenedArraysAndTheirFailureChains) {
  using S = std::string;
  struct Case {
    const char* what;
    Chain got;
    Chain want;
  };
  const Case cases[] = {
      {"no bytes, no arguments", positional<>(Bytes()), {"ok"}},
      {"null, no arguments", positional<>(hex("f6")), {"ok"}},
      {"undefined, no arguments", positional<>(hex("f7")), {"ok"}},
      {"[], no arguments", positional<>(enc(Array{})), {"ok"}},
      {"no bytes, one text", positional<S>(Bytes()), {as_unit, from_cbor, length(1, 0)}},
      {"null, one text", positional<S>(hex("f6")), {as_unit, from_cbor, length(1, 0)}},
      {"undefined, one text", positional<S>(hex("f7")), {as_unit, from_cbor, length(1, 0)}},
      {"two texts for one", positional<S>(enc(Array{"a", "b"})), {as_args, from_cbor, length(1, 2)}},
      {"the list wrapped once more", positional<S, S>(enc(Array{Value(Array{"a", "b"})})), {"ok"}},
      {"the one argument wrapped", positional<S>(enc(Array{Value(Array{"a"})})), {"ok"}},
      {"a wrapped list of the wrong length",
       positional<S, S>(enc(Array{Value(Array{"a"})})),
       {as_newtype, from_cbor, length(2, 1)}},
      {"5 for a text",
       positional<S>(enc(Array{5})),
       {as_newtype, from_cbor, "invalid type: integer `5`, expected a string"}},
      {"a bare text", positional<S>(enc("a")), {as_args, from_cbor, "invalid type: string \"a\", expected an array"}},
      {"a map for no arguments", positional<>(enc(Map{})), {as_args, from_cbor, "invalid type: map, expected null"}},
      {"trailing bytes", positional<S>(join(enc(Array{"a"}), hex("ff1c"))), {"ok"}},
      {"a tag for a u32",
       positional<std::uint32_t>(enc(Array{Value::tag(1, 5)})),
       {as_newtype, from_cbor, "invalid type: tag, expected a u32"}},
      {"[null], no arguments", positional<>(enc(Array{Null{}})), {"ok"}},
      {"[1], no arguments",
       positional<>(enc(Array{1})),
       {as_newtype, from_cbor, "invalid type: sequence, expected null"}},
      {"[1, 2], no arguments",
       positional<>(enc(Array{1, 2})),
       {as_args, from_cbor, "invalid type: sequence, expected null"}},
      {"the required u64 given null",
       positional<std::uint16_t, std::uint64_t>(enc(Array{8080, Null{}})),
       {as_args, from_cbor, "invalid type: null, expected a u64"}},
      {"256 nested arrays",
       positional<S>(nested_arrays(256)),
       {as_newtype, from_cbor, "invalid type: sequence, expected a string"}},
      {"257 nested arrays", positional<S>(nested_arrays(257)), {unreadable, "RecursionLimitExceeded"}},
      {"malformed", positional<S>(hex("8201ff")), {unreadable, "Syntax(2)"}},
      {"cut short", positional<S>(hex("8201")), {unreadable, "Io(unexpected end of input)"}},
      {"an unknown simple value",
       positional<S>(hex("81f0")),
       {unreadable, "Semantic(Some(1), \"invalid type: simple, expected known simple value\")"}},
      {"[] of indefinite length, no arguments", positional<>(hex("9fff")), {"ok"}},
      {"[] of indefinite length, one text", positional<S>(hex("9fff")), {as_unit, from_cbor, length(1, 0)}},
      {"the list wrapped, in indefinite lengths", positional<S, S>(hex("9f 9f 6161 6162 ff ff")), {"ok"}},
      {"three of indefinite length for two",
       positional<S, S>(hex("9f 6161 6162 6163 ff")),
       {as_args, from_cbor, length(2, 3)}},
      {"a text in chunks", positional<S>(hex("81 7f 6161 6162 ff")), {"ok"}},
      {"a text for a u32: the first failure keeps its quote",
       positional<std::uint32_t>(enc(Array{"x"})),
       {as_newtype, from_cbor, "invalid type: string \"x\", expected a u32"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(PositionalArgs, DecodeValueLeavesItsValueAsItWas) {
  const Value value = Array{"a", 2};
  EXPECT_EQ((decode_value<std::string, std::uint32_t>(value)), std::tuple(std::string("a"), 2u));
  EXPECT_EQ(decode_value<std::string>(value).error().chain(), (Chain{from_cbor, length(1, 2)}));
  EXPECT_EQ(value, Value(Array{"a", 2}));
}

}  // namespace
}  // namespace velkor::abi::test
