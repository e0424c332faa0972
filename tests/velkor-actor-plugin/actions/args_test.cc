/*
 * Checks how a CBOR payload of action arguments becomes typed C++ values, and what a payload that
 * doesn't fit reports. The DecodeAs tests run whole payloads through decode_as, which first turns
 * ["$Undefined", x] pairs into nulls or drops them from maps, and compare the pass over raw bytes
 * with the same change made on a parsed value. The ArgumentRecords tests skip that stage and read
 * single records, comparing results and exact error texts. At the end, put writes records from
 * their codec descriptions, as maps and as arrays, and expect_round_trip reads them back. The
 * tests share no mutable state and can run in any order.
 */
#include "codec/traits.h"
#include "testing/argument_bytes.h"
#include "testing/hex.h"
#include "velkor-actor-plugin/actions/args.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "codec/cbor_reader.h"
#include "codec/cbor_writer.h"

namespace velkor::actions::test {
namespace {

using cbor::Array;
using cbor::Map;
using cbor::Null;
using cbor::Value;
// Note: `Array{Array{...}}` copies the inner array (a braced list of one element of the same type);
// nesting is written `Array{Value(Array{...})}`.

using velkor::testing::hex;
using namespace velkor::testing;  // argument bytes and the decoder's messages

// Covers the path from bytes to arguments: a pair becomes null as a list element and vanishes as a
// map value, and a failure carries a chain that starts with the payload in hex and ends with the
// root cause.
TEST(DecodeAs, RevivesUndefinedPairsAndNamesTheBytesOfEveryFailure) {
  using Exec = std::tuple<std::string, std::optional<ExecActionOptions>>;
  EXPECT_EQ(
      (decode_as<std::string, std::optional<ExecActionOptions>>(enc(Array{"ls", Array{"$Undefined", Null{}}}).span())),
      Exec("ls", std::nullopt));
  // The second element of a pair doesn't matter: 0 works here as null does above. The cwd entry is
  // dropped and its neighbour env is kept.
  EXPECT_EQ((decode_as<std::string, std::optional<ExecActionOptions>>(
                enc(Array{"ls", Map{{"cwd", Array{"$Undefined", 0}}, {"env", Map{{"A", "1"}}}}}).span())),
            Exec("ls", ExecActionOptions{{{"A", "1"}}, std::nullopt}));
  // Only pairs are revived; other arrays that start with the marker stay.
  EXPECT_EQ(decode_as<std::vector<std::string>>(enc(Array{Value(Array{"$Undefined"})}).span()),
            std::tuple(std::vector<std::string>{"$Undefined"}));

  // The whole chain is compared in order, outermost context first, so a changed, missing or added
  // layer fails the test, not just a changed root cause.
  struct Case {
    Bytes input;
    Chain want;
  };
  // The hex is of the payload as received: the second case still shows its pair as 826a…01 and the
  // stray ff at the end, although the pair was revived before the length was found wrong. At most
  // 96 bytes are quoted: 1c and 95 zero bytes appear in full as 192 digits, while the 100-byte
  // input shows the same 192 digits and then an ellipsis.
  const Case cases[] = {
      {enc(Array{5}),
       {"action args cbor (2 bytes): 8105", as_newtype, from_cbor, "invalid type: integer `5`, expected a string"}},
      {join(enc(Array{Array{"$Undefined", 1}, 2}), hex("ff")),
       {"action args cbor (16 bytes): 82826a24556e646566696e65640102ff", as_args, from_cbor, length(1, 2)}},
      {hex("826a24556e646566696e6564"),
       {"action args cbor (12 bytes): 826a24556e646566696e6564", unreadable, "Io(unexpected end of input)"}},
      {hex("1c"), {"action args cbor (1 bytes): 1c", unreadable, "Syntax(0)"}},
      {join(hex("1c"), Bytes(std::string(95, '\0'))),
       {"action args cbor (96 bytes): 1c" + std::string(190, '0'), unreadable, "Syntax(0)"}},
      {join(hex("1c"), Bytes(std::string(99, '\0'))),
       {"action args cbor (100 bytes): 1c" + std::string(190, '0') + "…", unreadable, "Syntax(0)"}},
  };
  for (const auto& c : cases) {
    const auto r = decode_as<std::string>(c.input.span());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), c.want);
  }
}

