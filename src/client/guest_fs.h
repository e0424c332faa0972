// The VM's files, as the VM client reads and changes them: one guest filesystem request per step,
// under the VM's ownership scope, and the rules every client-facing path passes first.
//
// Paths. A path given to an operation must be absolute and normalised: "/" followed by names
// separated by single slashes, with no "." or ".." piece; one trailing slash after a name is allowed
// (so "/", "/a", "/a/b" and "/a/" pass; "", "a", "//", "/a//b", "/a/./b" and "/.." do not). Changes are
// refused under "/proc" and "/etc/velkor" (up to a slash: "/process" and "/etc/velkorx" are writable);
// reads are not. A path is checked before anything is sent, and a failed check sends nothing.
//
// Requests. Operations named `kernel_*` send exactly one request and check nothing; the others check
// their paths first. Every operation waits for its own answers, strictly one after another, and
// keeps nothing between calls; several operations may run at once over the one transport. No time
// limit applies. What an operation that fails half-way did in the guest stays (the levels `mkdirp`
// made, the entries of a batch written before).
//
// Errors. A path that fails a check is its `ClientError` (PathNotAbsolute, PathNotNormalized,
// PathReadOnly), a refusal of the sidecar `ClientError::Kernel` with its code and message; both stay
// recognisable in the error chain (`ClientError::from`). A failed transport is "guest filesystem call
// failed" over the transport's own error, and an answer of another kind "unexpected response to guest
// filesystem call: <debug form>". Batches never fail as a whole: each input gets one result, in
// input order.
#pragma once

#include "client/velkor.h"
#include "codec/record.h"
#include "runtime/task.h"
#include "sidecar-protocol/requests.h"
#include "sidecar-protocol/responses.h"
#include "support/base64.h"
#include "support/bytes.h"
#include "support/result.h"
#include "support/shared_bytes.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velkor::client {

// What a write carries: a text, sent as it stands, or bytes, sent as base64.
struct FileContent {
  std::variant<std::string, SharedBytes> value;

  FileContent(std::string text) : value(std::move(text)) {}  // NOLINT: a text is content
  FileContent(SharedBytes bytes) : value(std::move(bytes)) {}  // NOLINT: bytes are content
  friend bool operator==(const FileContent&, const FileContent&) = default;
};

// The stat of one guest path. The four times are milliseconds since the Unix epoch.
struct VirtualStat {
  std::uint32_t mode = 0;
  std::uint64_t size = 0;
  std::uint64_t blocks = 0;
  std::uint64_t dev = 0;
  std::uint64_t rdev = 0;
  bool is_directory = false;
  bool is_symbolic_link = false;
  double atime_ms = 0;
  double mtime_ms = 0;
  double ctime_ms = 0;
  double birthtime_ms = 0;
  std::uint64_t ino = 0;
  std::uint64_t nlink = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;

  static VirtualStat from_wire(const sidecar::GuestFilesystemStat& stat);
  friend bool operator==(const VirtualStat&, const VirtualStat&) = default;
};
VELKOR_RECORD(VirtualStat, (mode, size, blocks, dev, rdev, is_directory, is_symbolic_link, atime_ms, mtime_ms, ctime_ms,
                            birthtime_ms, ino, nlink, uid, gid),
              codec::camel_case)

enum class DirEntryType { File, Directory, Symlink };
VELKOR_ENUM(DirEntryType, codec::lower_case, File, Directory, Symlink)

// One entry of a recursive listing.
struct DirEntry {
  std::string path;
  DirEntryType type = DirEntryType::File;
  std::uint64_t size = 0;
  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};
VELKOR_RECORD(DirEntry, (path, type, size), codec::camel_case)

// One entry of a typed listing.
struct VirtualDirEntry {
  std::string name;
  bool is_directory = false;
  bool is_symbolic_link = false;
  friend bool operator==(const VirtualDirEntry&, const VirtualDirEntry&) = default;
};

struct ReaddirRecursiveOptions {
  std::vector<std::string> exclude;     // names dropped with everything below them
  std::optional<std::uint32_t> max_depth;  // handed to the sidecar, which walks the tree
};

