// The filesystem kept in the actor's storage, checked from outside against two references: a model of
// its rules held in a map (every operation, its error texts and the order of its checks), and this
// machine's own filesystem on the operations where the two are meant to agree. Both run long seeded
// sequences of calls over a few path names, so that collisions, nesting and moves of whole trees come
// up often; a failure names the seed, the step and the call.
#include "velkor-actor-plugin/persistence/fs.h"

#include "persistence/storage_fixture.h"
#include "support/base64.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkor::plugin::persistence {
namespace {

namespace bj = boost::json;
using namespace std::string_literals;

constexpr std::int64_t kDirMode = 16877;
constexpr std::int64_t kFileMode = 33188;
constexpr std::int64_t kLinkMode = 41471;
constexpr std::int64_t kTruncateLimit = std::int64_t{64} << 20;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::string show(const bj::value& v) { return bj::serialize(v); }

// ---------------------------------------------------------------------------------------------------
// Times. The model cannot know a clock reading, only that it was taken while the call ran (between
// two readings around it), or the value a call gave. The first value seen for a reading pins it: every
// later sight of the same reading, in any row or stat, must show the same value.

class Times {
 public:
  using Id = std::size_t;
  Id now(std::int64_t lo, std::int64_t hi) { return add({lo, hi, std::nullopt}); }
  Id given(std::int64_t value) { return add({value, value, value}); }
  // Empty when `value` can be reading `id`; otherwise why it cannot.
  std::string check(Id id, std::int64_t value) {
    Stamp& s = stamps_[id];
    if (s.seen) return *s.seen == value ? "" : fmt::format("{}, but the same reading showed {} before", value, *s.seen);
    if (value < s.lo || value > s.hi) return fmt::format("{}, outside the call's [{}, {}]", value, s.lo, s.hi);
    s.seen = value;
    return "";
  }