// Two implementations must agree on each input: revive_undefined works on the encoded bytes,
// revive_undefined_envelopes on the parsed tree. A change to what counts as a pair has to be made
// in both.
TEST(DecodeAs, RevivingTheBytesReadsAsRevivingTheValue) {
  const std::string u = "826a24556e646566696e6564 00";  // ["$Undefined", 0]
  // The inputs vary what the byte pass must parse by itself: definite and indefinite lengths,
  // counts held in the head or in one or two bytes after it, tags, chunked strings, and pairs
  // inside other pairs, keys and values. In "83 …" the outer array stays because it has three
  // elements, yet the pair inside it is still revived.
  const std::string cases[] = {
      u,
      "82 7f 6424556e64 666566696e6564 ff a1 6161" + u,  // the marker in chunks; any second element
      "9f 6a24556e646566696e6564 f6 ff",
      "83 6a24556e646566696e6564 00" + u,  // three elements: not an envelope
      "81 81 6a24556e646566696e6564",       // not two elements either
      "a1" + u + "01",                      // keys are left as they are
      "a2 6161" + u + "6162" + u,
      "b803 6161" + u + "6162 01 6163" + u,
      "b90003 6161 01 6162" + u + "6163 80",
      "bf 6161" + u + "6162 9f" + u + "ff ff",
      "d90100 a1 6161 81" + u,
      "82 c24105" + u,
      "82 f7 5f4101ff",
      "a1 a1 6161 01" + u,
      [&] {
        // 254 arrays of one element around the pair, so 255 arrays are open at the innermost
        // level.
        std::string deep;
        for (int i = 0; i < 254; ++i) deep += "81";
        return deep + u;
      }(),
  };
  for (const std::string& input : cases) {
    const Bytes bytes = hex(input);
    const auto revived = detail::revive_undefined(bytes.span());
    ASSERT_TRUE(revived) << input;
    // Reviving never grows the payload: a pair shrinks to the single byte f6 (13 bytes to 1 for
    // u), and a dropped map entry takes its key with it.
    EXPECT_LE(revived->size(), bytes.size()) << input;
    Value want = read_item(bytes);
    // This changes the parsed value in place, so want holds the expected tree only after the call.
    revive_undefined_envelopes(want);
    EXPECT_EQ(read_item(*revived), want) << input;
  }

  // What is kept keeps its form: heads, lengths and chunks as they came.
  const std::pair<std::string, std::string> forms[] = {
      {u, "f6"},
      {"b803 6161" + u + "7f6162ff 9f01ff 6163" + u, "b801 7f6162ff 9f01ff"},
      {"bf 6161 01 6162" + u + "ff", "bf 6161 01 ff"},
      {"c1 9f" + u + "ff", "c1 9f f6 ff"},
      {"a1 6161 01 00", "a1 6161 01"},  // what follows the item is left out
  };
  for (const auto& [input, want] : forms) EXPECT_EQ(*detail::revive_undefined(hex(input).span()), hex(want)) << input;

  // Reviving runs when the bytes hold the marker in one piece; then a marker in chunks counts too.
  using Exec = std::tuple<std::string, std::optional<ExecActionOptions>>;
  // An indefinite array holding the marker as the chunks "$Und" and "efined", then 0. The bytes
  // "$Undefined" don't occur in it in one piece.
  const std::string chunked_envelope = "9f 7f 6424556e64 666566696e6564 ff 00 ff";
  // The unknown key x holds the marker as one plain text, which is enough to start the reviving;
  // the chunked pair under cwd is then recognized and dropped, and x itself is skipped by the
  // record.
  EXPECT_EQ((decode_as<std::string, std::optional<ExecActionOptions>>(
                hex("9f 7f616c6173ff bf 63637764" + chunked_envelope + "6178 6a24556e646566696e6564 ff ff").span())),
            Exec("ls", ExecActionOptions{}));
  // The same payload without x never starts the reviving, so cwd is still an array when it is read
  // as a string.
  EXPECT_EQ((decode_as<std::string, std::optional<ExecActionOptions>>(
                 hex("9f 7f616c6173ff bf 63637764" + chunked_envelope + "ff ff").span()))
                .error()
                .root_cause(),
            "invalid type: sequence, expected a string");
}

