/*
 * Serves filesystem calls from a map of entries keyed by normalised path, and compares an
 * implementation's results and table rows with that map. A call is dispatched by operation name to
 * a handler, which reads its JSON arguments, makes its checks in a fixed order, and only then
 * changes the map. Entries hold ids of clock readings rather than times; the ids index the one
 * `Times` object that the handlers and the comparing functions must share. The implementation runs
 * first, because the clock readings around its call are inputs here. A stat result must be
 * compared before the next call, since the comparison reads the entry as it stands then.
 */
#include "fs_model.h"

#include "support/base64.h"

#include <algorithm>
#include <string>
#include <utility>

namespace velkor::plugin::persistence::fs_model {

using namespace std::string_literals;

std::string show(const bj::value& v) { return bj::serialize(v); }

namespace {

// Null means either that `args` is no object or that the key is absent; the readers below treat
// both as a missing argument.
const bj::value* arg(const bj::value& args, std::string_view key) {
  const auto* o = args.if_object();
  if (o == nullptr) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->value();
}
// A value of another type counts as absent, so a mode given as a string or a double falls back to
// the caller's default instead of failing.
std::optional<std::int64_t> optional_i64(const bj::value& args, std::string_view key) {
  const bj::value* v = arg(args, key);
  if (v != nullptr && v->is_int64()) return v->get_int64();
  // An unsigned value above `kMax` has no signed form and is treated as absent; the cast alone
  // would turn it negative.
  if (v != nullptr && v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(kMax))
    return static_cast<std::int64_t>(v->get_uint64());
  return std::nullopt;
}
Result<std::int64_t> required_i64(const bj::value& args, std::string_view key) {
  if (auto v = optional_i64(args, key)) return *v;
  return fail(fmt::format("EINVAL missing integer arg {}", key));
}
// `len` wins over `length`. A `len` that is no integer falls through to `length`, and the error
// names `length` in either case.
Result<std::int64_t> required_len(const bj::value& args) {
  if (auto v = optional_i64(args, "len")) return *v;
  if (auto v = optional_i64(args, "length")) return *v;
  return fail("EINVAL missing integer arg length");
}
Result<std::string> required_string(const bj::value& args, std::string_view key) {
  const bj::value* v = arg(args, key);
  if (v != nullptr && v->is_string()) return std::string(v->get_string());
  return fail(fmt::format("EINVAL missing string arg {}", key));
}
// Only a JSON true sets the flag; 1 or "true" leaves it off.
bool flag(const bj::value& args, std::string_view key) {
  const bj::value* v = arg(args, key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

// Works on the text alone: no entry is looked up and no symlink followed. A relative path is taken
// from the root and ".." at the root stays there, so "a//b/../c/" gives "/a/c" and "../x" gives
// "/x".
Result<std::string> normalize(std::string_view path) {
  if (path.empty()) return fail("ENOENT empty path");
  std::vector<std::string_view> stack;
  // The bound includes `size()`, so the piece after the last slash is handled too. With no slash
  // left, `end` is the size and the next `at` lies one past it, which ends the loop.
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view piece = path.substr(at, end - at);
    if (piece == "..") {
      if (!stack.empty()) stack.pop_back();
    } else if (!piece.empty() && piece != ".") {
      stack.push_back(piece);
    }
    at = end + 1;
  }
  // Reached by "/", "." or "a/..", whose pieces cancel out; the loop below would give an empty
  // text for them.
  if (stack.empty()) return "/";
  std::string out;
  for (auto s : stack) out.append("/").append(s);
  return out;
}

}  // namespace

std::optional<std::string> parent_of(const std::string& path) {
  if (path == "/") return std::nullopt;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  // For "/a" the slash is at 0 and the cut would be empty, so the root is named outright; "/a/b"
  // gives "/a".
  return slash == 0 ? "/"s : path.substr(0, slash);
}

namespace {

// The size of a file is its count of decoded bytes, while the entry keeps the base64 text. Bad
// base64 fails here, before a handler has changed anything.
Result<std::int64_t> decoded_len(std::string_view content) {
  auto n = base64::decoded_len(content);
  if (!n) return fail("EINVAL invalid base64 file content: " + n.error().text());
  return static_cast<std::int64_t>(*n);
}

// 64-bit FNV-1a; the product wraps, as unsigned arithmetic allows. The bytes must be read as
// unsigned, or one from 0x80 up would be sign-extended and alter the high bits of the hash.
std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// The stat object of an entry whose four times are the given values, members in key order.
bj::object stat_json(const std::string& path, const Entry& e, std::int64_t atime, std::int64_t birth,
                     std::int64_t ctime, std::int64_t mtime) {
  // The part of the time below a second, in nanoseconds: 1234 ms gives 234 * 1000000 = 234000000.
  const auto nsec = [](std::int64_t ms) { return ms % 1000 * 1000000; };
  bj::object o;
  // The order of these assignments is part of the result, because `same` walks the members of two
  // objects in step.
  o["atimeMs"] = atime;
  o["atimeNsec"] = nsec(atime);
  o["birthtimeMs"] = birth;
  o["birthtimeNsec"] = nsec(birth);
  // Rounds up to whole 512-byte blocks: size 0 gives 0, 1 gives 1, 513 gives 2.
  o["blocks"] = (e.size + 511) / 512;
  o["ctimeMs"] = ctime;
  o["ctimeNsec"] = nsec(ctime);
  o["dev"] = 0;
  o["gid"] = e.gid;
  // Depends on the path alone, so a rename changes it and two hard links show different numbers.
  // It may exceed `kMax`, which is why `same` also compares unsigned integers directly.
  o["ino"] = fnv1a(path);
  o["isDirectory"] = e.dir;
  o["isSymbolicLink"] = e.target.has_value();
  o["mode"] = e.mode;
  o["mtimeMs"] = mtime;
  o["mtimeNsec"] = nsec(mtime);
  o["nlink"] = e.nlink;
  o["rdev"] = 0;
  o["size"] = e.size;
  o["uid"] = e.uid;
  return o;
}

}  // namespace

// Keeps the map such that every entry but "/" has its parent present as a directory; the parent
// checks, the empty-directory checks and the rename rules together uphold this. Handlers don't
// touch the parent's times or link count when a child comes or goes. Entry pointers stay valid
// across inserts, since `std::map` nodes don't move, and die only when their own entry is erased.
class Model::Rules {
 public:
  explicit Rules(Times& times) : times_(times) {}

