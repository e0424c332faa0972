// The root filesystem kept in the actor's SQL storage: its path and content rules, the readers of
// arguments and rows, the stat record, and every operation with its results, errors and effects on
// the table, over the devkit host's SQLite.
#include "velkor-actor-plugin/persistence/fs.h"

#include "codec/json.h"
#include "testing/hex.h"
#include "velkor-actor-plugin/persistence/fs_entry.h"
#include "velkor-actor-plugin/persistence/gateway.h"
#include "velkor-actor-plugin/persistence/storage_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace velkor::plugin::persistence {
namespace {

namespace bj = boost::json;

// Malformed JSON in a test is recorded as a failure that shows the text, and a null value is
// handed back, so the calling test runs on instead of dereferencing an empty result.
bj::value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : bj::value();
}

// Folds the three ends of a call into one string so tables can compare them: the error's text, "-"
// for success without a value, or the value as JSON. A returned JSON string keeps its quotes, so
// it can't be mistaken for "-" or for an error text.
std::string outcome(const FsOutcome& r) {
  if (!r) return r.error().text();
  return *r ? json::write(**r) : "-";
}

// For results of the helpers that don't answer with an FsOutcome, for which the plain overload is
// preferred. Void success prints "-", a value fmt can print is printed, and another type, such as
// an FsEntry, becomes just "value", so a table can expect its error but not its contents.
template <class T>
std::string outcome(const Result<T>& r) {
  if (!r) return r.error().text();
  // The choice has to be made at compile time: a void result has nothing to dereference, and
  // fmt::format refuses to compile for a type it can't print.
  if constexpr (std::is_void_v<T>) return "-";
  else if constexpr (fmt::is_formattable<T>::value) return fmt::format("{}", *r);
  else return "value";
}

// Every column of every row, the path in hex (it may hold NUL), in path order.
constexpr const char* kDump =
    "SELECT hex(path) || '|' || is_directory || '|' || ifnull(content, 'NULL') || '|' || mode || '|' || uid || '|' || "
    "gid || '|' || size || '|' || atime_ms || '|' || mtime_ms || '|' || ctime_ms || '|' || birthtime_ms || '|' || "
    "ifnull(hex(symlink_target), 'NULL') || '|' || nlink FROM velkor_fs_entries ORDER BY path";

// Gives the operation tests short ways to drive handle_fs_call with JSON text and to look at the
// table behind it. The helpers act on the storage of the running test, so calls within a test
// build on each other.
class Fs : public Storage {
 protected:
  // Takes the full route of a call, from JSON text through the dispatcher to the outcome's text.
  // It asserts nothing about the call itself, so setup lines that ignore the returned string don't
  // notice a failure.
  std::string call(std::string_view op, std::string_view args) {
    return outcome(run(handle_fs_call(ctx(), op, parse(args))));
  }
  // For calls that must succeed and return something: both an error and a success without a value
  // are reported as failures, and null is returned in their place.
  bj::value value_of(std::string_view op, std::string_view args) {
    FsOutcome r = run(handle_fs_call(ctx(), op, parse(args)));
    EXPECT_TRUE(r && *r) << op << " " << args << ": " << outcome(r);
    return r && *r ? std::move(**r) : bj::value();
  }
  // Builds the arguments as an object instead of JSON text, so a path holding a NUL or other bytes
  // goes in without escaping. After a failed call the object is empty, and reading a member from
  // it with at() then throws.
  bj::object stat(std::string_view path) {
    bj::object args{{"path", path}};
    FsOutcome r = run(handle_fs_call(ctx(), "stat", bj::value(args)));
    EXPECT_TRUE(r && *r && (*r)->is_object()) << path << ": " << outcome(r);
    return r && *r ? (*r)->as_object() : bj::object();
  }
  std::vector<std::string> dump() { return column(kDump); }
  std::string sql(const std::string& text) {
    const auto rows = column(text);
    return rows.empty() ? "<none>" : rows.front();
  }
  // Runs the steps in order on one table, each as operation, arguments and wanted outcome. A
  // failed step doesn't stop the rest, so one wrong result early in a script can bring further
  // mismatches after it.
  void script(std::initializer_list<std::array<std::string_view, 3>> steps) {
    for (const auto& [op, args, want] : steps) EXPECT_EQ(call(op, args), want) << op << " " << args;
  }
};

// Throws when the member is absent or doesn't fit a signed 64-bit integer. Inode numbers can
// exceed that range, as the root's 12638123428881205758 does, which is why the tests read "ino"
// with as_uint64 instead.
std::int64_t num(const bj::object& o, std::string_view key) { return o.at(key).to_number<std::int64_t>(); }

// --- paths, lengths, readers -------------------------------------------------------------------------

TEST(FsPaths, NormaliseFromTheRootAndFindParents) {
  // Normalising works on the text alone and looks nothing up. ".." at the root stays at the root,
  // so "/a/b/../../.." drops b, then a, then nothing. "..." is an ordinary name, and a NUL is an
  // ordinary byte of a name; the explicit lengths 7 and 5 keep the literals from ending at it.
  const std::pair<std::string_view, std::string_view> normal[] = {
      {"", "ENOENT empty path"}, {"/", "/"},        {"a/b", "/a/b"},     {"/a//b/./c/", "/a/b/c"},
      {"/../x", "/x"},           {"/a/b/../../..", "/"}, {"/a/../a", "/a"}, {"..", "/"},
      {"//", "/"},               {"/A/./b\xc3\xa9", "/A/b\xc3\xa9"},    {std::string_view("/a\0b/..", 7), "/"},
      {std::string_view("/a\0/b", 5), std::string_view("/a\0/b", 5)},   {"/.../x", "/.../x"},
  };
  for (const auto& [path, want] : normal) EXPECT_EQ(outcome(normalize_path(path)), want) << path;

  // The root has no parent, which is what ends a walk upwards. "ab" has none either: the function
  // expects an already normalised path and doesn't add the leading slash itself.
  const std::pair<std::string_view, std::optional<std::string>> parents[] = {
      {"/", std::nullopt}, {"/a", "/"}, {"/a/b", "/a"}, {"ab", std::nullopt}, {"/a/b/c", "/a/b"},
  };
  for (const auto& [path, want] : parents) EXPECT_EQ(parent_path(path), want) << path;

  // About three million bytes with just three components between the slashes: "a" is pushed, ".."
  // takes it off again, and "b" remains. The runs of empty components have to be skipped without
  // cost in depth, such as a recursion for each slash.
  const std::string deep(1 << 20, '/');
  EXPECT_EQ(*normalize_path(deep + "a" + deep + ".." + deep + "b"), "/b");
}

// decoded_len checks the text and gives the byte count it stands for: "aGk=" is four symbols with
// one pad, so 3 - 1 = 2 bytes. The messages give the offending byte as a decimal number with its
// offset, and their wording is part of what callers see, so the texts are compared whole.
TEST(FsPaths, CountOnlyCanonicalBase64) {
  // Canonical means that the bits left over in the last symbol are zero. In "aGk=" the "k" is 36,
  // or 100100, and its two spare bits are 00; "l" is 37, or 100101, so "aGl=" is refused although
  // it would decode to the same bytes. "YR==" fails likewise on four spare bits. For "aGk=!" the
  // pad at offset 3 is named, not the "!", since a pad may not stand before the last group.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "0"},
      {"aGk=", "2"},
      {"aGVsbG8=", "5"},
      {"YQ==", "1"},
      {"AAAA", "3"},
      {"aGk=!", "EINVAL invalid base64 file content: Invalid symbol 61, offset 3."},
      {"aG!=", "EINVAL invalid base64 file content: Invalid symbol 33, offset 2."},
      {"a\xc3\xa9==", "EINVAL invalid base64 file content: Invalid symbol 195, offset 1."},
      {"aGk", "EINVAL invalid base64 file content: Invalid input length: 3"},
      {"aGk=a", "EINVAL invalid base64 file content: Invalid symbol 61, offset 3."},
      {"aGVsbG8", "EINVAL invalid base64 file content: Invalid input length: 7"},
      {"A===", "EINVAL invalid base64 file content: Invalid padding"},
      {"====", "EINVAL invalid base64 file content: Invalid padding"},
      {"aGl=", "EINVAL invalid base64 file content: Invalid last symbol 108, offset 2."},
      {"YR==", "EINVAL invalid base64 file content: Invalid last symbol 82, offset 1."},
      {"aGk =", "EINVAL invalid base64 file content: Invalid symbol 32, offset 3."},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(outcome(decoded_len(text)), want) << text;
}