// Covers pairs in places where null has consequences, and texts that resemble the marker but must
// pass through unchanged.
TEST(DecodeAs, UndefinedEnvelopesAsClientsSendThem) {
  // An undefined content is null, which no content reads as.
  const auto content = decode_as<std::string, WriteFileContent>(enc(Array{"/a", Array{"$Undefined", 0}}).span());
  ASSERT_FALSE(content);
  EXPECT_EQ(content.error().root_cause(), "data did not match any variant of untagged enum WriteFileContent");
  // Only the exact text in a pair of two: other arrays stay, and so does a text that holds the marker.
  EXPECT_EQ(decode_as<std::vector<std::string>>(enc(Array{Value(Array{"$undefined", "1"})}).span()),
            std::tuple(std::vector<std::string>{"$undefined", "1"}));
  // The marker does occur in these bytes in one piece, so the reviving runs, but a text that
  // merely contains it is not a pair and comes out as it went in.
  EXPECT_EQ((decode_as<std::string, WriteFileContent>(enc(Array{"/a", "say $Undefined twice: $Undefined"}).span())),
            std::tuple(std::string("/a"), WriteFileContent{SharedBytes(Bytes(std::string_view("say $Undefined twice: $Undefined")))}));
  // The whole argument list undefined is null: an action without arguments takes it.
  EXPECT_TRUE(decode_as<>(enc(Array{"$Undefined", 0}).span()));
}

// Each screen must give the same answer as a plain substring search. A missed marker would leave
// pairs unrevived.
TEST(DecodeAs, EveryScreenFindsTheMarkerWhereASearchDoes) {
  // Markers and near misses at every offset of buffers around the screens' block sizes, in filler
  // full of the marker's first and last bytes.
  const std::string marker = "$Undefined";
  const std::string misses[] = {"$Undefine", "$undefined", "$Undefinec", "Undefined", "$xxxxxxxxd"};
  // The marker is 10 bytes long, so size 9 has no room for it and size 10 has exactly one place;
  // the larger sizes lie at and just past multiples of 64, where a match can straddle two blocks
  // or fall in the tail.
  for (std::size_t size : {9, 10, 63, 64, 73, 74, 130, 200}) {
    std::string filler(size, ' ');
    // The repeating 11 characters put many a $ and d nine bytes apart, which a screen that
    // compares just the first and last byte would take for candidates.
    for (std::size_t i = 0; i < size; ++i) filler[i] = "$d $d$$dd x"[i % 11];
    for (std::size_t at = 0; at <= size; ++at) {
      for (const std::string* piece : {&marker, &misses[0], &misses[1], &misses[2], &misses[3], &misses[4]}) {
        if (at + piece->size() > size) continue;
        std::string text = filler;
        text.replace(at, piece->size(), *piece);
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        // The expected answer is searched for, not taken from the piece, since filler can complete
        // a near miss: "Undefined" placed at offset 1 follows the $ at offset 0, and "$Undefine"
        // at offset 3 is followed by the d at offset 12.
        const bool want = text.find(marker) != std::string::npos;
        for (auto screen : {detail::MarkerScreen::Best, detail::MarkerScreen::Sse2, detail::MarkerScreen::Scalar})
          ASSERT_EQ(detail::has_undefined_marker(bytes, screen), want) << text << " screen " << static_cast<int>(screen);
      }
    }
  }
}