  // Serves one call by the rules; `lo` and `hi` are clock readings taken before and after the
  // implementation served the same call.
  Result<Outcome> call(std::string_view op, const bj::value& a, std::int64_t lo, std::int64_t hi) {
    // Set before anything else, because creating the root below already takes a reading from this
    // window.
    lo_ = lo;
    hi_ = hi;
    // The root appears with the first call, whatever its operation, so its times must lie in that
    // call's window. Before it, `entries()` is empty.
    if (find("/") == nullptr) insert("/", dir_entry(kDirMode));
    using Op = Result<Outcome> (Rules::*)(const bj::value&);
    // `stat` and `lstat` share a handler because no handler follows a symlink.
    static const std::map<std::string_view, Op> ops = {
        {"stat", &Rules::stat},
        {"lstat", &Rules::stat},
        {"exists", &Rules::exists},
        {"readFile", &Rules::read_file},
        {"writeFile", &Rules::write_file},
        {"createFileExclusive", &Rules::create_file_exclusive},
        {"mkdir", &Rules::mkdir},
        {"createDir", &Rules::create_dir_op},
        {"readDir", &Rules::read_dir},
        {"readDirWithTypes", &Rules::read_dir_with_types},
        {"removeFile", &Rules::remove_file},
        {"removeDir", &Rules::remove_dir},
        {"rename", &Rules::rename},
        {"symlink", &Rules::symlink},
        {"readLink", &Rules::read_link},
        {"link", &Rules::link},
        {"chmod", &Rules::chmod},
        {"chown", &Rules::chown},
        {"utimes", &Rules::utimes},
        {"truncate", &Rules::truncate},
        {"pread", &Rules::pread},
        {"realpath", &Rules::realpath},
    };
    auto it = ops.find(op);
    if (it == ops.end()) return fail(fmt::format("ENOSYS unsupported sqlite_vfs operation {}", op));
    return (this->*it->second)(a);
  }

  const std::map<std::string, Entry>& entries() const { return entries_; }
  const Entry* find(const std::string& norm) const {
    auto it = entries_.find(norm);
    return it == entries_.end() ? nullptr : &it->second;
  }