// The readers look at the JSON kind, not at whether a value could be converted. A number written
// with a fraction or an exponent is a double and is refused even when it is whole, and so is an
// unsigned number above the signed 64-bit range.
TEST(FsArgs, ReadOnlyIntegersAndStringsOfTheirKind) {
  auto len = [](std::string_view args) { return outcome(required_len(parse(args))); };
  // "len" is tried first and "length" is the fallback.
  EXPECT_EQ(len(R"({"len":5,"length":7})"), "5");
  // A "len" of the wrong kind counts as absent and doesn't fail the call while a good "length"
  // stands beside it.
  EXPECT_EQ(len(R"({"len":"5","length":7})"), "7");
  // With neither key usable the error names "length", even though the caller sent "len".
  EXPECT_EQ(len(R"({"len":1.5})"), "EINVAL missing integer arg length");
  EXPECT_EQ(len(R"({"length":9223372036854775808})"), "EINVAL missing integer arg length");
  EXPECT_EQ(len(R"({"length":9223372036854775807})"), "9223372036854775807");
  EXPECT_EQ(len(R"({"len":-9223372036854775808})"), "-9223372036854775808");
  EXPECT_EQ(len(R"([5])"), "EINVAL missing integer arg length");

  // The optional reader can't tell a wrong kind from a missing key: both give nullopt, so an
  // operation with a default mode uses that default for 420.0 as well.
  EXPECT_EQ(optional_i64(parse(R"({"mode":420.0})"), "mode"), std::nullopt);
  EXPECT_EQ(optional_i64(parse(R"({"mode":1e2})"), "mode"), std::nullopt);
  EXPECT_EQ(optional_i64(parse(R"({"mode":true})"), "mode"), std::nullopt);
  EXPECT_EQ(optional_i64(parse(R"({"mode":420})"), "mode"), 420);
  EXPECT_EQ(outcome(required_i64(parse(R"({"uid":null})"), "uid")), "EINVAL missing integer arg uid");

  EXPECT_EQ(outcome(required_path(parse(R"({"path":7})"))), "EINVAL missing string arg path");
  EXPECT_EQ(outcome(required_path(parse(R"("/a")"))), "EINVAL missing string arg path");
  // The path comes back as it was given; normalising is a separate step, which lets some errors
  // quote the caller's own spelling.
  EXPECT_EQ(outcome(required_path(parse(R"({"path":"a/../b"})"))), "a/../b");
  EXPECT_EQ(outcome(required_string(parse(R"({"target":["x"]})"), "target")), "EINVAL missing string arg target");
}