// Checks mostly that each list of parameter types accepts a typical payload; the decoded values
// are compared in other tests.
TEST(DecodeAs, EveryArgumentListOfTheActionsDecodes) {
  using S = std::string;
  using Strings = std::vector<S>;
  const Value entry = Map{{"path", "/a"}, {"content", "x"}};
  const Value cron =
      Map{{"schedule", "@daily"}, {"action", Map{{"type", "exec"}, {"command", "ls"}, {"args", Array{}}}}};
  EXPECT_TRUE(decode_as<S>(enc(Array{"/a"}).span()));
  EXPECT_TRUE((decode_as<S, S>(enc(Array{"/a", "/b"}).span())));
  EXPECT_TRUE((decode_as<S, S, S>(enc(Array{"s", "p", "allow"}).span())));
  EXPECT_TRUE(decode_as<std::uint32_t>(enc(Array{7}).span()));
  EXPECT_TRUE((decode_as<std::uint32_t, WriteFileContent>(enc(Array{7, "x"}).span())));
  EXPECT_TRUE((decode_as<S, WriteFileContent>(enc(Array{"/a", Bytes(std::string_view("x"))}).span())));
  EXPECT_TRUE(decode_as<Strings>(enc(Array{Value(Array{"/a", "/b"})}).span()));
  EXPECT_TRUE(decode_as<std::vector<WriteFilesEntryArg>>(enc(Array{Value(Array{entry, entry})}).span()));
  EXPECT_TRUE((decode_as<S, std::uint16_t, std::uint16_t>(enc(Array{"sh", 80, 24}).span())));
  EXPECT_TRUE((decode_as<std::uint16_t, std::uint64_t>(enc(Array{3000, 60000}).span())));
  EXPECT_TRUE((decode_as<std::uint16_t, S, std::optional<FetchOptions>>(enc(Array{3000, "/", Null{}}).span())));
  EXPECT_TRUE((decode_as<std::uint16_t, S>(enc(Array{3000, "/"}).span())));
  EXPECT_TRUE(decode_as<std::optional<OpenShellActionOptions>>(enc(Array{Map{}}).span()));
  // A payload of no bytes at all counts as an empty argument list.
  EXPECT_TRUE(decode_as<>(Bytes().span()));
  EXPECT_TRUE((decode_as<S, std::optional<ExecActionOptions>>(enc(Array{"ls", Null{}}).span())));
  EXPECT_TRUE((decode_as<S, Strings, std::optional<SpawnActionOptions>>(enc(Array{"ls", Array{}, Map{}}).span())));
  EXPECT_TRUE((decode_as<S, Strings>(enc(Array{"ls", Array{"-l"}}).span())));
  EXPECT_TRUE((decode_as<S, std::optional<DeleteFileOptions>>(enc(Array{"/a", Map{{"recursive", true}}}).span())));
  // An empty array here is the options record in its array form, with each field left at its
  // default.
  EXPECT_TRUE((decode_as<S, std::optional<CreateSessionOptionsDto>>(enc(Array{"pi", Array{}}).span())));
  EXPECT_TRUE(decode_as<CronJobOptionsDto>(enc(Array{cron}).span()));
  // The cron options are not wrapped in std::optional, so null is refused where the optional
  // records above accept it.
  EXPECT_FALSE(decode_as<CronJobOptionsDto>(enc(Array{Null{}}).span()));
}