 private:
  Entry* find(const std::string& norm) {
    auto it = entries_.find(norm);
    return it == entries_.end() ? nullptr : &it->second;
  }
  // Replaces an entry already at `norm` without complaint, so callers check for one first.
  void insert(const std::string& norm, Entry e) { entries_[norm] = std::move(e); }
  // Each use makes a new reading with its own id. Fields given the same id must show the same
  // value, while two ids from one call may differ within the window. How often a handler calls
  // this is therefore part of its rules.
  Times::Id now() { return times_.now(lo_, hi_); }
  Entry dir_entry(std::int64_t mode) {
    const auto t = now();
    // The link count of a directory starts at 2 and does not grow with its subdirectories. All
    // four times share one reading.
    return {.dir = true, .mode = mode, .nlink = 2, .atime = t, .mtime = t, .ctime = t, .birth = t};
  }
  Entry file_entry(std::string content, std::int64_t mode, std::int64_t size) {
    const auto t = now();
    return {.content = std::move(content), .mode = mode, .size = size, .atime = t, .mtime = t, .ctime = t, .birth = t};
  }

  // The entry at the normalised path, or none; the path's normalisation fails on the empty text.
  Result<std::pair<std::string, Entry*>> lookup(std::string_view path) {
    auto norm = TRY(normalize(path));
    // The lookup has to come before `norm` is moved into the result.
    Entry* e = find(norm);
    return std::pair{std::move(norm), e};
  }
  // The same, a missing entry failing with the path as the caller wrote it.
  Result<std::pair<std::string, Entry*>> required(std::string_view path) {
    auto found = TRY(lookup(path));
    if (found.second == nullptr) return fail(fmt::format("ENOENT no such file or directory: {}", path));
    return found;
  }
  // The errors name the parent, not the path asked for. The root has no parent and passes, so
  // writing to "/" gets as far as the EISDIR check.
  Result<void> ensure_parent(const std::string& norm) {
    const auto parent = parent_of(norm);
    if (!parent) return {};
    const Entry* p = find(*parent);
    if (p == nullptr) return fail("ENOENT no such file or directory: " + *parent);
    if (!p->dir) return fail("ENOTDIR parent is not a directory: " + *parent);
    return {};
  }
  std::vector<std::pair<std::string, const Entry*>> children(const std::string& dir) const {
    // The closing slash keeps "/ab" from counting as a child of "/a"; the root already ends in
    // one.
    const std::string prefix = dir == "/" ? "/" : dir + "/";
    std::vector<std::pair<std::string, const Entry*>> out;
    // Keys sharing a prefix stand together in the map, so the walk stops at the first that lacks
    // it. The `parent_of` test drops deeper descendants, and also "/" itself, which matches its
    // own prefix but has no parent. Names come out in byte order.
    for (auto it = entries_.lower_bound(prefix); it != entries_.end() && it->first.starts_with(prefix); ++it)
      if (parent_of(it->first) == dir) out.emplace_back(it->first.substr(prefix.size()), &it->second);
    return out;
  }
  Result<std::vector<std::pair<std::string, const Entry*>>> listing(std::string_view path) {
    const auto norm = TRY(normalize(path));
    const Entry* e = find(norm);
    // Names the normalised path, where `required` repeats the caller's text: a missing "x/" is
    // reported as "/x".
    if (e == nullptr) return fail("ENOENT no such file or directory: " + norm);
    if (!e->dir) return fail("ENOTDIR not a directory: " + norm);
    return children(norm);
  }
  Result<void> create_dir(std::string_view path, bool recursive, std::int64_t mode) {
    const auto norm = TRY(normalize(path));
    // Creating the root succeeds even without `recursive`, though any other existing directory
    // would then give EEXIST.
    if (norm == "/") return {};
    if (const Entry* e = find(norm)) {
      // `recursive` forgives an existing directory only; a file or symlink there is still EEXIST.
      if (recursive && e->dir) return {};
      return fail("EEXIST file exists: " + norm);
    }
    if (!recursive) {
      TRY(ensure_parent(norm));
    } else {
      std::vector<std::string> ancestors;
      // Collected nearest first: "/a/b/c" gives "/a/b", then "/a". The root is left out because it
      // is always present.
      for (auto p = parent_of(norm); p && *p != "/"; p = parent_of(*p)) ancestors.push_back(*p);
      // Walked backwards, so from the top down. A file in the way is met before any directory is
      // made, and a failed call leaves no half-built path.
      for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
        const Entry* a = find(*it);
        if (a == nullptr) {
          // Every directory made on the way gets the requested mode and a reading of its own, so
          // their times may differ from each other.
          insert(*it, dir_entry(mode));
        } else if (!a->dir) {
          return fail("ENOTDIR parent is not a directory: " + *it);
        }
      }
    }
    insert(norm, dir_entry(mode));
    return {};
  }
  // An entry without content, such as a symlink, decodes as no bytes.
  Result<Bytes> bytes_of(const Entry& e) {
    auto bytes = base64::decode(e.content.value_or(""));
    if (!bytes) return fail("EINVAL invalid base64 file content: " + bytes.error().text());
    return std::move(*bytes);
  }

