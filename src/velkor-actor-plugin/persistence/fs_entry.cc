/*
 * Reads and writes the rows of `velkor_fs_entries` that stand for files, directories and symbolic
 * links. A waiting function binds its parameters to a fixed statement, sends it through the
 * gateway and, when it expects rows, reads them as views into the host's answer. That answer
 * buffer therefore has to outlive the views, while the `FsEntry` values built from them own their
 * texts. Rows can also come as JSON objects, and both readers check the same columns in the same
 * order. Checks such as "the parent is a directory" are lookups awaited before the write that
 * depends on them.
 */
#include "velkor-actor-plugin/persistence/fs_entry.h"

#include "support/fs_path.h"

#include "codec/json.h"
#include "support/base64.h"
#include "support/utf8.h"
#include "velkor-actor-plugin/persistence/fs.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

namespace velkor::plugin::persistence {

namespace bj = boost::json;
using runtime::Task;

// Lookups and listings select NULL in place of the content: they never load it.
#define VFS_ENTRY_COLUMNS                                                                                   \
  "path, is_directory, NULL AS content, mode, uid, gid, size, atime_ms, mtime_ms, ctime_ms, birthtime_ms, " \
  "symlink_target, nlink"

namespace {

// Compares the path exactly, so the parameter has to be normalised already; `lookup_entry` sees to
// that.
constexpr std::string_view kLookupSql = "SELECT " VFS_ENTRY_COLUMNS " FROM velkor_fs_entries WHERE path = ?";

// The range bounds the key can serve (a case-insensitive LIKE cannot use it); the patterns then
// leave out what lies deeper than one level, and the parent test below decides exactly.
constexpr std::string_view kListSql = "SELECT " VFS_ENTRY_COLUMNS
                                      " FROM velkor_fs_entries WHERE path > ? AND path < ? AND path LIKE ? ESCAPE '\\' "
                                      "AND path != ? AND path NOT LIKE ? ESCAPE '\\' ORDER BY path";

// Thirteen columns but eleven placeholders, as `uid` and `gid` are literal zeros. `insert_entry`
// binds its values by position, so a column added or moved here must be changed there too.
constexpr std::string_view kInsertSql =
    "INSERT INTO velkor_fs_entries (path, is_directory, content, mode, uid, gid, size, atime_ms, mtime_ms, "
    "ctime_ms, birthtime_ms, symlink_target, nlink) VALUES (?, ?, ?, ?, 0, 0, ?, ?, ?, ?, ?, ?, ?)";

// The root already ends in "/" and gets no second one. The closing "/" keeps siblings apart: "/a/"
// is no prefix of "/ab".
std::string descendant_prefix(std::string_view dir) { return dir == "/" ? std::string("/") : std::string(dir) + "/"; }

// A LIKE pattern matching `text` literally, for ESCAPE '\'.
std::string like_literal(std::string_view text) {
  // "/a_b" becomes "/a\_b". Unescaped, the "_" would stand for any one character and "%" for any
  // run of them, and a single backslash would swallow the character after it.
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

// Gives a null pointer both for arguments that are not an object and for an absent key, so callers
// need one test for the two cases.
const bj::value* member(const bj::value& args, std::string_view key) {
  const bj::object* object = args.if_object();
  return object != nullptr ? object->if_contains(key) : nullptr;
}

std::optional<std::int64_t> as_i64(const bj::value& v) {
  if (v.is_int64()) return v.get_int64();
  // An unsigned value counts only up to 9223372036854775807; one more would turn negative in the
  // cast. A double is refused even when it is whole, such as 5.0.
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v.get_uint64());
  return std::nullopt;
}

// The sub-second part of a time in nanoseconds, with the time's sign.
std::int64_t nsec(std::int64_t ms) { return ms % 1000 * 1'000'000; }

using Kind = cbor::View::Kind;

// Null as the JSON rows read it: null, undefined, or a float that is not finite.
bool reads_as_null(const cbor::View& v) {
  // Must agree with `to_json`, which turns a float that is not finite into null; otherwise the two
  // row readers would differ on the same answer.
  return v.kind() == Kind::Null || (v.kind() == Kind::Float && !std::isfinite(v.number()));
}

// A value of a checked answer as JSON text, for failures that quote it.
std::string quoted(const cbor::View& v) {
  // If the value has no JSON form, the reason for that is quoted in its place, so the failure
  // message can still be built.
  auto j = row_value_json(v);
  return j ? json::write(*j) : j.error().text();
}

// An absent column, a null, another type and an integer outside the signed 64-bit range all end in
// the same message.
Result<std::int64_t> int_view(const std::optional<cbor::View>& v, std::string_view column) {
  if (v)
    if (auto i = view_i64(*v)) return *i;
  return fail(fmt::format("sqlite_vfs row missing integer column {}", column));
}

Result<std::optional<std::string>> optional_string_view(const std::optional<cbor::View>& v, std::string_view column) {
  if (!v || reads_as_null(*v)) return std::nullopt;
  if (v->kind() == Kind::Text) {
    std::string scratch;
    const std::string_view text = v->string(scratch);
    // Equal pointers mean the text was put together in `scratch`, which is then handed over
    // without a copy. Otherwise the text lies elsewhere and has to be copied, because the entry
    // must own it.
    if (text.data() == scratch.data()) return std::move(scratch);
    return std::string(text);
  }
  return fail(fmt::format("sqlite_vfs row column {} expected string/null, got {}", column, quoted(*v)));
}

// The columns of an entry's row, in the order `from_row` reads them.
enum Column : std::size_t {
  // These values index both `kColumnNames` and the array of views in `from_view`, so the
  // enumerators and the names must keep the same order.
  kPath,
  kIsDirectory,
  kContent,
  kMode,
  kUid,
  kGid,
  kSize,
  kAtime,
  kMtime,
  kCtime,
  kBirthtime,
  kSymlinkTarget,
  kNlink,
  // Not a column but their number; it sizes both arrays and ends the search loops.
  kColumns
};
constexpr std::array<std::string_view, kColumns> kColumnNames = {
    "path",     "is_directory", "content",      "mode",           "uid",  "gid", "size", "atime_ms",
    "mtime_ms", "ctime_ms",     "birthtime_ms", "symlink_target", "nlink"};

}  // namespace

// --- paths ---------------------------------------------------------------------------------------

Result<std::string> normalize_path(std::string_view path) { return fs_path::normalize(path); }

std::optional<std::string> parent_path(std::string_view path) {
  // Tested first because the only "/" of the root is at position 0, which would otherwise make the
  // root its own parent.
  if (path == "/") return std::nullopt;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // "/a" has its last "/" at position 0, where the cut below would give an empty text instead of
  // "/". For "/a/b" the cut is at 2 and gives "/a".
  if (slash == 0) return std::string("/");
  return std::string(path.substr(0, slash));
}

Result<std::int64_t> decoded_len(std::string_view content) {
  auto n = base64::decoded_len(content);
  if (!n) return fail("EINVAL invalid base64 file content: " + n.error().text());
  return static_cast<std::int64_t>(*n);
}

// --- a call's arguments ----------------------------------------------------------------------------

std::optional<std::int64_t> optional_i64(const bj::value& args, std::string_view key) {
  // A value of the wrong type reads as if the key were absent; callers that need to tell the two
  // apart must look at the value themselves.
  const bj::value* v = member(args, key);
  return v != nullptr ? as_i64(*v) : std::nullopt;
}

Result<std::int64_t> required_i64(const bj::value& args, std::string_view key) {
  if (auto v = optional_i64(args, key)) return *v;
  return fail(fmt::format("EINVAL missing integer arg {}", key));
}

Result<std::int64_t> required_len(const bj::value& args) {
  // `len` wins when both are integers. A `len` that is not an integer is passed over, so {"len":
  // "x", "length": 4} gives 4.
  if (auto v = optional_i64(args, "len")) return *v;
  if (auto v = optional_i64(args, "length")) return *v;
  return fail("EINVAL missing integer arg length");
}

Result<std::string_view> required_string(const bj::value& args, std::string_view key) {
  const bj::value* v = member(args, key);
  if (v == nullptr || !v->is_string()) return fail(fmt::format("EINVAL missing string arg {}", key));
  return std::string_view(v->get_string());
}

Result<std::string_view> required_path(const bj::value& args) { return required_string(args, "path"); }

// --- a row's columns -------------------------------------------------------------------------------

Result<std::int64_t> int_col(Row& row, std::string_view column) {
  const bj::value* v = row.if_contains(column);
  if (v != nullptr)
    if (auto i = as_i64(*v)) return *i;
  return fail(fmt::format("sqlite_vfs row missing integer column {}", column));
}

Result<std::optional<std::string>> optional_string_col(Row& row, std::string_view column) {
  bj::value* v = row.if_contains(column);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (v->is_string()) return std::string(v->get_string());
  return fail(fmt::format("sqlite_vfs row column {} expected string/null, got {}", column, json::write(*v)));
}

Result<std::optional<bj::string>> optional_content_col(Row& row, std::string_view column) {
  bj::value* v = row.if_contains(column);
  if (v == nullptr || v->is_null()) return std::nullopt;
  // Moves the text out of the row to spare a copy of a whole file's content, so the column can be
  // read this way only once.
  if (v->is_string()) return std::move(v->get_string());
  if (v->is_array()) {
    bj::string text;
    text.reserve(v->get_array().size());
    for (const bj::value& element : v->get_array()) {
      // Each element must be an integer from 0 to 255; the range is tested before the cast, which
      // would silently fold 256 to 0.
      const auto byte = as_i64(element);
      if (!byte || *byte < 0 || *byte > 255)
        return fail(fmt::format("sqlite_vfs blob column {} contains non-byte value", column));
      text.push_back(static_cast<char>(*byte));
    }
    // Checked once the whole text is there, since one character may span several elements: [195,
    // 169] is a single two-byte character, while [195] alone fails.
    if (auto fault = utf8::check(std::string_view(text))) return fail(utf8::describe(*fault));
    return text;
  }
  return fail(fmt::format("sqlite_vfs row column {} expected blob/string/null, got {}", column, json::write(*v)));
}

Result<std::optional<bj::string>> optional_content_view(const std::optional<cbor::View>& v, std::string_view column) {
  if (!v || reads_as_null(*v)) return std::nullopt;
  if (v->kind() == Kind::Text) {
    // The pieces go straight into the final string, with room reserved for all of them, so a long
    // content is not gathered in a second buffer first.
    bj::string text;
    text.reserve(v->string_size());
    v->for_each_chunk([&](std::span<const std::uint8_t> piece) {
      text.append(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
    });
    return text;
  }
  // The same byte rules and messages as in `optional_content_col`; a change to one has to be made
  // in the other.
  if (v->kind() == Kind::Array) {
    bj::string text;
    text.reserve(v->count());
    for (const cbor::View element : v->elements()) {
      const auto byte = view_i64(element);
      if (!byte || *byte < 0 || *byte > 255)
        return fail(fmt::format("sqlite_vfs blob column {} contains non-byte value", column));
      text.push_back(static_cast<char>(*byte));
    }
    if (auto fault = utf8::check(std::string_view(text))) return fail(utf8::describe(*fault));
    return text;
  }
  return fail(fmt::format("sqlite_vfs row column {} expected blob/string/null, got {}", column, quoted(*v)));
}

Result<FsEntry> FsEntry::from_view(const cbor::View& row) {
  // One pass over the row; of repeated keys the last stays. A host sends the columns in the order
  // selected, so the next name is tried first.
  std::array<std::optional<cbor::View>, kColumns> at;
  // Index of the column expected next. With keys in the selected order each name matches at the
  // first comparison, and the inner loop never runs.
  std::size_t next = 0;
  for (const auto& [key, value] : row.entries()) {
    if (next < kColumns && key.string_equals(kColumnNames[next])) {
      at[next++] = value;
      continue;
    }
    // Reached by a key that is out of order, repeated or unknown. A known one is stored and the
    // expectation resumes after it; an unknown one leaves `next` as it was, so path, extra,
    // is_directory still matches is_directory at once.
    for (std::size_t c = 0; c < kColumns; ++c)
      if (key.string_equals(kColumnNames[c])) {
        at[c] = value;
        next = c + 1;
        break;
      }
  }
  FsEntry e;
  const std::optional<cbor::View>& path = at[kPath];
  // The kind is tested here because `optional_string_view` would accept a null. After this test it
  // gives a text, so the empty fallback below only satisfies the type.
  if (!path || path->kind() != Kind::Text) return fail("sqlite_vfs row missing string column path");
  e.path = TRY(optional_string_view(path, "path")).value_or(std::string());
  // "/a/b" gives "b". In a path without "/", `npos` plus 1 wraps to 0 and the whole path becomes
  // the name. The root is set apart because its last segment would be empty.
  e.name = e.path == "/" ? e.path : e.path.substr(e.path.rfind('/') + 1);
  e.is_directory = TRY(int_view(at[kIsDirectory], "is_directory")) != 0;
  // Stays unset for rows from lookups and listings, whose statements select NULL here.
  if (auto content = TRY(optional_content_view(at[kContent], "content"))) e.content.emplace(*content);
  // The order of these reads decides which fault is reported when a row has several, so it has to
  // stay the same as in `from_row`.
  e.mode = TRY(int_view(at[kMode], "mode"));
  e.uid = TRY(int_view(at[kUid], "uid"));
  e.gid = TRY(int_view(at[kGid], "gid"));
  e.size = TRY(int_view(at[kSize], "size"));
  e.atime_ms = TRY(int_view(at[kAtime], "atime_ms"));
  e.mtime_ms = TRY(int_view(at[kMtime], "mtime_ms"));
  e.ctime_ms = TRY(int_view(at[kCtime], "ctime_ms"));
  e.birthtime_ms = TRY(int_view(at[kBirthtime], "birthtime_ms"));
  e.symlink_target = TRY(optional_string_view(at[kSymlinkTarget], "symlink_target"));
  e.nlink = TRY(int_view(at[kNlink], "nlink"));
  return e;
}

// Takes the row by value because the content reader moves its text out of it.
Result<FsEntry> FsEntry::from_row(Row row) {
  FsEntry e;
  bj::value* path = row.if_contains("path");
  if (path == nullptr || !path->is_string()) return fail("sqlite_vfs row missing string column path");
  e.path = std::string(path->get_string());
  e.name = e.path == "/" ? e.path : e.path.substr(e.path.rfind('/') + 1);
  e.is_directory = TRY(int_col(row, "is_directory")) != 0;
  if (auto content = TRY(optional_content_col(row, "content"))) e.content.emplace(*content);
  e.mode = TRY(int_col(row, "mode"));
  e.uid = TRY(int_col(row, "uid"));
  e.gid = TRY(int_col(row, "gid"));
  e.size = TRY(int_col(row, "size"));
  e.atime_ms = TRY(int_col(row, "atime_ms"));
  e.mtime_ms = TRY(int_col(row, "mtime_ms"));
  e.ctime_ms = TRY(int_col(row, "ctime_ms"));
  e.birthtime_ms = TRY(int_col(row, "birthtime_ms"));
  e.symlink_target = TRY(optional_string_col(row, "symlink_target"));
  e.nlink = TRY(int_col(row, "nlink"));
  return e;
}

// Times appear twice, whole and as the part below a second: 1500 ms gives an `atimeMs` of 1500 and
// an `atimeNsec` of 500000000. `blocks` rounds the size up to units of 512 bytes, so 0 bytes take
// 0 blocks, 512 take 1 and 513 take 2.
bj::object stat_json(const FsEntry& e) {
  bj::object out;
  out.reserve(19);
  out.emplace("atimeMs", e.atime_ms);
  out.emplace("atimeNsec", nsec(e.atime_ms));
  out.emplace("birthtimeMs", e.birthtime_ms);
  out.emplace("birthtimeNsec", nsec(e.birthtime_ms));
  // In 128 bits: a size near the top of the range must not overflow.
  out.emplace("blocks", static_cast<std::int64_t>((static_cast<__int128>(e.size) + 511) / 512));
  out.emplace("ctimeMs", e.ctime_ms);
  out.emplace("ctimeNsec", nsec(e.ctime_ms));
  out.emplace("dev", 0);
  out.emplace("gid", e.gid);
  out.emplace("ino", fs_path::inode_of(e.path));
  out.emplace("isDirectory", e.is_directory);
  // Follows from the stored target, not from the type bits in `mode`.
  out.emplace("isSymbolicLink", e.symlink_target.has_value());
  out.emplace("mode", e.mode);
  out.emplace("mtimeMs", e.mtime_ms);
  out.emplace("mtimeNsec", nsec(e.mtime_ms));
  out.emplace("nlink", e.nlink);
  out.emplace("rdev", 0);
  out.emplace("size", e.size);
  out.emplace("uid", e.uid);
  return out;
}

// --- statements ------------------------------------------------------------------------------------

Task<Result<void>> insert_entry(const HostCtx& ctx, std::string path, bool is_directory,
                                std::optional<bj::string> content, std::int64_t mode, std::int64_t size,
                                std::int64_t time, std::optional<std::string> symlink_target, std::int64_t nlink) {
  // The flag is bound as 1 or 0 because the readers expect an integer in that column. `time` is
  // bound four times, for access, modification, change and birth.
  CO_TRY(co_await submit_run(
      ctx, kInsertSql,
      sql_params(path, is_directory ? 1 : 0, content, mode, size, time, time, time, time, symlink_target, nlink)));
  co_return Result<void>();
}

Task<Result<std::optional<FsEntry>>> lookup_entry(const HostCtx& ctx, std::string path) {
  // Lets callers pass any spelling: "/a/./b/" finds the row stored as "/a/b".
  const std::string norm = CO_TRY(normalize_path(path));
  // Kept in a named variable because the row below points into its bytes; `from_view` copies the
  // texts out before the buffer goes away.
  const abi::OwnedBuffer answer = CO_TRY(co_await submit_query(ctx, kLookupSql, sql_params(norm)));
  const std::optional<cbor::View> row = CO_TRY(RowViews::of(answer.view())).front();
  if (!row) co_return std::nullopt;
  co_return CO_TRY(FsEntry::from_view(*row));
}

Task<Result<FsEntry>> lookup_entry_required(const HostCtx& ctx, std::string path) {
  std::optional<FsEntry> entry = CO_TRY(co_await lookup_entry(ctx, path));
  // Quotes the path as it was passed. Functions that want the normalised path in the message
  // normalise it before they call.
  if (!entry) co_return fail("ENOENT no such file or directory: " + path);
  co_return std::move(*entry);
}

Task<Result<void>> ensure_parent_dir(const HostCtx& ctx, std::string path) {
  // Expects a normalised path, as the cut is purely textual: for "/a/b/" it would give "/a/b" and
  // the entry itself would be checked as its parent.
  const std::optional<std::string> parent = parent_path(path);
  if (!parent) co_return Result<void>();
  const FsEntry entry = CO_TRY(co_await lookup_entry_required(ctx, *parent));
  if (!entry.is_directory) co_return fail("ENOTDIR parent is not a directory: " + entry.path);
  co_return Result<void>();
}

Task<Result<std::optional<bj::string>>> fetch_content(const HostCtx& ctx, std::string path) {
  // The one statement here that loads content, kept apart so that lookups and listings stay cheap
  // however large the files are.
  const abi::OwnedBuffer answer =
      CO_TRY(co_await submit_query(ctx, "SELECT content FROM velkor_fs_entries WHERE path = ?", sql_params(path)));
  const std::optional<cbor::View> row = CO_TRY(RowViews::of(answer.view())).front();
  if (!row) co_return std::nullopt;
  co_return optional_content_view(row_column(*row, "content"), "content");
}

Task<Result<std::vector<FsEntry>>> read_dir_entries(const HostCtx& ctx, std::string path) {
  const std::string dir = CO_TRY(normalize_path(path));
  const FsEntry entry = CO_TRY(co_await lookup_entry_required(ctx, dir));
  if (!entry.is_directory) co_return fail("ENOTDIR not a directory: " + dir);
  const std::string prefix = descendant_prefix(dir);
  std::string above = prefix;
  // For "/a" the bounds are "/a/" and "/a0". "/a/x" lies between them, while "/a.b" sorts below
  // the first and "/ab" above the second.
  above.back() = '0';  // the byte after "/"
  // LIKE compares its operands as C strings, so a NUL in the directory's path would end the subject
  // and the pattern at the same place and the exclusion would match every child; there the range and
  // the parent test alone decide.
  const bool holds_nul = dir.find('\0') != std::string::npos;
  // For "/a" the patterns are "/a/%" to keep and "/a/%/%" to drop, so "/a/x" passes and "/a/x/y"
  // does not. The prefix is escaped in both, or a "_" in a directory's name would match other
  // characters.
  const abi::OwnedBuffer answer =
      CO_TRY(co_await submit_query(ctx, kListSql,
                                   sql_params(prefix, above, like_literal(prefix) + "%", dir,
                                              holds_nul ? std::string() : like_literal(prefix) + "%/%")));
  const RowViews rows = CO_TRY(RowViews::of(answer.view()));
  std::vector<FsEntry> children;
  CO_TRY(rows.each([&](const cbor::View& row) -> Result<void> {
    FsEntry child = TRY(FsEntry::from_view(row));
    // The exact, byte for byte test: the patterns may let deeper paths through, and this drops
    // them. Skipping rows leaves the statement's order intact.
    if (parent_path(child.path) == dir) children.push_back(std::move(child));
    return {};
  }));
  co_return children;
}

Task<Result<void>> update_one_field(const HostCtx& ctx, std::string path, std::string field, bj::value value) {
  const std::string norm = CO_TRY(normalize_path(path));
  // An UPDATE that matches no row is no error in SQL, so without this lookup a missing path would
  // look like success.
  CO_TRY(co_await lookup_entry_required(ctx, norm));
  std::string_view sql;
  // A column name cannot be bound as a parameter, so each supported field has its own full
  // statement and the field text never becomes part of the SQL.
  if (field == "nlink") sql = "UPDATE velkor_fs_entries SET nlink = ?, ctime_ms = ? WHERE path = ?";
  else if (field == "mode") sql = "UPDATE velkor_fs_entries SET mode = ?, ctime_ms = ? WHERE path = ?";
  else co_return fail("EINVAL unsupported update field " + field);
  co_return co_await run_stmt(ctx, sql, Params{std::move(value), now_ms(), bj::string(norm)});
}

namespace {

Task<Result<void>> insert_directory(const HostCtx& ctx, std::string path, std::int64_t mode) {
  // A directory has neither content nor link target, has size 0 and starts with two links, the
  // usual Unix count for an empty one.
  co_return co_await insert_entry(ctx, std::move(path), true, std::nullopt, mode, 0, now_ms(), std::nullopt, 2);
}

Task<Result<void>> make_dir(const HostCtx& ctx, std::string path, bool recursive, std::int64_t mode) {
  const std::string dir = CO_TRY(normalize_path(path));
  // Making the root succeeds without a host call, whether `recursive` is set or not.
  if (dir == "/") co_return Result<void>();
  if (std::optional<FsEntry> existing = CO_TRY(co_await lookup_entry(ctx, dir))) {
    // Only a recursive call accepts an existing directory. A file or link at the path is EEXIST in
    // both modes.
    if (recursive && existing->is_directory) co_return Result<void>();
    co_return fail("EEXIST file exists: " + dir);
  }
  if (!recursive) {
    CO_TRY(co_await ensure_parent_dir(ctx, dir));
    co_return co_await insert_directory(ctx, dir, mode);
  }
  // Each ancestor below the root, root-most first: every "/" after the first ends one.
  for (std::size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
    // For "/a/b/c" the loop visits "/a" and then "/a/b"; the full path has no "/" after it and is
    // inserted after the loop.
    std::string ancestor = dir.substr(0, slash);
    std::optional<FsEntry> found = CO_TRY(co_await lookup_entry(ctx, ancestor));
    // Each level is inserted before the next is looked at, so a parent row exists before its
    // child. Nothing here removes the levels already made when a later step fails.
    if (!found) CO_TRY(co_await insert_directory(ctx, std::move(ancestor), mode));
    else if (!found->is_directory) co_return fail("ENOTDIR parent is not a directory: " + found->path);
  }
  co_return co_await insert_directory(ctx, dir, mode);
}

}  // namespace

// Not a coroutine itself: it copies the viewed path into a string that the task owns, so the
// caller's text need not outlive this call.
Task<Result<void>> create_dir(const HostCtx& ctx, std::string_view path, bool recursive, std::int64_t mode) {
  return make_dir(ctx, std::string(path), recursive, mode);
}

}  // namespace velkor::plugin::persistence
