// The operations of the root filesystem, one row of `kOperations` each: how its arguments are read
// and how it is served from the table.
#include "velkor-actor-plugin/persistence/fs.h"

#include "support/base64.h"
#include "velkor-actor-plugin/persistence/fs_entry.h"
#include "velkor-actor-plugin/persistence/gateway.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <span>
#include <utility>

namespace velkor::plugin::persistence {

namespace bj = boost::json;
using runtime::Task;

namespace {

// A file is one row whose content is rewritten whole: truncation stops here.
constexpr std::int64_t kMaxTruncateLength = std::int64_t{64} << 20;

// One call's arguments, read before anything runs, so that the call owns them while it waits. Each
// operation reads only its own; `path` is also `oldPath`.
struct Call {
  // Held as the caller sent it, not normalised. Operations either normalise it first or, after a
  // lookup, go on with the path of the entry found.
  std::string path;
  std::string new_path;
  std::string target;
  bj::string content;
  // None lets the operation choose its default, `kFileMode` or `kDirectoryMode`. `chmod_op`
  // dereferences it unchecked, so `read_chmod` has to set it.
  std::optional<std::int64_t> mode;
  std::int64_t uid = 0;
  std::int64_t gid = 0;
  std::int64_t atime_ms = 0;
  std::int64_t mtime_ms = 0;
  std::int64_t offset = 0;
  std::int64_t len = 0;
  bool recursive = false;
};

// Success without a value: the outer result is good and the optional inside it is empty, which
// differs from a JSON null.
FsOutcome nothing() { return std::optional<bj::value>(); }
FsOutcome value(bj::value v) { return std::optional<bj::value>(std::move(v)); }

// Strictly beneath, for two normalised paths; a path is not beneath itself. The separator test
// keeps siblings apart: for dir "/a", "/a/b" has '/' at index 2 and counts, while "/ab" has 'b'
// there and does not. "/" needs its own case because it already ends in the separator.
bool is_beneath(std::string_view path, std::string_view dir) {
  if (dir == "/") return path != "/";
  return path.size() > dir.size() && path[dir.size()] == '/' && path.starts_with(dir);
}

// The string gets its final size first and is then filled in place, so the text is never built
// twice. Five bytes become eight characters, padding included.
bj::string encode(std::span<const std::uint8_t> bytes) {
  bj::string out;
  out.resize(base64::encoded_size(bytes.size()));
  base64::encode_into(bytes, out.data());
  return out;
}

// A row without content decodes like an empty file, to zero bytes. Stored text that is not valid
// base64 fails with EINVAL instead of giving partial data.
Result<Bytes> decode_content(const std::optional<bj::string>& content) {
  auto bytes = base64::decode(content ? std::string_view(*content) : std::string_view());
  if (!bytes) return fail("EINVAL invalid base64 file content: " + bytes.error().text());
  return std::move(*bytes);
}

// --- reading the arguments, in the order each operation names them ---------------------------------

Result<Call> read_path(bj::value& args) {
  Call c;
  c.path = TRY(required_path(args));
  return c;
}

// The content, the largest thing a call carries, is taken out of the arguments rather than copied.
Result<Call> read_file_args(bj::value& args) {
  Call c;
  c.path = TRY(required_path(args));
  // Called for its check alone. The next line reaches into the object and the string without
  // testing either, so this has to come before it.
  TRY(required_string(args, "content"));
  c.content = std::move(args.get_object()["content"].get_string());
  c.mode = optional_i64(args, "mode");
  return c;
}

Result<Call> read_mkdir(bj::value& args) {
  Call c;
  // Read before `required_path` has looked at the arguments, hence the object test here. A missing
  // or non-boolean `recursive` counts as false and is no error: {"recursive": 1} makes a plain
  // mkdir.
  const bj::value* recursive = args.is_object() ? args.get_object().if_contains("recursive") : nullptr;
  c.recursive = recursive != nullptr && recursive->is_bool() && recursive->get_bool();
  c.path = TRY(required_path(args));
  c.mode = optional_i64(args, "mode");
  return c;
}

// Does not read `recursive`, so the flag stays false and `mkdir_op`, which serves this operation
// too, creates a single level even if the caller sent one.
Result<Call> read_create_dir(bj::value& args) {
  Call c;
  c.path = TRY(required_path(args));
  c.mode = optional_i64(args, "mode");
  return c;
}

Result<Call> read_two_paths(bj::value& args) {
  Call c;
  // The old path goes into `path`, the new one into `new_path`; `rename_entry` and `link_entry`
  // both rely on that assignment.
  c.path = TRY(required_string(args, "oldPath"));
  c.new_path = TRY(required_string(args, "newPath"));
  return c;
}

Result<Call> read_symlink(bj::value& args) {
  Call c;
  // The target is read first, so when both arguments are missing the error names the target. It is
  // kept exactly as given and not normalised, since a link may hold a relative path.
  c.target = TRY(required_string(args, "target"));
  c.path = TRY(required_path(args));
  return c;
}

Result<Call> read_chmod(bj::value& args) {
  Call c;
  c.path = TRY(required_path(args));
  // Required here, unlike the optional mode of the creating operations: `chmod_op` has no default
  // to fall back on.
  c.mode = TRY(required_i64(args, "mode"));
  return c;
}

Result<Call> read_chown(bj::value& args) {
  Call c;
  c.path = TRY(required_path(args));
  // Both ids are required, as `update_owner` writes the two columns together.
  c.uid = TRY(required_i64(args, "uid"));
  c.gid = TRY(required_i64(args, "gid"));
  return c;
}

Result<Call> read_utimes(bj::value& args) {
  Call c;
  c.path = TRY(required_path(args));
  c.atime_ms = TRY(required_i64(args, "atimeMs"));
  c.mtime_ms = TRY(required_i64(args, "mtimeMs"));
  return c;
}

Result<Call> read_truncate(bj::value& args) {
  Call c;
  c.path = TRY(required_path(args));
  c.len = TRY(required_len(args));
  return c;
}

Result<Call> read_pread(bj::value& args) {
  Call c;
  c.path = TRY(required_path(args));
  c.offset = TRY(required_i64(args, "offset"));
  c.len = TRY(required_len(args));
  return c;
}

// --- the operations ----------------------------------------------------------------------------------

Task<Result<void>> ensure_fs_root(const HostCtx& ctx) {
  // One clock reading for all four times, so a new root row starts with equal timestamps.
  const std::int64_t now = now_ms();
  // Runs ahead of each operation, so it must be harmless when repeated: with the row already
  // there, OR IGNORE skips the insert and the root keeps its mode, owner and times.
  CO_TRY(co_await submit_run(ctx,
                             "INSERT OR IGNORE INTO velkor_fs_entries (path, is_directory, content, mode, uid, gid, "
                             "size, atime_ms, mtime_ms, ctime_ms, birthtime_ms, symlink_target, nlink) "
                             "VALUES (?, 1, NULL, ?, 0, 0, 0, ?, ?, ?, ?, NULL, 2)",
                             sql_params("/", kDirectoryMode, now, now, now, now)));
  co_return Result<void>();
}

// Serves both `stat` and `lstat`, so the two give the same answer for a symbolic link.
Task<FsOutcome> stat_op(const HostCtx& ctx, Call c) {
  const FsEntry entry = CO_TRY(co_await lookup_entry_required(ctx, c.path));
  co_return value(stat_json(entry));
}

// A path without an entry is the answer false, not an error; a lookup that itself fails is still
// passed on as one.
Task<FsOutcome> exists_op(const HostCtx& ctx, Call c) {
  const std::optional<FsEntry> entry = CO_TRY(co_await lookup_entry(ctx, c.path));
  co_return value(entry.has_value());
}

Task<FsOutcome> read_file(const HostCtx& ctx, Call c) {
  const FsEntry entry = CO_TRY(co_await lookup_entry_required(ctx, c.path));
  // Tested before the content is fetched, because a directory row holds no content and would
  // otherwise read as an empty file.
  if (entry.is_directory) co_return fail("EISDIR is a directory: " + entry.path);
  std::optional<bj::string> content = CO_TRY(co_await fetch_content(ctx, entry.path));
  // The stored base64 text goes out as it is, without decoding. A row with no content gives an
  // empty string.
  co_return value(content ? std::move(*content) : bj::string());
}

Task<Result<void>> write_file_steps(const HostCtx& ctx, std::string path, bj::string content,
                                    std::optional<std::int64_t> mode) {
  const std::string norm = CO_TRY(normalize_path(path));
  // Checked before anything is written, so that no row appears under a missing parent, where
  // listing directories from the root would not reach it.
  CO_TRY(co_await ensure_parent_dir(ctx, norm));
  // The size column counts decoded bytes, not stored characters: "aGVsbG8=" is 8 characters long
  // and has size 5. Computed before the insert or update, so content refused here never reaches
  // the table.
  const std::int64_t size = CO_TRY(decoded_len(content));
  const std::int64_t now = now_ms();
  const std::optional<FsEntry> existing = CO_TRY(co_await lookup_entry(ctx, norm));
  // The root is a directory even before its row exists (the action layer writes without making it).
  if ((existing && existing->is_directory) || (!existing && norm == "/"))
    co_return fail("EISDIR is a directory: " + norm);
  if (!existing)
    co_return co_await insert_entry(ctx, norm, false, std::move(content), mode.value_or(kFileMode), size, now,
                                    std::nullopt, 1);
  // A symbolic link becomes a regular file, and a file with hard links goes back to one.
  CO_TRY(co_await submit_run(ctx,
                             "UPDATE velkor_fs_entries SET is_directory = 0, content = ?, mode = ?, size = ?, "
                             "mtime_ms = ?, ctime_ms = ?, symlink_target = NULL, nlink = 1 WHERE path = ?",
                             sql_params(content, mode.value_or(kFileMode), size, now, now, norm)));
  co_return Result<void>();
}

Task<FsOutcome> write_file_op(const HostCtx& ctx, Call c) {
  CO_TRY(co_await write_file_steps(ctx, std::move(c.path), std::move(c.content), c.mode));
  co_return nothing();
}

Task<FsOutcome> create_file_exclusive(const HostCtx& ctx, Call c) {
  // The existence test precedes the parent test, so an occupied path reports EEXIST first. That
  // covers "/" as well, whose row `serve_call` has made by now.
  const std::string norm = CO_TRY(normalize_path(c.path));
  if (CO_TRY(co_await lookup_entry(ctx, norm))) co_return fail("EEXIST file exists: " + norm);
  CO_TRY(co_await ensure_parent_dir(ctx, norm));
  const std::int64_t size = CO_TRY(decoded_len(c.content));
  CO_TRY(co_await insert_entry(ctx, norm, false, std::move(c.content), c.mode.value_or(kFileMode), size, now_ms(),
                               std::nullopt, 1));
  co_return nothing();
}

Task<FsOutcome> mkdir_op(const HostCtx& ctx, Call c) {
  // `create_dir` takes the path as a view, which stays valid because `c` lives in this coroutine's
  // frame until the await is over.
  CO_TRY(co_await create_dir(ctx, c.path, c.recursive, c.mode.value_or(kDirectoryMode)));
  co_return nothing();
}

Task<FsOutcome> read_dir_op(const HostCtx& ctx, Call c) {
  const std::vector<FsEntry> children = CO_TRY(co_await read_dir_entries(ctx, c.path));
  bj::array names;
  names.reserve(children.size());
  for (const FsEntry& child : children) names.emplace_back(child.name);
  co_return value(std::move(names));
}

Task<FsOutcome> read_dir_with_types(const HostCtx& ctx, Call c) {
  const std::vector<FsEntry> children = CO_TRY(co_await read_dir_entries(ctx, c.path));
  bj::array out;
  out.reserve(children.size());
  // A link is recognised by its stored target alone, there being no separate kind column. This is
  // why `write_file_steps` sets the target to NULL when it turns a link into a file.
  for (const FsEntry& child : children)
    out.emplace_back(bj::object{{"isDirectory", child.is_directory},
                                {"isSymbolicLink", child.symlink_target.has_value()},
                                {"name", child.name}});
  co_return value(std::move(out));
}

// Deletes exactly one row and checks nothing: a path without a row is still a success, and rows
// beneath a directory would stay behind. Kind and emptiness are for the callers to test first.
Task<Result<void>> delete_entry(const HostCtx& ctx, std::string path) {
  CO_TRY(co_await submit_run(ctx, "DELETE FROM velkor_fs_entries WHERE path = ?", sql_params(path)));
  co_return Result<void>();
}

Task<FsOutcome> remove_file(const HostCtx& ctx, Call c) {
  // A symbolic link passes the directory test, and its own row is deleted; the target is not
  // touched.
  const FsEntry entry = CO_TRY(co_await lookup_entry_required(ctx, c.path));
  if (entry.is_directory) co_return fail("EISDIR is a directory: " + entry.path);
  CO_TRY(co_await delete_entry(ctx, entry.path));
  co_return nothing();
}

Task<FsOutcome> remove_dir(const HostCtx& ctx, Call c) {
  const FsEntry entry = CO_TRY(co_await lookup_entry_required(ctx, c.path));
  if (!entry.is_directory) co_return fail("ENOTDIR not a directory: " + entry.path);
  if (entry.path == "/") co_return fail("EBUSY cannot remove root directory");
  // Needed because `delete_entry` removes only the directory's own row; without this test the
  // children would be left with no parent.
  if (!CO_TRY(co_await read_dir_entries(ctx, entry.path)).empty())
    co_return fail("ENOTEMPTY directory not empty: " + entry.path);
  CO_TRY(co_await delete_entry(ctx, entry.path));
  co_return nothing();
}

// All checks first, then one statement that moves the entry and everything beneath it, replacing the
// target, so that a failure at any point leaves the table as it was. The subtree is selected by the
// byte range of its paths and the new paths are cut at a byte offset (text functions would count
// characters and stop at a NUL); every moved row gets the same change time. Once neither path lies
// beneath the other (checked whatever the source's kind: racing calls can leave rows under a file)
// and a directory target is empty, the target is the only row a moved path can meet. A rename onto
// its own path changes nothing.
Task<FsOutcome> rename_entry(const HostCtx& ctx, Call c) {
  const std::string old_path = CO_TRY(normalize_path(c.path));
  const std::string new_path = CO_TRY(normalize_path(c.new_path));
  if (old_path == "/") co_return fail("EBUSY cannot rename root directory");
  // Only existence matters, so the entry is dropped. Without the lookup, a missing source would
  // match no row in the UPDATE and the rename would report success.
  CO_TRY(co_await lookup_entry_required(ctx, old_path));
  CO_TRY(co_await ensure_parent_dir(ctx, new_path));
  // Moving "/a" to "/a/b" would put the directory inside itself, with no path left from the root
  // to reach it.
  if (is_beneath(new_path, old_path)) co_return fail("EINVAL cannot move directory into itself");
  // Has to come before the target test: a directory with children would otherwise be its own
  // non-empty target and fail with ENOTEMPTY.
  if (new_path == old_path) co_return nothing();
  const std::optional<FsEntry> target = CO_TRY(co_await lookup_entry(ctx, new_path));
  // A file, a link or an empty directory at the new path passes and is replaced by the statement
  // below.
  if (target && target->is_directory && !CO_TRY(co_await read_dir_entries(ctx, target->path)).empty())
    co_return fail("ENOTEMPTY target directory not empty: " + target->path);
  // The source lies beneath the new path, so the new path holds at least the source.
  if (is_beneath(old_path, new_path)) co_return fail("ENOTEMPTY target directory not empty: " + new_path);
  // Moving "/a" to "/x/b" binds ?3 to 3: "/a/c" keeps "/c" from byte 3 on and becomes "/x/b/c",
  // while "/a" keeps nothing and becomes "/x/b". '0' is the byte right after '/', so the range
  // from "/a/" to "/a0" takes in the paths beginning "/a/" and leaves out "/a.txt" and "/ab". `||`
  // binds tighter than the comparisons, so the bounds need no parentheses.
  CO_TRY(co_await submit_run(ctx,
                             "UPDATE OR REPLACE velkor_fs_entries SET path = ?2 || substr(CAST(path AS BLOB), ?3), "
                             "ctime_ms = ?4 WHERE path = ?1 OR (path > ?1 || '/' AND path < ?1 || '0')",
                             sql_params(old_path, new_path, static_cast<std::int64_t>(old_path.size()) + 1, now_ms())));
  co_return nothing();
}

Task<FsOutcome> symlink_entry(const HostCtx& ctx, Call c) {
  const std::string norm = CO_TRY(normalize_path(c.path));
  if (CO_TRY(co_await lookup_entry(ctx, norm))) co_return fail("EEXIST file exists: " + norm);
  CO_TRY(co_await ensure_parent_dir(ctx, norm));
  // Taken before the target is moved out in the call below. A link's size is the byte length of
  // its target, 6 for "../lib"; whether the target exists is not checked.
  const auto size = static_cast<std::int64_t>(c.target.size());
  CO_TRY(co_await insert_entry(ctx, norm, false, std::nullopt, kSymlinkMode, size, now_ms(), std::move(c.target), 1));
  co_return nothing();
}

Task<FsOutcome> read_link(const HostCtx& ctx, Call c) {
  FsEntry entry = CO_TRY(co_await lookup_entry_required(ctx, c.path));
  if (!entry.symlink_target) co_return fail("EINVAL not a symbolic link: " + entry.path);
  co_return value(bj::string(*entry.symlink_target));
}

// A hard link is a copy made now: the two rows go their own ways afterwards.
Task<FsOutcome> link_entry(const HostCtx& ctx, Call c) {
  const std::string old_path = CO_TRY(normalize_path(c.path));
  const std::string new_path = CO_TRY(normalize_path(c.new_path));
  // The new path is judged before the source, so if it is taken the call reports EEXIST even when
  // the source is missing.
  if (CO_TRY(co_await lookup_entry(ctx, new_path))) co_return fail("EEXIST file exists: " + new_path);
  CO_TRY(co_await ensure_parent_dir(ctx, new_path));
  FsEntry source = CO_TRY(co_await lookup_entry_required(ctx, old_path));
  if (source.is_directory) co_return fail("EPERM cannot hard-link directory: " + old_path);
  // For a symbolic link there is no content to copy; its target is carried over instead, so the
  // new entry is a link with the same target.
  std::optional<bj::string> content = CO_TRY(co_await fetch_content(ctx, source.path));
  CO_TRY(co_await insert_entry(ctx, new_path, false, std::move(content), source.mode, source.size, now_ms(),
                               std::move(source.symlink_target), 1));
  // The source's count stops at the largest 64-bit value, since adding one there would be signed
  // overflow. The copy's own count starts at 1.
  const std::int64_t nlink = source.nlink == std::numeric_limits<std::int64_t>::max() ? source.nlink : source.nlink + 1;
  CO_TRY(co_await update_one_field(ctx, old_path, "nlink", nlink));
  co_return nothing();
}

Task<FsOutcome> chmod_op(const HostCtx& ctx, Call c) {
  // `mode` is set here because the table pairs this function with `read_chmod`; pairing it with a
  // reader that leaves mode empty would make the dereference undefined.
  CO_TRY(co_await update_one_field(ctx, c.path, "mode", *c.mode));
  co_return nothing();
}

Task<FsOutcome> update_owner(const HostCtx& ctx, Call c) {
  const std::string norm = CO_TRY(normalize_path(c.path));
  // As in `rename_entry`, the lookup is there for its error: an UPDATE that matches no row
  // succeeds silently.
  CO_TRY(co_await lookup_entry_required(ctx, norm));
  CO_TRY(co_await submit_run(ctx, "UPDATE velkor_fs_entries SET uid = ?, gid = ?, ctime_ms = ? WHERE path = ?",
                             sql_params(c.uid, c.gid, now_ms(), norm)));
  co_return nothing();
}

Task<FsOutcome> utimes_op(const HostCtx& ctx, Call c) {
  const std::string norm = CO_TRY(normalize_path(c.path));
  CO_TRY(co_await lookup_entry_required(ctx, norm));
  // The caller chooses access and modification time, but the change time is the moment of this
  // call.
  CO_TRY(co_await submit_run(ctx,
                             "UPDATE velkor_fs_entries SET atime_ms = ?, mtime_ms = ?, ctime_ms = ? WHERE path = ?",
                             sql_params(c.atime_ms, c.mtime_ms, now_ms(), norm)));
  co_return nothing();
}

Task<FsOutcome> truncate_file(const HostCtx& ctx, Call c) {
  // Both bounds are tested before the content is loaded, and before `resize` turns the length into
  // an unsigned size, where a negative one would become huge. A length of exactly 67108864 is
  // still accepted; its base64 text takes 89478488 characters.
  if (c.len < 0) co_return fail("EINVAL negative truncate length");
  if (c.len > kMaxTruncateLength)
    co_return fail(fmt::format("EFBIG truncate length is {} bytes, limit is {}", c.len, kMaxTruncateLength));
  const FsEntry entry = CO_TRY(co_await lookup_entry_required(ctx, c.path));
  if (entry.is_directory) co_return fail("EISDIR is a directory: " + entry.path);
  Bytes bytes = CO_TRY(decode_content(CO_TRY(co_await fetch_content(ctx, entry.path))));
  bytes.resize(static_cast<std::size_t>(c.len));  // new bytes are zero
  bj::string content = encode(bytes.span());
  // Frees the decoded bytes before the wait below; the coroutine frame would otherwise hold them
  // beside the encoded text until the statement completes.
  bytes = Bytes();
  // Two separate clock readings, so the two times of one truncation need not be equal.
  const std::int64_t mtime = now_ms();
  const std::int64_t ctime = now_ms();
  CO_TRY(co_await submit_run(ctx,
                             "UPDATE velkor_fs_entries SET content = ?, size = ?, mtime_ms = ?, ctime_ms = ? "
                             "WHERE path = ?",
                             sql_params(content, c.len, mtime, ctime, entry.path)));
  co_return nothing();
}

Task<FsOutcome> pread_file(const HostCtx& ctx, Call c) {
  if (c.offset < 0 || c.len < 0) co_return fail("EINVAL negative pread offset or length");
  const FsEntry entry = CO_TRY(co_await lookup_entry_required(ctx, c.path));
  if (entry.is_directory) co_return fail("EISDIR is a directory: " + entry.path);
  // The whole file is decoded even for a short read, because the content is stored as one base64
  // text; the cost follows the file's size, not `len`.
  const Bytes bytes = CO_TRY(decode_content(CO_TRY(co_await fetch_content(ctx, entry.path))));
  const auto n = static_cast<std::int64_t>(bytes.size());
  // An offset past the end is pulled back to it, so the read gives an empty string rather than an
  // error.
  const std::int64_t start = std::min(c.offset, n);
  // `start + c.len` could overflow for a huge length, so the room left is compared first. With 10
  // bytes, offset 8 and length 5, `start` is 8, `last` 13 and `end` 10, which gives 2 bytes.
  const std::int64_t last = c.len > std::numeric_limits<std::int64_t>::max() - start
                                ? std::numeric_limits<std::int64_t>::max()
                                : start + c.len;
  const std::int64_t end = std::min(last, n);
  // `end` is never below `start`: `start` is at most `n`, and `last` is at least `start`. The
  // difference is therefore safe to cast to an unsigned size.
  co_return value(encode(bytes.span().subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start))));
}