  Result<Outcome> stat(const bj::value& a) {
    const auto path = TRY(required_string(a, "path"));
    auto [norm, e] = TRY(required(path));
    // Names the entry instead of building the object, since the true times aren't known here;
    // `mismatch` builds it from the times the implementation showed.
    return Outcome{.stat_of = norm};
  }
  Result<Outcome> exists(const bj::value& a) {
    const auto path = TRY(required_string(a, "path"));
    auto [norm, e] = TRY(lookup(path));
    return Outcome{.value = bj::value(e != nullptr)};
  }
  Result<Outcome> read_file(const bj::value& a) {
    const auto path = TRY(required_string(a, "path"));
    auto [norm, e] = TRY(required(path));
    if (e->dir) return fail("EISDIR is a directory: " + norm);
    // Gives back the stored base64 text as it was written. A symlink has no content and reads as
    // empty; its target is not followed.
    return Outcome{.value = bj::string(e->content.value_or(""))};
  }
  Result<Outcome> write_file(const bj::value& a) {
    const auto path = TRY(required_string(a, "path"));
    auto content = TRY(required_string(a, "content"));
    const auto mode = optional_i64(a, "mode").value_or(kFileMode);
    const auto norm = TRY(normalize(path));
    // The order shows in the errors: a missing parent is reported before bad base64, and bad
    // base64 before EISDIR.
    TRY(ensure_parent(norm));
    const auto size = TRY(decoded_len(content));
    Entry* e = find(norm);
    if (e == nullptr) {
      insert(norm, file_entry(std::move(content), mode, size));
    } else if (e->dir) {
      return fail("EISDIR is a directory: " + norm);
    } else {
      // Overwriting keeps the owner, atime and birth time. One id for mtime and ctime means both
      // must show the same value.
      const auto t = now();
      e->content = std::move(content);
      // Set on every write, so a call without a mode puts `kFileMode` back over an earlier chmod.
      e->mode = mode;
      e->size = size;
      e->mtime = e->ctime = t;
      // Writing to a symlink turns the entry itself into a plain file; the file it named is left
      // alone.
      e->target.reset();
      e->nlink = 1;
    }
    return Outcome{};
  }
  Result<Outcome> create_file_exclusive(const bj::value& a) {
    const auto path = TRY(required_string(a, "path"));
    auto content = TRY(required_string(a, "content"));
    const auto mode = optional_i64(a, "mode").value_or(kFileMode);
    const auto norm = TRY(normalize(path));
    // Any kind of entry counts, symlinks and directories included, and this comes before the
    // parent and base64 checks.
    if (find(norm) != nullptr) return fail("EEXIST file exists: " + norm);
    TRY(ensure_parent(norm));
    const auto size = TRY(decoded_len(content));
    insert(norm, file_entry(std::move(content), mode, size));
    return Outcome{};
  }
  Result<Outcome> mkdir(const bj::value& a) {
    const bool recursive = flag(a, "recursive");
    const auto path = TRY(required_string(a, "path"));
    TRY(create_dir(path, recursive, optional_i64(a, "mode").value_or(kDirMode)));
    return Outcome{};
  }
  // As `mkdir`, but a `recursive` argument is ignored.
  Result<Outcome> create_dir_op(const bj::value& a) {
    const auto path = TRY(required_string(a, "path"));
    TRY(create_dir(path, false, optional_i64(a, "mode").value_or(kDirMode)));
    return Outcome{};
  }
  Result<Outcome> read_dir(const bj::value& a) {
    const auto path = TRY(required_string(a, "path"));
    bj::array names;
    for (const auto& [name, e] : TRY(listing(path))) names.emplace_back(name);
    return Outcome{.value = std::move(names)};
  }
  Result<Outcome> read_dir_with_types(const bj::value& a) {
    const auto path = TRY(required_string(a, "path"));
    bj::array out;
    for (const auto& [name, e] : TRY(listing(path))) {
      bj::object child;
      child["isDirectory"] = e->dir;
      child["isSymbolicLink"] = e->target.has_value();
      child["name"] = name;
      out.push_back(std::move(child));
    }
    return Outcome{.value = std::move(out)};
  }
  Result<Outcome> remove_file(const bj::value& a) {
    const auto path = TRY(required_string(a, "path"));
    auto [norm, e] = TRY(required(path));
    if (e->dir) return fail("EISDIR is a directory: " + norm);
    entries_.erase(norm);
    return Outcome{};
  }
  Result<Outcome> remove_dir(const bj::value& a) {
    const auto path = TRY(required_string(a, "path"));
    auto [norm, e] = TRY(required(path));
    if (!e->dir) return fail("ENOTDIR not a directory: " + norm);
    // Tested before the emptiness check, so the root gives EBUSY whether or not it has children.
    if (norm == "/") return fail("EBUSY cannot remove root directory");
    if (!children(norm).empty()) return fail("ENOTEMPTY directory not empty: " + norm);
    entries_.erase(norm);
    return Outcome{};
  }
  Result<Outcome> rename(const bj::value& a) {
    const auto old_path = TRY(required_string(a, "oldPath"));
    const auto new_path = TRY(required_string(a, "newPath"));
    const auto old = TRY(normalize(old_path));
    const auto to = TRY(normalize(new_path));
    if (old == "/") return fail("EBUSY cannot rename root directory");
    const Entry* source = find(old);
    if (source == nullptr) return fail("ENOENT no such file or directory: " + old);
    // Comes before the check for moving into itself: moving "/d" to "/d/x/y" with no "/d/x" gives
    // ENOENT, not EINVAL.
    TRY(ensure_parent(to));
    // The added slash lets "/a" move to "/ab".
    if (source->dir && to.starts_with(old + "/")) return fail("EINVAL cannot move directory into itself");
    if (to == old) return Outcome{};  // onto itself: nothing changes
    if (const Entry* target = find(to)) {
      // Also refuses a move onto an ancestor of the source, the root included, as that directory
      // holds at least the source's branch. Kinds are not compared: a file may replace an empty
      // directory, and a directory a file.
      if (target->dir && !children(to).empty()) return fail("ENOTEMPTY target directory not empty: " + to);
      entries_.erase(to);
    }
    // One rename is one change: every row it moves gets the same ctime.
    const auto t = now();
    std::vector<std::pair<std::string, Entry>> moved;
    // Scans the whole map because the source and its descendants need not be neighbours: "/a.x"
    // sorts between "/a" and "/a/b".
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->first == old || it->first.starts_with(old + "/")) {
        // Swaps the front of the path: moving "/a" to "/b/c" takes "/a/x" to "/b/c/x", and "/a"
        // itself adds an empty tail.
        moved.emplace_back(to + it->first.substr(old.size()), std::move(it->second));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [path, e] : moved) {
      e.ctime = t;
      insert(path, std::move(e));
    }
    return Outcome{};
  }
  Result<Outcome> symlink(const bj::value& a) {
    auto target = TRY(required_string(a, "target"));
    const auto path = TRY(required_string(a, "path"));
    const auto norm = TRY(normalize(path));
    if (find(norm) != nullptr) return fail("EEXIST file exists: " + norm);
    TRY(ensure_parent(norm));
    const auto t = now();
    // The target is kept as given, neither normalised nor looked up. `size` is its length in bytes
    // and must be read before `target` is moved from; initialisers run in the order written.
    insert(norm, {.mode = kLinkMode,
                  .size = static_cast<std::int64_t>(target.size()),
                  .target = std::move(target),
                  .atime = t,
                  .mtime = t,
                  .ctime = t,
                  .birth = t});
    return Outcome{};
  }
  Result<Outcome> read_link(const bj::value& a) {
    const auto path = TRY(required_string(a, "path"));
    auto [norm, e] = TRY(required(path));
    if (!e->target) return fail("EINVAL not a symbolic link: " + norm);
    return Outcome{.value = bj::string(*e->target)};
  }
  Result<Outcome> link(const bj::value& a) {
    const auto old_path = TRY(required_string(a, "oldPath"));
    const auto new_path = TRY(required_string(a, "newPath"));
    const auto old = TRY(normalize(old_path));
    const auto to = TRY(normalize(new_path));
    // An existing new path is reported ahead of a missing source.
    if (find(to) != nullptr) return fail("EEXIST file exists: " + to);
    TRY(ensure_parent(to));
    Entry* source = find(old);
    if (source == nullptr) return fail("ENOENT no such file or directory: " + old);
    if (source->dir) return fail("EPERM cannot hard-link directory: " + old);
    const auto t = now();
    // A hard link is a copy: later writes to one name don't show under the other. The new entry
    // starts with a link count of 1 and owner 0, and only the source's count goes up.
    insert(to, {.content = source->content,
                .mode = source->mode,
                .size = source->size,
                .target = source->target,
                .atime = t,
                .mtime = t,
                .ctime = t,
                .birth = t});
    source->nlink += 1;
    // A second reading, so the source's ctime may differ from the times of the new entry.
    source->ctime = now();
    return Outcome{};
  }
  Result<Outcome> chmod(const bj::value& a) {
    const auto path = TRY(required_string(a, "path"));
    const auto mode = TRY(required_i64(a, "mode"));
    // Normalised before `required`, so ENOENT names "/a/b" even when the caller wrote "a//b";
    // `stat` would repeat the caller's text.
    const auto norm = TRY(normalize(path));
    auto [n, e] = TRY(required(norm));
    // Stored whole, type bits included, but `dir` and `target` decide how the entry is treated.
    e->mode = mode;
    e->ctime = now();
    return Outcome{};
  }
  Result<Outcome> chown(const bj::value& a) {
    const auto path = TRY(required_string(a, "path"));
    const auto uid = TRY(required_i64(a, "uid"));
    const auto gid = TRY(required_i64(a, "gid"));
    const auto norm = TRY(normalize(path));
    auto [n, e] = TRY(required(norm));
    e->uid = uid;
    e->gid = gid;
    e->ctime = now();
    return Outcome{};
  }
  Result<Outcome> utimes(const bj::value& a) {
    const auto path = TRY(required_string(a, "path"));
    const auto atime = TRY(required_i64(a, "atimeMs"));
    const auto mtime = TRY(required_i64(a, "mtimeMs"));
    const auto norm = TRY(normalize(path));
    auto [n, e] = TRY(required(norm));
    // A given time has a window of one value, so only exactly that value passes later checks,
    // while ctime is an ordinary reading.
    e->atime = times_.given(atime);
    e->mtime = times_.given(mtime);
    e->ctime = now();
    return Outcome{};
  }
  Result<Outcome> truncate(const bj::value& a) {
    const auto path = TRY(required_string(a, "path"));
    const auto len = TRY(required_len(a));
    if (len < 0) return fail("EINVAL negative truncate length");
    // Checked before the lookup, so too great a length on a missing path gives EFBIG. Exactly 64
    // << 20 = 67108864 is still allowed.
    if (len > kTruncateLimit)
      return fail(fmt::format("EFBIG truncate length is {} bytes, limit is {}", len, kTruncateLimit));
    auto [norm, e] = TRY(required(path));
    if (e->dir) return fail("EISDIR is a directory: " + norm);
    auto bytes = TRY(bytes_of(*e));
    bytes.resize(static_cast<std::size_t>(len));
    e->content = base64::encode(bytes.span());
    e->size = len;
    // Two readings, unlike in `write_file`: mtime and ctime may show different values here.
    e->mtime = now();
    e->ctime = now();
    return Outcome{};
  }
  Result<Outcome> pread(const bj::value& a) {
    const auto path = TRY(required_string(a, "path"));
    const auto offset = TRY(required_i64(a, "offset"));
    const auto len = TRY(required_len(a));
    if (offset < 0 || len < 0) return fail("EINVAL negative pread offset or length");
    auto [norm, e] = TRY(required(path));
    if (e->dir) return fail("EISDIR is a directory: " + norm);
    const auto bytes = TRY(bytes_of(*e));
    const auto n = static_cast<std::int64_t>(bytes.size());
    // An offset past the end is cut to the size and yields an empty result rather than an error.
    const auto start = std::min(offset, n);
    // The test avoids overflow in `start + len` for a huge length. With 10 bytes, offset 4 and
    // length 3 read 4 to 7, while offset 8 and length 5 stop at 10.
    const auto end = std::min(len > kMax - start ? kMax : start + len, n);
    return Outcome{.value = bj::string(base64::encode(bytes.span().subspan(start, end - start)))};
  }
  Result<Outcome> realpath(const bj::value& a) {
    const auto path = TRY(required_string(a, "path"));
    // Only normalises: a path with no entry succeeds, and symlinks are not resolved.
    return Outcome{.value = bj::string(TRY(normalize(path)))};
  }