// Exactly one of `content` and `error` is present.
struct BatchReadResult {
  std::string path;
  std::optional<Bytes> content;
  std::optional<std::string> error;
  friend bool operator==(const BatchReadResult&, const BatchReadResult&) = default;
};

struct BatchWriteEntry {
  std::string path;
  FileContent content;
};

// `error` is present exactly when `success` is false.
struct BatchWriteResult {
  std::string path;
  bool success = false;
  std::optional<std::string> error;
  friend bool operator==(const BatchWriteResult&, const BatchWriteResult&) = default;
};

// The VM's files, through a handle. Each operation holds its own reference to the VM's state.
class GuestFs {
 public:
  explicit GuestFs(const Velkor& vm) : vm_(vm.shared()) {}

  // One guest filesystem request, sent as it stands.
  runtime::Task<Result<sidecar::GuestFilesystemResultResponse>> guest_fs_call(
      sidecar::GuestFilesystemCallRequest request) const;
  runtime::Task<Result<Bytes>> kernel_read_file(std::string path) const;
  runtime::Task<Result<Bytes>> read_file(std::string path) const;
  // The same read, its content as canonical base64: the answer's text itself when it came as base64
  // (checked, and refused as `read_file` refuses it), the text of the answer's bytes otherwise.
  runtime::Task<Result<base64::Text>> read_file_base64(std::string path) const;
  runtime::Task<Result<void>> kernel_write_file(std::string path, FileContent content) const;
  // Creates no missing parent.
  runtime::Task<Result<void>> write_file(std::string path, FileContent content) const;
  runtime::Task<Result<void>> kernel_mkdir(std::string path) const;
  // Every missing level from the root, each asked for with Exists first; a level that exists (of
  // whatever kind) is left as it is.
  runtime::Task<Result<void>> mkdirp(std::string path) const;
  runtime::Task<Result<void>> mkdir(std::string path, bool recursive) const;
  runtime::Task<Result<bool>> kernel_exists(std::string path) const;
  runtime::Task<Result<bool>> exists(std::string path) const;
  runtime::Task<Result<std::vector<std::string>>> kernel_readdir(std::string path) const;
  // The names as the sidecar lists them, "." and ".." included when it sends them.
  runtime::Task<Result<std::vector<std::string>>> readdir(std::string path) const;
  runtime::Task<Result<VirtualStat>> stat(std::string path) const;
  // The names without "." and "..", each with its own Lstat; one failure fails the listing.
  runtime::Task<Result<std::vector<VirtualDirEntry>>> acp_read_dir_with_types(std::string path) const;
  // One request; the excluded names are dropped with everything the sidecar lists below them.
  runtime::Task<Result<std::vector<DirEntry>>> readdir_recursive(std::string path,
                                                                 ReaddirRecursiveOptions options) const;
  runtime::Task<Result<void>> kernel_move_path(std::string from, std::string to) const;
  runtime::Task<Result<void>> move_path(std::string from, std::string to) const;
  runtime::Task<Result<void>> remove_path(std::string path, bool recursive) const;
  runtime::Task<std::vector<BatchReadResult>> read_files(std::vector<std::string> paths) const;
  // Each entry's parent levels are made as by mkdirp before it is written.
  runtime::Task<std::vector<BatchWriteResult>> write_files(std::vector<BatchWriteEntry> entries) const;

 private:
  std::shared_ptr<VelkorInner> vm_;
};

// The path rules (above), as the operations apply them.
Result<void> assert_safe_absolute_path(std::string_view path);
Result<void> assert_writable_absolute_path(std::string_view path);
// "/name" under the root, "parent/name" under anything else.
std::string join_child(std::string_view parent, std::string_view name);
// A request with `operation` and a copy of `path`, `recursive` false and nothing else set.
sidecar::GuestFilesystemCallRequest fs_request(sidecar::GuestFilesystemOperation operation, std::string_view path);
// The text reported for one failed batch entry: a client error's batch message (a refusal's message
// alone when it already begins with "<code>:"), or any other error's outermost message.
std::string batch_error_message(const Error& error);

}  // namespace velkor::client
