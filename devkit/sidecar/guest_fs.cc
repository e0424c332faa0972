/*
 * Turns one guest filesystem request into calls on the mount that holds its path and shapes the
 * results into a response. Control runs from answer_guest_fs to serve, which finds the request's
 * row in kMapping, resolves the path with locate, checks the mount for writability and only then
 * runs the row's handler. Handlers return an error text instead of throwing, and its leading word
 * becomes the code of the rejection. The content of a read travels beside the response in a
 * separate optional, which serve_guest_fs puts back into the response for callers that want a
 * single value. No state is kept between requests.
 */
#include "devkit/sidecar/guest_fs.h"

#include "support/base64.h"

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>

namespace velkor::devkit {

namespace bj = boost::json;
using namespace velkor::sidecar;

namespace {

// --- where a path is ---------------------------------------------------------------------------------

struct Place {
  // Points into the MountTable given to locate, so a Place must not outlive that table or be used
  // after the table changes.
  const Mount* mount = nullptr;
  std::string guest;  // normalised guest path
  std::string inner;  // the same path as the mount sees it
};

// The index is in range: equality was tested before, so a path that starts with the mount is at
// least one byte longer. The separator test is what keeps /database out of /data, as its next byte
// is 'b'.
bool contains(std::string_view mount, std::string_view path) {
  return mount == "/" || path == mount || (path.starts_with(mount) && path[mount.size()] == '/');
}

// Scans the whole table, because it has no order, and keeps the longest match. With mounts at /
// and /data, /data/x goes to /data although / contains it too.
Result<Place> locate(const MountTable& mounts, std::string_view path) {
  Place p;
  p.guest = TRY(normalize_path(path));
  for (const Mount& m : mounts)
    if (contains(m.guest_path, p.guest) && (p.mount == nullptr || m.guest_path.size() > p.mount->guest_path.size()))
      p.mount = &m;
  if (p.mount == nullptr) return fail("ENOENT no such file or directory: " + p.guest);
  const std::string& at = p.mount->guest_path;
  // Three cases: a mount at / keeps the path unchanged; the mount's own path becomes /; otherwise
  // the prefix is cut off. For /data and /data/x, substr(5) leaves "/x", with its leading slash.
  p.inner = at == "/" ? p.guest : p.guest.size() == at.size() ? std::string("/") : p.guest.substr(at.size());
  return p;
}

// The root already ends in a slash, so it gets no second one: "/" and "x" give "/x", while "/a"
// and "x" give "/a/x".
std::string join(const std::string& dir, std::string_view name) {
  return (dir == "/" ? dir : dir + "/") + std::string(name);
}

// --- calls and the shapes of their results -----------------------------------------------------------

FsOutcome call(const Place& at, std::string_view operation, const bj::object& args) {
  return at.mount->fs->call(operation, args);
}

bj::object path_args(const std::string& path) { return bj::object{{"path", bj::string(path)}}; }

std::unexpected<Error> unexpected(std::string_view operation, const std::optional<bj::value>& result) {
  return fail(unexpected_result(operation, result));
}

// Runs an operation that takes a path and must answer with an object. No value at all is as wrong
// as a value of another type. The object is moved out of the local result, so nothing is copied.
Result<bj::object> object_result(std::string_view operation, const Place& at, const std::string& path) {
  std::optional<bj::value> result = TRY(call(at, operation, path_args(path)));
  if (!result || !result->is_object()) return unexpected(operation, result);
  return std::move(result->get_object());
}

// A name a listing may give: one segment.
bool is_segment(std::string_view name) {
  // Listed names are joined to paths that are then read or removed, so "..", or a name holding a
  // slash, would lead a recursive removal out of its directory.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

struct Child {
  std::string name;
  bool is_directory = false;
  bool is_symbolic_link = false;
};

// A missing key or a value that is not a boolean counts as false, so an entry without flags is
// handled as a plain file.
bool flag(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

Result<std::vector<Child>> list_with_types(const Place& at, const std::string& dir) {
  std::optional<bj::value> result = TRY(call(at, "readDirWithTypes", path_args(dir)));
  if (!result || !result->is_array()) return unexpected("readDirWithTypes", result);
  std::vector<Child> out;
  for (const bj::value& item : result->get_array()) {
    const bj::object* o = item.if_object();
    const bj::value* name = o != nullptr ? o->if_contains("name") : nullptr;
    // A single bad entry fails the whole listing rather than being skipped. An item that is no
    // object leaves name null, so the check also covers the use of o below.
    if (name == nullptr || !name->is_string() || !is_segment(name->get_string()))
      return unexpected("readDirWithTypes", result);
    out.push_back({std::string(name->get_string()), flag(*o, "isDirectory"), flag(*o, "isSymbolicLink")});
  }
  return out;
}

// Boost.JSON's parser stores an integer as int64 when it fits and as uint64 only above that, so
// both kinds must be looked at. A floating-point value matches neither and gives 0.
std::uint64_t u64(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() > 0) return static_cast<std::uint64_t>(v->get_int64());
  return 0;
}

std::uint32_t u32(const bj::object& o, std::string_view key) {
  const std::uint64_t v = u64(o, key);
  // A value too large becomes 0 instead of losing its high bits: 4294967295 is kept, while
  // 4294967297 gives 0 and not 1.
  return v <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(v) : 0;
}

GuestFilesystemStat to_stat(const bj::object& o) {
  return {
      .mode = u32(o, "mode"),
      .size = u64(o, "size"),
      .blocks = u64(o, "blocks"),
      .dev = u64(o, "dev"),
      .rdev = u64(o, "rdev"),
      .is_directory = flag(o, "isDirectory"),
      .is_symbolic_link = flag(o, "isSymbolicLink"),
      .atime_ms = u64(o, "atimeMs"),
      .mtime_ms = u64(o, "mtimeMs"),
      .ctime_ms = u64(o, "ctimeMs"),
      .birthtime_ms = u64(o, "birthtimeMs"),
      .ino = u64(o, "ino"),
      .nlink = u64(o, "nlink"),
      .uid = u32(o, "uid"),
      .gid = u32(o, "gid"),
  };
}

// An operation without a result: any value it gives is ignored.
Result<void> done(FsOutcome outcome) {
  if (!outcome) return std::unexpected(std::move(outcome).error());
  return {};
}

// --- the operations ------------------------------------------------------------------------------------

struct Call {
  // The references and the content pointer borrow from the caller of serve, so a Call is valid
  // only while that request is being served.
  const GuestFilesystemCallRequest& request;
  const MountTable& mounts;
  Place at;
  std::optional<FileText>* content;  // where a read leaves its content
};

using Serve = Result<void> (*)(const Call& c, GuestFilesystemResultResponse& out);

Result<void> read_file(const Call& c, GuestFilesystemResultResponse& out) {
  *c.content = TRY(c.at.mount->fs->read_file_text(c.at.inner));
  // The response's content is present but empty here; the text itself stays in c.content, so that
  // a caller can write it out without passing it through the response.
  out.content.emplace();
  out.encoding = ContentEncoding::Base64;
  return {};
}

Result<void> write_file(const Call& c, GuestFilesystemResultResponse&) {
  // Missing content becomes an empty view and so writes an empty file. The view borrows from the
  // request, which outlives the call.
  const std::string_view text = c.request.content ? std::string_view(*c.request.content) : std::string_view();
  if (c.request.encoding == ContentEncoding::Base64) return done(c.at.mount->fs->write_file_text(c.at.inner, text, c.request.mode));
  std::string encoded;
  // The size is returned as asked: the second argument the standard library passes may be the room
  // it made, larger than what was asked.
  const std::size_t size = base64::encoded_size(text.size());
  // Lets the encoder write straight into the string's storage without filling it with zeros first.
  // The callback must fill exactly the size it returns.
  encoded.resize_and_overwrite(size, [&](char* at, std::size_t) noexcept {
    base64::encode_into(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), at);
    return size;
  });
  return done(c.at.mount->fs->write_file_text(c.at.inner, encoded, c.request.mode));
}

Result<void> make_dir(const Call& c, GuestFilesystemResultResponse&) {
  bj::object args = path_args(c.at.inner);
  args.emplace("recursive", c.request.recursive);
  // The mode is sent only when the request has one, which leaves the default to the mount.
  if (c.request.mode) args.emplace("mode", *c.request.mode);
  return done(call(c.at, "mkdir", args));
}

Result<void> exists(const Call& c, GuestFilesystemResultResponse& out) {
  std::optional<bj::value> result = TRY(call(c.at, "exists", path_args(c.at.inner)));
  if (!result || !result->is_bool()) return unexpected("exists", result);
  out.exists = result->get_bool();
  return {};
}

Result<void> stat(const Call& c, GuestFilesystemResultResponse& out) {
  out.stat = to_stat(TRY(object_result("stat", c.at, c.at.inner)));
  return {};
}

Result<void> lstat(const Call& c, GuestFilesystemResultResponse& out) {
  out.stat = to_stat(TRY(object_result("lstat", c.at, c.at.inner)));
  return {};
}

Result<void> read_dir(const Call& c, GuestFilesystemResultResponse& out) {
  std::optional<bj::value> result = TRY(call(c.at, "readDir", path_args(c.at.inner)));
  if (!result || !result->is_array()) return unexpected("readDir", result);
  std::vector<GuestDirEntry> entries;
  for (const bj::value& name : result->get_array()) {
    // Names are checked as in list_with_types. The listing gives names alone, so there are no
    // types to report, and no further calls are made to find them.
    if (!name.is_string() || !is_segment(name.get_string())) return unexpected("readDir", result);
    entries.push_back({std::string(name.get_string()), join(c.at.guest, name.get_string()), false, false, 0});
  }
  out.entries = std::move(entries);
  return {};
}

// Depth first with a stack of its own, so that a deep tree cannot exhaust the thread's.
Result<void> read_dir_recursive(const Call& c, GuestFilesystemResultResponse& out) {
  // One directory being walked: its path in both forms, the depth of its children, and the index
  // of the next child to visit.
  struct Level {
    std::string inner, guest;
    std::uint32_t depth;
    std::vector<Child> children;
    std::size_t next = 0;
  };
  std::vector<GuestDirEntry> entries;
  std::vector<Level> stack;
  stack.push_back({c.at.inner, c.at.guest, 0, TRY(list_with_types(c.at, c.at.inner))});
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.children.size()) {
      stack.pop_back();
      continue;
    }
    // The index moves on before anything is pushed, so the walk resumes at the following sibling.
    // The child can be moved from because its slot is not visited again.
    Child child = std::move(level.children[level.next++]);
    std::string inner = join(level.inner, child.name);
    std::string guest = join(level.guest, child.name);
    // Copied out, like both paths, because a push onto the stack may reallocate it and leave
    // `level` dangling.
    const std::uint32_t depth = level.depth;
    // lstat gives the size of the link itself and also works for a link whose target is gone,
    // where stat would fail and end the whole listing.
    const char* op = child.is_symbolic_link ? "lstat" : "stat";
    const std::uint64_t size = u64(TRY(object_result(op, c.at, inner)), "size");
    entries.push_back({child.name, guest, child.is_directory, child.is_symbolic_link, size});
    // With max_depth 1, a directory at depth 0 is entered, but one found inside it is at depth 1
    // and is only listed. With max_depth 0 just the direct children appear.
    if (child.is_directory && !child.is_symbolic_link && (!c.request.max_depth || depth < *c.request.max_depth)) {
      std::vector<Child> grandchildren = TRY(list_with_types(c.at, inner));
      stack.push_back({std::move(inner), std::move(guest), depth + 1, std::move(grandchildren)});
    }
  }
  // Reached only when each call succeeded; a failure on the way returns early, so a partial
  // listing is not handed out.
  out.entries = std::move(entries);
  return {};
}