// Works on the text of the path alone and asks the table nothing, so a path without an entry
// succeeds too and symbolic links are not followed.
Task<FsOutcome> realpath_op(const HostCtx&, Call c) { co_return value(bj::string(CO_TRY(normalize_path(c.path)))); }

// `read` runs synchronously and leaves what it needs in a `Call`; `serve` then owns that `Call`
// for as long as its coroutine runs. Plain function pointers let the table be constexpr.
struct Operation {
  std::string_view name;
  Result<Call> (*read)(bj::value& args);
  Task<FsOutcome> (*serve)(const HostCtx& ctx, Call call);
};

// Each row must pair `serve` with a reader that fills the fields it uses; fields a reader skips
// keep their defaults without any error. Names are compared in order and the first match wins.
constexpr Operation kOperations[] = {
    {"stat", read_path, stat_op},
    {"lstat", read_path, stat_op},
    {"exists", read_path, exists_op},
    {"readFile", read_path, read_file},
    {"writeFile", read_file_args, write_file_op},
    {"createFileExclusive", read_file_args, create_file_exclusive},
    {"mkdir", read_mkdir, mkdir_op},
    {"createDir", read_create_dir, mkdir_op},
    {"readDir", read_path, read_dir_op},
    {"readDirWithTypes", read_path, read_dir_with_types},
    {"removeFile", read_path, remove_file},
    {"removeDir", read_path, remove_dir},
    {"rename", read_two_paths, rename_entry},
    {"symlink", read_symlink, symlink_entry},
    {"readLink", read_path, read_link},
    {"link", read_two_paths, link_entry},
    {"chmod", read_chmod, chmod_op},
    {"chown", read_chown, update_owner},
    {"utimes", read_utimes, utimes_op},
    {"truncate", read_truncate, truncate_file},
    {"pread", read_pread, pread_file},
    {"realpath", read_path, realpath_op},
};

