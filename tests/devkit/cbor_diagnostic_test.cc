// The devkit host's raw form of CBOR: the diagnostic notation of every kind of item, in the item's
// own order, and what it shows of bytes that do not read.
#include "devkit/host/diagnostic.h"

#include "support/bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor::devkit {
namespace {

// Takes two hex digits for each byte, so "1818" gives 0x18 0x18. An odd last digit is left out,
// and an empty string gives no bytes, which the first row of the table relies on.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  // The bound adds to i instead of subtracting from size(), which is unsigned and would wrap round
  // for an empty string.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(CborDiagnostic, WritesEachItemAsItsBytesHaveIt) {
  struct Case {
    std::string hex;
    std::string diag;
  };
  // Negative integers hold -1 - n: 3903e7 carries 0x03e7 = 999, so it reads -1000, and 3b with
  // eight ff bytes is -2^64, which no 64-bit integer holds. A half float such as f93e00 has
  // exponent 15 (a factor of 1) and fraction 512/1024, hence 1.5. In the unreadable rows the
  // brackets already opened stay open: 8201 promises two items and brings one, so "[1, " is
  // followed by the reason and no "]". The 9b row claims 2^64 - 1 items, so the claimed count must
  // not decide how much memory is set aside.
  const Case cases[] = {
      {"", ""},
      {"00", "0"},
      {"1818", "24"},
      {"1bffffffffffffffff", "18446744073709551615"},
      {"3903e7", "-1000"},
      {"3bffffffffffffffff", "-18446744073709551616"},
      {"40", "h''"},
      {"4401020304", "h'01020304'"},
      {"6449455446", R"("IETF")"},
      {"69225c0a01c3bce6b0b4", R"("\"\\\n\u0001ü水")"},
      {"80", "[]"},
      {"8301820203820405", "[1, [2, 3], [4, 5]]"},
      {"a26162016161820203", R"({"b": 1, "a": [2, 3]})"},  // keys in their own order
      {"a2616ba1616ea0010a", R"({"k": {"n": {}}, 1: 10})"},
      {"c074323031332d30332d32315432303a30343a30305a", R"(0("2013-03-21T20:04:00Z"))"},
      {"d8184401020304", "24(h'01020304')"},
      {"f90000", "0.0"},
      {"f98000", "-0.0"},
      {"f93e00", "1.5"},
      {"fb3ff199999999999a", "1.1"},
      {"fa47c35000", "100000.0"},
      {"fa7f7fffff", "3.4028234663852886e+38"},
      {"fb7e37e43c8800759c", "1.0e+300"},
      {"f90001", "5.960464477539063e-8"},
      {"fbc010666666666666", "-4.1"},
      {"f97c00", "Infinity"},
      {"f9fc00", "-Infinity"},
      {"f97e00", "NaN"},
      {"f4", "false"},
      {"f5", "true"},
      {"f6", "null"},
      {"f7", "undefined"},
      {"f0", "simple(16)"},
      {"f8ff", "simple(255)"},
      {"5f42010243030405ff", "(_ h'0102', h'030405')"},
      {"7f657374726561646d696e67ff", R"((_ "strea", "ming"))"},
      {"5fff", "''_"},
      {"7fff", R"(""_)"},
      {"9fff", "[_ ]"},
      {"9f018202039f0405ffff", "[_ 1, [2, 3], [_ 4, 5]]"},
      {"bf61610161629f0203ffff", R"({_ "a": 1, "b": [_ 2, 3]})"},
      // What does not read: what came before the fault, then why.
      {"82", "[<unreadable: cbor ended early>"},
      {"8201", "[1, <unreadable: cbor ended early>"},
      {"a16161a26162", R"({"a": {"b": <unreadable: cbor ended early>)"},
      {"a26161", R"({"a": <unreadable: cbor ended early>)"},
      {"4301", "<unreadable: cbor ended early>"},
      {"1901", "<unreadable: cbor ended early>"},
      {"c1", "1(<unreadable: cbor ended early>"},
      {"9bffffffffffffffff00", "[0, <unreadable: cbor ended early>"},
      {"000000", "0 <unreadable: 2 bytes after the item>"},
      {"ff", "<unreadable: a break out of place>"},
      {"81ff", "[<unreadable: a break out of place>"},
      {"bf6161ff", R"({_ "a" <unreadable: a break after a key with no value>)"},
      {"5f6161ff", "(_ <unreadable: an indefinite-length string holds a chunk of another kind>"},
      {"1f", "<unreadable: major type 0 has no indefinite length>"},
      {"1c", "<unreadable: reserved additional information 28>"},
      {"f818", "<unreadable: simple value 24 in two bytes>"},
      {"62c328", "<unreadable: a text string that is not UTF-8>"},
  };
  // The span points into the temporary from from_hex, which lives until the end of the whole
  // expression, so it stays valid during the call. The hex is printed on failure to tell which row
  // it was, and the later rows still run.
  for (const Case& c : cases) EXPECT_EQ(cbor_diagnostic(from_hex(c.hex).span()), c.diag) << c.hex;
}

}  // namespace
}  // namespace velkor::devkit
