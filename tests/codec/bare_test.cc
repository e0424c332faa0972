/*
 * Holds a compact binary encoding to exact bytes in both directions. Expected encodings are
 * spelled as spaced lowercase hex: encoded() brings a value into that form, unhex() turns such
 * text back into bytes for decode, and failure() boils a read down to its message. The records,
 * unions and enum declared near the top give nested shapes whose tags and lengths can be worked
 * out by hand. Reader is driven directly where the number of bytes consumed matters, and write
 * takes a Splice where one text is supplied in pieces.
 */
#include "codec/bare.h"

#include <gtest/gtest.h>

#include <boost/mp11/algorithm.hpp>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::bare {
namespace {

std::string hex(std::span<const std::uint8_t> b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t c : b) {
    // The separator goes before each byte but the first, so empty input gives an empty string and
    // the bytes 1, 255 give "01 ff".
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

Bytes unhex(std::string_view text) {
  Bytes out;
  // Holds a high digit waiting for its partner. The empty state is -1 because 0 is a digit like
  // the others: for "0f", hi becomes 0 and the f then pushes 0 * 16 + 15 = 15.
  int hi = -1;
  for (char c : text) {
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    // This is what lets the literals contain spaces. Uppercase letters are skipped too, so bytes
    // must be written in lowercase, and a digit left without a partner at the end adds no byte.
    if (d < 0) continue;
    if (hi < 0) {
      hi = d;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + d));
      hi = -1;
    }
  }
  return out;
}

// The encoding as hexadecimal; the size found beforehand must be its size.
template <class T>
std::string encoded(const T& v) {
  const Bytes bytes = encode(v);
  EXPECT_EQ(encoded_size(v), bytes.size());
  return hex(bytes.span());
}

// The failure message of reading a T from the bytes, or "ok".
template <class T>
std::string failure(std::string_view bytes) {
  // Named so that the storage behind the span lasts while decode reads from it.
  const Bytes in = unhex(bytes);
  const auto r = decode<T>(in.span());
  return r ? "ok" : r.error().text();
}

// A frame shaped like the sidecar's: a schema, an id, an ownership scope and a payload union whose
// tag 22 is a variant without fields.
struct Schema {
  std::string name;
  std::uint16_t version = 0;
  friend bool operator==(const Schema&, const Schema&) = default;
};
VELKOR_RECORD(Schema, (name, version))

struct Connection {
  std::string connection_id;
  friend bool operator==(const Connection&, const Connection&) = default;
};
VELKOR_RECORD(Connection, (connection_id))

struct Session {
  std::string connection_id;
  std::string session_id;
  friend bool operator==(const Session&, const Session&) = default;
};
VELKOR_RECORD(Session, (connection_id, session_id))

struct VmOwnership {
  std::string connection_id;
  std::string session_id;
  std::string vm_id;
  friend bool operator==(const VmOwnership&, const VmOwnership&) = default;
};
VELKOR_RECORD(VmOwnership, (connection_id, session_id, vm_id))

struct Ownership {
  std::variant<Connection, Session, VmOwnership> value;
  friend bool operator==(const Ownership&, const Ownership&) = default;
};
// The position in the variant is the tag that gets written: Connection 0, Session 1, VmOwnership
// 2. The names given here do not appear in the bytes, so reordering the alternatives would change
// the encoding.
VELKOR_UNION(Ownership, codec::externally_tagged, "Connection", "Session", "Vm")

struct Filler {
  std::uint8_t x = 0;
  friend bool operator==(const Filler&, const Filler&) = default;
};
VELKOR_RECORD(Filler, (x))

struct Ping {
  friend bool operator==(const Ping&, const Ping&) = default;
};
// With no fields a Ping takes no bytes of its own, so a payload holding one is just its tag.
VELKOR_RECORD(Ping, ())

struct Note {
  std::string text;
  friend bool operator==(const Note&, const Note&) = default;
};
VELKOR_RECORD(Note, (text))

struct Payload {
  // Twenty-two Filler alternatives take indices 0 to 21, which puts Ping at 22 and Note at 23.
  // Ping and Note each occur once, so std::get<Note> works by type, while Filler could only be
  // reached by index.
  boost::mp11::mp_append<boost::mp11::mp_repeat_c<std::variant<Filler>, 22>, std::variant<Ping, Note>> value;
  friend bool operator==(const Payload&, const Payload&) = default;
};
VELKOR_UNION(Payload, codec::externally_tagged)

