/*
 * Answers file operations from one ordered map of normalised paths to entries; there is no tree of
 * nodes, so parents, children and subtrees are found by cutting paths and by their byte order.
 * call locks the map, finds the operation in a table and runs its member function, which checks
 * its arguments and the entries it needs before it changes the map. The helpers rely on that lock
 * being held and take none. Entries are added only under an existing directory and a directory is
 * removed only when empty, so the ancestors of a path in the map are there too.
 */
#include "devkit/sidecar/memory_fs.h"

#include "support/fs_path.h"

#include "support/base64.h"
#include "support/clock.h"

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>

#include <limits>
#include <utility>

namespace velkor::devkit {

namespace bj = boost::json;

namespace {

constexpr std::int64_t kFileMode = 33188;      // 0100644
constexpr std::int64_t kDirectoryMode = 16877;  // 040755

// Success without a result: an empty optional, which is not the same as a JSON null.
FsOutcome nothing() { return std::optional<bj::value>(); }
FsOutcome value(bj::value v) { return std::optional<bj::value>(std::move(v)); }

// An absent argument and one of another type give the same text; an empty string passes here.
Result<std::string> string_arg(const bj::object& args, std::string_view key) {
  const bj::value* v = args.if_contains(key);
  if (v == nullptr || !v->is_string()) return fail(fmt::format("EINVAL missing string arg {}", key));
  return std::string(v->get_string());
}

// The map is searched by exact text, so a path has to be normalised before it serves as a key.
Result<std::string> path_arg(const bj::object& args, std::string_view key = "path") {
  return normalize_path(TRY(string_arg(args, key)));
}

// A JSON integer within the signed 64-bit range; anything else counts as absent.
std::optional<std::int64_t> int_arg(const bj::object& args, std::string_view key) {
  const bj::value* v = args.if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  // A value held as unsigned is taken when it fits: 33188 is, 2^63 counts as absent.
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v->get_uint64());
  return std::nullopt;
}

// Children of `dir` start with this prefix.
std::string child_prefix(const std::string& dir) { return dir == "/" ? dir : dir + "/"; }

// `path` lies strictly beneath `dir`.
bool is_beneath(std::string_view path, std::string_view dir) {
  if (dir == "/") return path != "/";
  // The slash keeps siblings apart: /ab is not beneath /a, since its character at index 2 is b.
  // The length is tested first so that this index exists.
  return path.size() > dir.size() && path[dir.size()] == '/' && path.starts_with(dir);
}

// Needs a normalised path: /a/b gives /a, /a gives the root, and the root gives itself.
std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}


// The inode number comes from the path, so a renamed file gets another one. blocks rounds up: 1
// byte is 1 block, 513 bytes are (513 + 511) / 512 = 2.
bj::object stat_json(const std::string& path, const MemoryFs::Entry& e) {
  return bj::object{
      {"atimeMs", e.atime_ms},
      {"birthtimeMs", e.birthtime_ms},
      {"blocks", (e.size + 511) / 512},
      {"ctimeMs", e.ctime_ms},
      {"dev", 0},
      {"gid", 0},
      {"ino", fs_path::inode_of(path)},
      {"isDirectory", e.is_directory},
      {"isSymbolicLink", false},
      {"mode", e.mode},
      {"mtimeMs", e.mtime_ms},
      {"nlink", e.is_directory ? 2 : 1},
      {"rdev", 0},
      {"size", e.size},
      {"uid", 0},
  };
}

MemoryFs::Entry directory(std::int64_t mode) {
  const std::int64_t now = clock::now_unix_ms();
  return {.is_directory = true, .mode = mode, .atime_ms = now, .mtime_ms = now, .ctime_ms = now, .birthtime_ms = now};
}

}  // namespace

// A row of call's table. The handlers share one signature, so a new operation takes a member
// function and a row.
struct MemoryFs::Op {
  std::string_view name;
  FsOutcome (MemoryFs::*serve)(const bj::object& args);
};

MemoryFs::MemoryFs() { entries_.emplace("/", directory(kDirectoryMode)); }

FsOutcome MemoryFs::call(std::string_view operation, const bj::object& args) {
  static constexpr Op kOps[] = {
      {"stat", &MemoryFs::stat},
      {"lstat", &MemoryFs::stat},  // there are no symbolic links
      {"exists", &MemoryFs::exists},
      {"readFile", &MemoryFs::read_file},
      {"writeFile", &MemoryFs::write_file},
      {"mkdir", &MemoryFs::mkdir},
      {"readDir", &MemoryFs::read_dir},
      {"readDirWithTypes", &MemoryFs::read_dir_with_types},
      {"rename", &MemoryFs::rename},
      {"removeFile", &MemoryFs::remove_file},
      {"removeDir", &MemoryFs::remove_dir},
  };
  // Held until the handler has returned. Handlers give back copies, so no pointer into the map is
  // used after the lock goes.
  std::lock_guard lock(mutex_);
  for (const Op& op : kOps)
    if (op.name == operation) return (this->*op.serve)(args);
  return fail(fmt::format("ENOSYS unsupported operation {}", operation));
}

