// The devkit host's JSON view of what the plug-in sends: every CBOR form it can meet, and replies
// deeper than anyone would read, shown to a depth of its own without recursion.
#include "devkit/host/convert.h"

#include "codec/cbor_writer.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <string>

namespace velkor::devkit {
namespace {

Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(CborToJson, ShowsEachFormAndSaysWhyBytesDoNotRead) {
  struct Case {
    std::string hex;
    std::string json;
  };
  // The width of a float is lost here: the half, single and double forms of 1.5 all give 1.5E0. An
  // integer below the 64-bit signed range turns into a rounded double, and bytes become base64, 01
  // 02 giving "AQI=". An unreadable input gives the $unreadable object alone, without the part
  // read before the fault.
  const Case cases[] = {
      {"", "null"},
      {"00", "0"},
      {"3903e7", "-1000"},
      {"3bffffffffffffffff", "-1.8446744073709552E19"},
      {"f4", "false"},
      {"f6", "null"},
      {"f93e00", "1.5E0"},
      {"fa3fc00000", "1.5E0"},
      {"fb3ff8000000000000", "1.5E0"},
      {"6161", "\"a\""},
      {"420102", "{\"$bytes\":\"AQI=\"}"},
      {"a2616101616280", "{\"a\":1,\"b\":[]}"},
      {"bf6161a0ff", "{\"a\":{}}"},
      {"9f01ff", "[1]"},
      {"c11a00000001", "{\"$tag\":1,\"value\":1}"},
      {"82", "{\"$unreadable\":\"cbor ended early\"}"},
      {"9bffffffffffffffff", "{\"$unreadable\":\"cbor ended early\"}"},
      {"0000", "{\"$unreadable\":\"bytes after the item\"}"},
      {"ff", "{\"$unreadable\":\"a break out of place\"}"},
      {"1c", "{\"$unreadable\":\"an encoding this host does not show\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(boost::json::serialize(cbor_bytes_to_json(from_hex(c.hex))), c.json) << c.hex;
}

// Each round nests two containers, a map and the array under its key, so the input is 200,000
// containers deep.
TEST(CborToJson, AHundredThousandLevelsShowSixtyFour) {
  Bytes deep;
  cbor::Writer w(deep);
  constexpr int kLevels = 100'000;
  for (int i = 0; i < kLevels; ++i) {
    // 0xBF opens a map of indefinite length. It goes straight into the buffer the writer also
    // fills, so the order of these calls is the order of the bytes.
    deep.push_back(0xBF);
    w.text("children");
    // The array's single item is the next round's map or, in the last round, the null.
    w.array(1);
  }
  w.null();
  // One break for each open map; the arrays have a fixed length and end by themselves.
  for (int i = 0; i < kLevels; ++i) deep.push_back(0xFF);
  const std::string shown = boost::json::serialize(cbor_bytes_to_json(deep));
  std::string expected;
  // 32 pairs of map and array make the 64 levels shown; the 65th container, a map, is replaced by
  // the "…" string.
  for (int i = 0; i < 32; ++i) expected += "{\"children\":[";
  expected += "\"…\"";
  for (int i = 0; i < 32; ++i) expected += "]}";
  EXPECT_EQ(shown, expected);
}

}  // namespace
}  // namespace velkor::devkit