 private:
  struct Stamp {
    std::int64_t lo, hi;
    std::optional<std::int64_t> seen;
  };
  Id add(Stamp s) {
    stamps_.push_back(s);
    return stamps_.size() - 1;
  }
  std::vector<Stamp> stamps_;
};

// ---------------------------------------------------------------------------------------------------
// The model.

struct Entry {
  bool dir = false;
  std::optional<std::string> content;
  std::int64_t mode = 0, uid = 0, gid = 0, size = 0, nlink = 1;
  std::optional<std::string> target;
  Times::Id atime = 0, mtime = 0, ctime = 0, birth = 0;
};

// A successful call: its value, none, or the stat object of the entry at `stat_of`.
struct Outcome {
  std::optional<bj::value> value;
  std::optional<std::string> stat_of;
};

const bj::value* arg(const bj::value& args, std::string_view key) {
  const auto* o = args.if_object();
  if (o == nullptr) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->value();
}
std::optional<std::int64_t> optional_i64(const bj::value& args, std::string_view key) {
  const bj::value* v = arg(args, key);
  if (v != nullptr && v->is_int64()) return v->get_int64();
  if (v != nullptr && v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(kMax))
    return static_cast<std::int64_t>(v->get_uint64());
  return std::nullopt;
}
Result<std::int64_t> required_i64(const bj::value& args, std::string_view key) {
  if (auto v = optional_i64(args, key)) return *v;
  return fail(fmt::format("EINVAL missing integer arg {}", key));
}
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
bool flag(const bj::value& args, std::string_view key) {
  const bj::value* v = arg(args, key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

Result<std::string> normalize(std::string_view path) {
  if (path.empty()) return fail("ENOENT empty path");
  std::vector<std::string_view> stack;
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
  if (stack.empty()) return "/";
  std::string out;
  for (auto s : stack) out.append("/").append(s);
  return out;
}

std::optional<std::string> parent_of(const std::string& path) {
  if (path == "/") return std::nullopt;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return slash == 0 ? "/"s : path.substr(0, slash);
}

Result<std::int64_t> decoded_len(std::string_view content) {
  auto n = base64::decoded_len(content);
  if (!n) return fail("EINVAL invalid base64 file content: " + n.error().text());
  return static_cast<std::int64_t>(*n);
}

std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// The stat object of an entry whose four times are the given values, members in key order.
bj::object stat_json(const std::string& path, const Entry& e, std::int64_t atime, std::int64_t birth,
                     std::int64_t ctime, std::int64_t mtime) {
  const auto nsec = [](std::int64_t ms) { return ms % 1000 * 1000000; };
  bj::object o;
  o["atimeMs"] = atime;
  o["atimeNsec"] = nsec(atime);
  o["birthtimeMs"] = birth;
  o["birthtimeNsec"] = nsec(birth);
  o["blocks"] = (e.size + 511) / 512;
  o["ctimeMs"] = ctime;
  o["ctimeNsec"] = nsec(ctime);
  o["dev"] = 0;
  o["gid"] = e.gid;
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

class Model {
 public:
  explicit Model(Times& times) : times_(times) {}

  // Serves one call by the rules; `lo` and `hi` are clock readings taken before and after the
  // implementation served the same call.
  Result<Outcome> call(std::string_view op, const bj::value& a, std::int64_t lo, std::int64_t hi) {
    lo_ = lo;
    hi_ = hi;
    if (find("/") == nullptr) insert("/", dir_entry(kDirMode));
    using Op = Result<Outcome> (Model::*)(const bj::value&);
    static const std::map<std::string_view, Op> ops = {
        {"stat", &Model::stat},
        {"lstat", &Model::stat},
        {"exists", &Model::exists},
        {"readFile", &Model::read_file},
        {"writeFile", &Model::write_file},
        {"createFileExclusive", &Model::create_file_exclusive},
        {"mkdir", &Model::mkdir},
        {"createDir", &Model::create_dir_op},
        {"readDir", &Model::read_dir},
        {"readDirWithTypes", &Model::read_dir_with_types},
        {"removeFile", &Model::remove_file},
        {"removeDir", &Model::remove_dir},
        {"rename", &Model::rename},
        {"symlink", &Model::symlink},
        {"readLink", &Model::read_link},
        {"link", &Model::link},
        {"chmod", &Model::chmod},
        {"chown", &Model::chown},
        {"utimes", &Model::utimes},
        {"truncate", &Model::truncate},
        {"pread", &Model::pread},
        {"realpath", &Model::realpath},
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
  void insert(const std::string& norm, Entry e) { entries_[norm] = std::move(e); }
  Times::Id now() { return times_.now(lo_, hi_); }
  Entry dir_entry(std::int64_t mode) {
    const auto t = now();
    return {.dir = true, .mode = mode, .nlink = 2, .atime = t, .mtime = t, .ctime = t, .birth = t};
  }
  Entry file_entry(std::string content, std::int64_t mode, std::int64_t size) {
    const auto t = now();
    return {.content = std::move(content), .mode = mode, .size = size, .atime = t, .mtime = t, .ctime = t, .birth = t};
  }

  // The entry at the normalised path, or none; the path's normalisation fails on the empty text.
  Result<std::pair<std::string, Entry*>> lookup(std::string_view path) {
    auto norm = TRY(normalize(path));
    Entry* e = find(norm);
    return std::pair{std::move(norm), e};
  }
  // The same, a missing entry failing with the path as the caller wrote it.
  Result<std::pair<std::string, Entry*>> required(std::string_view path) {
    auto found = TRY(lookup(path));
    if (found.second == nullptr) return fail(fmt::format("ENOENT no such file or directory: {}", path));
    return found;
  }
  Result<void> ensure_parent(const std::string& norm) {
    const auto parent = parent_of(norm);
    if (!parent) return {};
    const Entry* p = find(*parent);
    if (p == nullptr) return fail("ENOENT no such file or directory: " + *parent);
    if (!p->dir) return fail("ENOTDIR parent is not a directory: " + *parent);
    return {};
  }
  std::vector<std::pair<std::string, const Entry*>> children(const std::string& dir) const {
    const std::string prefix = dir == "/" ? "/" : dir + "/";
    std::vector<std::pair<std::string, const Entry*>> out;
    for (auto it = entries_.lower_bound(prefix); it != entries_.end() && it->first.starts_with(prefix); ++it)
      if (parent_of(it->first) == dir) out.emplace_back(it->first.substr(prefix.size()), &it->second);
    return out;
  }
  Result<std::vector<std::pair<std::string, const Entry*>>> listing(std::string_view path) {
    const auto norm = TRY(normalize(path));
    const Entry* e = find(norm);
    if (e == nullptr) return fail("ENOENT no such file or directory: " + norm);
    if (!e->dir) return fail("ENOTDIR not a directory: " + norm);
    return children(norm);
  }
  Result<void> create_dir(std::string_view path, bool recursive, std::int64_t mode) {
    const auto norm = TRY(normalize(path));
    if (norm == "/") return {};
    if (const Entry* e = find(norm)) {
      if (recursive && e->dir) return {};
      return fail("EEXIST file exists: " + norm);
    }
    if (!recursive) {
      TRY(ensure_parent(norm));
    } else {
      std::vector<std::string> ancestors;
      for (auto p = parent_of(norm); p && *p != "/"; p = parent_of(*p)) ancestors.push_back(*p);
      for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
        const Entry* a = find(*it);
        if (a == nullptr) {
          insert(*it, dir_entry(mode));
        } else if (!a->dir) {
          return fail("ENOTDIR parent is not a directory: " + *it);
        }
      }
    }
    insert(norm, dir_entry(mode));
    return {};
  }
  Result<Bytes> bytes_of(const Entry& e) {
    auto bytes = base64::decode(e.content.value_or(""));
    if (!bytes) return fail("EINVAL invalid base64 file content: " + bytes.error().text());
    return std::move(*bytes);
  }

  Result<Outcome> stat(const bj::value& a) {
    const auto path = TRY(required_string(a, "path"));
    auto [norm, e] = TRY(required(path));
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
    return Outcome{.value = bj::string(e->content.value_or(""))};
  }
  Result<Outcome> write_file(const bj::value& a) {
    const auto path = TRY(required_string(a, "path"));
    auto content = TRY(required_string(a, "content"));
    const auto mode = optional_i64(a, "mode").value_or(kFileMode);
    const auto norm = TRY(normalize(path));
    TRY(ensure_parent(norm));
    const auto size = TRY(decoded_len(content));
    Entry* e = find(norm);
    if (e == nullptr) {
      insert(norm, file_entry(std::move(content), mode, size));
    } else if (e->dir) {
      return fail("EISDIR is a directory: " + norm);
    } else {
      const auto t = now();
      e->content = std::move(content);
      e->mode = mode;
      e->size = size;
      e->mtime = e->ctime = t;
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
    TRY(ensure_parent(to));
    if (source->dir && to.starts_with(old + "/")) return fail("EINVAL cannot move directory into itself");
    if (to == old) return Outcome{};  // onto itself: nothing changes
    if (const Entry* target = find(to)) {
      if (target->dir && !children(to).empty()) return fail("ENOTEMPTY target directory not empty: " + to);
      entries_.erase(to);
    }
    // One rename is one change: every row it moves gets the same ctime.
    const auto t = now();
    std::vector<std::pair<std::string, Entry>> moved;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->first == old || it->first.starts_with(old + "/")) {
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
    if (find(to) != nullptr) return fail("EEXIST file exists: " + to);
    TRY(ensure_parent(to));
    Entry* source = find(old);
    if (source == nullptr) return fail("ENOENT no such file or directory: " + old);
    if (source->dir) return fail("EPERM cannot hard-link directory: " + old);
    const auto t = now();
    insert(to, {.content = source->content,
                .mode = source->mode,
                .size = source->size,
                .target = source->target,
                .atime = t,
                .mtime = t,
                .ctime = t,
                .birth = t});
    source->nlink += 1;
    source->ctime = now();
    return Outcome{};
  }
  Result<Outcome> chmod(const bj::value& a) {
    const auto path = TRY(required_string(a, "path"));
    const auto mode = TRY(required_i64(a, "mode"));
    const auto norm = TRY(normalize(path));
    auto [n, e] = TRY(required(norm));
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
    e->atime = times_.given(atime);
    e->mtime = times_.given(mtime);
    e->ctime = now();
    return Outcome{};
  }
  Result<Outcome> truncate(const bj::value& a) {
    const auto path = TRY(required_string(a, "path"));
    const auto len = TRY(required_len(a));
    if (len < 0) return fail("EINVAL negative truncate length");
    if (len > kTruncateLimit)
      return fail(fmt::format("EFBIG truncate length is {} bytes, limit is {}", len, kTruncateLimit));
    auto [norm, e] = TRY(required(path));
    if (e->dir) return fail("EISDIR is a directory: " + norm);
    auto bytes = TRY(bytes_of(*e));
    bytes.resize(static_cast<std::size_t>(len));
    e->content = base64::encode(bytes.span());
    e->size = len;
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
    const auto start = std::min(offset, n);
    const auto end = std::min(len > kMax - start ? kMax : start + len, n);
    return Outcome{.value = bj::string(base64::encode(bytes.span().subspan(start, end - start)))};
  }
  Result<Outcome> realpath(const bj::value& a) {
    const auto path = TRY(required_string(a, "path"));
    return Outcome{.value = bj::string(TRY(normalize(path)))};
  }

  Times& times_;
  std::map<std::string, Entry> entries_;
  std::int64_t lo_ = 0, hi_ = 0;
};

// ---------------------------------------------------------------------------------------------------
// Comparing.

std::optional<std::int64_t> integer(const bj::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(kMax))
    return static_cast<std::int64_t>(v.get_uint64());
  return std::nullopt;
}

// Kinds, values and members in their order; an integer may be held signed or unsigned.
bool same(const bj::value& a, const bj::value& b) {
  const bool a_int = a.is_int64() || a.is_uint64(), b_int = b.is_int64() || b.is_uint64();
  if (a_int || b_int) {
    if (!a_int || !b_int) return false;
    if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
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
    for (auto i = x->begin(), j = y.begin(); i != x->end(); ++i, ++j)
      if (i->key() != j->key() || !same(i->value(), j->value())) return false;
    return true;
  }
  return a == b;
}

// Empty when `got` is the stat object of `e` at `path`; its times are held to the model's readings.
std::string check_stat(const bj::value& got, const std::string& path, const Entry& e, Times& times) {
  const auto* o = got.if_object();
  if (o == nullptr) return "not an object";
  const auto time = [&](std::string_view key, Times::Id id, std::int64_t& out) -> std::string {
    const auto* v = o->if_contains(key);
    const auto i = v == nullptr ? std::nullopt : integer(*v);
    if (!i) return fmt::format("{} missing or not an integer", key);
    out = *i;
    const auto why = times.check(id, *i);
    return why.empty() ? "" : fmt::format("{} {}", key, why);
  };
  std::int64_t at = 0, bt = 0, ct = 0, mt = 0;
  for (auto why : {time("atimeMs", e.atime, at), time("birthtimeMs", e.birth, bt), time("ctimeMs", e.ctime, ct),
                   time("mtimeMs", e.mtime, mt)})
    if (!why.empty()) return why;
  const bj::value want = stat_json(path, e, at, bt, ct, mt);
  return same(got, want) ? "" : "expected " + show(want);
}

// Empty when the implementation's outcome is the model's.
std::string mismatch(const FsOutcome& got, const Result<Outcome>& want, const Model& model, Times& times) {
  const std::string got_text = got ? (*got ? show(**got) : "(no value)") : "error \"" + got.error().text() + "\"";
  if (!want) {
    if (got || got.error().text() != want.error().text())
      return fmt::format("got {}, expected error \"{}\"", got_text, want.error().text());
    return "";
  }
  if (!got) return fmt::format("got {}, expected success", got_text);
  if (want->stat_of) {
    if (!*got) return "got no value, expected a stat object";
    const auto why = check_stat(**got, *want->stat_of, *model.find(*want->stat_of), times);
    return why.empty() ? "" : fmt::format("got {}: {}", got_text, why);
  }
  if (!want->value) return *got ? fmt::format("got {}, expected no value", got_text) : "";
  if (!*got || !same(**got, *want->value)) return fmt::format("got {}, expected {}", got_text, show(*want->value));
  return "";
}

std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02X}", c);
  return out;
}

std::string unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  return out;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == sep)
      out.emplace_back();
    else
      out.back().push_back(c);
  }
  return out;
}