// The pointer stays good while other entries come and go, since map nodes do not move; it ends
// with the erasure of its own entry.
Result<const MemoryFs::Entry*> MemoryFs::existing(const std::string& path) const {
  const auto it = entries_.find(path);
  if (it == entries_.end()) return fail("ENOENT no such file or directory: " + path);
  return &it->second;
}

Result<void> MemoryFs::parent_is_directory(const std::string& path) const {
  if (path == "/") return {};
  const std::string parent = parent_of(path);
  const auto it = entries_.find(parent);
  if (it == entries_.end()) return fail("ENOENT no such file or directory: " + parent);
  if (!it->second.is_directory) return fail("ENOTDIR parent is not a directory: " + parent);
  return {};
}

bool MemoryFs::has_children(const std::string& dir) const {
  const std::string prefix = child_prefix(dir);
  // upper_bound, because the root's prefix "/" is itself a key and must not count as its own
  // child.
  const auto it = entries_.upper_bound(prefix);
  return it != entries_.end() && it->first.starts_with(prefix);
}

Result<std::vector<std::string>> MemoryFs::children(const std::string& dir) const {
  const Entry* entry = TRY(existing(dir));
  if (!entry->is_directory) return fail("ENOTDIR not a directory: " + dir);
  const std::string prefix = child_prefix(dir);
  std::vector<std::string> names;
  // Byte order puts a child's descendants in one block (its path and "/" up to its path and "0"),
  // skipped in one step; siblings may come before that block, so it is found where it starts.
  for (auto it = entries_.upper_bound(prefix); it != entries_.end() && it->first.starts_with(prefix);) {
    const std::string_view rest = std::string_view(it->first).substr(prefix.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      names.emplace_back(rest);
      ++it;
    } else {
      // '0' is the byte after '/'. With /a, /a-b, /a/x, /a/y and /b, listing the root takes a and
      // a-b, meets a/x, and goes on at the first key not below /a0, which is /b. The name a is
      // already listed by then, since a directory's own key sorts before its descendants.
      it = entries_.lower_bound(prefix + std::string(rest.substr(0, slash)) + "0");
    }
  }
  return names;
}

FsOutcome MemoryFs::stat(const bj::object& args) {
  const std::string path = TRY(path_arg(args));
  return value(stat_json(path, *TRY(existing(path))));
}

// A missing path is the answer false; a failure here comes from the argument alone.
FsOutcome MemoryFs::exists(const bj::object& args) {
  const std::string path = TRY(path_arg(args));
  return value(entries_.contains(path));
}

FsOutcome MemoryFs::read_file(const bj::object& args) {
  const std::string path = TRY(path_arg(args));
  const Entry* entry = TRY(existing(path));
  if (entry->is_directory) return fail("EISDIR is a directory: " + path);
  return value(bj::string(entry->content));
}

FsOutcome MemoryFs::write_file(const bj::object& args) {
  const std::string path = TRY(path_arg(args));
  std::string content = TRY(string_arg(args, "content"));
  const std::int64_t mode = int_arg(args, "mode").value_or(kFileMode);
  TRY(parent_is_directory(path));
  // Checked before try_emplace, so that bad content does not leave an empty new file behind.
  const auto size = base64::decoded_len(content);
  if (!size) return fail("EINVAL invalid base64 file content: " + size.error().text());
  const std::int64_t now = clock::now_unix_ms();
  auto [it, created] = entries_.try_emplace(path);
  Entry& e = it->second;
  // Nothing was added in this case, as the path already had an entry. The root ends here too: it
  // passes the parent check and is a directory.
  if (!created && e.is_directory) return fail("EISDIR is a directory: " + path);
  if (created) e.atime_ms = e.birthtime_ms = now;
  e.content = std::move(content);
  e.size = static_cast<std::int64_t>(*size);
  // Also set on replacement: writing an existing file without a mode puts it back to the default.
  e.mode = mode;
  e.mtime_ms = e.ctime_ms = now;
  return nothing();
}

