/*
 * Checks the text that `to_string` and `append` make of records, enums, unions, optionals,
 * containers and strings. The types below are declared to the codec through macros, and the
 * printed names and field order come from those declarations. The tables then compare whole output
 * strings, so a change in spacing, order or escaping shows up.
 */
#include "codec/debug_form.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velkor::debug {
namespace {

struct ZombieTimerCountResponse {
  std::uint64_t count = 0;
};
VELKOR_RECORD(ZombieTimerCountResponse, (count))

struct ProcessStartedResponse {
  std::string process_id;
  std::optional<std::uint32_t> pid;
};
VELKOR_RECORD(ProcessStartedResponse, (process_id, pid))

struct LayerCreatedResponse {};
// With no fields the record shows as its bare name, without braces.
VELKOR_RECORD(LayerCreatedResponse, ())

enum class Encoding { Utf8, Base64 };
// The names show as spelled here. A number that matches no enumerator shows as that number, such
// as 5.
VELKOR_ENUM(Encoding, codec::keep_case, Utf8, Base64)

struct FileContent {
  Encoding encoding = Encoding::Utf8;
  Bytes content;
  // Shown as a list of numbers, just as `Bytes` is.
  std::vector<std::uint8_t> raw;
  // `std::map` sorts its keys, so entries given as b, a show as a, b; the integer keys of
  // `handlers` sort as numbers, 2 before 15.
  std::map<std::string, std::int64_t> sizes;
  std::map<std::uint32_t, std::vector<std::string>> handlers;
  std::optional<ProcessStartedResponse> started;
  bool done = false;
};
VELKOR_RECORD(FileContent, (encoding, content, raw, sizes, handlers, started, done))

struct Response {
  std::variant<ZombieTimerCountResponse, ProcessStartedResponse, LayerCreatedResponse, std::string> value;
};
// The names pair with the alternatives of the variant by position, so the two lists must keep the
// same order. A record shows its own name again inside the label, while the string shows as
// Text("x").
VELKOR_UNION(Response, codec::externally_tagged, "ZombieTimerCountResponse", "ProcessStartedResponse",
             "LayerCreatedResponse", "Text")

TEST(DebugForm, ShowsValuesAsErrorMessagesQuoteThem) {
  struct Case {
    std::string shown;
    std::string expected;
  };
  // An optional shows as None or as Some around its content, and nested ones keep their layers: an
  // outer optional holding an empty one gives Some(None).
  const Case cases[] = {
      {to_string(Response{ZombieTimerCountResponse{3}}),
       "ZombieTimerCountResponse(ZombieTimerCountResponse { count: 3 })"},
      {to_string(Response{ProcessStartedResponse{"p1", std::nullopt}}),
       R"(ProcessStartedResponse(ProcessStartedResponse { process_id: "p1", pid: None }))"},
      {to_string(Response{ProcessStartedResponse{"", 7}}),
       R"(ProcessStartedResponse(ProcessStartedResponse { process_id: "", pid: Some(7) }))"},
      {to_string(Response{LayerCreatedResponse{}}), "LayerCreatedResponse(LayerCreatedResponse)"},
      {to_string(Response{std::string("x")}), R"(Text("x"))"},
      {to_string(FileContent{}),
       "FileContent { encoding: Utf8, content: [], raw: [], sizes: {}, handlers: {}, started: None, done: false }"},
      {to_string(FileContent{.encoding = Encoding::Base64,
                             .content = Bytes(std::string_view("\0\x7f\xff", 3)),
                             .raw = {1, 2},
                             .sizes = {{"b", -1}, {"a", 2}},
                             .handlers = {{15, {"term", "x"}}, {2, {}}},
                             .started = ProcessStartedResponse{"p", 1},
                             .done = true}),
       "FileContent { encoding: Base64, content: [0, 127, 255], raw: [1, 2], sizes: {\"a\": 2, \"b\": -1}, "
       "handlers: {2: [], 15: [\"term\", \"x\"]}, started: Some(ProcessStartedResponse { process_id: \"p\", pid: "
       "Some(1) }), done: true }"},
      {to_string(static_cast<Encoding>(5)), "5"},
      {to_string(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {to_string(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {to_string(std::optional<std::optional<bool>>(std::optional<bool>())), "Some(None)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.shown, c.expected);
}

TEST(DebugForm, EscapesTextsThatWouldNotShowAsThemselves) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"plain text, 'quoted'", R"("plain text, 'quoted'")"},
      {"say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
      {"\xc2\x85|\xc2\xa0|\xc2\xad|\xe2\x80\x8b|\xe2\x80\xa8|\xef\xbb\xbf|\xee\x80\x80",
       R"("\u{85}|\u{a0}|\u{ad}|\u{200b}|\u{2028}|\u{feff}|\u{e000}")"},
      {"bad \xff byte", "\"bad \xef\xbf\xbd byte\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.text), c.shown) << c.shown;
}

TEST(DebugForm, AppendsToWhatIsThere) {
  std::string out = "unexpected response: ";
  append(out, Response{ZombieTimerCountResponse{0}});
  EXPECT_EQ(out, "unexpected response: ZombieTimerCountResponse(ZombieTimerCountResponse { count: 0 })");
}

}  // namespace
}  // namespace velkor::debug