Result<void> move(const Call& c, GuestFilesystemResultResponse&) {
  if (!c.request.destination_path) return fail("EINVAL missing destination_path");
  const Place to = TRY(locate(c.mounts, *c.request.destination_path));
  // A rename is one call to one mount, so both paths must resolve to the same table entry. This
  // also means the read-only check made by serve on the source covers the destination.
  if (to.mount != c.at.mount) return fail(fmt::format("EXDEV cannot move across mounts: {} -> {}", c.at.guest, to.guest));
  return done(call(c.at, "rename", bj::object{{"oldPath", bj::string(c.at.inner)},
                                                                  {"newPath", bj::string(to.inner)}}));
}

// A directory's children go before it, depth first, with a stack of its own; links are removed, never
// followed. The root of a mount is refused before anything is looked at, so a recursive removal of it
// changes nothing.
Result<void> remove(const Call& c, GuestFilesystemResultResponse&) {
  if (c.at.inner == "/") return fail("EBUSY cannot remove root directory");
  const bj::object st = TRY(object_result("lstat", c.at, c.at.inner));
  // A link to a directory counts as a file here, so the link goes through removeFile and its
  // target is left alone.
  const bool is_directory = flag(st, "isDirectory") && !flag(st, "isSymbolicLink");
  if (!is_directory) return done(call(c.at, "removeFile", path_args(c.at.inner)));
  if (!c.request.recursive) return done(call(c.at, "removeDir", path_args(c.at.inner)));
  struct Level {
    std::string inner;
    std::vector<Child> children;
    std::size_t next = 0;
  };
  std::vector<Level> stack;
  stack.push_back({c.at.inner, TRY(list_with_types(c.at, c.at.inner))});
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.children.size()) {
      // Runs once all the children have been handled, so the directory is empty of what was
      // listed. For /a holding b/c the order is /a/b/c, /a/b, /a. The level is popped afterwards
      // because its path is still needed for the call.
      TRY(done(call(c.at, "removeDir", path_args(level.inner))));
      stack.pop_back();
      continue;
    }
    const Child& child = level.children[level.next++];
    std::string inner = join(level.inner, child.name);
    if (child.is_directory && !child.is_symbolic_link) {
      // Listed before the push because `level` and `child` refer into the stack, which the push
      // may reallocate; neither is used after it.
      std::vector<Child> grandchildren = TRY(list_with_types(c.at, inner));
      stack.push_back({std::move(inner), std::move(grandchildren)});
    } else {
      TRY(done(call(c.at, "removeFile", path_args(inner))));
    }
  }
  return {};
}