TEST(FsRows, ReadColumnsOfTheirFormOrFailNamingThem) {
  auto row = [](std::string_view text) { return parse(text).as_object(); };
  // Most of these rows lack several columns, so the error also fixes the order of reading: path,
  // is_directory, content, mode and onwards, stopping at the first that fails. The row with
  // content [104,255] has no mode either, yet the UTF-8 error of its content is what is reported.
  const std::pair<std::string_view, std::string_view> entries[] = {
      {R"({"is_directory":1})", "sqlite_vfs row missing string column path"},
      {R"({"path":"/a","is_directory":null})", "sqlite_vfs row missing integer column is_directory"},
      {R"({"path":"/a","is_directory":0,"content":{"x":1}})",
       R"(sqlite_vfs row column content expected blob/string/null, got {"x":1})"},
      {R"({"path":"/a","is_directory":0,"content":[104,256]})", "sqlite_vfs blob column content contains non-byte value"},
      {R"({"path":"/a","is_directory":0,"content":[104,-1]})", "sqlite_vfs blob column content contains non-byte value"},
      {R"({"path":"/a","is_directory":0,"content":[104,255]})", "invalid utf-8 sequence of 1 bytes from index 1"},
      {R"({"path":"/a","is_directory":0,"mode":"x"})", "sqlite_vfs row missing integer column mode"},
      {R"({"path":"/a","is_directory":0,"mode":1,"uid":0,"gid":0,"size":0,"atime_ms":0,"mtime_ms":0,"ctime_ms":0,)"
       R"("birthtime_ms":1.5})",
       "sqlite_vfs row missing integer column birthtime_ms"},
      {R"({"path":"/a","is_directory":0,"mode":1,"uid":0,"gid":0,"size":0,"atime_ms":0,"mtime_ms":0,"ctime_ms":0,)"
       R"("birthtime_ms":0,"symlink_target":5})",
       "sqlite_vfs row column symlink_target expected string/null, got 5"},
      {R"({"path":"/a","is_directory":0,"mode":1,"uid":0,"gid":0,"size":0,"atime_ms":0,"mtime_ms":0,"ctime_ms":0,)"
       R"("birthtime_ms":0})",
       "sqlite_vfs row missing integer column nlink"},
  };
  for (const auto& [text, want] : entries) EXPECT_EQ(outcome(FsEntry::from_row(row(text))), want) << text;

  // A whole row: is_directory counts as true for 2, not just for 1; content given as bytes 104,
  // 195, 169 is joined into the UTF-8 text "hé"; the name is the last component of the path; the
  // unknown column "other" is ignored.
  auto e = FsEntry::from_row(row(R"({"path":"/d/x","is_directory":2,"content":[104,195,169],"mode":33188,"uid":1,)"
                                 R"("gid":2,"size":3,"atime_ms":4,"mtime_ms":5,"ctime_ms":6,"birthtime_ms":7,)"
                                 R"("symlink_target":"t","nlink":8,"other":[]})"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "x");
  EXPECT_TRUE(e->is_directory);
  EXPECT_EQ(e->content, "h\xc3\xa9");
  EXPECT_EQ(e->symlink_target, "t");
  // The nine integers are all different, so two columns swapped in the reader would show here.
  EXPECT_EQ(std::vector<std::int64_t>({e->mode, e->uid, e->gid, e->size, e->atime_ms, e->mtime_ms, e->ctime_ms,
                                       e->birthtime_ms, e->nlink}),
            std::vector<std::int64_t>({33188, 1, 2, 3, 4, 5, 6, 7, 8}));
}

// Every row of a host answer read as JSON rows and read where it lies, each as one text: the
// answer's failure, or each entry (or its failure) and the content column.
std::string entry_text(const Result<FsEntry>& e) {
  // The "!" marks a failure, so an error can't pass for an entry when the two readings are
  // compared as text.
  if (!e) return "!" + e.error().text();
  // The path goes in as hex because it may hold a NUL or bytes that don't print, and a mismatch
  // should still be readable.
  return fmt::format("{}|{}|{}|{}|{} {} {} {} {} {} {} {}|{}|{}", testing::hex_of(std::span(
                         reinterpret_cast<const std::uint8_t*>(e->path.data()), e->path.size())),
                     e->name, e->is_directory, e->content.value_or("none"), e->mode, e->uid, e->gid, e->size,
                     e->atime_ms, e->mtime_ms, e->ctime_ms, e->birthtime_ms, e->symlink_target.value_or("none"),
                     e->nlink);
}
std::string content_text(const Result<std::optional<bj::string>>& c) {
  if (!c) return "!" + c.error().text();
  return *c ? std::string(**c) : "none";
}
// The reference reading: the answer is decoded into JSON rows first, and a failure there stands
// for the whole answer, with no rows listed.
std::string read_as_json(std::span<const std::uint8_t> answer) {
  auto rows = decode_rows(answer);
  if (!rows) return "!" + rows.error().text();
  std::string out;
  for (Row& row : *rows) {
    // from_row consumes the row it is given, and the content column is read from the same row
    // afterwards, so the entry is made from a copy.
    Row copy = row;
    // The content column is read on its own even when the entry failed, so a row can show a failed
    // entry next to good content, or the same content error on both sides of the slash.
    out += entry_text(FsEntry::from_row(std::move(copy))) + " / " + content_text(optional_content_col(row, "content")) + "\n";
  }
  return out;
}
// The same text as read_as_json, built from views into the answer's own bytes. A fault that spoils
// the whole answer has to come out of RowViews::of, before a row is visited, because the result of
// the walk is discarded.
std::string read_in_place(std::span<const std::uint8_t> answer) {
  auto rows = RowViews::of(answer);
  if (!rows) return "!" + rows.error().text();
  std::string out;
  (void)rows->each([&](const cbor::View& row) -> Result<void> {
    out += entry_text(FsEntry::from_view(row)) + " / " +
           content_text(optional_content_view(row_column(row, "content"), "content")) + "\n";
    // Success is returned even when the row's entry failed: the failure is already in the text,
    // and an error here would end the walk before the later rows, which the JSON reading does
    // list.
    return {};
  });
  return out;
}

// The JSON reading serves as the yardstick for the in-place one. Each answer goes through both,
// and the resulting texts, failures included, have to be equal; a change to one reader's checks or
// their order therefore needs the same change in the other.
TEST(FsRows, ReadWhereTheyLieAsTheJsonRowsReadThem) {
  // Whole rows first, as the host writes them (and as JSON rows of every failing form above).
  const std::string_view json_rows[] = {
      R"({"path":"/d/x","is_directory":2,"content":[104,195,169],"mode":33188,"uid":1,"gid":2,"size":3,)"
      R"("atime_ms":4,"mtime_ms":5,"ctime_ms":6,"birthtime_ms":7,"symlink_target":"t","nlink":8,"other":[{"a":null}]})",
      R"({"path":"/","is_directory":1,"content":"aGk=","mode":1,"uid":0,"gid":0,"size":0,"atime_ms":-1,"mtime_ms":0,)"
      R"("ctime_ms":0,"birthtime_ms":0,"nlink":2})",
      R"({"is_directory":1})",
      R"({"path":7})",
      R"({"path":"/a","is_directory":1.0})",
      R"({"path":"/a","is_directory":0,"content":{"x":1}})",
      R"({"path":"/a","is_directory":0,"content":[104,256]})",
      R"({"path":"/a","is_directory":0,"content":[104,1.5]})",
      R"({"path":"/a","is_directory":0,"content":[104,255]})",
      R"({"path":"/a","is_directory":0,"content":true})",
      R"({"path":"/a","is_directory":0,"mode":1,"uid":0,"gid":0,"size":9223372036854775808})",
      R"({"path":"/a","is_directory":0,"mode":1,"uid":0,"gid":0,"size":0,"atime_ms":0,"mtime_ms":0,"ctime_ms":0,)"
      R"("birthtime_ms":0,"symlink_target":[5]})",
  };
  std::vector<std::string> answers;
  for (const std::string_view row : json_rows) {
    // Encoding a parameter list of one item gives a CBOR array of one map, which is the shape of
    // an answer with a single row.
    const Bytes bytes = cbor_params(Params{parse(row)}).value();
    answers.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  // Then the forms only CBOR has. Keys: 64 70617468 "path", 6c 69735f6469726563746f7279 "is_directory",
  // 67 636f6e74656e74 "content", 64 6d6f6465 "mode".
  const std::string_view hex_answers[] = {
      "",
      "f6",
      "a1 6161 01",
      "82 05 f6",
      // repeated keys: the last stays, in either reading
      "81 a3 64 70617468 62 2f61 64 70617468 62 2f62 6c 69735f6469726563746f7279 01",
      // the path in chunks, a directory flag as a bignum, content as NaN (null) and undefined
      "81 a3 64 70617468 7f 61 2f 62 6262 ff 6c 69735f6469726563746f7279 c2 41 01 67 636f6e74656e74 f97e00",
      "81 a2 64 70617468 62 2f61 67 636f6e74656e74 f7",
      // content in chunks, and as a finite float
      "81 a2 64 70617468 62 2f61 67 636f6e74656e74 7f 62 6148 62 6b3d ff",
      "81 a2 64 70617468 62 2f61 67 636f6e74656e74 f93e00",
      // an integer column above the signed range, and below it (which fails the whole answer)
      "81 a2 64 70617468 62 2f61 6c 69735f6469726563746f7279 1bffffffffffffffff",
      "81 a2 64 70617468 62 2f61 6c 69735f6469726563746f7279 3b8000000000000000",
      // what JSON cannot hold, anywhere in any row, fails the whole answer; the first one met names it
      "82 a1 64 70617468 61 2f a1 6161 42 0102",
      "82 a1 64 70617468 05 a1 6161 c1 01",
      "81 a2 6161 c1 01 6162 42 0102",
      "81 a1 01 02",
      "82 a1 64 70617468 62 2f61 a1 6161 81 3b8000000000000000",
      // a row that fails before an answer that fails: the answer's failure wins
      "82 a1 64 70617468 05 a1 64 70617468 42 2f61",
      // rows after a failing row are still read (each on its own)
      "83 a1 64 70617468 05 a1 64 6d6f6465 01 a2 64 70617468 62 2f62 6c 69735f6469726563746f7279 00",
      "ff",
      "82 a1 6161 01",
  };
  for (const std::string_view h : hex_answers) {
    // The blanks in the hex text are just for reading; what remains are the exact CBOR bytes,
    // including forms that no JSON value would be encoded to.
    const Bytes bytes = testing::hex(h);
    answers.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  for (const std::string& answer : answers) {
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size());
    // On a mismatch the answer is printed in hex, so the failing case can be found in the table or
    // copied into a new one.
    EXPECT_EQ(read_in_place(bytes), read_as_json(bytes)) << testing::hex_of(bytes);
  }
  // Both readings find the failures they are meant to find (the table does not pass by failing alike).
  const auto at = [&](std::size_t i) {
    // Answers are addressed by position: JSON rows first, then the hex ones counted from
    // std::size(json_rows). Another JSON row at the end leaves the numbers below right, while a
    // new hex answer before the used ones shifts them.
    return std::span(reinterpret_cast<const std::uint8_t*>(answers[i].data()), answers[i].size());
  };
  // The first JSON row in full: "/d/x" is 2f642f78 in hex, its flag 2 reads as true, and the
  // content appears twice, once from the entry and once from the column read by itself.
  EXPECT_EQ(read_in_place(at(0)),
            "2f642f78|x|true|h\u00e9|33188 1 2 3 4 5 6 7|t|8 / h\u00e9\n");
  EXPECT_EQ(read_in_place(at(2)), "!sqlite_vfs row missing string column path / none\n");
  // Hex answer 4, the one with a repeated path. It has no mode column, so the entry fails with a
  // row error; the prefix of twelve characters is enough to tell that from a failure of the whole
  // answer.
  EXPECT_EQ(read_in_place(at(std::size(json_rows) + 4)).substr(0, 12), "!sqlite_vfs ");
  // Hex answer 11: its first row has a path and its second holds a byte string. The text has no "
  // / " part, which shows that the good first row isn't reported once the answer as a whole is
  // refused.
  EXPECT_EQ(read_in_place(at(std::size(json_rows) + 11)), "!sqlite rows hold a byte string, which JSON cannot");
}

// The record is a pure function of the entry, so it is checked here without a table. Key order
// matters because the JSON is compared as text and members are written in the order they were
// inserted.
TEST(FsStat, HasNineteenMembersInKeyOrder) {
  // Fields that aren't named keep their defaults, which is where the zeros for uid, gid and size
  // in the expected text come from. The four times are chosen to have different remainders, one of
  // them negative.
  FsEntry root{.path = "/", .name = "/", .is_directory = true, .mode = 16877, .atime_ms = 1001, .mtime_ms = -1123,
               .ctime_ms = 1999, .birthtime_ms = 5, .nlink = 2};
  const bj::object s = stat_json(root);
  std::vector<std::string> keys;
  for (const auto& m : s) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"atimeMs", "atimeNsec", "birthtimeMs", "birthtimeNsec", "blocks",
                                            "ctimeMs", "ctimeNsec", "dev", "gid", "ino", "isDirectory",
                                            "isSymbolicLink", "mode", "mtimeMs", "mtimeNsec", "nlink", "rdev", "size",
                                            "uid"}));
  // Each Nsec member is the remainder of its milliseconds by 1000, times a million, and not the
  // full time: 1999 leaves 999 and gives 999000000. The remainder keeps its sign, so -1123 leaves
  // -123 and gives -123000000.
  EXPECT_EQ(json::write(bj::value(s)),
            R"({"atimeMs":1001,"atimeNsec":1000000,"birthtimeMs":5,"birthtimeNsec":5000000,"blocks":0,)"
            R"("ctimeMs":1999,"ctimeNsec":999000000,"dev":0,"gid":0,"ino":12638123428881205758,"isDirectory":true,)"
            R"("isSymbolicLink":false,"mode":16877,"mtimeMs":-1123,"mtimeNsec":-123000000,"nlink":2,"rdev":0,)"
            R"("size":0,"uid":0})");

  // Blocks are 512 bytes, rounded up: 512 gives 1 and 513 gives 2. Negative sizes give 0. The
  // largest signed size has to give 2 to the power 54, which rules out adding 511 before dividing,
  // since that sum would overflow.
  const std::pair<std::int64_t, std::int64_t> blocks[] = {
      {0, 0}, {1, 1}, {512, 1}, {513, 2}, {-1, 0}, {-512, 0}, {std::numeric_limits<std::int64_t>::max(), 18014398509481984}};
  for (const auto& [size, want] : blocks) EXPECT_EQ(num(stat_json(FsEntry{.size = size}), "blocks"), want) << size;

  // Whether an entry is a link depends on a target being present, not on the mode: this one
  // carries 33188, the mode writeFile gives to plain files.
  const FsEntry link{.path = "a", .mode = 33188, .symlink_target = ""};
  // No table is involved, so the inode number has to come from the entry itself. It is a fixed
  // number for a given path, and callers can rely on seeing it again after a restart.
  EXPECT_EQ(stat_json(link).at("ino").as_uint64(), 0xaf63dc4c8601ec8cULL);
  EXPECT_TRUE(stat_json(link).at("isSymbolicLink").as_bool());
}