// The root row comes first whatever follows: also an unknown operation or bad arguments leave it.
Task<FsOutcome> serve_call(const HostCtx& ctx, Task<FsOutcome> (*serve)(const HostCtx&, Call), Result<Call> call) {
  // A failure here is returned at once and hides any argument error, which is looked at only
  // afterwards.
  CO_TRY(co_await ensure_fs_root(ctx));
  // Also what keeps a null `serve` from being called: `handle_fs_call` passes null only together
  // with a failed `call`.
  if (!call) co_return fail(std::move(call.error()));
  co_return co_await serve(ctx, std::move(*call));
}

}  // namespace

// An ordinary function, not a coroutine, so the arguments are read during the call itself. The
// task receives its own `Call` or error and refers to neither `args` nor `operation`; only `ctx`
// is held by reference.
Task<FsOutcome> handle_fs_call(const HostCtx& ctx, std::string_view operation, bj::value args) {
  for (const Operation& op : kOperations)
    if (op.name == operation) return serve_call(ctx, op.serve, op.read(args));
  return serve_call(ctx, nullptr, fail(fmt::format("ENOSYS unsupported sqlite_vfs operation {}", operation)));
}

// Also not a coroutine: it copies both views into owned strings before the task is made, so the
// caller's buffers may go as soon as this returns. `ctx` must still outlive the task.
Task<Result<void>> write_file(const HostCtx& ctx, std::string_view path, std::string_view content,
                              std::optional<std::int64_t> mode) {
  return write_file_steps(ctx, std::string(path), bj::string(content), mode);
}

}  // namespace velkor::plugin::persistence