struct RequestFrame {
  Schema schema;
  std::int64_t request_id = 0;
  Ownership ownership;
  Payload payload;
  friend bool operator==(const RequestFrame&, const RequestFrame&) = default;
};
VELKOR_RECORD(RequestFrame, (schema, request_id, ownership, payload))

struct EventFrame {
  Schema schema;
  Ownership ownership;
  Payload payload;
  friend bool operator==(const EventFrame&, const EventFrame&) = default;
};
VELKOR_RECORD(EventFrame, (schema, ownership, payload))

struct Frame {
  std::variant<RequestFrame, EventFrame> value;
  friend bool operator==(const Frame&, const Frame&) = default;
};
VELKOR_UNION(Frame, codec::externally_tagged, "RequestFrame", "EventFrame")

enum class Mode { Allow, Ask, Deny };
// An enumerator is written as its place in this list, so Deny is 02.
VELKOR_ENUM(Mode, codec::keep_case, Allow, Ask, Deny)

Payload ping() {
  Payload p;
  // Chosen by index so that the expected tag is plain: 22 is 16 in hexadecimal, the last byte of
  // both example frames.
  p.value.emplace<22>();
  return p;
}

Payload note(std::string text) {
  Payload p;
  p.value.emplace<23>(Note{std::move(text)});
  return p;
}

// 0x15 is 21, the length of "velkor-native-sidecar"; its characters follow, then version 7 as a
// u16 with the low byte first.
constexpr std::string_view schema_hex =
    "15 76 65 6c 6b 6f 72 2d 6e 61 74 69 76 65 2d 73 69 64 65 63 61 72 07 00";

TEST(Bare, WritesTheExampleFramesByteForByte) {
  // In order: frame tag 00, the schema, request id 1 in eight bytes, ownership tag 00 with the
  // two-byte text "c1", and payload tag 16.
  const Frame request{RequestFrame{{"velkor-native-sidecar", 7}, 1, {Connection{"c1"}}, ping()}};
  const std::string request_hex =
      "00 " + std::string(schema_hex) + " 01 00 00 00 00 00 00 00 00 02 63 31 16";
  EXPECT_EQ(encoded(request), request_hex);
  EXPECT_EQ(decode<Frame>(unhex(request_hex).span()), request);

  // An event frame has no request id: the ownership scope follows the schema.
  const Frame event{EventFrame{{"velkor-native-sidecar", 7}, {Session{"c1", "s"}}, ping()}};
  // Frame tag 01 and the schema, then ownership tag 01 for Session with "c1" and "s", and the
  // payload tag at the end.
  const std::string event_hex = "01 " + std::string(schema_hex) + " 01 02 63 31 01 73 16";
  EXPECT_EQ(encoded(event), event_hex);
  EXPECT_EQ(decode<Frame>(unhex(event_hex).span()), event);
}