// --- operations --------------------------------------------------------------------------------------

TEST_F(Fs, EveryCallFirstMakesTheRootOnce) {
  // The root row is inserted ahead of looking at the operation's name, so even a call that ends in
  // ENOSYS leaves it behind.
  EXPECT_EQ(call("unlink", "{}"), "ENOSYS unsupported sqlite_vfs operation unlink");
  const std::vector<std::string> first = dump();
  ASSERT_EQ(first.size(), 1u);
  const bj::object root = stat("/");
  EXPECT_EQ(num(root, "mode"), 16877);
  EXPECT_EQ(num(root, "nlink"), 2);
  EXPECT_EQ(root.at("isDirectory"), true);
  EXPECT_EQ(num(root, "atimeMs"), num(root, "birthtimeMs"));
  // A mix of calls that fail at different points, plus one that succeeds without writing.
  // Comparing the whole dump afterwards shows that the root isn't written again: a second insert
  // or an update would change its times.
  const std::pair<std::string_view, std::string_view> later[] = {
      {"readfile", "{}"}, {"stat", "7"}, {"exists", R"({"path":"/"})"}, {"writeFile", R"({"path":"/"})"}};
  for (const auto& [op, args] : later) call(op, args);
  EXPECT_EQ(dump(), first);
  EXPECT_EQ(call("readfile", "{}"), "ENOSYS unsupported sqlite_vfs operation readfile");

  // A gateway failure, the root statement's too, is the host's text without an errno word.
  host().fail_statement_in(1);
  // Statement 1 of a call is the one that makes the root. Its failure ends the call with the
  // host's own words.
  EXPECT_EQ(call("exists", R"({"path":"/"})"), "injected failure");
  // Statement 2 is the lookup of the path, so this covers a failure after the root step. The count
  // starts anew with each fail_statement_in.
  host().fail_statement_in(2);
  EXPECT_EQ(call("exists", R"({"path":"/"})"), "injected failure");
}

// One long script over a single table, so the order of the steps is part of the test: "/f" from
// the first step is read, linked, truncated and used as a non-directory parent later on. A step
// added in the middle must leave the names that later listings of "/" and "/a/" expect.
TEST_F(Fs, ServesEachOperationWithItsResultsAndErrors) {
  // Several rows fix which check comes first. An exclusive create on an existing path says EEXIST
  // although its content "!" is invalid, and truncate and pread refuse bad numbers before they
  // look up "/none". Truncating the two bytes of "aGk=" to 4 appends two zero bytes and gives
  // "aGkAAA==". pread clips to the content: offset 3 of five bytes gives the last two, and an
  // offset and length both at the maximum give nothing, so their sum mustn't overflow.
  script({
      {"writeFile", R"({"path":"/f","content":"aGk="})", "-"},
      {"readFile", R"({"path":"/f"})", R"("aGk=")"},
      {"writeFile", R"({"path":"/bad","content":"aGk=!"})",
       "EINVAL invalid base64 file content: Invalid symbol 61, offset 3."},
      {"exists", R"({"path":"/bad"})", "false"},
      {"writeFile", R"({"path":"/no/f","content":""})", "ENOENT no such file or directory: /no"},
      {"writeFile", R"({"path":"/f/g","content":""})", "ENOTDIR parent is not a directory: /f"},
      {"writeFile", R"({"path":"/","content":""})", "EISDIR is a directory: /"},
      {"writeFile", R"({"content":""})", "EINVAL missing string arg path"},
      {"writeFile", R"({"path":"/f","content":7})", "EINVAL missing string arg content"},
      {"createFileExclusive", R"({"path":"/f","content":"!"})", "EEXIST file exists: /f"},
      {"createFileExclusive", R"({"path":"/","content":""})", "EEXIST file exists: /"},
      {"createFileExclusive", R"({"path":"/no/g","content":""})", "ENOENT no such file or directory: /no"},
      {"createFileExclusive", R"({"path":"/g","content":"YQ="})",
       "EINVAL invalid base64 file content: Invalid input length: 3"},
      {"createFileExclusive", R"({"path":"x/../g","content":"YQ==","mode":384})", "-"},
      {"readFile", R"({"path":"/g"})", R"("YQ==")"},
      {"readFile", R"({"path":"/"})", "EISDIR is a directory: /"},
      {"readFile", R"({"path":"/x/../y"})", "ENOENT no such file or directory: /x/../y"},
      {"stat", R"({"path":"/x/./y"})", "ENOENT no such file or directory: /x/./y"},
      {"lstat", R"({"path":[]})", "EINVAL missing string arg path"},
      {"exists", R"({"path":""})", "ENOENT empty path"},
      {"exists", R"({"path":"f"})", "true"},

      {"mkdir", R"({"path":"/a/b/c","recursive":1})", "ENOENT no such file or directory: /a/b"},
      {"mkdir", R"({"path":"/a/b/c","recursive":true})", "-"},
      {"mkdir", R"({"path":"/a/b","recursive":true})", "-"},
      {"mkdir", R"({"path":"/a/b"})", "EEXIST file exists: /a/b"},
      {"createDir", R"({"path":"/a/b","recursive":true})", "EEXIST file exists: /a/b"},
      {"mkdir", R"({"path":"/f","recursive":true})", "EEXIST file exists: /f"},
      {"mkdir", R"({"path":"/f/x/y","recursive":true})", "ENOTDIR parent is not a directory: /f"},
      {"mkdir", R"({"path":"/"})", "-"},
      {"createDir", R"({"path":"/a/d","mode":448})", "-"},
      {"createDir", R"({"path":"/a/d/e/f"})", "ENOENT no such file or directory: /a/d/e"},
      {"readDir", R"({"path":"/a/"})", R"(["b","d"])"},
      {"readDir", R"({"path":"/f"})", "ENOTDIR not a directory: /f"},
      {"readDir", R"({"path":"/no/./x"})", "ENOENT no such file or directory: /no/x"},
      {"readDirWithTypes", R"({"path":""})", "ENOENT empty path"},

      {"symlink", R"({"target":"../x","path":"/l"})", "-"},
      {"symlink", R"({"target":"y","path":"/l"})", "EEXIST file exists: /l"},
      {"symlink", R"({"target":"y","path":"/no/l"})", "ENOENT no such file or directory: /no"},
      {"symlink", R"({"path":"/m"})", "EINVAL missing string arg target"},
      {"readLink", R"({"path":"/l"})", R"("../x")"},
      {"readLink", R"({"path":"/f"})", "EINVAL not a symbolic link: /f"},
      {"readFile", R"({"path":"/l"})", R"("")"},
      {"readDirWithTypes", R"({"path":"/"})",
       R"([{"isDirectory":true,"isSymbolicLink":false,"name":"a"},{"isDirectory":false,"isSymbolicLink":false,"name":"f"},)"
       R"({"isDirectory":false,"isSymbolicLink":false,"name":"g"},{"isDirectory":false,"isSymbolicLink":true,"name":"l"}])"},

      {"removeFile", R"({"path":"/a"})", "EISDIR is a directory: /a"},
      {"removeDir", R"({"path":"/f"})", "ENOTDIR not a directory: /f"},
      {"removeDir", R"({"path":"/.."})", "EBUSY cannot remove root directory"},
      {"removeDir", R"({"path":"/a/b"})", "ENOTEMPTY directory not empty: /a/b"},
      {"removeDir", R"({"path":"/a/b/c/"})", "-"},
      {"removeDir", R"({"path":"/a/b/c"})", "ENOENT no such file or directory: /a/b/c"},
      {"removeFile", R"({"path":"/g"})", "-"},
      {"removeFile", R"({"path":"/g"})", "ENOENT no such file or directory: /g"},

      {"link", R"({"oldPath":"/f","newPath":"/h"})", "-"},
      {"link", R"({"oldPath":"/a","newPath":"/h2"})", "EPERM cannot hard-link directory: /a"},
      {"link", R"({"oldPath":"/f","newPath":"/h"})", "EEXIST file exists: /h"},
      {"link", R"({"oldPath":"/none","newPath":"/h3"})", "ENOENT no such file or directory: /none"},
      {"link", R"({"oldPath":"/f","newPath":"/no/h"})", "ENOENT no such file or directory: /no"},
      {"link", R"({"oldPath":"/f"})", "EINVAL missing string arg newPath"},
      {"readFile", R"({"path":"/h"})", R"("aGk=")"},

      {"chmod", R"({"path":"/f","mode":420})", "-"},
      {"chmod", R"({"path":"/x/../none","mode":420})", "ENOENT no such file or directory: /none"},
      {"chmod", R"({"path":"/f","mode":420.0})", "EINVAL missing integer arg mode"},
      {"chown", R"({"path":"/f","uid":5})", "EINVAL missing integer arg gid"},
      {"chown", R"({"path":"/none/.","uid":5,"gid":6})", "ENOENT no such file or directory: /none"},
      {"utimes", R"({"path":"/none","atimeMs":1,"mtimeMs":2})", "ENOENT no such file or directory: /none"},
      {"utimes", R"({"path":"/f","atimeMs":1})", "EINVAL missing integer arg mtimeMs"},

      {"truncate", R"({"path":"/f","len":4})", "-"},
      {"readFile", R"({"path":"/f"})", R"("aGkAAA==")"},
      {"truncate", R"({"path":"/f","len":"9","length":1})", "-"},
      {"readFile", R"({"path":"/f"})", R"("aA==")"},
      {"truncate", R"({"path":"/f","length":0})", "-"},
      {"readFile", R"({"path":"/f"})", R"("")"},
      {"truncate", R"({"path":"/none","len":-1})", "EINVAL negative truncate length"},
      {"truncate", R"({"path":"/none","len":67108865})",
       "EFBIG truncate length is 67108865 bytes, limit is 67108864"},
      {"truncate", R"({"path":"/none","len":9223372036854775807})",
       "EFBIG truncate length is 9223372036854775807 bytes, limit is 67108864"},
      {"truncate", R"({"path":"/none","len":1})", "ENOENT no such file or directory: /none"},
      {"truncate", R"({"path":"/a","len":1})", "EISDIR is a directory: /a"},
      {"truncate", R"({"path":"/f"})", "EINVAL missing integer arg length"},

      {"writeFile", R"({"path":"/p","content":"aGVsbG8="})", "-"},
      {"pread", R"({"path":"/p","offset":3,"len":10})", R"("bG8=")"},
      {"pread", R"({"path":"/p","offset":9,"len":1})", R"("")"},
      {"pread", R"({"path":"/p","offset":0,"length":2})", R"("aGU=")"},
      {"pread", R"({"path":"/p","offset":1,"len":9223372036854775807})", R"("ZWxsbw==")"},
      {"pread", R"({"path":"/p","offset":9223372036854775807,"len":9223372036854775807})", R"("")"},
      {"pread", R"({"path":"/p","offset":-1,"len":1})", "EINVAL negative pread offset or length"},
      {"pread", R"({"path":"/none","offset":0,"len":-1})", "EINVAL negative pread offset or length"},
      {"pread", R"({"path":"/a","offset":0,"len":1})", "EISDIR is a directory: /a"},
      {"pread", R"({"path":"/l","offset":0,"len":1})", R"("")"},
      {"pread", R"({"path":"/p","len":1})", "EINVAL missing integer arg offset"},

      {"realpath", R"({"path":"/a/./b/../c"})", R"("/a/c")"},
      {"realpath", R"({"path":""})", "ENOENT empty path"},
      {"Stat", R"({"path":"/"})", "ENOSYS unsupported sqlite_vfs operation Stat"},
  });
}