  // Held by reference, so it must outlive the model.
  Times& times_;
  // Keyed by normalised path. `children` and `table_mismatch` both rely on the byte order of the
  // keys.
  std::map<std::string, Entry> entries_;
  std::int64_t lo_ = 0, hi_ = 0;
};

Model::Model(Times& times) : rules_(std::make_unique<Rules>(times)) {}
// Defined here because `unique_ptr` needs the complete `Rules` to destroy it.
Model::~Model() = default;
Result<Outcome> Model::call(std::string_view op, const bj::value& a, std::int64_t lo, std::int64_t hi) {
  return rules_->call(op, a, lo, hi);
}
const std::map<std::string, Entry>& Model::entries() const { return rules_->entries(); }
// Without `as_const`, overload resolution would pick the private non-const `find` and fail to
// compile.
const Entry* Model::find(const std::string& norm) const { return std::as_const(*rules_).find(norm); }

namespace {

std::optional<std::int64_t> integer(const bj::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(kMax))
    return static_cast<std::int64_t>(v.get_uint64());
  return std::nullopt;
}

}  // namespace

// Kinds, values and members in their order; an integer may be held signed or unsigned.
bool same(const bj::value& a, const bj::value& b) {
  const bool a_int = a.is_int64() || a.is_uint64(), b_int = b.is_int64() || b.is_uint64();
  if (a_int || b_int) {
    // An integer never equals a double, so 1 and 1.0 differ.
    if (!a_int || !b_int) return false;
    if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
    // With one side signed, an unsigned value above `kMax` has no signed form and so equals
    // nothing.
    return integer(a).has_value() && integer(a) == integer(b);
  }
  if (a.kind() != b.kind()) return false;
  if (const auto* x = a.if_array()) {
    const auto& y = b.get_array();
    if (x->size() != y.size()) return false;
    for (std::size_t i = 0; i < x->size(); ++i)
      if (!same((*x)[i], y[i])) return false;
    return true;
  }
  if (const auto* x = a.if_object()) {
    const auto& y = b.get_object();
    if (x->size() != y.size()) return false;
    // Goes by position: equal members in another order make the objects differ.
    for (auto i = x->begin(), j = y.begin(); i != x->end(); ++i, ++j)
      if (i->key() != j->key() || !same(i->value(), j->value())) return false;
    return true;
  }
  return a == b;
}

