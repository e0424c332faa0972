// The SQL gateway: parameters as the host's CBOR, its answers as rows, and statements through the
// devkit host's SQLite.
#include "velkor-actor-plugin/persistence/gateway.h"

#include "persistence/storage_fixture.h"
#include "testing/hex.h"

#include <boost/json.hpp>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace velkor::plugin::persistence {
namespace {

namespace bj = boost::json;
using testing::hex;

// Each number takes the smallest CBOR form that still holds it exactly: 1.5 fits a half float
// (f93e00), 100000.0 needs a single, 0.1 only survives as a double. Negatives are stored as -1 -
// n, so -300 becomes 39 012b, where 012b is 299. Object keys keep insertion order, "b" before "a",
// not sorted.
TEST(CborParams, AreOneArrayOfShortestItems) {
  struct Case {
    Params params;
    std::string bytes;
  };
  const Case cases[] = {
      {{}, "80"},
      {{1, "a", nullptr}, "83 01 6161 f6"},
      {{1.5}, "81 f93e00"},
      {{true, false, -1, -300}, "84 f5 f4 20 39012b"},
      {{std::uint64_t{18446744073709551615ull}, std::int64_t{-9223372036854775807 - 1}},
       "82 1bffffffffffffffff 3b7fffffffffffffff"},
      {{100000.0, 0.1}, "82 fa47c35000 fb3fb999999999999a"},
      {{bj::object{{"b", 1}, {"a", bj::array{2, "x"}}}}, "81 a2 6161 82 02 6178 6162 01"},
  };
  for (const auto& c : cases) EXPECT_EQ(cbor_params(c.params).value(), hex(c.bytes)) << bj::serialize(c.params);
}

// sql_params encodes typed C++ arguments directly, cbor_params goes through JSON values; the two
// must agree byte for byte, so either can feed the same statement.
TEST(SqlParams, AreTheBytesOfTheSameJsonParams) {
  const std::string text(300, 'x');
  const std::optional<std::string> none;
  const std::optional<bj::string> content = bj::string("aGk=");
  EXPECT_EQ(sql_params(), cbor_params({}).value());
  EXPECT_EQ(sql_params("/", 16877, std::int64_t{-1}, std::int64_t{-300}, nullptr, true, false),
            cbor_params({"/", 16877, -1, -300, nullptr, true, false}).value());
  // An empty optional becomes null and a filled one its plain text, while an empty string stays
  // text and must not turn into null. The 300 characters need a two-byte length head.
  EXPECT_EQ(sql_params(std::string_view(text), std::numeric_limits<std::int64_t>::min(),
                       std::numeric_limits<std::uint64_t>::max(), none, content, bj::string("")),
            cbor_params({text, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(),
                         nullptr, "aGk=", ""})
                .value());
  // Heads at every width: 23 and 24, 255 and 256, 65535 and 65536, 2^32.
  for (const std::int64_t n : {23LL, 24LL, 255LL, 256LL, 65535LL, 65536LL, 4294967296LL, -24LL, -25LL, -4294967297LL})
    EXPECT_EQ(sql_params(n, std::string(static_cast<std::size_t>(n < 0 ? 0 : n % 70000), 'a')),
              cbor_params({n, std::string(static_cast<std::size_t>(n < 0 ? 0 : n % 70000), 'a')}).value())
        << n;
}

TEST(DecodeRows, TakesTheMapsOfATopArrayAndRefusesWhatJsonCannotHold) {
  struct Case {
    std::string bytes;
    std::string rows;  // JSON of the rows, or "!" for a failure
  };
  // Empty input, a lone null and a top-level map all count as zero rows, not as failures, and the
  // 5 between two maps is skipped. JSON has no NaN or infinity, so both become null. Tags c2 and
  // c3 are big integers: bytes 0100 give 256, and c3 over 00 gives -1 - 0 = -1.
  const Case cases[] = {
      {"", "[]"},
      {"f6", "[]"},
      {"a1 6161 01", "[]"},
      {"83 a1 6161 01 05 a1 6162 f6", R"([{"a":1},{"b":null}])"},
      {"81 a2 6161 01 6161 02", R"([{"a":2}])"},  // of repeated keys the last stays
      {"81 a1 6161 fb7ff8000000000000", R"([{"a":null}])"},
      {"81 a1 6161 f97c00", R"([{"a":null}])"},
      {"81 a1 6161 f7", R"([{"a":null}])"},
      {"81 a1 6161 c2 42 0100", R"([{"a":256}])"},
      {"81 a1 6161 c3 41 00", R"([{"a":-1}])"},
      {"81 a1 6161 1bffffffffffffffff", R"([{"a":18446744073709551615}])"},
      {"81 a1 6161 3b7fffffffffffffff", R"([{"a":-9223372036854775808}])"},
      {"81 a1 6161 3b8000000000000000", "!"},  // below the signed range
      {"81 a1 6161 42 0102", "!"},            // a byte string
      {"82 a0 a1 6161 81 42 0102", "!"},      // a byte string anywhere fails everything
      {"81 a1 6161 c1 01", "!"},               // another tag
      {"81 a1 01 02", "!"},                    // a key that is not text
      {"81 a1 6161 f0", "!"},                  // another simple value
      {"ff", "!"},
      {"82 a1 6161 01", "!"},  // cut short
  };
  for (const auto& c : cases) {
    // The decoded bytes are a temporary that is gone after this statement, so the rows read below
    // must not point into them.
    auto rows = decode_rows(hex(c.bytes).span());
    if (c.rows == "!") {
      EXPECT_FALSE(rows) << c.bytes;
      continue;
    }
    // ASSERT leaves the test on failure, which keeps the dereference below from touching an error
    // result.
    ASSERT_TRUE(rows) << c.bytes << ": " << rows.error().text();
    bj::array got;
    for (auto& r : *rows) got.push_back(r);
    EXPECT_EQ(bj::serialize(got), c.rows) << c.bytes;
  }
  // Containers nest up to 256 levels (the top array, the row, 254 arrays); one more does not.
  const auto nested = [](int depth) {
    std::string s = "81 a1 6161";
    for (int i = 0; i < depth; ++i) s += " 81";
    return s + " 01";
  };
  EXPECT_TRUE(decode_rows(hex(nested(254)).span()));
  EXPECT_FALSE(decode_rows(hex(nested(255)).span()));
}

TEST(NowMs, TruncatesAndStopsAtTheEpoch) {
  using std::chrono::system_clock;
  // 1,999,900 microseconds are 1999.9 ms, which must give 1999 and not round up to 2000.
  EXPECT_EQ(ms_since_epoch(system_clock::time_point(std::chrono::microseconds(1'999'900))), 1999);
  // Times before the epoch clamp to 0 instead of giving -5000.
  EXPECT_EQ(ms_since_epoch(system_clock::time_point(std::chrono::seconds(-5))), 0);
  EXPECT_GT(now_ms(), 1'700'000'000'000);
}

// Adds nothing to Storage; it only gives the tests below their suite name.
class Gateway : public Storage {};

TEST_F(Gateway, StatementsRunThroughTheHostAndRowsComeBackByColumn) {
  ASSERT_TRUE(run(run_stmt(ctx(), "CREATE TABLE t (i INTEGER, r REAL, s TEXT, n)", {})));
  ASSERT_TRUE(run(run_stmt(ctx(), "INSERT INTO t VALUES (?, ?, ?, ?)", {-7, 2.5, "x\u00e9", nullptr})));
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it only comes back intact if
  // integers never pass through floating point. SQLite has no boolean type, so true is read back
  // as 1.
  ASSERT_TRUE(run(run_stmt(ctx(), "INSERT INTO t VALUES (?, ?, ?, ?)", {9007199254740993, 0.0, "", true})));
  // Keys are the result's column names, so the alias "real" replaces r. ORDER BY fixes the row
  // order the text comparison relies on.
  auto rows = run(query_rows(ctx(), "SELECT i, r AS real, s, n FROM t ORDER BY i", {}));
  ASSERT_TRUE(rows) << rows.error().text();
  bj::array got;
  for (auto& r : *rows) got.push_back(r);
  EXPECT_EQ(bj::serialize(got), R"([{"i":-7,"real":2.5E0,"s":"xé","n":null},{"i":9007199254740993,"real":0E0,"s":"","n":1}])");
  // A query that matches nothing succeeds with an empty list.
  auto none = run(query_rows(ctx(), "SELECT i FROM t WHERE i = ?", {42}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A failure is the host's text, whole.
  auto bad = run(query_rows(ctx(), "SELECT x FROM nowhere", {}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "no such table: nowhere");
  // An argument of 1 makes the very next statement fail; the count of 2 below shows that the
  // failed DELETE removed nothing.
  host().fail_statement_in(1);
  auto injected = run(run_stmt(ctx(), "DELETE FROM t", {}));
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().text(), "injected failure");
  EXPECT_EQ(column("SELECT count(*) FROM t"), (std::vector<std::string>{"2"}));
}

TEST_F(Gateway, TheSchemaCanBeSubmittedAgainWithoutEffect) {
  // This insert succeeds before the test calls migrate, so the tables already exist and the call
  // below is a repeat.
  ASSERT_TRUE(run(run_stmt(ctx(), "INSERT INTO velkor_sessions VALUES (?, ?, ?, ?, ?)", {"s", "a", "{}", nullptr, 1})));
  ASSERT_TRUE(run(migrate(ctx())));
  // The surviving row shows that migrating again does not drop or recreate the table.
  EXPECT_EQ(column("SELECT session_id FROM velkor_sessions"), (std::vector<std::string>{"s"}));
  host().fail_statement_in(1);
  auto failed = run(migrate(ctx()));
  ASSERT_FALSE(failed);
  // Unlike run_stmt, which passes the host's text on bare, migrate puts its own prefix before it.
  EXPECT_EQ(failed.error().text(), "velkor schema migration failed: injected failure");
}

}  // namespace
}  // namespace velkor::plugin::persistence