TEST(Bare, WritesLengthsTagsAndScalarsAsTheEncodingSays) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string hex;
  };
  // 127 is the largest length that fits in one varint byte. 200 is 1 * 128 + 72, so it takes two:
  // 72 with the continuation bit set is c8, then 01. Only the length is compared, hence the substr
  // calls, which count two hex digits per byte plus a space.
  const std::string t127(127, 'a'), t200(200, 'a');
  // Integers are fixed width with the low byte first, while lengths, counts and tags are varints.
  // The map comes out sorted because std::map iterates by key, so "a" precedes "b" whatever the
  // initializer's order. Mode 9 matches no enumerator and is written as 03, one past the last
  // index, which the reader refuses as an enum index.
  const Case cases[] = {
      {"text of 127", encoded(t127).substr(0, 2), "7f"},
      {"text of 200", encoded(t200).substr(0, 5), "c8 01"},
      {"empty text", encoded(std::string()), "00"},
      {"absent optional", encoded(std::optional<std::string>()), "00"},
      {"present empty text", encoded(std::optional<std::string>("")), "01 00"},
      {"bool", encoded(true), "01"},
      {"u16", encoded(std::uint16_t{0x1234}), "34 12"},
      {"i32 -2", encoded(std::int32_t{-2}), "fe ff ff ff"},
      {"i64 min", encoded(std::numeric_limits<std::int64_t>::min()), "00 00 00 00 00 00 00 80"},
      {"u64 max", encoded(std::numeric_limits<std::uint64_t>::max()), "ff ff ff ff ff ff ff ff"},
      {"byte string", encoded(Bytes(std::string_view("\x01\xff", 2))), "02 01 ff"},
      {"u8 list is a byte string", encoded(std::vector<std::uint8_t>{1, 255}), "02 01 ff"},
      {"list", encoded(std::vector<std::uint16_t>{1, 2}), "02 01 00 02 00"},
      {"map in its own order", encoded(std::map<std::string, std::uint8_t>{{"b", 1}, {"a", 2}}),
       "02 01 61 02 01 62 01"},
      {"u32 map key", encoded(std::map<std::uint32_t, bool>{{7, true}}), "01 07 00 00 00 01"},
      {"enum", encoded(Mode::Deny), "02"},
      {"enum outside its declaration", encoded(static_cast<Mode>(9)), "03"},
      {"union holding a record", encoded(Ownership{VmOwnership{"c", "s", "v"}}), "02 01 63 01 73 01 76"},
      {"payload tag 23", encoded(note("x")), "17 01 78"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.bytes, c.hex) << c.what;
}

TEST(Bare, WritesVarintsSevenBitsAtATime) {
  // Each byte carries seven bits, lowest group first, with the top bit set on all but the last.
  // 16384 is 2^14, so two empty groups precede the 1. For 2^32 four groups cover 28 bits and leave
  // 1 << 4, which is 10 in hexadecimal. The largest u64 fills nine groups, 63 bits, and leaves a
  // single bit for the tenth byte.
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "00"},
      {127, "7f"},
      {128, "80 01"},
      {200, "c8 01"},
      {16384, "80 80 01"},
      {std::uint64_t{1} << 32, "80 80 80 80 10"},
      {std::numeric_limits<std::uint64_t>::max(), "ff ff ff ff ff ff ff ff ff 01"},
  };
  for (const auto& [value, bytes] : cases) {
    Bytes out;
    detail::put_varint(out, value);
    EXPECT_EQ(hex(out.span()), bytes) << value;
    EXPECT_EQ(detail::varint_size(value), out.size()) << value;
  }
}

TEST(Bare, WritesASplicedTextAsTheValueHoldingItsJoinedPiecesWouldBe) {
  const std::string long_piece(300, 'b');  // the joined length takes two bytes
  // No pieces at all, a single piece, and several with an empty one among them. The last joins to
  // 1 + 0 + 300 + 1 = 302 bytes.
  const std::vector<std::string_view> texts[] = {{}, {"hi"}, {"a", "", long_piece, "z"}};
  // The hole is a text in the middle of the frame (the session's id) or its last one (the note's).
  for (const bool last : {false, true}) {
    for (const auto& pieces : texts) {
      std::string joined;
      for (std::string_view piece : pieces) joined += piece;
      const auto frame = [&](std::string session, std::string text) {
        return Frame{EventFrame{{"velkor-native-sidecar", 7}, {Session{"c1", std::move(session)}}, note(std::move(text))}};
      };
      // The hole itself is left empty. When it is the session id, the note is empty as well, so
      // only the address in the splice tells the two texts apart.
      const Frame holed = frame(last ? "s" : "", "");
      // Must be a reference into holed: the splice points at a string by address, and a copy of
      // the event would have its strings elsewhere.
      const auto& event = std::get<EventFrame>(holed.value);
      const Splice splice{last ? &std::get<Note>(event.payload.value).text : &std::get<Session>(event.ownership.value).session_id,
                          pieces};
      Bytes out;
      write(out, holed, &splice);
      SCOPED_TRACE(joined.size());
      EXPECT_EQ(hex(out.span()), encoded(last ? frame("s", joined) : frame(joined, "")));
      // The size has to count the joined text and its longer length prefix, not the empty string
      // standing in the frame.
      EXPECT_EQ(encoded_size(holed, &splice), out.size());
    }
  }
}