namespace {

// Empty when `got` is the stat object of `e` at `path`; its times are held to the model's readings.
std::string check_stat(const bj::value& got, const std::string& path, const Entry& e, Times& times) {
  const auto* o = got.if_object();
  if (o == nullptr) return "not an object";
  // Reads one time from the object, and `check` pins its reading to that value if it is the first
  // sight of it. The value is passed out for building the expected object.
  const auto time = [&](std::string_view key, Times::Id id, std::int64_t& out) -> std::string {
    const auto* v = o->if_contains(key);
    const auto i = v == nullptr ? std::nullopt : integer(*v);
    if (!i) return fmt::format("{} missing or not an integer", key);
    out = *i;
    const auto why = times.check(id, *i);
    return why.empty() ? "" : fmt::format("{} {}", key, why);
  };
  std::int64_t at = 0, bt = 0, ct = 0, mt = 0;
  // All four run before the loop starts, so each is checked even if an earlier one fails; the
  // first failure in this order is reported.
  for (auto why : {time("atimeMs", e.atime, at), time("birthtimeMs", e.birth, bt), time("ctimeMs", e.ctime, ct),
                   time("mtimeMs", e.mtime, mt)})
    if (!why.empty()) return why;
  // Takes the times just accepted, so what can still differ is the nanosecond parts, the other
  // members, or an extra or misplaced one.
  const bj::value want = stat_json(path, e, at, bt, ct, mt);
  return same(got, want) ? "" : "expected " + show(want);
}

}  // namespace