// The mapping: each request served, whether it changes the mount, and how.
struct Mapping {
  GuestFilesystemOperation operation;
  bool changes;
  Serve serve;
};

// `changes` is what puts a request under the read-only check, so a new operation that modifies a
// mount must set it to true. An operation without a row is refused.
constexpr Mapping kMapping[] = {
    {GuestFilesystemOperation::ReadFile, false, read_file},
    {GuestFilesystemOperation::WriteFile, true, write_file},
    {GuestFilesystemOperation::CreateDir, true, make_dir},
    {GuestFilesystemOperation::Mkdir, true, make_dir},
    {GuestFilesystemOperation::Exists, false, exists},
    {GuestFilesystemOperation::Stat, false, stat},
    {GuestFilesystemOperation::Lstat, false, lstat},
    {GuestFilesystemOperation::ReadDir, false, read_dir},
    {GuestFilesystemOperation::ReadDirRecursive, false, read_dir_recursive},
    {GuestFilesystemOperation::Move, true, move},
    {GuestFilesystemOperation::Remove, true, remove},
};

Result<GuestFilesystemResultResponse> serve(const GuestFilesystemCallRequest& request, const MountTable& mounts,
                                            std::optional<FileText>& content) {
  const Mapping* row = nullptr;
  for (const Mapping& m : kMapping)
    if (m.operation == request.operation) row = &m;
  if (row == nullptr)
    return fail(fmt::format("ENOSYS unsupported guest filesystem operation {}", codec::enum_name(request.operation)));
  // The order matters: an unknown operation is refused before its path is looked at, and the mount
  // must be known before its read-only flag can be tested.
  const Call c{request, mounts, TRY(locate(mounts, request.path)), &content};
  if (row->changes && c.at.mount->read_only) return fail("EROFS read-only file system: " + c.at.guest);
  GuestFilesystemResultResponse out{.operation = request.operation, .path = request.path};
  TRY(row->serve(c, out));
  return out;
}

}  // namespace