TEST(Bare, ReportsEveryFaultWithItsMessage) {
  struct Case {
    const char* what;
    // Points at one instance of failure<T>, so a single table can cover reads of different types.
    std::string (*read)(std::string_view);
    std::string bytes;
    std::string message;
  };
  const std::string end = "unexpected end of input";
  const std::string varint = "continuation bit indicated an invalid variable-length integer";
  // The order of checks shows in the messages. A varint is judged first: nine bytes carry 63 bits,
  // so a tenth may only be 00 or 01, and a tag ending in 7f there fails as a varint. Next comes
  // the u32 limit, then the variant range, so tag 2^32 and tag 4294967295 fail differently. The
  // largest u64 is a valid length and fails only because the input ends. In the UTF-8 cases, 28
  // cannot continue c3, and ed a0 80 would be the surrogate U+D800.
  const Case cases[] = {
      {"tag 2^32", failure<Ownership>, "80 80 80 80 10", "Enum identifiers larger than u32 are not supported"},
      {"ownership tag 3", failure<Ownership>, "03", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"frame tag 2", failure<Frame>, "02", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"u32 max tag", failure<Payload>, "ff ff ff ff 0f",
       "invalid value: integer `4294967295`, expected variant index 0 <= i < 24"},
      {"enum index 3", failure<Mode>, "03", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"enum index 2^32", failure<Mode>, "80 80 80 80 10", "Enum identifiers larger than u32 are not supported"},
      {"bad utf-8", failure<std::string>, "02 c3 28", "invalid utf-8 in string"},
      {"surrogate", failure<std::string>, "03 ed a0 80", "invalid utf-8 in string"},
      {"text cut short", failure<std::string>, "05 61 62", end},
      {"bytes cut short", failure<Bytes>, "03 01 02", end},
      {"nothing", failure<bool>, "", end},
      {"u16 cut short", failure<std::uint16_t>, "01", end},
      {"i64 cut short", failure<std::int64_t>, "01 02 03 04 05 06 07", end},
      {"optional without its value", failure<std::optional<std::uint32_t>>, "01", end},
      {"list cut short", failure<std::vector<std::string>>, "02 00", end},
      {"map value missing", failure<std::map<std::string, std::string>>, "01 01 61", end},
      {"varint cut short", failure<Bytes>, "80", end},
      {"ten-byte varint too large", failure<Bytes>, "ff ff ff ff ff ff ff ff ff 01", end},
      {"tenth varint byte 2", failure<Bytes>, "ff ff ff ff ff ff ff ff ff 02", varint},
      {"eleven-byte varint", failure<Bytes>, "80 80 80 80 80 80 80 80 80 80 00", varint},
      {"tenth byte of a tag", failure<Mode>, "80 80 80 80 80 80 80 80 80 7f", varint},
      {"frame with ownership tag 3", failure<Frame>, "00 " + std::string(schema_hex) + " 01 00 00 00 00 00 00 00 03",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"frame ending inside the payload", failure<Frame>,
       "00 " + std::string(schema_hex) + " 01 00 00 00 00 00 00 00 00 02 63 31 17 05 61", end},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.bytes), c.message) << c.what;
}

TEST(Bare, FailsAtTheEndOfInputRatherThanTrustingAHugeCount) {
  // Eight bytes of empty groups cover 56 bits and the last adds 16 * 2^56. The count itself is
  // therefore well formed, and reserving room for that many elements up front could not succeed.
  const std::string huge = "80 80 80 80 80 80 80 80 10";  // 2^60
  const std::pair<const char*, std::string (*)(std::string_view)> readers[] = {
      {"text", failure<std::string>},
      {"bytes", failure<Bytes>},
      {"u8 list", failure<std::vector<std::uint8_t>>},
      {"u64 list", failure<std::vector<std::uint64_t>>},
      {"text list", failure<std::vector<std::string>>},
      {"union list", failure<std::vector<Ownership>>},
      {"map", failure<std::map<std::uint32_t, std::optional<Ping>>>},
  };
  // The three zero bytes let some readers get started: the text list takes three empty texts
  // before it runs out, whereas a u64 element or a u32 key cannot be completed even once.
  for (const auto& [what, read] : readers) EXPECT_EQ(read(huge + " 00 00 00"), "unexpected end of input") << what;
}