// Empty when the implementation's outcome is the model's.
std::string mismatch(const FsOutcome& got, const Result<Outcome>& want, const Model& model, Times& times) {
  const std::string got_text = got ? (*got ? show(**got) : "(no value)") : "error \"" + got.error().text() + "\"";
  if (!want) {
    // Errors must agree to the letter, which is why the order of checks in the handlers matters as
    // much as their wording.
    if (got || got.error().text() != want.error().text())
      return fmt::format("got {}, expected error \"{}\"", got_text, want.error().text());
    return "";
  }
  if (!got) return fmt::format("got {}, expected success", got_text);
  if (want->stat_of) {
    if (!*got) return "got no value, expected a stat object";
    // `find` is dereferenced unchecked: the entry must still exist, as it does right after the
    // stat call.
    const auto why = check_stat(**got, *want->stat_of, *model.find(*want->stat_of), times);
    return why.empty() ? "" : fmt::format("got {}: {}", got_text, why);
  }
  if (!want->value) return *got ? fmt::format("got {}, expected no value", got_text) : "";
  if (!*got || !same(**got, *want->value)) return fmt::format("got {}, expected {}", got_text, show(*want->value));
  return "";
}

namespace {

// Upper case, as SQLite's hex() writes it, so the texts can be compared directly.
std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02X}", c);
  return out;
}