// Every row of the table as text: the path and the symlink target in hex (NULL as "-"), the content
// quoted (a BLOB would show as X'..'), the rest as numbers, in path order.
constexpr const char* kDumpRows =
    "SELECT hex(path) || '|' || is_directory || '|' || quote(content) || '|' || mode || '|' || uid || '|' || gid "
    "|| '|' || size || '|' || atime_ms || '|' || mtime_ms || '|' || ctime_ms || '|' || birthtime_ms || '|' || "
    "CASE WHEN symlink_target IS NULL THEN '-' ELSE hex(symlink_target) END || '|' || nlink "
    "FROM velkor_fs_entries ORDER BY path";

// Empty when the table holds exactly the model's entries.
std::string table_mismatch(const std::vector<std::string>& rows, const Model& model, Times& times) {
  auto it = model.entries().begin();
  for (const auto& row : rows) {
    const auto f = split(row, '|');
    if (f.size() != 13) return "unreadable row " + row;
    const std::string path = unhex(f[0]);
    if (it == model.entries().end() || it->first != path)
      return fmt::format("row {} where the model has {}", bj::serialize(bj::string(path)),
                         it == model.entries().end() ? "nothing" : bj::serialize(bj::string(it->first)));
    const Entry& e = it->second;
    const std::string want = fmt::format("{}|{}|{}|{}|{}|{}", e.dir ? 1 : 0,
                                         e.content ? "'" + *e.content + "'" : "NULL", e.mode, e.uid, e.gid, e.size);
    const std::string got = fmt::format("{}|{}|{}|{}|{}|{}", f[1], f[2], f[3], f[4], f[5], f[6]);
    const std::string target = e.target ? hex(*e.target) : "-";
    if (got != want || f[11] != target || f[12] != std::to_string(e.nlink))
      return fmt::format("row {}: {} target {} nlink {}, expected {} target {} nlink {}",
                         bj::serialize(bj::string(path)), got, f[11], f[12], want, target, e.nlink);
    const std::pair<const char*, Times::Id> stamps[] = {
        {"atime_ms", e.atime}, {"mtime_ms", e.mtime}, {"ctime_ms", e.ctime}, {"birthtime_ms", e.birth}};
    for (std::size_t i = 0; i < 4; ++i)
      if (auto why = times.check(stamps[i].second, std::stoll(f[7 + i])); !why.empty())
        return fmt::format("row {}: {} {}", bj::serialize(bj::string(path)), stamps[i].first, why);
    ++it;
  }
  if (it != model.entries().end()) return "no row for " + bj::serialize(bj::string(it->first));
  return "";
}