TEST(Bare, ReadsAnyNonZeroByteAsTrueOrPresent) {
  EXPECT_EQ(decode<bool>(unhex("05").span()), true);
  EXPECT_EQ(decode<bool>(unhex("00").span()), false);
  // value() unwraps the decode result, so that the comparison is with the decoded optional itself.
  // In the next case 09 is simply left unread, as decode does not require the input to be used up.
  EXPECT_EQ(decode<std::optional<std::uint8_t>>(unhex("02 09").span()).value(), std::optional<std::uint8_t>(9));
  EXPECT_EQ(decode<std::optional<std::uint8_t>>(unhex("00 09").span()).value(), std::nullopt);
}

TEST(Bare, KeepsTheValueReadLastForARepeatedMapKey) {
  using Texts = std::map<std::string, std::uint32_t>;
  // The count is 3, covering "a" = 1, "b" = 2 and "a" = 3, yet the map ends up with two entries.
  EXPECT_EQ(decode<Texts>(unhex("03 01 61 01 00 00 00 01 62 02 00 00 00 01 61 03 00 00 00").span()),
            (Texts{{"a", 3}, {"b", 2}}));
  using Numbers = std::map<std::uint32_t, std::string>;
  EXPECT_EQ(decode<Numbers>(unhex("02 0f 00 00 00 01 78 0f 00 00 00 01 79").span()), (Numbers{{15, "y"}}));
}

struct Everything {
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  bool flag = false;
  std::string text;
  Bytes bytes;
  std::optional<std::string> maybe;
  std::vector<Ownership> scopes;
  std::map<std::string, Bytes> files;
  std::map<std::uint32_t, std::vector<Mode>> modes;
  Mode mode = Mode::Allow;
  Payload payload;
  friend bool operator==(const Everything&, const Everything&) = default;
};
VELKOR_RECORD(Everything, (u8, u16, u32, u64, i32, i64, flag, text, bytes, maybe, scopes, files, modes, mode,
                           payload))

TEST(Bare, ReadsBackWhatItWrites) {
  // Leans towards the edges: widest and lowest integers, a text whose length needs two bytes,
  // bytes containing a zero, a present but empty optional, an empty file and an empty list under
  // the largest u32 key.
  Everything full{
      .u8 = 255,
      .u16 = 65535,
      .u32 = 0xdeadbeef,
      .u64 = std::numeric_limits<std::uint64_t>::max(),
      .i32 = std::numeric_limits<std::int32_t>::min(),
      .i64 = -5,
      .flag = true,
      .text = std::string(300, 'x') + "é\0z",
      .bytes = Bytes(std::string_view("\0\x01\xfe", 3)),
      .maybe = "",
      .scopes = {{Connection{"c"}}, {Session{"c", "s"}}, {VmOwnership{"c", "s", "v"}}},
      .files = {{"/a", Bytes(std::string_view("x"))}, {"/b", Bytes()}},
      .modes = {{1, {Mode::Deny, Mode::Ask}}, {0xffffffff, {}}},
      .mode = Mode::Ask,
      .payload = note("n"),
  };
  Bytes big;
  big.resize(16 << 20);
  // Marks the final byte of 16 MiB, so that a read losing the tail would not compare equal.
  big.data()[big.size() - 1] = 7;
  const Everything cases[] = {Everything{}, full, Everything{.bytes = big, .payload = ping()}};
  for (const auto& value : cases) {
    const Bytes bytes = encode(value);
    // A Reader is used instead of decode because it tells how far it got: equal values alone would
    // not show bytes left over at the end.
    Reader reader(bytes.span());
    EXPECT_EQ(reader.read<Everything>(), value);
    EXPECT_TRUE(reader.at_end());
    EXPECT_EQ(reader.offset(), bytes.size());
  }
}

TEST(Bare, ReadsOneValueFromTheFrontAndLeavesTheRest) {
  // Two one-character texts and a stray ff. Two reads consume 2 + 2 bytes, which leaves the offset
  // at 4 of 5.
  const Bytes in = unhex("01 61 01 62 ff");
  EXPECT_EQ(decode<std::string>(in.span()), "a");
  Reader reader(in.span());
  EXPECT_EQ(reader.read<std::string>(), "a");
  EXPECT_EQ(reader.read<std::string>(), "b");
  EXPECT_EQ(reader.offset(), 4u);
  EXPECT_FALSE(reader.at_end());
}

}  // namespace
}  // namespace velkor::bare