TEST_F(Fs, WritesSetTheColumnsOfTheirKind) {
  // Taken before the first write, so the row's times can be bounded from both sides without
  // knowing the clock.
  const std::int64_t before = now_ms();
  call("writeFile", R"({"path":"/f","content":"aGk="})");
  bj::object f = stat("/f");
  EXPECT_EQ(num(f, "size"), 2);
  EXPECT_EQ(num(f, "blocks"), 1);
  EXPECT_EQ(num(f, "mode"), 33188);
  EXPECT_EQ(num(f, "nlink"), 1);
  // The number is a constant while the row's times differ in each run, so it can't depend on them.
  EXPECT_EQ(f.at("ino").as_uint64(), 564744389492788552u);
  // A new row gets one reading of the clock for all four times; separate readings could differ by
  // a millisecond and fail this now and then.
  for (const char* t : {"atimeMs", "mtimeMs", "ctimeMs"}) EXPECT_EQ(num(f, t), num(f, "birthtimeMs")) << t;
  EXPECT_GE(num(f, "birthtimeMs"), before);
  EXPECT_LE(num(f, "birthtimeMs"), now_ms());

  call("symlink", R"({"target":"../x","path":"/l"})");
  // stat doesn't follow links: both operations describe the link's own row, here with a target
  // that doesn't exist.
  EXPECT_EQ(value_of("stat", R"({"path":"/l"})"), value_of("lstat", R"({"path":"/l"})"));
  bj::object l = stat("/l");
  // A link's size is the length of its target, and "../x" has four bytes.
  EXPECT_EQ(num(l, "size"), 4);
  EXPECT_EQ(num(l, "mode"), 41471);
  EXPECT_EQ(l.at("isSymbolicLink"), true);

  call("mkdir", R"({"path":"/a/b","recursive":true,"mode":448})");
  // The mode given to a recursive mkdir goes to the created parent too, not just to the last
  // directory. A directory's nlink is 2 and stays so when a subdirectory appears in it: "/a" holds
  // "/a/b" and still shows 2.
  EXPECT_EQ(column("SELECT path || ' ' || mode || ' ' || nlink || ' ' || is_directory FROM velkor_fs_entries "
                   "WHERE path LIKE '/a%' ORDER BY path"),
            (std::vector<std::string>{"/a 448 2 1", "/a/b 448 2 1"}));

  // Overwriting keeps access and birth times and the owner, and takes the default mode again.
  call("chown", R"({"path":"/f","uid":3,"gid":4})");
  call("utimes", R"({"path":"/f","atimeMs":-1500,"mtimeMs":2000})");
  call("chmod", R"({"path":"/f","mode":420})");
  // Taken after the owner, times and mode have been changed by hand, so the comparison after the
  // overwrite is made against values that a fresh row wouldn't have.
  f = stat("/f");
  EXPECT_EQ(num(f, "atimeMs"), -1500);
  EXPECT_EQ(num(f, "atimeNsec"), -500000000);
  EXPECT_EQ(num(f, "mtimeMs"), 2000);
  EXPECT_EQ(num(f, "mode"), 420);
  EXPECT_GE(num(f, "ctimeMs"), num(f, "birthtimeMs"));
  call("writeFile", R"({"path":"/f","content":"aGVsbG8="})");
  const bj::object g = stat("/f");
  // The earlier chmod to 420 is lost: a write without a mode stores the default and doesn't keep
  // the row's own.
  EXPECT_EQ(num(g, "mode"), 33188);
  EXPECT_EQ(num(g, "size"), 5);
  for (const char* kept : {"atimeMs", "birthtimeMs", "uid", "gid"}) EXPECT_EQ(num(g, kept), num(f, kept)) << kept;
  // The modification time was 2000 a moment ago, so a value from this run proves that the write
  // set it.
  EXPECT_GE(num(g, "mtimeMs"), before);

  // A link's row becomes a file.
  EXPECT_EQ(call("writeFile", R"({"path":"/l","content":"","mode":384})"), "-");
  EXPECT_EQ(call("readLink", R"({"path":"/l"})"), "EINVAL not a symbolic link: /l");
  // The target column has to become NULL and not just be ignored, since its presence is what makes
  // an entry a link.
  EXPECT_EQ(sql("SELECT mode || ' ' || size || ' ' || ifnull(symlink_target, 'NULL') FROM velkor_fs_entries "
                "WHERE path = '/l'"),
            "384 0 NULL");
}