// ---------------------------------------------------------------------------------------------------
// Random calls over a few names, so that paths collide, nest and move into each other often. "a_" and
// "%" are patterns to SQL's LIKE and "A" its case-blind match of "a"; one name ends in a backslash,
// the escape character LIKE patterns are often written with, and one holds a NUL byte.

class Calls {
 public:
  // Many paths are made from `existing` (the model's entries), so that calls meet entries often: a
  // call that creates gets a new name in an existing directory, any other call an existing entry
  // (of the kind it works on, for some).
  Calls(unsigned seed, const std::map<std::string, Entry>& existing) : rng_(seed), existing_(existing) {}

  std::pair<std::string, bj::value> next() {
    struct Weighted {
      const char* op;
      int weight;
    };
    static constexpr Weighted ops[] = {
        {"writeFile", 14},
        {"mkdir", 6},
        {"createDir", 2},
        {"createFileExclusive", 4},
        {"rename", 11},
        {"removeFile", 6},
        {"removeDir", 5},
        {"symlink", 4},
        {"link", 5},
        {"readFile", 5},
        {"stat", 4},
        {"lstat", 1},
        {"exists", 2},
        {"readDir", 4},
        {"readDirWithTypes", 2},
        {"readLink", 3},
        {"chmod", 2},
        {"chown", 2},
        {"utimes", 2},
        {"truncate", 5},
        {"pread", 5},
        {"realpath", 1},
        {"", 1},
    };
    int total = 0;
    for (const auto& o : ops) total += o.weight;
    int at = pick(total);
    std::string op;
    for (const auto& o : ops) {
      if (at < o.weight) {
        op = o.op;
        break;
      }
      at -= o.weight;
    }
    if (op.empty()) {
      static const std::string unknown[] = {"unlink", "readfile", "", "Stat", "rmdir", "stat\0"s, "readDir "};
      return {one_of(unknown), args_for("stat")};
    }
    return {op, args_for(op)};
  }