FsOutcome MemoryFs::mkdir(const bj::object& args) {
  const bj::value* flag = args.if_contains("recursive");
  const bool recursive = flag != nullptr && flag->is_bool() && flag->get_bool();
  const std::string path = TRY(path_arg(args));
  const std::int64_t mode = int_arg(args, "mode").value_or(kDirectoryMode);
  if (const auto it = entries_.find(path); it != entries_.end()) {
    // The directory keeps its mode and times; the mode given is not applied.
    if (recursive && it->second.is_directory) return nothing();
    return fail("EEXIST file exists: " + path);
  }
  if (!recursive) {
    TRY(parent_is_directory(path));
    entries_.emplace(path, directory(mode));
    return nothing();
  }
  // Checked root-most first before anything is made, so that a failure makes nothing.
  std::vector<std::string> missing;
  // For /a/b/c this looks at /a and /a/b; the search starts at 1 to pass over the root, and the
  // path itself, which has no later slash, is added after the loop.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string ancestor = path.substr(0, slash);
    const auto it = entries_.find(ancestor);
    if (it == entries_.end()) missing.push_back(std::move(ancestor));
    else if (!it->second.is_directory) return fail("ENOTDIR parent is not a directory: " + ancestor);
  }
  missing.push_back(path);
  // Missing ancestors get the same mode as the path asked for.
  for (std::string& dir : missing) entries_.emplace(std::move(dir), directory(mode));
  return nothing();
}

FsOutcome MemoryFs::read_dir(const bj::object& args) {
  const std::string path = TRY(path_arg(args));
  bj::array out;
  for (std::string& name : TRY(children(path))) out.emplace_back(bj::string(name));
  return value(std::move(out));
}

FsOutcome MemoryFs::read_dir_with_types(const bj::object& args) {
  const std::string path = TRY(path_arg(args));
  const std::string prefix = child_prefix(path);
  bj::array out;
  // The prefix gives /name rather than //name in the root. The names were listed under the same
  // lock, so at finds each of them.
  for (std::string& name : TRY(children(path)))
    out.emplace_back(bj::object{{"isDirectory", entries_.at(prefix + name).is_directory},
                                {"isSymbolicLink", false},
                                {"name", bj::string(name)}});
  return value(std::move(out));
}

FsOutcome MemoryFs::rename(const bj::object& args) {
  const std::string from = TRY(path_arg(args, "oldPath"));
  const std::string to = TRY(path_arg(args, "newPath"));
  if (from == "/") return fail("EBUSY cannot rename root directory");
  const Entry* source = TRY(existing(from));
  TRY(parent_is_directory(to));
  if (is_beneath(to, from)) return fail("EINVAL cannot move directory into itself");
  // Must come before the target is looked at: there the target would be the source, and a file or
  // empty directory would be erased instead of kept.
  if (to == from) return nothing();
  if (const auto target = entries_.find(to); target != entries_.end()) {
    // A rename onto the root ends here, since the source is still beneath it.
    if (target->second.is_directory && has_children(to)) return fail("ENOTEMPTY target directory not empty: " + to);
    if (target->second.is_directory && !source->is_directory) return fail("EISDIR is a directory: " + to);
    if (!target->second.is_directory && source->is_directory) return fail("ENOTDIR not a directory: " + to);
    entries_.erase(target);
  }
  // The source and everything beneath it: its path, then the range of its prefix.
  std::vector<std::string> moved{from};
  const std::string prefix = from + "/";
  for (auto it = entries_.lower_bound(prefix); it != entries_.end() && it->first.starts_with(prefix); ++it)
    moved.push_back(it->first);
  const std::int64_t now = clock::now_unix_ms();
  // The keys were gathered first because extract takes a node out from under an iterator. Moving
  // /a to /b/c turns /a/x into /b/c + /x; content is not copied. No new key meets an old one, as
  // the target is gone and had nothing beneath it.
  for (const std::string& path : moved) {
    auto node = entries_.extract(path);
    node.key() = to + path.substr(from.size());
    node.mapped().ctime_ms = now;
    entries_.insert(std::move(node));
  }
  return nothing();
}

FsOutcome MemoryFs::remove_file(const bj::object& args) {
  const std::string path = TRY(path_arg(args));
  if (TRY(existing(path))->is_directory) return fail("EISDIR is a directory: " + path);
  entries_.erase(path);
  return nothing();
}

FsOutcome MemoryFs::remove_dir(const bj::object& args) {
  const std::string path = TRY(path_arg(args));
  if (!TRY(existing(path))->is_directory) return fail("ENOTDIR not a directory: " + path);
  if (path == "/") return fail("EBUSY cannot remove root directory");
  // Without this the children would stay in the map with no parent, out of reach of a listing.
  if (has_children(path)) return fail("ENOTEMPTY directory not empty: " + path);
  entries_.erase(path);
  return nothing();
}

}  // namespace velkor::devkit