TEST_F(Fs, ChmodChangesOnlyTheModeAndChangeTime) {
  call("writeFile", R"({"path":"/f","content":"aGk="})");
  call("utimes", R"({"path":"/f","atimeMs":1,"mtimeMs":2})");
  // All columns of the row but mode and ctime, joined into one text. The ifnull is needed because
  // || with a NULL operand gives NULL in SQLite, which would wipe out the whole text for a file
  // without a target.
  const std::string others = "SELECT is_directory || content || uid || gid || size || atime_ms || mtime_ms || "
                             "birthtime_ms || ifnull(symlink_target, '') || nlink FROM velkor_fs_entries "
                             "WHERE path = '/f'";
  const std::string before = sql(others);
  call("chmod", R"({"path":"/f","mode":420})");
  EXPECT_EQ(sql(others), before);
  EXPECT_EQ(sql("SELECT mode FROM velkor_fs_entries WHERE path = '/f'"), "420");
  EXPECT_GE(std::stoll(sql("SELECT ctime_ms FROM velkor_fs_entries WHERE path = '/f'")), 2);
}

// A hard link here is a second row with its own copy of the content, not a second name for shared
// data. The count goes up on the source alone, so nlink tells how often a row was linked from and
// not how many names share it.
TEST_F(Fs, LinksAreCopiesThatCountOnTheSource) {
  call("writeFile", R"({"path":"/f","content":"aGk=","mode":384})");
  call("chown", R"({"path":"/f","uid":3,"gid":4})");
  ASSERT_EQ(call("link", R"({"oldPath":"/f","newPath":"/g"})"), "-");
  ASSERT_EQ(call("link", R"({"oldPath":"/f","newPath":"/h"})"), "-");
  const bj::object f = stat("/f");
  const bj::object g = stat("/g");
  // One for the file itself and one for each of the two links made from it; the copies start at 1.
  EXPECT_EQ(num(f, "nlink"), 3);
  EXPECT_EQ(num(g, "nlink"), 1);
  EXPECT_EQ(num(g, "mode"), 384);
  EXPECT_EQ(num(g, "size"), 2);
  // The copy keeps the source's mode and size but not its owner: the source has 3 and 4, the new
  // row 0 and 0.
  EXPECT_EQ(num(g, "uid"), 0);
  EXPECT_EQ(num(g, "gid"), 0);
  EXPECT_NE(f.at("ino"), g.at("ino"));
  call("writeFile", R"({"path":"/g","content":"YQ=="})");
  // Writing to the copy changes neither the source's content nor its count, as the rows have no
  // tie to each other after the link is made.
  EXPECT_EQ(call("readFile", R"({"path":"/f"})"), R"("aGk=")");
  EXPECT_EQ(num(stat("/f"), "nlink"), 3);
  // Overwriting the source takes its count back to one.
  call("writeFile", R"({"path":"/f","content":""})");
  EXPECT_EQ(num(stat("/f"), "nlink"), 1);

  call("symlink", R"({"target":"t","path":"/s"})");
  ASSERT_EQ(call("link", R"({"oldPath":"/s","newPath":"/s2"})"), "-");
  // Linking a symbolic link copies the link itself, target included; nothing is followed.
  EXPECT_EQ(call("readLink", R"({"path":"/s2"})"), R"("t")");
}

TEST_F(Fs, ListsChildrenInByteOrderAndOnlyThose) {
  // The names are picked to go wrong if children were found with LIKE: "/a_b/%" would also match
  // "/aXb/c" and, as LIKE ignores ASCII case, "/A_B/d", while "/50%/%" would match "/500/f". The
  // backslash is there for queries that use it as an escape character.
  for (const char* dir : {"/b", "/a", "/A", "/a_b", "/aXb", "/A_B", "/50%", "/50x", "/500", "/a\\b", "/ab"})
    ASSERT_EQ(call("mkdir", json::write(bj::object{{"path", dir}})), "-") << dir;
  for (const char* file : {"/a_b/x", "/a_b/y", "/aXb/c", "/A_B/d", "/50%/x", "/50x/e", "/500/f", "/a\\b/z", "/ab/w",
                           "/a/q", "/a_b/x2"})
    ASSERT_EQ(call("writeFile", json::write(bj::object{{"path", file}, {"content", ""}})), "-") << file;
  // Two levels at once: listing "/a_b" has to show "sub" but not "deeper", so being beneath a
  // directory isn't enough to be listed in it.
  call("mkdir", R"({"path":"/a_b/sub/deeper","recursive":true})");

  // The order is that of the bytes, not of a locale: after the shared "a" come X (58 hex),
  // backslash (5C), underscore (5F) and b (62), and capitals stand before small letters. Each
  // directory with a look-alike name has to show its own file and no other.
  const std::pair<const char*, const char*> cases[] = {
      {"/", R"(["50%","500","50x","A","A_B","a","aXb","a\\b","a_b","ab","b"])"},
      {"/a_b", R"(["sub","x","x2","y"])"},
      {"/A_B", R"(["d"])"},
      {"/50%", R"(["x"])"},
      {"/a\\b", R"(["z"])"},
      {"/a", R"(["q"])"},
      {"/a_b/sub", R"(["deeper"])"},
      {"/b", "[]"},
  };
  for (const auto& [dir, want] : cases) EXPECT_EQ(call("readDir", json::write(bj::object{{"path", dir}})), want) << dir;
}

TEST_F(Fs, RenameMovesTheEntryAndEverythingBeneathIt) {
  call("mkdir", R"({"path":"/a/y","recursive":true})");
  call("writeFile", R"({"path":"/a/x","content":"aGk="})");
  call("writeFile", R"({"path":"/a/y/z","content":"YQ=="})");
  call("utimes", R"({"path":"/a/x","atimeMs":1,"mtimeMs":2})");
  // Neighbours that a careless match would drag along: "/ab" shares the first letters, "/A"
  // differs in case alone, and "/a0" is the first name past the subtree.
  for (const char* decoy : {"/ab", "/A", "/a0"}) call("mkdir", json::write(bj::object{{"path", decoy}}));
  call("writeFile", R"({"path":"/A/x","content":""})");
  // The columns a move must not touch. ctime_ms is left out since the rename sets it, and it is
  // checked separately below.
  const std::string rest = "is_directory || '|' || ifnull(content, '') || '|' || mode || '|' || size || '|' || "
                           "atime_ms || '|' || mtime_ms || '|' || birthtime_ms || '|' || nlink";
  // Since "0" is the byte right after "/", the range from "/a/" to "/a0" holds exactly the paths
  // beneath "/a". substr counts from 1, so starting at 3 cuts off "/a" and leaves "/y/z"; the
  // later query cuts "/b" the same way, and the two lists can be compared directly.
  const auto before = column("SELECT substr(path, 3) || ' ' || " + rest +
                             " FROM velkor_fs_entries WHERE path = '/a' OR (path > '/a/' AND path < '/a0') ORDER BY path");
  const std::int64_t start = now_ms();

  // The trailing slash and the missing leading one are deliberate: both paths are normalised
  // before the move, or nothing beneath "/a" would be found.
  ASSERT_EQ(call("rename", R"({"oldPath":"/a/","newPath":"b"})"), "-");
  EXPECT_EQ(column("SELECT substr(path, 3) || ' ' || " + rest +
                   " FROM velkor_fs_entries WHERE path = '/b' OR (path > '/b/' AND path < '/b0') ORDER BY path"),
            before);
  EXPECT_EQ(column("SELECT path FROM velkor_fs_entries ORDER BY path"),
            (std::vector<std::string>{"/", "/A", "/A/x", "/a0", "/ab", "/b", "/b/x", "/b/y", "/b/y/z"}));
  const auto ctimes =
      column("SELECT DISTINCT ctime_ms FROM velkor_fs_entries WHERE path = '/b' OR (path > '/b/' AND path < '/b0')");
  // One distinct value means that the directory and all it contains get the same change time, from
  // a single reading of the clock.
  ASSERT_EQ(ctimes.size(), 1u);
  EXPECT_GE(std::stoll(ctimes[0]), start);
  EXPECT_EQ(num(stat("/b/y/z"), "size"), 1);

  call("mkdir", R"({"path":"/a_"})");
  call("mkdir", R"({"path":"/aX/y","recursive":true})");
  // "/a_" used as a LIKE pattern would cover "/aX" as well, and its child would have moved to
  // "/c/y".
  EXPECT_EQ(call("rename", R"({"oldPath":"/a_","newPath":"/c"})"), "-");
  EXPECT_EQ(call("exists", R"({"path":"/aX/y"})"), "true");
}