  enum class Near { Any, NewName, Dir, Link };
  std::string path(Near near = Near::Any) {
    static const std::string names[] = {"a", "a", "a", "b", "b", "b", "A", "a_", "ab", "%", "b\\", "n\0"s};
    std::string p;
    std::vector<const std::string*> from;
    for (const auto& [path, e] : existing_)
      if (near == Near::Any || (e.dir && near != Near::Link) || (e.target && near == Near::Link)) from.push_back(&path);
    if (!from.empty() && chance(45)) {
      p = *from[pick(static_cast<int>(from.size()))];
      if (near == Near::NewName) p = (p == "/" ? "" : p) + "/" + one_of(names);
    } else {
      const int depth = chance(3) ? 0 : chance(35) ? 1 : chance(60) ? 2 : 3;
      for (int i = 0; i < depth; ++i) p += "/" + one_of(names);
      if (p.empty()) p = "/";
    }
    if (!chance(15)) return p;
    switch (pick(8)) {
      case 0: return chance(30) ? "" : p.substr(1);                        // empty, or relative
      case 1: return p.insert(p.rfind('/'), "/");                          // "//"
      case 2: return p.insert(p.rfind('/'), "/.");                         // "/./"
      case 3: return p.insert(p.rfind('/'), "/" + one_of(names) + "/..");  // "x/.."
      case 4: return "/.." + p;                                            // above the root
      case 5: return p + "/";                                              // trailing
      case 6: return p + "/.";
      default: return p + "/..";
    }
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return pick(100) < percent; }
  template <class T, std::size_t N>
  const T& one_of(const T (&items)[N]) {
    return items[pick(N)];
  }

  std::string content() {
    static const std::string invalid[] = {
        "aGl=", "a", "@@@@", "aGk=!", "====", "YR==", "aG=k", "aGk", " aGk=", "aGk=\n", "a==="};
    if (chance(6)) return one_of(invalid);
    std::vector<std::uint8_t> bytes(pick(10));
    for (auto& b : bytes) b = static_cast<std::uint8_t>(pick(256));
    return base64::encode(bytes);
  }
  bj::value integer_value(std::initializer_list<std::int64_t> values) {
    const std::int64_t v = *(values.begin() + pick(static_cast<int>(values.size())));
    if (chance(10) && v >= 0) return static_cast<std::uint64_t>(v);  // an unsigned number counts too
    return v;
  }
  // A value no integer reader takes.
  bj::value not_integer() {
    switch (pick(5)) {
      case 0: return 420.0;
      case 1: return std::uint64_t{1} << 63;
      case 2: return "5";
      case 3: return nullptr;
      default: return true;
    }
  }
  bj::value wrong_value() {
    switch (pick(6)) {
      case 0: return 7;
      case 1: return 1.5;
      case 2: return true;
      case 3: return nullptr;
      case 4: return bj::array{"/a"};
      default: return bj::object{{"path", "/a"}};
    }
  }

  bj::value args_for(const std::string& op) {
    bj::object a;
    const auto set_path = [&](const char* key, Near near = Near::Any) { a[key] = path(near); };
    const auto set_len = [&](std::initializer_list<std::int64_t> lens) {
      switch (pick(6)) {
        case 0: a["length"] = integer_value(lens); break;
        case 1:
          a["len"] = integer_value(lens);
          a["length"] = integer_value(lens);
          break;
        case 2:
          a["len"] = not_integer();
          a["length"] = integer_value(lens);
          break;
        default: a["len"] = integer_value(lens);
      }
    };
    const auto maybe_mode = [&](std::initializer_list<std::int64_t> modes) {
      if (chance(35))
        a["mode"] = integer_value(modes);
      else if (chance(5))
        a["mode"] = not_integer();
    };
    if (op == "writeFile" || op == "createFileExclusive") {
      set_path("path", Near::NewName);
      a["content"] = content();
      maybe_mode({420, 493, 0, -1, 33188, 4095});
    } else if (op == "mkdir" || op == "createDir") {
      set_path("path", Near::NewName);
      if (op == "mkdir") {
        if (chance(45))
          a["recursive"] = true;
        else if (chance(10))
          a["recursive"] = choose({false, 1, "true", nullptr});
      }
      maybe_mode({493, 448, 16877, 0});
    } else if (op == "rename" || op == "link") {
      set_path("oldPath");
      set_path("newPath", chance(50) ? Near::NewName : Near::Any);
    } else if (op == "symlink") {
      static const std::string targets[] = {"../x", "/a", "", "a/b", "x", "/", "%_", "\xc3\xa9"};
      a["target"] = one_of(targets);
      set_path("path", Near::NewName);
    } else if (op == "chmod") {
      set_path("path");
      a["mode"] = integer_value({420, 0, 511, -1, kMax, 16877});
    } else if (op == "chown") {
      set_path("path");
      a["uid"] = integer_value({0, 1000, -1, 65534, kMin});
      a["gid"] = integer_value({0, 100, -7, kMax});
    } else if (op == "utimes") {
      set_path("path");
      a["atimeMs"] = integer_value({0, -1, -1500, 1234567890123, kMax, kMin, 999});
      a["mtimeMs"] = integer_value({0, -999, 1001, kMin + 1, kMax, 42});
    } else if (op == "truncate") {
      set_path("path");
      set_len({0, 1, 2, 3, 5, 8, 13, 20, -1, kMin, kTruncateLimit + 1, kMax});
    } else if (op == "pread") {
      set_path("path");
      a["offset"] = integer_value({0, 0, 1, 2, 3, 7, 20, -1, kMax});
      set_len({0, 1, 2, 4, 9, 100, -1, kMax});
    } else {
      set_path("path", op == "readLink"                                 ? Near::Link
                       : op == "removeDir" || op.starts_with("readDir") ? Near::Dir
                                                                        : Near::Any);
    }
    // Arguments that break a reader: a key missing, a value of the wrong kind, no object at all.
    if (chance(5)) {
      switch (pick(3)) {
        case 0:
          if (!a.empty()) a.erase(std::next(a.begin(), pick(static_cast<int>(a.size()))));
          break;
        case 1:
          if (!a.empty()) std::next(a.begin(), pick(static_cast<int>(a.size())))->value() = wrong_value();
          break;
        default: return choose({bj::array{"/a"}, "/a", nullptr, 7});
      }
    }
    return a;
  }
  bj::value choose(std::initializer_list<bj::value> items) {
    return *(items.begin() + pick(static_cast<int>(items.size())));
  }