// Reads digits in pairs: "2F61" gives "/a". An odd last digit is dropped, and a pair that doesn't
// start with a hex digit makes `stoi` throw.
std::string unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  return out;
}

}  // namespace

std::vector<std::string> split(const std::string& s, char sep) {
  // Starts with one empty field, so the result is never empty: "a||b" gives "a", "" and "b", and
  // empty text gives one empty field.
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == sep)
      out.emplace_back();
    else
      out.back().push_back(c);
  }
  return out;
}

// Walks the rows and the map in step, so the rows must come in the byte order of their paths, as
// `kDumpRows` asks for. The first difference ends the walk.
std::string table_mismatch(const std::vector<std::string>& rows, const Model& model, Times& times) {
  auto it = model.entries().begin();
  for (const auto& row : rows) {
    const auto f = split(row, '|');
    // Splitting on the bar works because path and target are in hex and base64 has no bar; a stray
    // one changes the count and is reported here.
    if (f.size() != 13) return "unreadable row " + row;
    const std::string path = unhex(f[0]);
    // Catches a surplus row as well as a missing one, which shows up as the next row standing
    // where the model has the absent path.
    if (it == model.entries().end() || it->first != path)
      return fmt::format("row {} where the model has {}", bj::serialize(bj::string(path)),
                         it == model.entries().end() ? "nothing" : bj::serialize(bj::string(it->first)));
    const Entry& e = it->second;
    // Written as SQLite's quote() shows a text value. An empty file is '' and must not be confused
    // with NULL, which directories and symlinks have.
    const std::string want = fmt::format("{}|{}|{}|{}|{}|{}", e.dir ? 1 : 0,
                                         e.content ? "'" + *e.content + "'" : "NULL", e.mode, e.uid, e.gid, e.size);
    const std::string got = fmt::format("{}|{}|{}|{}|{}|{}", f[1], f[2], f[3], f[4], f[5], f[6]);
    const std::string target = e.target ? hex(*e.target) : "-";
    if (got != want || f[11] != target || f[12] != std::to_string(e.nlink))
      return fmt::format("row {}: {} target {} nlink {}, expected {} target {} nlink {}",
                         bj::serialize(bj::string(path)), got, f[11], f[12], want, target, e.nlink);
    // In the order of columns 7 to 10 of the row, which `f[7 + i]` depends on.
    const std::pair<const char*, Times::Id> stamps[] = {
        {"atime_ms", e.atime}, {"mtime_ms", e.mtime}, {"ctime_ms", e.ctime}, {"birthtime_ms", e.birth}};
    for (std::size_t i = 0; i < 4; ++i)
      if (auto why = times.check(stamps[i].second, std::stoll(f[7 + i])); !why.empty())
        return fmt::format("row {}: {} {}", bj::serialize(bj::string(path)), stamps[i].first, why);
    ++it;
  }
  // The rows ran out first; this names the first entry left without one.
  if (it != model.entries().end()) return "no row for " + bj::serialize(bj::string(it->first));
  return "";
}

std::string outcome_text(const FsOutcome& got) {
  return got ? (*got ? show(**got) : "(no value)") : "\"" + got.error().text() + "\"";
}

}  // namespace velkor::plugin::persistence::fs_model