// Pins the reading rules shared by the option records: map or array form, unknown keys and extra
// positions skipped unread, a repeated field refused, and a default that stands in for an absent
// field but not for a null of the wrong type.
TEST(ArgumentRecords, FieldsFollowTheirKindsDefaultsAndOrder) {
  const Value some_env = Map{{"A", "1"}};
  // The number in an array's length error is the position of the first field that has no default
  // there, not the count of elements sent. For OpenShellActionOptions, ["sh"] has one element;
  // args and env default at positions 1 and 2, and cwd at position 3 fails, hence "invalid length
  // 3". In the same way an empty CronJobOptionsDto array passes its id and fails at position 1. A
  // duplicate is found by its key, before the second value is read, so cwd: 5 is not reported as a
  // wrong type.
  const std::pair<std::string, std::string> cases[] = {
      {read_error<ExecActionOptions>(Array{some_env}),
       "invalid length 1, expected struct ExecActionOptions with 2 elements"},
      {read_error<ExecActionOptions>(Map{}), "ok"},
      {read_error<ExecActionOptions>(Map{{"shell", "zsh"}, {"cwd", "/"}}), "ok"},
      {read_error<ExecActionOptions>(Map{{1, "zsh"}}), "invalid type: integer `1`, expected a string"},
      {read_error<ExecActionOptions>(Map{{"cwd", Value::tag(0, "/")}}), "invalid type: tag, expected a string"},
      {read_error<ExecActionOptions>(Map{{"cwd", "/a"}, {"cwd", 5}}), "duplicate field `cwd`"},
      {read_error<ExecActionOptions>(Map{{"env", Array{}}}), "invalid type: sequence, expected a map"},
      {read_error<ExecActionOptions>(Map{{"skipped", Value::tag(0, 0)}}), "ok"},
      {read_error<ExecActionOptions>("ls"), "invalid type: string \"ls\", expected a map or array"},
      {read_error<ExecActionOptions>(Value::tag(0, Map{})), "invalid type: tag, expected a map or array"},
      {read_error<SpawnActionOptions>(Array{some_env}),
       "invalid length 1, expected struct SpawnActionOptions with 3 elements"},
      {read_error<SpawnActionOptions>(Array{some_env, "/", true}), "ok"},
      {read_error<SpawnActionOptions>(Map{{"streamStdin", 1}}), "invalid type: integer `1`, expected a bool"},
      {read_error<OpenShellActionOptions>(Array{"sh", Array{}, Map{}, "/", 80, 24, Value::tag(0, 0)}), "ok"},
      {read_error<OpenShellActionOptions>(Array{"sh"}),
       "invalid length 3, expected struct OpenShellActionOptions with 6 elements"},
      {read_error<OpenShellActionOptions>(Map{{"cols", 65536}}), "expected a u16"},
      {read_error<FetchOptions>(Array{}), "ok"},
      {read_error<FetchOptions>(Map{{"body", Bytes(std::string_view("x"))}}),
       "invalid type: byte array, expected an array"},
      {read_error<FetchOptions>(Map{{"body", Array{1, 300}}}), "expected a u8"},
      {read_error<FetchOptions>(Map{{"body", "text body"}}), "ok"},
      {read_error<FetchOptions>(Map{{"headers", Map{{"a", 1}}}}), "invalid type: integer `1`, expected a string"},
      {read_error<CreateSessionOptionsDto>(Array{}), "ok"},
      {read_error<CreateSessionOptionsDto>(Map{{"skipOsInstructions", Null{}}}), "invalid type: null, expected a bool"},
      {read_error<CreateSessionOptionsDto>(Map{{"skip_os_instructions", 1}}), "ok"},
      {read_error<DeleteFileOptions>(Map{{"recursive", Null{}}}), "invalid type: null, expected a bool"},
      {read_error<DeleteFileOptions>(Array{}), "ok"},
      {read_error<WriteFilesEntryArg>(Array{"/a"}),
       "invalid length 1, expected struct WriteFilesEntryArg with 2 elements"},
      {read_error<WriteFilesEntryArg>(Map{{"content", "x"}}), "missing field `path`"},
      {read_error<CronJobOptionsDto>(Map{}), "missing field `schedule`"},
      {read_error<CronJobOptionsDto>(Array{}), "invalid length 1, expected struct CronJobOptionsDto with 4 elements"},
      {read_error<CronJobOptionsDto>(Map{{"schedule", "@daily"}}), "missing field `action`"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);

  EXPECT_EQ(cbor::read_value<ExecActionOptions>(Map{}), ExecActionOptions{});
  // A repeated key inside a text map is no error, unlike a repeated record field: the last value
  // wins.
  EXPECT_EQ(cbor::read_value<ExecActionOptions>(Map{{"env", Map{{"A", "1"}, {"A", "2"}}}}),
            (ExecActionOptions{{{"A", "2"}}, std::nullopt}));
  // The bytes are {"cwd": undefined} with CBOR's own undefined value (f7), which leaves an
  // optional field unset.
  EXPECT_EQ(cbor::read_value<ExecActionOptions>(read_item(hex("a163637764f7"))), ExecActionOptions{});
  EXPECT_EQ(cbor::read_value<OpenShellActionOptions>(Array{"sh", Array{}, Map{}, "/", 80, 24, "extra"}),
            (OpenShellActionOptions{"sh", {}, {}, "/", 80, 24}));
}

// A variant is written as its bare name or as a map of exactly one entry from name to null. The
// name is checked before the payload, so {"never": 1} reports the unknown variant and {"skip", 1}
// the payload. Names are case-sensitive.
TEST(ArgumentRecords, CronOverlapIsAnExternallyTaggedEnumOfUnitVariants) {
  // Puts v into an otherwise valid job, so that a failure can come only from the overlap field.
  auto overlap = [](Value v) {
    return Map{{"schedule", "@daily"}, {"action", Array{"exec", "ls", Array{}}}, {"overlap", v}};
  };
  const std::string unknown = "unknown variant `never`, expected one of `allow`, `skip`, `queue`";
  const std::pair<std::string, std::string> cases[] = {
      {read_error<CronOverlap>(Map{{"skip", 1}}), "invalid type: integer `1`, expected null"},
      {read_error<CronOverlap>(Map{{"skip", Null{}}, {"allow", Null{}}}),
       "invalid type: map, expected an externally tagged enum"},
      {read_error<CronOverlap>(Map{}), "invalid type: map, expected an externally tagged enum"},
      {read_error<CronOverlap>(5), "invalid type: integer `5`, expected an externally tagged enum"},
      {read_error<CronOverlap>("never"), unknown},
      {read_error<CronOverlap>(Map{{"never", 1}}), unknown},
      {read_error<CronOverlap>(Map{{1, Null{}}}), "invalid type: integer `1`, expected a string enum variant"},
      {read_error<CronOverlap>("Skip"), "unknown variant `Skip`, expected one of `allow`, `skip`, `queue`"},
      {read_error<CronJobOptionsDto>(overlap("never")), unknown},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  EXPECT_EQ(cbor::read_value<CronOverlap>("skip"), CronOverlap::Skip);
  EXPECT_EQ(cbor::read_value<CronOverlap>(Map{{"skip", Null{}}}), CronOverlap::Skip);
  EXPECT_EQ(cbor::read_value<CronOverlap>(Map{{"queue", Null{}}}), CronOverlap::Queue);
  // Null is taken by the optional around the enum and never reaches the variant reader.
  EXPECT_EQ(cbor::read_value<CronJobOptionsDto>(overlap(Null{}))->overlap, std::nullopt);
  EXPECT_EQ(cbor::read_value<CronJobOptionsDto>(overlap("allow"))->overlap, CronOverlap::Allow);
}

// The type decides which fields are read. In a map it may stand at any place among the keys, in an
// array it must come first, and the variant's own fields follow in order.
TEST(ArgumentRecords, CronActionIsTaggedByTypeInsideTheMapOrFirstInTheArray) {
  const CronActionDto exec{CronExecAction{"ls", {"-l"}}};
  const CronActionDto session{CronSessionAction{"coder", "hi"}};
  EXPECT_EQ(cbor::read_value<CronActionDto>(Map{{"command", "ls"}, {"type", "exec"}, {"args", Array{"-l"}}}), exec);
  EXPECT_EQ(cbor::read_value<CronActionDto>(Array{"exec", "ls", Array{"-l"}}), exec);
  EXPECT_EQ(cbor::read_value<CronActionDto>(Map{{"type", "session"}, {"agent_type", "coder"}, {"prompt", "hi"}}),
            session);
  EXPECT_EQ(cbor::read_value<CronActionDto>(Array{"session", "coder", "hi", "extra"}), session);
  // An exec action without arguments runs its command without any.
  const CronActionDto bare{CronExecAction{"ls", {}}};
  EXPECT_EQ(cbor::read_value<CronActionDto>(Map{{"type", "exec"}, {"command", "ls"}}), bare);
  EXPECT_EQ(cbor::read_value<CronActionDto>(Array{"exec", "ls"}), bare);

  // Positions are counted after the type, so ["exec"] fails with length 0 for the missing command.
  // A tag is refused even under an unknown key, whereas the plain option records skip such a value
  // without complaint.
  const std::pair<std::string, std::string> cases[] = {
      {read_error<CronActionDto>(Map{{"command", "ls"}}), "missing field `type`"},
      {read_error<CronActionDto>(Array{}), "missing field `type`"},
      {read_error<CronActionDto>(Map{{"type", "exec"}, {"type", "exec"}}), "duplicate field `type`"},
      {read_error<CronActionDto>(Map{{"type", "nope"}}), "unknown variant `nope`, expected `exec` or `session`"},
      {read_error<CronActionDto>(Map{{"type", 1}}), "invalid type: integer `1`, expected a string enum variant"},
      {read_error<CronActionDto>(Map{{"type", "exec"}}), "missing field `command`"},
      {read_error<CronActionDto>(Map{{"type", "session"}, {"agentType", "coder"}, {"prompt", "hi"}}),
       "missing field `agent_type`"},
      {read_error<CronActionDto>(Array{"exec"}), "invalid length 0, expected struct CronExecAction with 2 elements"},
      {read_error<CronActionDto>(Map{{"type", "exec"}, {"x", Value::tag(1, 1)}}),
       "tagged action payloads are not supported"},
      {read_error<CronActionDto>(Value::tag(1, Map{})), "tagged action payloads are not supported"},
      {read_error<CronActionDto>("exec"),
       "invalid type: string \"exec\", expected internally tagged enum CronActionDto"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// Content is accepted as text, a byte string, an array of numbers from 0 to 255, or the pair of
// "$Uint8Array" and base64 text. Anything else gets one common message, except for tags and
// integers beyond the supported range, which fail with their own.
TEST(ArgumentRecords, WriteFileContentTriesTextThenBytesThenTheUint8ArrayPair) {
  const std::string none = "data did not match any variant of untagged enum WriteFileContent";
  const Bytes invalid_utf8 = hex("ff00");
  const std::string tagged = "tagged action payloads are not supported";
  struct Case {
    Value input;
    Bytes content;
    std::string error = {};  // when not empty, the expected failure
  };
  // The base64 must be canonical: "aGk" lacks its padding, and "aGl=" ends in l (37, binary
  // 100101), whose two low bits belong to no byte and must be zero, as they are in k (36). The
  // last case is the smallest CBOR integer, -1 - (2^64 - 1) = -2^64.
  const Case cases[] = {
      {"h\xc3\xa9", Bytes(std::string_view("h\xc3\xa9"))},
      {Bytes(std::string_view("hi")), Bytes(std::string_view("hi"))},
      {invalid_utf8, invalid_utf8},
      {Array{}, Bytes()},
      {Array{0, 104, 255}, hex("0068ff")},
      {Array{"$Uint8Array", "aGk="}, Bytes(std::string_view("hi"))},
      {Array{"$Uint8Array", ""}, Bytes()},
      {Array{1, 256}, {}, none},
      {Array{-1}, {}, none},
      {Array{"$Uint8Array", "aGk"}, {}, none},
      {Array{"$Uint8Array", "aGl="}, {}, none},
      {Array{"$Uint8Array", Bytes(std::string_view("aGk="))}, {}, none},
      {Array{"$Uint8Array"}, {}, none},
      {Array{"$Uint8Array", "aGk=", "aGk="}, {}, none},
      {5, {}, none},
      {Null{}, {}, none},
      {Map{}, {}, none},
      {Value::tag(24, Bytes()), {}, tagged},
      {Array{Value::tag(0, "x")}, {}, tagged},
      {Array{cbor::Integer::negative(std::numeric_limits<std::uint64_t>::max())}, {},
       "invalid type: integer `-18446744073709551616` as i128, expected any value"},
  };
  for (const auto& c : cases) {
    const auto r = cbor::read_value<WriteFileContent>(c.input);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << cbor::describe(c.input);
      EXPECT_EQ(r.error().text(), c.error);
    } else {
      ASSERT_TRUE(r) << cbor::describe(c.input) << ": " << r.error().text();
      EXPECT_EQ(r->bytes, SharedBytes(c.content)) << cbor::describe(c.input);
    }
  }
}

// --- round trips: each record written in map form and in array form reads back equal ---------

enum class Form { Map, Array };

template <class T>
inline constexpr bool is_optional = codec::is_optional<T>::value;
template <class T>
inline constexpr bool is_vector = codec::is_vector<T>::value;

// Writes v according to its static type, recursing through optionals, lists and records. The form
// applies to records and cron actions at each depth; the other types have one encoding here. Heads
// carry their counts up front, so each branch must write exactly as many items as it announced.
template <class T>
void put(cbor::Writer& w, const T& v, Form form) {
  // bool has to be tested before the unsigned types: std::is_unsigned_v<bool> is true, and a flag
  // would otherwise go out as the integer 0 or 1, which the reader refuses as a bool.
  if constexpr (std::is_same_v<T, std::string>)
    w.text(v);
  else if constexpr (std::is_same_v<T, bool>)
    w.boolean(v);
  else if constexpr (std::is_unsigned_v<T>)
    w.unsigned_int(v);
  else if constexpr (std::is_same_v<T, CronOverlap>)
    w.text(codec::enum_name(v));
  else if constexpr (std::is_same_v<T, TextMap>) {
    w.map(v.size());
    for (const auto& [k, x] : v) w.text(k), w.text(x);
  } else if constexpr (std::is_same_v<T, WriteFileContent>) {
    w.bytes(v.bytes.span());
  } else if constexpr (std::is_same_v<T, FetchBody>) {
    // A body goes out as an array of numbers because the reader refuses a byte string for it.
    w.array(v.bytes.size());
    for (const std::uint8_t b : v.bytes.span()) w.unsigned_int(b);
  } else if constexpr (std::is_same_v<T, CronActionDto>) {
    std::visit(
        [&](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          // The name is looked up by the index of the active alternative, so the codec's list of
          // names must follow the order of the std::variant.
          const std::string_view type = codec::variant_name<CronActionDto>(v.value.index());
          if (form == Form::Map)
            w.map(1 + codec::field_count<A>), w.text("type"), w.text(type);
          else
            w.array(1 + codec::field_count<A>), w.text(type);
          // The type adds one to the announced count: an exec action with its two fields is a map
          // of 3 entries or an array such as ["exec", "ls", ["-l"]].
          codec::for_each_field<A>([&](auto f) {
            if (form == Form::Map) w.text(decltype(f)::key);
            put(w, decltype(f)::get(alt), form);
          });
        },
        v.value);
  } else if constexpr (is_optional<T>) {
    // An unset optional is written as null and not left out; the enclosing head has already
    // counted the field, and in array form the later fields would move up one position.
    if (v)
      put(w, *v, form);
    else
      w.null();
  } else if constexpr (is_vector<T>) {
    w.array(v.size());
    for (const auto& x : v) put(w, x, form);
  } else {
    if (form == Form::Map)
      w.map(codec::field_count<T>);
    else
      w.array(codec::field_count<T>);
    // Fields are visited in the codec's order, which is the order the array form is read in;
    // decltype(f) is used because key and get are static members of the field's type.
    codec::for_each_field<T>([&](auto f) {
      if (form == Form::Map) w.text(decltype(f)::key);
      put(w, decltype(f)::get(v), form);
    });
  }
}

// Encodes the record in each form into a fresh buffer, parses it and compares. A failed ASSERT
// returns from this function only: the record's remaining form is skipped, but the other samples
// still run.
template <class R>
void expect_round_trip(const R& record) {
  for (const Form form : {Form::Map, Form::Array}) {
    Bytes bytes;
    cbor::Writer w(bytes);
    put(w, record, form);
    const auto item = cbor::read(bytes.span());
    ASSERT_TRUE(item) << codec::record_name<R>;
    const auto back = cbor::read_value<R>(item->value);
    ASSERT_TRUE(back) << codec::record_name<R> << ": " << back.error().text();
    EXPECT_EQ(*back, record) << codec::record_name<R> << (form == Form::Map ? " as map" : " as array");
  }
}

TEST(ArgumentRecords, EveryRecordReadsBackWhatWasWrittenInBothForms) {
  // Records with all fields filled check that none is lost or swapped, and the empty ones that
  // unset optionals survive as null. The types differ, so the samples sit in a tuple and not in an
  // array.
  const std::tuple samples{
      ExecActionOptions{{{"A", "1"}, {"B", "2"}}, "/tmp"},
      ExecActionOptions{},
      SpawnActionOptions{{{"A", "1"}}, "/w", true},
      SpawnActionOptions{},
      OpenShellActionOptions{"bash", {"-l"}, {{"TERM", "xterm"}}, "/home", 80, 24},
      OpenShellActionOptions{},
      FetchOptions{"POST", TextMap{{"h", "v"}}, FetchBody{hex("00ff")}},
      FetchOptions{},
      CreateSessionOptionsDto{"/w", {{"K", "V"}}, true, "be brief"},
      CreateSessionOptionsDto{},
      DeleteFileOptions{true},
      WriteFilesEntryArg{"/a", {SharedBytes(Bytes(std::string_view("text")))}},
      WriteFilesEntryArg{"/b", {SharedBytes(hex("ff00"))}},
      CronJobOptionsDto{"job-1", "*/5 * * * *", {CronExecAction{"ls", {"-l"}}}, CronOverlap::Queue},
      CronJobOptionsDto{std::nullopt, "@daily", {CronSessionAction{"coder", "hi"}}, std::nullopt},
  };
  // The fold expands to one expect_round_trip call for each sample, in the order of the tuple.
  std::apply([](const auto&... r) { (expect_round_trip(r), ...); }, samples);
}

}  // namespace
}  // namespace velkor::actions::test