  std::mt19937_64 rng_;
  const std::map<std::string, Entry>& existing_;
};

// The last few calls, for the report of a failure.
class History {
 public:
  void add(std::size_t step, std::string_view op, const bj::value& args, const std::string& result) {
    lines_.push_back(fmt::format("  {}: {} {} -> {}", step, bj::serialize(bj::string(op)), show(args), result));
    if (lines_.size() > 12) lines_.pop_front();
  }
  std::string text() const { return fmt::format("{}", fmt::join(lines_, "\n")); }

 private:
  std::deque<std::string> lines_;
};

std::string outcome_text(const FsOutcome& got) {
  return got ? (*got ? show(**got) : "(no value)") : "\"" + got.error().text() + "\"";
}

// ---------------------------------------------------------------------------------------------------
// Against the model.

class FsModel : public Storage, public ::testing::WithParamInterface<unsigned> {};

// Every call's outcome is the model's, and so is every row of the table, read every 50 calls. Some
// renames meet a failing statement: a rename is all or nothing, so one that fails that way must leave
// every row as it was.
TEST_P(FsModel, AgreesOnEveryCallAndEveryRow) {
  const unsigned seed = GetParam();
  constexpr std::size_t kSteps = 2500;
  Times times;
  Model model(times);
  Calls calls(seed, model.entries());
  std::mt19937 faults(seed);
  History history;
  EXPECT_TRUE(column("SELECT path FROM velkor_fs_entries").empty());
  std::size_t failed_renames = 0;
  for (std::size_t step = 1; step <= kSteps; ++step) {
    const auto [op, args] = calls.next();
    const bool armed = op == "rename" && step > 1 && faults() % 4 == 0;
    if (armed) host().fail_statement_in(1 + static_cast<int>(faults() % 8));
    const std::int64_t lo = now_ms();
    const FsOutcome got = run(handle_fs_call(ctx(), op, args));
    const std::int64_t hi = now_ms();
    if (armed) host().fail_statement_in(0);
    history.add(step, op, args, outcome_text(got));
    if (armed && !got && got.error().text() == "injected failure") {
      ++failed_renames;
      if (auto why = table_mismatch(column(kDumpRows), model, times); !why.empty()) {
        ADD_FAILURE() << fmt::format("seed {} step {}: a failed rename changed the table: {}\nlast calls:\n{}", seed,
                                     step, why, history.text());
        return;
      }
      continue;
    }
    const auto want = model.call(op, args, lo, hi);
    if (auto why = mismatch(got, want, model, times); !why.empty()) {
      ADD_FAILURE() << fmt::format("seed {} step {}: {}\nlast calls:\n{}", seed, step, why, history.text());
      return;
    }
    if (step % 50 == 0 || step == kSteps) {
      if (auto why = table_mismatch(column(kDumpRows), model, times); !why.empty()) {
        ADD_FAILURE() << fmt::format("seed {} after step {}: table: {}\nlast calls:\n{}", seed, step, why,
                                     history.text());
        return;
      }
    }
  }
  // The sequences reach deep trees and move them, and renames fail part way.
  EXPECT_GT(model.entries().size(), 8u) << "seed " << seed;
  EXPECT_GT(failed_renames, 10u) << "seed " << seed;
}

INSTANTIATE_TEST_SUITE_P(Seeds, FsModel, ::testing::Values(1u, 2u, 3u, 4u));

// ---------------------------------------------------------------------------------------------------
// Against this machine's filesystem, on the calls where the two are meant to agree: files created,
// written, read, truncated and removed; directories made and removed; listings; the size and kind of
// an entry; a file renamed to a new name or onto another file. Outcomes compare by errno word.
//
// Left out, because the two differ by design: a path beneath a file (a lookup here finds no row and
// says ENOENT where the kernel walks into the file and says ENOTDIR; only the creating calls, whose
// parent check says ENOTDIR, agree when the file is the immediate parent), renames of directories and
// onto directories, and a rename from a missing path to a path beneath a file (the kernel resolves
// the target's parent first and says ENOTDIR).

std::string errno_word(int e) {
  switch (e) {
    case ENOENT: return "ENOENT";
    case EEXIST: return "EEXIST";
    case ENOTDIR: return "ENOTDIR";
    case EISDIR: return "EISDIR";
    case ENOTEMPTY: return "ENOTEMPTY";
    case EINVAL: return "EINVAL";
    case EBUSY: return "EBUSY";
    case EPERM: return "EPERM";
    case EFBIG: return "EFBIG";
    case EACCES: return "EACCES";
    default: return fmt::format("errno {}", e);
  }
}

