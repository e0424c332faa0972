// The entries of the root filesystem kept in `velkor_fs_entries`, and the pieces every filesystem
// operation is built from: the path rules, the readers of a call's arguments and of a row's columns,
// the stat record, and one function per statement on the table.
//
// A row is a directory when `is_directory` is non-zero, otherwise a symbolic link when
// `symlink_target` is not NULL, otherwise a regular file; `mode` is reported, never consulted. A
// file's content is standard padded base64 text, stored exactly as it was written; `size` is the
// number of bytes it decodes to.
//
// Paths are normalised absolute paths: "/" alone, or "/" and segments joined by single "/", with no
// empty, "." or ".." segment and no trailing "/". Segments are kept byte for byte (case counts, NUL
// and any other character included). SQL compares them in byte order, so the descendants of a
// directory are exactly the paths between its prefix ("/" for the root, else its path and "/") and
// that prefix with its last "/" raised to "0".
//
// Errors are one message each: those about files begin with an errno word, those about rows of the
// wrong form with "sqlite_vfs", and gateway failures are the host's text unchanged. Nothing here
// takes a lock or opens a transaction: a check and the write after it are separate host calls, and
// a plain insert over a path that appeared in between fails on the key instead of overwriting.
//
// The waiting functions take the caller's `HostCtx` by reference (it must outlive the task) and
// everything else by value.
#pragma once

#include "runtime/task.h"
#include "support/result.h"
#include "velkor-actor-plugin/host_ctx.h"
#include "velkor-actor-plugin/persistence/gateway.h"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::plugin::persistence {

inline constexpr std::int64_t kFileMode = 33188;      // 0100644
inline constexpr std::int64_t kDirectoryMode = 16877;  // 040755
inline constexpr std::int64_t kSymlinkMode = 41471;    // 0120777

// One row of the table as read back. Owns its texts.
struct FsEntry {
  std::string path;
  std::string name;  // the last segment of `path`; "/" for the root
  bool is_directory = false;
  std::optional<std::string> content;  // never read by `lookup_entry` or `read_dir_entries`
  std::int64_t mode = 0;
  std::int64_t uid = 0;
  std::int64_t gid = 0;
  std::int64_t size = 0;
  std::int64_t atime_ms = 0;
  std::int64_t mtime_ms = 0;
  std::int64_t ctime_ms = 0;
  std::int64_t birthtime_ms = 0;
  std::optional<std::string> symlink_target;
  std::int64_t nlink = 0;

  // Reads the columns in order (path, is_directory, content, the eight integers, symlink_target,
  // nlink), failing at the first one of the wrong form; other columns are ignored.
  static Result<FsEntry> from_row(Row row);
  // The same reading of a row where it lies in a host answer (`RowViews`): the same entry, or the
  // same failure.
  static Result<FsEntry> from_view(const cbor::View& row);
};

// --- paths ---------------------------------------------------------------------------------------

// The normalised form: empty pieces and "." dropped, ".." removes the segment before it (none at the
// root), a relative path is taken from the root. Only the empty text fails ("ENOENT empty path").
Result<std::string> normalize_path(std::string_view path);
// The text before the last "/", or "/" when that is the first character; none for "/" and for a
// text without "/". Works on the text as given.
std::optional<std::string> parent_path(std::string_view path);

// The number of bytes the base64 text decodes to; the empty text gives 0. Canonical text only:
// "EINVAL invalid base64 file content: {}", the placeholder holding the decoder's fault.
Result<std::int64_t> decoded_len(std::string_view content);

// --- a call's arguments ----------------------------------------------------------------------------
// Arguments are one JSON value; a value that is not an object has no keys. An integer is a JSON
// integer within the signed 64-bit range (a number with a fraction or an exponent is not one). The
// texts returned refer into `args`.

std::optional<std::int64_t> optional_i64(const boost::json::value& args, std::string_view key);
// "EINVAL missing integer arg {key}".
Result<std::int64_t> required_i64(const boost::json::value& args, std::string_view key);
// `len`, or else `length`; "EINVAL missing integer arg length".
Result<std::int64_t> required_len(const boost::json::value& args);
// `path` as given, not normalised; "EINVAL missing string arg path".
Result<std::string_view> required_path(const boost::json::value& args);
// "EINVAL missing string arg {key}".
Result<std::string_view> required_string(const boost::json::value& args, std::string_view key);

// --- a row's columns -------------------------------------------------------------------------------
// Each reader takes the column it reads out of the row.

// "sqlite_vfs row missing integer column {}" for a missing column, NULL, or anything but an integer.
Result<std::int64_t> int_col(Row& row, std::string_view column);
// A missing column or NULL gives none; "sqlite_vfs row column {} expected string/null, got {}".
Result<std::optional<std::string>> optional_string_col(Row& row, std::string_view column);
// As `optional_string_col`, and an array of byte values spelling UTF-8 also reads as its text;
// "sqlite_vfs blob column {} contains non-byte value", the UTF-8 fault, or
// "sqlite_vfs row column {} expected blob/string/null, got {}".
Result<std::optional<boost::json::string>> optional_content_col(Row& row, std::string_view column);
// `optional_content_col` of a column viewed in a host answer (none when the row has no such column).
Result<std::optional<boost::json::string>> optional_content_view(const std::optional<cbor::View>& value,
                                                                 std::string_view column);

// The nineteen members of the stat record, in ascending key order. `ino` is the 64-bit FNV-1a hash of
// the path's bytes, so an entry keeps its number across calls and runs, and a moved one takes the
// number of its new path.
boost::json::object stat_json(const FsEntry& entry);

// --- statements ------------------------------------------------------------------------------------

// A plain insert (`uid` and `gid` 0, `time` for all four times): an existing row at `path` fails the
// statement with the host's text. `path` is stored as given: callers pass normalised paths.
runtime::Task<Result<void>> insert_entry(const HostCtx& ctx, std::string path, bool is_directory,
                                         std::optional<boost::json::string> content, std::int64_t mode,
                                         std::int64_t size, std::int64_t time,
                                         std::optional<std::string> symlink_target, std::int64_t nlink);
// The entry at the normalised path, without content, or none.
runtime::Task<Result<std::optional<FsEntry>>> lookup_entry(const HostCtx& ctx, std::string path);
// As `lookup_entry`; none fails with "ENOENT no such file or directory: {}" naming `path` as given.
runtime::Task<Result<FsEntry>> lookup_entry_required(const HostCtx& ctx, std::string path);
// Checks only the immediate parent: "ENOENT no such file or directory: {parent}" or
// "ENOTDIR parent is not a directory: {parent}". The root has no parent and passes.
runtime::Task<Result<void>> ensure_parent_dir(const HostCtx& ctx, std::string path);
// The stored content of the row at `path` exactly (not normalised); none for no row or NULL.
runtime::Task<Result<std::optional<boost::json::string>>> fetch_content(const HostCtx& ctx, std::string path);
// The children of the directory at the normalised path, without content, in byte order of their
// names; "ENOENT no such file or directory: {}" or "ENOTDIR not a directory: {}" naming the
// normalised path.
runtime::Task<Result<std::vector<FsEntry>>> read_dir_entries(const HostCtx& ctx, std::string path);
// Sets `nlink` or `mode` to `value` as given, and `ctime_ms` to now, of an existing entry; a missing
// one fails naming the normalised path, then any other field with "EINVAL unsupported update field {}".
runtime::Task<Result<void>> update_one_field(const HostCtx& ctx, std::string path, std::string field,
                                             boost::json::value value);

}  // namespace velkor::plugin::persistence