TEST_F(Fs, RenameChecksBeforeItMoves) {
  call("mkdir", R"({"path":"/a/d","recursive":true})");
  call("writeFile", R"({"path":"/a/f","content":"aGk="})");
  call("writeFile", R"({"path":"/g","content":"YQ=="})");
  call("mkdir", R"({"path":"/empty"})");
  call("mkdir", R"({"path":"/full/x","recursive":true})");
  const auto table = dump();
  // Each refusal is compared with a full dump, so a check that came after a first write would be
  // caught. "/a/d" onto "/a" is refused as not empty because the target holds the source itself.
  // The last two rows succeed: a path renamed onto itself changes nothing, not even its change
  // time, and isn't deleted as its own target.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"oldPath":"/","newPath":"/z"})", "EBUSY cannot rename root directory"},
      {R"({"oldPath":"/x/..","newPath":"/z"})", "EBUSY cannot rename root directory"},
      {R"({"oldPath":"/none/./x","newPath":"/z"})", "ENOENT no such file or directory: /none/x"},
      {R"({"oldPath":"/g","newPath":"/none/z"})", "ENOENT no such file or directory: /none"},
      {R"({"oldPath":"/a","newPath":"/g/z"})", "ENOTDIR parent is not a directory: /g"},
      {R"({"oldPath":"/a","newPath":"/a/d/b"})", "EINVAL cannot move directory into itself"},
      {R"({"oldPath":"/a","newPath":"/full"})", "ENOTEMPTY target directory not empty: /full"},
      {R"({"oldPath":"/a/d","newPath":"/a"})", "ENOTEMPTY target directory not empty: /a"},
      {R"({"oldPath":"/a/d","newPath":"/"})", "ENOTEMPTY target directory not empty: /"},
      {R"({"oldPath":"/g"})", "EINVAL missing string arg newPath"},
      {R"({"oldPath":"","newPath":"/z"})", "ENOENT empty path"},
      // Onto itself: nothing to do, and nothing lost.
      {R"({"oldPath":"/a","newPath":"/a/d/.."})", "-"},
      {R"({"oldPath":"/g","newPath":"g"})", "-"},
  };
  for (const auto& [args, want] : refused) {
    EXPECT_EQ(call("rename", args), want) << args;
    EXPECT_EQ(dump(), table) << args;
  }

  // A target that is a file, a link or an empty directory is replaced, whatever the source.
  EXPECT_EQ(call("rename", R"({"oldPath":"/a/f","newPath":"/g"})"), "-");
  // A file over a file: the target's old content "YQ==" is gone and the source's has taken its
  // place.
  EXPECT_EQ(call("readFile", R"({"path":"/g"})"), R"("aGk=")");
  // Stricter systems refuse to put a file over a directory; here an empty directory may be
  // replaced by one.
  EXPECT_EQ(call("rename", R"({"oldPath":"/g","newPath":"/empty"})"), "-");
  EXPECT_EQ(call("readFile", R"({"path":"/empty"})"), R"("aGk=")");
  call("symlink", R"({"target":"t","path":"/l"})");
  // A directory over a link: the link's row is replaced, its target isn't followed, and the
  // directory's remaining child comes along as "/l/d".
  EXPECT_EQ(call("rename", R"({"oldPath":"/a","newPath":"/l"})"), "-");
  EXPECT_EQ(call("readDir", R"({"path":"/l"})"), R"(["d"])");
  EXPECT_EQ(column("SELECT path FROM velkor_fs_entries ORDER BY path"),
            (std::vector<std::string>{"/", "/empty", "/full", "/full/x", "/l", "/l/d"}));
}

// Lets each statement of one rename fail in turn and compares the whole table after each. The
// seventh statement does the replacing and moving alone, so there is no point at which the target
// is gone and the source hasn't arrived.
TEST_F(Fs, RenameIsAllOrNothing) {
  call("mkdir", R"({"path":"/a/y","recursive":true})");
  call("writeFile", R"({"path":"/a/x","content":"aGk="})");
  call("writeFile", R"({"path":"/a/y/z","content":"YQ=="})");
  call("mkdir", R"({"path":"/t"})");
  const auto table = dump();
  // The root row, the source, the new path's parent, the target, the target's listing (its row, its
  // children), the move.
  constexpr int kStatements = 7;
  // Source and target are directories, and the target is empty, so a rename that goes through runs
  // all the checks. The refused ones leave the table as it was, which lets the next round start
  // from the same state.
  for (int nth = 1; nth <= kStatements; ++nth) {
    host().fail_statement_in(nth);
    EXPECT_EQ(call("rename", R"({"oldPath":"/a","newPath":"/t"})"), "injected failure") << nth;
    EXPECT_EQ(dump(), table) << nth;
  }
  const int before = host().ledger().sql_statements;
  EXPECT_EQ(call("rename", R"({"oldPath":"/a","newPath":"/t"})"), "-");
  // Guards the loop above: if rename came to use another number of statements, the loop would
  // leave some untested or arm a fault that never fires inside the call. kStatements then has to
  // be adapted.
  EXPECT_EQ(host().ledger().sql_statements - before, kStatements);
  EXPECT_EQ(column("SELECT path FROM velkor_fs_entries ORDER BY path"),
            (std::vector<std::string>{"/", "/t", "/t/x", "/t/y", "/t/y/z"}));
}

TEST_F(Fs, PathsKeepNulAndNonAsciiBytesThroughRename) {
  // "/a\0é" with "x\0y" and "x\0y/z" beneath it, and neighbours whose paths share its first bytes.
  ASSERT_EQ(call("mkdir", R"({"path":"/a\u0000é/x\u0000y","recursive":true})"), "-");
  ASSERT_EQ(call("writeFile", R"({"path":"/a\u0000é/x\u0000y/z","content":"aGk="})"), "-");
  ASSERT_EQ(call("writeFile", R"({"path":"/a\u0000é/n\u0000","content":"YQ=="})"), "-");
  for (const char* args : {R"({"path":"/a/x","recursive":true})", R"({"path":"/a\u0000é0"})", R"({"path":"/a\u0000"})"})
    ASSERT_EQ(call("mkdir", args), "-") << args;
  EXPECT_EQ(call("readDir", R"({"path":"/a\u0000é"})"), R"(["n\u0000","x\u0000y"])");

  ASSERT_EQ(call("rename", R"({"oldPath":"/a\u0000é","newPath":"/ü\u0000b"})"), "-");
  // Compared in hex so that a path cut at its NUL can't look right. "2F6100" sorts before
  // "2F612F78", as NUL is less than "/", so rows that aren't beneath "/a" can stand between it and
  // its children. The neighbour "2F6100C3A930", which shares the old name and adds a "0", stays
  // where it was.
  EXPECT_EQ(column("SELECT hex(path) FROM velkor_fs_entries ORDER BY path"),
            (std::vector<std::string>{"2F", "2F61", "2F6100", "2F6100C3A930", "2F612F78", "2FC3BC0062",
                                      "2FC3BC00622F6E00", "2FC3BC00622F780079", "2FC3BC00622F7800792F7A"}));
  EXPECT_EQ(call("readDir", R"({"path":"/ü\u0000b"})"), R"(["n\u0000","x\u0000y"])");
  EXPECT_EQ(call("readDir", R"({"path":"/ü\u0000b/x\u0000y"})"), R"(["z"])");
  EXPECT_EQ(call("readFile", R"({"path":"/ü\u0000b/x\u0000y/z"})"), R"("aGk=")");
  EXPECT_EQ(call("exists", R"({"path":"/a\u0000é"})"), "false");
  // The inode number follows the new path, so a rename changes it. The string is put together
  // around a one-byte NUL because a plain literal would end there.
  EXPECT_EQ(stat("/\xc3\xbc" + std::string(1, '\0') + "b").at("ino").as_uint64(), 0x359f421240690843ULL);
}