// An outcome of either side: a value, none, or an errno word.
struct Seen {
  std::optional<std::string> error;
  std::optional<bj::value> value;
  std::string text() const { return error ? *error : value ? show(*value) : "(no value)"; }
  friend bool operator==(const Seen& a, const Seen& b) {
    if (a.error || b.error) return a.error == b.error;
    if (a.value.has_value() != b.value.has_value()) return false;
    return !a.value || same(*a.value, *b.value);
  }
};

Seen errno_seen() { return {.error = errno_word(errno)}; }

enum class Kind { Missing, File, Dir };

class Scratch {
 public:
  Scratch() {
    std::error_code ec;
    std::string pattern = (std::filesystem::temp_directory_path(ec) / "fs-model-XXXXXX").string();
    if (!ec && ::mkdtemp(pattern.data()) != nullptr) root_ = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  bool ok() const { return !root_.empty(); }
  std::string at(const std::string& path) const { return path == "/" ? root_ : root_ + path; }

  Kind kind(const std::string& path) const {
    struct stat st{};
    if (::lstat(at(path).c_str(), &st) != 0) return Kind::Missing;
    return S_ISDIR(st.st_mode) ? Kind::Dir : Kind::File;
  }

  Seen write(const std::string& path, std::string_view bytes, bool exclusive) const {
    const int fd = ::open(at(path).c_str(), O_WRONLY | O_CREAT | (exclusive ? O_EXCL : O_TRUNC), 0644);
    if (fd < 0) return errno_seen();
    const bool wrote = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    return wrote ? Seen{} : errno_seen();
  }
  Seen read(const std::string& path) const {
    const int fd = ::open(at(path).c_str(), O_RDONLY);
    if (fd < 0) return errno_seen();
    std::string bytes;
    char buf[256];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<std::size_t>(n));
    const int e = errno;
    ::close(fd);
    if (n < 0) return {.error = errno_word(e)};
    return {.value = bj::string(base64::encode(Bytes(bytes).span()))};
  }
  Seen truncate(const std::string& path, std::int64_t len) const {
    return ::truncate(at(path).c_str(), len) == 0 ? Seen{} : errno_seen();
  }
  Seen unlink(const std::string& path) const { return ::unlink(at(path).c_str()) == 0 ? Seen{} : errno_seen(); }
  Seen mkdir(const std::string& path) const { return ::mkdir(at(path).c_str(), 0755) == 0 ? Seen{} : errno_seen(); }
  Seen rmdir(const std::string& path) const { return ::rmdir(at(path).c_str()) == 0 ? Seen{} : errno_seen(); }
  Seen rename(const std::string& from, const std::string& to) const {
    return ::rename(at(from).c_str(), at(to).c_str()) == 0 ? Seen{} : errno_seen();
  }
  Seen list(const std::string& path) const {
    DIR* d = ::opendir(at(path).c_str());
    if (d == nullptr) return errno_seen();
    std::vector<std::string> names;
    while (const dirent* ent = ::readdir(d))
      if (std::string_view n = ent->d_name; n != "." && n != "..") names.emplace_back(n);
    ::closedir(d);
    std::sort(names.begin(), names.end());
    bj::array out;
    for (auto& n : names) out.emplace_back(n);
    return {.value = std::move(out)};
  }
  // The kind of the entry, and a file's size.
  Seen stat(const std::string& path) const {
    struct stat st{};
    if (::lstat(at(path).c_str(), &st) != 0) return errno_seen();
    return {.value = bj::object{{"isDirectory", S_ISDIR(st.st_mode)},
                                {"size", S_ISDIR(st.st_mode) ? 0 : static_cast<std::int64_t>(st.st_size)}}};
  }

 private:
  std::string root_;
};

Seen ours_seen(const FsOutcome& got) {
  if (!got) return {.error = split(got.error().text(), ' ').front()};
  return {.value = *got};
}

class FsAgainstKernel : public Storage, public ::testing::WithParamInterface<unsigned> {
 protected:
  Seen ours(std::string_view op, bj::object args) { return ours_seen(run(handle_fs_call(ctx(), op, args))); }
  Seen ours_stat(const std::string& path) {
    auto got = run(handle_fs_call(ctx(), "stat", bj::object{{"path", path}}));
    if (!got || !*got || !(*got)->is_object()) return ours_seen(got);
    const auto& o = (*got)->get_object();
    const bool dir = o.contains("isDirectory") && o.at("isDirectory") == true;
    return {.value = bj::object{{"isDirectory", dir},
                                {"size", dir                  ? bj::value(0)
                                         : o.contains("size") ? o.at("size")
                                                              : nullptr}}};
  }
  // Empty when both trees hold the same names, kinds and file contents.
  std::string tree_mismatch(const Scratch& real, const std::string& dir = "/") {
    const Seen a = ours("readDir", {{"path", dir}}), b = real.list(dir);
    if (!(a == b)) return fmt::format("listing of {}: ours {}, the machine's {}", dir, a.text(), b.text());
    if (a.error || !a.value->is_array()) return fmt::format("listing of {}: {}", dir, a.text());
    for (const auto& name : a.value->get_array()) {
      const std::string path = (dir == "/" ? "" : dir) + "/" + std::string(name.get_string());
      const Seen s = ours_stat(path), t = real.stat(path);
      if (!(s == t)) return fmt::format("stat of {}: ours {}, the machine's {}", path, s.text(), t.text());
      const bool is_dir = s.value->at("isDirectory") == true;
      if (!is_dir) {
        const Seen c = ours("readFile", {{"path", path}}), d = real.read(path);
        if (!(c == d)) return fmt::format("content of {}: ours {}, the machine's {}", path, c.text(), d.text());
      } else if (auto why = tree_mismatch(real, path); !why.empty()) {
        return why;
      }
    }
    return "";
  }
};