std::string errno_word(std::string_view text) {
  // Without a separator the whole text is the word. "Error: x" gives "Error", whose lower-case 'r'
  // fails the test, so the result is EIO; a lone "E" is too short. The length test comes first so
  // that an empty word is not indexed.
  const std::string_view word = text.substr(0, text.find_first_of(" :"));
  bool ok = word.size() >= 2 && word[0] == 'E';
  for (std::size_t i = 1; ok && i < word.size(); ++i)
    ok = (word[i] >= 'A' && word[i] <= 'Z') || (word[i] >= '0' && word[i] <= '9');
  return ok ? std::string(word) : std::string("EIO");
}

// The destination is counted whenever it is present, whatever the operation, so the answer may be
// true for a request that makes no call there, which fits a question about what may happen.
bool guest_fs_waits_for_plugin(const GuestFilesystemCallRequest& request, const MountTable& mounts) {
  // A path that finds no mount makes no call.
  const auto waits = [&](std::string_view path) {
    const auto at = locate(mounts, path);
    return at && at->mount->fs->waits_for_plugin();
  };
  return waits(request.path) || (request.destination_path && waits(*request.destination_path));
}

GuestFsAnswer answer_guest_fs(const GuestFilesystemCallRequest& request, const MountTable& mounts) {
  std::optional<FileText> content;
  Result<GuestFilesystemResultResponse> answer = serve(request, mounts, content);
  if (answer) return {ResponsePayload{std::move(*answer)}, std::move(content)};
  std::string text = answer.error().text();
  std::string code = errno_word(text);
  // The message names its code once, at its head and followed by a colon, as a client that shows a
  // refusal beside its code expects ("ENOENT: no such file or directory: /x").
  if (text.size() > code.size() && text.starts_with(code) && text[code.size()] == ' ') text.insert(code.size(), ":");
  return {ResponsePayload{RejectedResponse{std::move(code), std::move(text)}}, std::nullopt};
}

ResponsePayload serve_guest_fs(const GuestFilesystemCallRequest& request, const MountTable& mounts) {
  GuestFsAnswer answer = answer_guest_fs(request, mounts);
  // Content is present only after a successful read, since a rejection carries none, so the
  // variant is sure to hold the result type here.
  if (answer.content) std::get<GuestFilesystemResultResponse>(answer.payload.value).content = std::move(*answer.content).take();
  return std::move(answer.payload);
}

}  // namespace velkor::devkit
