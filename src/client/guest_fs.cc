/*
 * Runs file operations inside the VM by sending guest filesystem requests to the sidecar. The
 * public methods forward to free coroutines, which all reach the sidecar through `call`, where
 * failures are sorted. Operations come in two layers: those named `kernel_` send the path as
 * given, while the others first check it, with a stricter check for operations that change
 * something. The batch operations work through their entries one after another and record a
 * failure in that entry's result instead of stopping.
 */
#include "client/guest_fs.h"

#include "client/error.h"
#include "client/sidecar_call.h"
#include "client/vm_state.h"
#include "support/base64.h"

#include <fmt/format.h>

#include <set>

namespace velkor::client {

using runtime::Task;
using sidecar::ContentEncoding;
using sidecar::GuestFilesystemCallRequest;
using sidecar::GuestFilesystemOperation;
using sidecar::GuestFilesystemResultResponse;

// --- paths ------------------------------------------------------------------------------------------

Result<void> assert_safe_absolute_path(std::string_view path) {
  // Emptiness is tested first because `front` on an empty view is undefined.
  if (path.empty() || path.front() != '/') return fail(ClientError(client_error::PathNotAbsolute{std::string(path)}).into_error());
  // The normalised form (empty and "." pieces skipped, ".." popping, one trailing slash kept) has
  // none of those pieces, so the path equals it exactly when it has none either.
  std::size_t at = 1;
  // Walks the pieces between slashes, starting after the leading one. "/a/b" gives "a" and "b" and
  // passes; "/a//b" has an empty piece and fails; "/" has no pieces, so the loop does not run and
  // the root is accepted.
  while (at < path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view piece = path.substr(at, end - at);
    if (piece.empty() || piece == "." || piece == "..") {
      return fail(ClientError(client_error::PathNotNormalized{std::string(path)}).into_error());
    }
    at = end + 1;  // past a trailing slash ("/a/") the loop ends without an empty piece
  }
  return {};
}

Result<void> assert_writable_absolute_path(std::string_view path) {
  TRY(assert_safe_absolute_path(path));
  // Matches whole pieces only: "/proc" and "/proc/1" are under "/proc", but "/process" is not. The
  // comparison is plain text, so it relies on the check above having refused spellings such as
  // "/x/../proc".
  const auto under = [&](std::string_view root) {
    return path == root || (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
  };
  if (under("/proc") || under("/etc/velkor")) return fail(ClientError(client_error::PathReadOnly{std::string(path)}).into_error());
  return {};
}

std::string join_child(std::string_view parent, std::string_view name) {
  // The root already ends in a slash, so joining "/" and "tmp" has to give "/tmp" and not "//tmp".
  if (parent == "/") return fmt::format("/{}", name);
  return fmt::format("{}/{}", parent, name);
}

GuestFilesystemCallRequest fs_request(GuestFilesystemOperation operation, std::string_view path) {
  GuestFilesystemCallRequest request;
  request.operation = operation;
  request.path = std::string(path);
  return request;
}

std::string batch_error_message(const Error& error) {
  // A client error found in the chain decides the message, so context added around it does not
  // show. Otherwise the first message of the chain is used, or an empty string if there is none.
  if (const ClientError* client = ClientError::from(error)) return client->batch_message();
  return error.chain().empty() ? std::string() : error.chain().front();
}

VirtualStat VirtualStat::from_wire(const sidecar::GuestFilesystemStat& s) {
  return VirtualStat{
      .mode = s.mode,
      .size = s.size,
      .blocks = s.blocks,
      .dev = s.dev,
      .rdev = s.rdev,
      .is_directory = s.is_directory,
      .is_symbolic_link = s.is_symbolic_link,
      .atime_ms = static_cast<double>(s.atime_ms),
      .mtime_ms = static_cast<double>(s.mtime_ms),
      .ctime_ms = static_cast<double>(s.ctime_ms),
      .birthtime_ms = static_cast<double>(s.birthtime_ms),
      .ino = s.ino,
      .nlink = s.nlink,
      .uid = s.uid,
      .gid = s.gid,
  };
}

// --- requests ---------------------------------------------------------------------------------------

namespace {

// Each operation holds the VM's state for as long as it runs, whatever becomes of the handle.
using Vm = std::shared_ptr<VelkorInner>;

// The single way to the sidecar for the operations here. The three stages of failure leave it in
// different forms, and callers such as `batch_error_message` depend on that difference.
Task<Result<GuestFilesystemResultResponse>> call(Vm vm, GuestFilesystemCallRequest request) {
  auto answer = sort_answer<GuestFilesystemResultResponse>(
      co_await vm->transport->request_wire(vm_scope(*vm), sidecar::RequestPayload{std::move(request)}),
      {"unexpected response to guest filesystem call: "});
  if (answer) co_return std::move(*answer);
  const CallFailure& failure = answer.error();
  switch (failure.stage) {
    case CallFailure::Stage::Transport:
      co_return fail(failure.as_error().context("guest filesystem call failed"));
    case CallFailure::Stage::Rejected:
      // A rejection passes on without added context, as the `Kernel` error with its code, so
      // `ClientError::from` can recover it.
      co_return fail(failure.error.into_error());
    case CallFailure::Stage::Unexpected:
      break;
  }
  // This `get` throws for any other kind, so an unexpected answer must arrive as a `Sidecar`
  // error.
  co_return fail(std::get<client_error::Sidecar>(failure.error.kind()).text);  // a text of its own, not a client error
}

// A read's answer, which carries content.
Task<Result<GuestFilesystemResultResponse>> read_answer(Vm vm, std::string path) {
  auto answer = CO_TRY(co_await call(std::move(vm), fs_request(GuestFilesystemOperation::ReadFile, path)));
  // Only absent content is a failure; an empty file has content of length zero and passes.
  if (!answer.content) co_return fail(fmt::format("sidecar returned no file content for {}", path));
  co_return std::move(answer);
}

Task<Result<Bytes>> kernel_read_file(Vm vm, std::string path) {
  auto answer = CO_TRY(co_await read_answer(std::move(vm), std::move(path)));
  // Content not marked as Base64 is taken as the file's bytes exactly as they stand.
  if (answer.encoding == ContentEncoding::Base64) {
    auto decoded = base64::decode(*answer.content);
    if (!decoded) co_return fail(std::move(decoded.error()).context("decoding base64 file content"));
    co_return std::move(*decoded);
  }
  co_return Bytes(std::string_view(*answer.content));
}

Task<Result<base64::Text>> read_file_base64(Vm vm, std::string path) {
  CO_TRY(assert_safe_absolute_path(path));
  auto answer = CO_TRY(co_await read_answer(std::move(vm), std::move(path)));
  if (answer.encoding == ContentEncoding::Base64) {
    // Checks the sidecar's own text and keeps it, which spares a decode followed by a new encode.
    // Content that came as plain text is encoded below instead.
    auto text = base64::Text::check(std::move(*answer.content));
    if (!text) co_return fail(std::move(text.error()).context("decoding base64 file content"));
    co_return std::move(*text);
  }
  const std::string& raw = *answer.content;
  co_return base64::Text::of(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
}

Task<Result<void>> kernel_write_file(Vm vm, std::string path, FileContent content) {
  GuestFilesystemCallRequest request = fs_request(GuestFilesystemOperation::WriteFile, path);
  // Text travels as it is with no encoding set; bytes are encoded and marked, so the receiver can
  // tell the two apart.
  if (auto* text = std::get_if<std::string>(&content.value)) {
    request.content = std::move(*text);
  } else {
    // The one copy of the bytes on their way out: encoded straight into the request's text.
    std::string encoded = base64::encode(std::get<SharedBytes>(content.value).span());
    // Must follow the encoding, which reads through a span of these bytes. Other holders of the
    // shared bytes are unaffected.
    content.value = std::string();  // the bytes are not needed while the answer is awaited
    request.content = std::move(encoded);
    request.encoding = ContentEncoding::Base64;
  }
  CO_TRY(co_await call(std::move(vm), std::move(request)));
  co_return Result<void>{};
}

Task<Result<void>> kernel_mkdir(Vm vm, std::string path) {
  CO_TRY(co_await call(std::move(vm), fs_request(GuestFilesystemOperation::CreateDir, path)));
  co_return Result<void>{};
}

Task<Result<bool>> kernel_exists(Vm vm, std::string path) {
  const auto answer = CO_TRY(co_await call(std::move(vm), fs_request(GuestFilesystemOperation::Exists, path)));
  // An answer that does not say counts as "does not exist", which makes `make_levels` go on to
  // create the level.
  co_return answer.exists.value_or(false);
}

// Every level of `path` from the root, created where missing; the path has been checked.
Task<Result<void>> make_levels(Vm vm, std::string path) {
  // Grows one level at a time: "/a/b" asks for "/a", then "/a/b", creating each only if it is
  // missing. Empty pieces are passed over, so the leading slash adds nothing and "/" sends no
  // request.
  std::string current;
  current.reserve(path.size());
  std::size_t at = 0;
  while (at < path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    if (end > at) {
      current += '/';
      current.append(path, at, end - at);
      // `vm` is copied, not moved, because later rounds need it. A failure ends the walk and
      // leaves the levels already created in place.
      if (!CO_TRY(co_await kernel_exists(vm, current))) CO_TRY(co_await kernel_mkdir(vm, current));
    }
    at = end + 1;
  }
  co_return Result<void>{};
}

Task<Result<std::vector<std::string>>> kernel_readdir(Vm vm, std::string path) {
  auto answer = CO_TRY(co_await call(std::move(vm), fs_request(GuestFilesystemOperation::ReadDir, path)));
  std::vector<std::string> names;
  // An answer without entries reads as an empty directory, not as a failure.
  if (!answer.entries) co_return names;
  names.reserve(answer.entries->size());
  for (auto& entry : *answer.entries) names.push_back(std::move(entry.name));
  co_return names;
}

Task<Result<VirtualStat>> stat(Vm vm, std::string path) {
  CO_TRY(assert_safe_absolute_path(path));
  const auto answer = CO_TRY(co_await call(std::move(vm), fs_request(GuestFilesystemOperation::Stat, path)));
  if (!answer.stat) co_return fail("stat response missing stat payload");
  co_return VirtualStat::from_wire(*answer.stat);
}

Task<Result<std::vector<VirtualDirEntry>>> read_dir_with_types(Vm vm, std::string path) {
  CO_TRY(assert_safe_absolute_path(path));
  // Costs one request for the listing and one more per name, sent in turn. A single failed Lstat
  // fails the whole listing, and the entries gathered so far are dropped.
  const std::vector<std::string> names = CO_TRY(co_await kernel_readdir(vm, path));
  std::vector<VirtualDirEntry> entries;
  entries.reserve(names.size());
  for (const std::string& name : names) {
    if (name == "." || name == "..") continue;
    // Lstat describes a symbolic link itself, where Stat would describe its target, so links can
    // be reported as links.
    const auto answer = CO_TRY(co_await call(vm, fs_request(GuestFilesystemOperation::Lstat, join_child(path, name))));
    if (!answer.stat) co_return fail("lstat response missing stat payload");
    entries.push_back({name, answer.stat->is_directory, answer.stat->is_symbolic_link});
  }
  co_return entries;
}

Task<Result<std::vector<DirEntry>>> readdir_recursive(Vm vm, std::string path, ReaddirRecursiveOptions options) {
  CO_TRY(assert_safe_absolute_path(path));
  // Exclusion goes by an entry's name, not its path, so it applies at every depth. It is applied
  // here to the answer; the request carries only the depth limit.
  const std::set<std::string, std::less<>> excluded(options.exclude.begin(), options.exclude.end());
  GuestFilesystemCallRequest request = fs_request(GuestFilesystemOperation::ReadDirRecursive, path);
  request.max_depth = options.max_depth;
  auto answer = CO_TRY(co_await call(std::move(vm), std::move(request)));
  std::vector<DirEntry> out;
  if (!answer.entries) co_return out;
  // Relies on the sidecar listing a directory before what lies below it.
  std::vector<std::string> pruned;
  // Matches at a slash boundary: with "/w/build" pruned, "/w/build/x" is dropped but "/w/build2"
  // stays.
  const auto below_pruned = [&](std::string_view p) {
    for (const std::string& root : pruned)
      if (p == root || (p.starts_with(root) && p.size() > root.size() && p[root.size()] == '/')) return true;
    return false;
  };
  out.reserve(answer.entries->size());
  for (auto& entry : *answer.entries) {
    if (below_pruned(entry.path)) continue;
    if (excluded.contains(entry.name)) {
      // Only a real directory is remembered, since the aim is to drop what is listed beneath it.
      // An excluded file or link is skipped alone. The path may be moved out because the
      // `continue` leaves this entry behind.
      if (entry.is_directory && !entry.is_symbolic_link) pruned.push_back(std::move(entry.path));
      continue;
    }
    // The link flag is tested first, so an entry flagged as both link and directory is reported as
    // a link.
    const DirEntryType type = entry.is_symbolic_link ? DirEntryType::Symlink
                              : entry.is_directory   ? DirEntryType::Directory
                                                     : DirEntryType::File;
    out.push_back({std::move(entry.path), type, entry.size});
  }
  co_return out;
}

Task<Result<void>> kernel_move_path(Vm vm, std::string from, std::string to) {
  GuestFilesystemCallRequest request = fs_request(GuestFilesystemOperation::Move, from);
  request.destination_path = std::move(to);
  CO_TRY(co_await call(std::move(vm), std::move(request)));
  co_return Result<void>{};
}

Task<Result<void>> remove_path(Vm vm, std::string path, bool recursive) {
  // Checked before the request is built, so a refused path costs no round trip.
  CO_TRY(assert_writable_absolute_path(path));
  GuestFilesystemCallRequest request = fs_request(GuestFilesystemOperation::Remove, path);
  request.recursive = recursive;
  CO_TRY(co_await call(std::move(vm), std::move(request)));
  co_return Result<void>{};
}

Task<Result<Bytes>> read_file(Vm vm, std::string path) {
  // The check comes before the move of `path`, which is empty or unspecified afterwards. The same
  // order holds in the checked operations below.
  CO_TRY(assert_safe_absolute_path(path));
  co_return co_await kernel_read_file(std::move(vm), std::move(path));
}

Task<Result<void>> write_file(Vm vm, std::string path, FileContent content) {
  CO_TRY(assert_writable_absolute_path(path));
  co_return co_await kernel_write_file(std::move(vm), std::move(path), std::move(content));
}

Task<Result<void>> mkdir(Vm vm, std::string path, bool recursive) {
  CO_TRY(assert_writable_absolute_path(path));
  // The recursive form succeeds when the directory is already there, because existing levels are
  // passed over. The plain form sends one create request and leaves that case to the sidecar's
  // answer.
  if (recursive) co_return co_await make_levels(std::move(vm), std::move(path));
  co_return co_await kernel_mkdir(std::move(vm), std::move(path));
}

Task<Result<bool>> exists(Vm vm, std::string path) {
  CO_TRY(assert_safe_absolute_path(path));
  co_return co_await kernel_exists(std::move(vm), std::move(path));
}

Task<Result<std::vector<std::string>>> readdir(Vm vm, std::string path) {
  CO_TRY(assert_safe_absolute_path(path));
  co_return co_await kernel_readdir(std::move(vm), std::move(path));
}

Task<Result<void>> move_path(Vm vm, std::string from, std::string to) {
  // Both ends need the stricter check, because a move changes the place it takes from as well as
  // the place it puts to.
  CO_TRY(assert_writable_absolute_path(from));
  CO_TRY(assert_writable_absolute_path(to));
  co_return co_await kernel_move_path(std::move(vm), std::move(from), std::move(to));
}

Task<std::vector<BatchReadResult>> read_files(Vm vm, std::vector<std::string> paths) {
  std::vector<BatchReadResult> out;
  out.reserve(paths.size());
  for (std::string& path : paths) {
    // `path` is copied into the read because the result needs it afterwards. Results keep the
    // order of the paths, one for each, and a path given twice is read twice.
    auto content = co_await read_file(vm, path);
    if (content) out.push_back({std::move(path), std::move(*content), std::nullopt});
    else out.push_back({std::move(path), std::nullopt, batch_error_message(content.error())});
  }
  co_return out;
}

Task<Result<void>> write_one(Vm vm, std::string path, FileContent content) {
  // The full path is checked before any parent is made, so a refused write leaves no new
  // directories behind.
  CO_TRY(assert_writable_absolute_path(path));
  // Creates the parents only: "/a/b/c.txt" has its last slash at 4, so the levels of "/a/b" are
  // made. For "/c.txt" the slash is at 0, the parent is the root, and there is nothing to create.
  if (const std::size_t slash = path.rfind('/'); slash != 0 && slash != std::string::npos)
    CO_TRY(co_await make_levels(vm, path.substr(0, slash)));
  co_return co_await kernel_write_file(std::move(vm), std::move(path), std::move(content));
}

Task<std::vector<BatchWriteResult>> write_files(Vm vm, std::vector<BatchWriteEntry> entries) {
  std::vector<BatchWriteResult> out;
  out.reserve(entries.size());
  for (BatchWriteEntry& entry : entries) {
    // The path is copied because the result takes it, while the content is handed over for good.
    // Entries are written in order, so when a path repeats and both writes succeed, the later
    // content stays.
    auto written = co_await write_one(vm, entry.path, std::move(entry.content));
    if (written) out.push_back({std::move(entry.path), true, std::nullopt});
    else out.push_back({std::move(entry.path), false, batch_error_message(written.error())});
  }
  co_return out;
}

}  // namespace

// --- the handle's operations ------------------------------------------------------------------------

Task<Result<GuestFilesystemResultResponse>> GuestFs::guest_fs_call(GuestFilesystemCallRequest request) const {
  // Sends the caller's request as it is; the path checks of the other operations do not apply
  // here.
  return call(vm_, std::move(request));
}
Task<Result<Bytes>> GuestFs::kernel_read_file(std::string path) const {
  // The `client::` selects the free function, which the member of the same name would otherwise
  // hide. The forwarding methods below need it for the same reason.
  return client::kernel_read_file(vm_, std::move(path));
}
Task<Result<Bytes>> GuestFs::read_file(std::string path) const { return client::read_file(vm_, std::move(path)); }
Task<Result<base64::Text>> GuestFs::read_file_base64(std::string path) const {
  return client::read_file_base64(vm_, std::move(path));
}
Task<Result<void>> GuestFs::kernel_write_file(std::string path, FileContent content) const {
  return client::kernel_write_file(vm_, std::move(path), std::move(content));
}
Task<Result<void>> GuestFs::write_file(std::string path, FileContent content) const {
  return client::write_file(vm_, std::move(path), std::move(content));
}
Task<Result<void>> GuestFs::kernel_mkdir(std::string path) const { return client::kernel_mkdir(vm_, std::move(path)); }
Task<Result<void>> GuestFs::mkdirp(std::string path) const { return client::mkdir(vm_, std::move(path), true); }
Task<Result<void>> GuestFs::mkdir(std::string path, bool recursive) const {
  return client::mkdir(vm_, std::move(path), recursive);
}
Task<Result<bool>> GuestFs::kernel_exists(std::string path) const { return client::kernel_exists(vm_, std::move(path)); }
Task<Result<bool>> GuestFs::exists(std::string path) const { return client::exists(vm_, std::move(path)); }
Task<Result<std::vector<std::string>>> GuestFs::kernel_readdir(std::string path) const {
  return client::kernel_readdir(vm_, std::move(path));
}
Task<Result<std::vector<std::string>>> GuestFs::readdir(std::string path) const {
  return client::readdir(vm_, std::move(path));
}
Task<Result<VirtualStat>> GuestFs::stat(std::string path) const { return client::stat(vm_, std::move(path)); }
Task<Result<std::vector<VirtualDirEntry>>> GuestFs::acp_read_dir_with_types(std::string path) const {
  // No `client::` is needed here, since the member has a different name from the free function.
  return read_dir_with_types(vm_, std::move(path));
}
Task<Result<std::vector<DirEntry>>> GuestFs::readdir_recursive(std::string path, ReaddirRecursiveOptions options) const {
  return client::readdir_recursive(vm_, std::move(path), std::move(options));
}
Task<Result<void>> GuestFs::kernel_move_path(std::string from, std::string to) const {
  return client::kernel_move_path(vm_, std::move(from), std::move(to));
}
Task<Result<void>> GuestFs::move_path(std::string from, std::string to) const {
  return client::move_path(vm_, std::move(from), std::move(to));
}
Task<Result<void>> GuestFs::remove_path(std::string path, bool recursive) const {
  return client::remove_path(vm_, std::move(path), recursive);
}
Task<std::vector<BatchReadResult>> GuestFs::read_files(std::vector<std::string> paths) const {
  // The batch methods return a plain vector with no `Result` around it, so callers have to look
  // for failures in each entry.
  return client::read_files(vm_, std::move(paths));
}
Task<std::vector<BatchWriteResult>> GuestFs::write_files(std::vector<BatchWriteEntry> entries) const {
  return client::write_files(vm_, std::move(entries));
}

}  // namespace velkor::client