TEST_P(FsAgainstKernel, AgreesOnTheSharedCalls) {
  const unsigned seed = GetParam();
  constexpr std::size_t kSteps = 1500;
  const Scratch real;
  ASSERT_TRUE(real.ok()) << "no scratch directory";
  std::mt19937_64 rng(seed);
  const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  const auto path = [&] {
    static const char* names[] = {"a", "b", "c"};
    std::string p;
    for (int i = 0, depth = 1 + pick(3); i < depth; ++i) p += "/"s + names[pick(3)];
    return p;
  };
  const auto bytes = [&] {
    std::string b(pick(12), '\0');
    for (auto& c : b) c = static_cast<char>(pick(256));
    return b;
  };
  // Whether the kernel and we are meant to give the same outcome for a call on `p`: no ancestor of
  // it is a file, except its parent for a call that creates `p`.
  const auto agreeing = [&](const std::string& p, bool creating) {
    const auto parent = parent_of(p);
    for (auto a = parent; a && *a != "/"; a = parent_of(*a))
      if (real.kind(*a) == Kind::File && !(creating && a == parent)) return false;
    return true;
  };
  History history;
  std::size_t compared = 0;
  for (std::size_t step = 1; step <= kSteps; ++step) {
    std::string op;
    bj::object args;
    Seen got, want;
    const std::string p = path();
    // Writes, removals and renames weigh more, or directories would soon fill the few names.
    static constexpr int kCases[] = {0, 0, 0, 2, 3, 4, 4, 5, 6, 7, 8, 9, 9, 9};
    switch (kCases[pick(std::size(kCases))]) {
      case 0: {
        if (!agreeing(p, true)) continue;
        const auto b = bytes();
        const bool exclusive = pick(3) == 0;
        op = exclusive ? "createFileExclusive" : "writeFile";
        args = {{"path", p}, {"content", base64::encode(Bytes(b).span())}};
        got = ours(op, args);
        want = real.write(p, b, exclusive);
        break;
      }
      case 2: {
        if (!agreeing(p, false)) continue;
        op = "readFile";
        args = {{"path", p}};
        got = ours(op, args);
        want = real.read(p);
        break;
      }
      case 3: {
        if (!agreeing(p, false)) continue;
        const std::int64_t len = pick(10) == 0 ? -1 : pick(20);
        op = "truncate";
        args = {{"path", p}, {"len", len}};
        got = ours(op, args);
        want = real.truncate(p, len);
        break;
      }
      case 4: {
        if (!agreeing(p, false)) continue;
        op = "removeFile";
        args = {{"path", p}};
        got = ours(op, args);
        want = real.unlink(p);
        break;
      }
      case 5: {
        if (!agreeing(p, true)) continue;
        op = pick(2) == 0 ? "mkdir" : "createDir";
        args = {{"path", p}};
        got = ours(op, args);
        want = real.mkdir(p);
        break;
      }
      case 6: {
        if (!agreeing(p, false)) continue;
        op = "removeDir";
        args = {{"path", p}};
        got = ours(op, args);
        want = real.rmdir(p);
        break;
      }
      case 7: {
        const std::string d = pick(4) == 0 ? "/"s : p;
        if (!agreeing(d, false)) continue;
        op = "readDir";
        args = {{"path", d}};
        got = ours(op, args);
        want = real.list(d);
        break;
      }
      case 8: {
        if (!agreeing(p, false)) continue;
        op = "stat";
        args = {{"path", p}};
        got = ours_stat(p);
        want = real.stat(p);
        break;
      }
      default: {
        const std::string to = pick(5) == 0 ? p : path();
        const Kind from_kind = real.kind(p), to_kind = real.kind(to);
        if (from_kind == Kind::Dir || to_kind == Kind::Dir || !agreeing(p, false) || !agreeing(to, true)) continue;
        if (from_kind == Kind::Missing && real.kind(parent_of(to).value_or("/")) == Kind::File) continue;
        op = "rename";
        args = {{"oldPath", p}, {"newPath", to}};
        got = ours(op, args);
        want = real.rename(p, to);
        break;
      }
    }
    ++compared;
    history.add(step, op, args, got.text());
    if (!(got == want)) {
      ADD_FAILURE() << fmt::format("seed {} step {}: {} {}: ours {}, the machine's {}\nlast calls:\n{}", seed, step, op,
                                   show(args), got.text(), want.text(), history.text());
      return;
    }
    if (step % 100 == 0 || step == kSteps) {
      if (auto why = tree_mismatch(real); !why.empty()) {
        ADD_FAILURE() << fmt::format("seed {} after step {}: {}\nlast calls:\n{}", seed, step, why, history.text());
        return;
      }
    }
  }
  EXPECT_GT(compared, kSteps / 2) << "seed " << seed;
}

INSTANTIATE_TEST_SUITE_P(Seeds, FsAgainstKernel, ::testing::Values(1u, 2u, 3u));

}  // namespace
}  // namespace velkor::plugin::persistence