// The arguments are built as values and passed straight to the handler, so kinds such as an
// unsigned maximum or 1e300 arrive exactly as written, without passing through the JSON parser.
TEST_F(Fs, HostileArgumentsFailAndChangeNothing) {
  call("writeFile", R"({"path":"/f","content":"aGk="})");
  const auto table = dump();
  bj::value deep = bj::array();
  // Wraps the array in itself a thousand times; a reader that walks down a value it has no use for
  // would meet that depth.
  for (int i = 0; i < 1000; ++i) deep = bj::array{std::move(deep)};
  const std::string long_path(1 << 20, 'a');
  // Some cases look valid at first sight. "/f/.." and ".." normalise to the root, which exists and
  // isn't empty; recursive given as the string "true" doesn't count as true, so the missing parent
  // is an error; the operation "stat" with a NUL behind it is five bytes long and isn't "stat".
  const std::pair<std::string_view, bj::value> cases[] = {
      {"writeFile", deep},
      {"writeFile", bj::object{{"path", deep}, {"content", ""}}},
      {"writeFile", bj::object{{"path", "/f"}, {"content", bj::object{{"x", 1}}}}},
      {"writeFile", bj::object{{"path", "/" + long_path + "/x"}, {"content", ""}}},
      {"writeFile", bj::object{{"path", "/f"}, {"content", "aGk=\n"}}},
      {"chmod", bj::object{{"path", "/f"}, {"mode", std::numeric_limits<std::uint64_t>::max()}}},
      {"chmod", bj::object{{"path", "/f"}, {"mode", 1e300}}},
      {"utimes", bj::object{{"path", "/f"}, {"atimeMs", "1"}, {"mtimeMs", 2}}},
      {"truncate", bj::object{{"path", "/f"}, {"len", 1e18}}},
      {"truncate", bj::object{{"path", "/f"}, {"len", std::int64_t{1} << 40}}},
      {"rename", bj::object{{"oldPath", "/f"}, {"newPath", "/f/.."}}},
      {"removeDir", bj::object{{"path", "//"}}},
      {"link", bj::object{{"oldPath", "/f"}, {"newPath", ".."}}},
      {"mkdir", bj::object{{"path", long_path + "/x"}, {"recursive", "true"}}},
      {"symlink", bj::object{{"target", 5}, {"path", "/s"}}},
      {std::string_view("stat\0", 5), bj::object{{"path", "/f"}}},
      {"", bj::value()},
  };
  for (const auto& [op, args] : cases) {
    const FsOutcome r = run(handle_fs_call(ctx(), op, args));
    EXPECT_FALSE(r) << op << ": " << outcome(r);
    // Compared after each case and not once at the end, so the failure names the operation that
    // wrote something.
    EXPECT_EQ(dump(), table) << op;
  }
  // A huge length is fine for pread, which clips it to the two bytes there are; truncate has a
  // limit because it would have to create the bytes.
  EXPECT_EQ(call("pread", R"({"path":"/f","offset":0,"len":9223372036854775807})"), R"("aGk=")");
}

TEST_F(Fs, StoredContentAndRowsOfTheWrongFormFailTheRead) {
  call("writeFile", R"({"path":"/f","content":"aGk="})");
  // Writes to the table directly, around the check that writeFile makes, to get content that the
  // operations wouldn't store themselves.
  column("UPDATE velkor_fs_entries SET content = 'aGl=' WHERE path = '/f'");
  EXPECT_EQ(call("pread", R"({"path":"/f","offset":0,"len":1})"),
            "EINVAL invalid base64 file content: Invalid last symbol 108, offset 2.");
  EXPECT_EQ(call("truncate", R"({"path":"/f","len":1})"),
            "EINVAL invalid base64 file content: Invalid last symbol 108, offset 2.");
  // readFile hands out the stored text without decoding it, so the same content that fails pread
  // and truncate comes back unchanged here.
  EXPECT_EQ(call("readFile", R"({"path":"/f"})"), R"("aGl=")");
  // SQLite keeps text that isn't a number as text even in an integer column, so the reader gets a
  // string where it needs an integer.
  column("UPDATE velkor_fs_entries SET mode = 'x' WHERE path = '/f'");
  EXPECT_EQ(call("stat", R"({"path":"/f"})"), "sqlite_vfs row missing integer column mode");
  // Listing reads the children as whole entries, so one child with a bad column fails the listing
  // of its directory, although the listing shows names alone.
  EXPECT_EQ(call("readDir", R"({"path":"/"})"), "sqlite_vfs row missing integer column mode");
}

// --- the pieces the action layer uses ----------------------------------------------------------------

TEST_F(Fs, EntryPiecesOnTheirOwn) {
  // Without any call before, nothing has made the root: the action layer's writes stay off it.
  EXPECT_EQ(outcome(run(write_file(ctx(), "/", "aGk="))), "EISDIR is a directory: /");
  // The refusal comes from the path itself, without a row for the root, and no row is made on the
  // way.
  EXPECT_EQ(dump(), std::vector<std::string>{});

  // Works without a root row, so the walk up the parents has to treat "/" as present. Sorting by
  // rowid shows the order of creation, with parents before their children.
  EXPECT_EQ(outcome(run(create_dir(ctx(), "/a/b/c", true, 448))), "-");
  EXPECT_EQ(column("SELECT path || ' ' || mode || ' ' || nlink FROM velkor_fs_entries ORDER BY rowid"),
            (std::vector<std::string>{"/a 448 2", "/a/b 448 2", "/a/b/c 448 2"}));
  EXPECT_EQ(outcome(run(create_dir(ctx(), "/", false, 448))), "-");
  EXPECT_EQ(outcome(run(write_file(ctx(), "/a/f", "aGk=", 384))), "-");
  EXPECT_EQ(outcome(run(create_dir(ctx(), "/a/f/x/y", true, 448))), "ENOTDIR parent is not a directory: /a/f");
  // Recursive forgives an existing directory, but not a file of that name.
  EXPECT_EQ(outcome(run(create_dir(ctx(), "/a/f", true, 448))), "EEXIST file exists: /a/f");
  EXPECT_EQ(outcome(run(create_dir(ctx(), "/a/b/c", false, 448))), "EEXIST file exists: /a/b/c");
  EXPECT_EQ(outcome(run(create_dir(ctx(), "/z/y", false, 448))), "ENOENT no such file or directory: /z");
  // "/a", "/a/b", "/a/b/c" and "/a/f": the calls that failed added nothing, not even a parent.
  EXPECT_EQ(dump().size(), 4u);

  // The entry is looked up before the field's name is checked: "size" isn't an allowed field, yet
  // the missing path is what gets reported. On the next line the entry exists, and the field is
  // refused.
  EXPECT_EQ(outcome(run(update_one_field(ctx(), "/none", "size", 1))), "ENOENT no such file or directory: /none");
  EXPECT_EQ(outcome(run(update_one_field(ctx(), "/a/f", "size", 1))), "EINVAL unsupported update field size");
  EXPECT_EQ(outcome(run(ensure_parent_dir(ctx(), "/a/f/g"))), "ENOTDIR parent is not a directory: /a/f");
  EXPECT_EQ(outcome(run(ensure_parent_dir(ctx(), "/q/g"))), "ENOENT no such file or directory: /q");
  // The lookup quotes the path as it was given, while the directory listing on the next line
  // quotes the normalised one. Both texts reach callers, so the difference is fixed here.
  EXPECT_EQ(outcome(run(lookup_entry_required(ctx(), "/x/./y"))), "ENOENT no such file or directory: /x/./y");
  EXPECT_EQ(outcome(run(read_dir_entries(ctx(), "/x/./y"))), "ENOENT no such file or directory: /x/y");
  // insert_entry makes no check of its own for an existing row; the table's unique path stops the
  // duplicate, and the error is the database's text without an errno word. A caller that wants
  // EEXIST has to look first.
  EXPECT_EQ(outcome(run(insert_entry(ctx(), "/a/f", false, std::nullopt, 1, 0, 0, std::nullopt, 1))),
            "UNIQUE constraint failed: velkor_fs_entries.path");
  auto content = run(fetch_content(ctx(), "/a/f"));
  // Two layers: the outer one tells whether the statement worked, the inner one whether there was
  // content to return.
  ASSERT_TRUE(content && *content);
  EXPECT_EQ(**content, "aGk=");
}

}  // namespace
}  // namespace velkor::plugin::persistence
