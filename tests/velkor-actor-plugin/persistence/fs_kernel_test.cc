// The filesystem kept in the actor's storage, checked from outside against this machine's own
// filesystem on the operations where the two are meant to agree, over long seeded sequences of calls
// on a few path names; a failure names the seed, the step and the call.
#include "fs_model.h"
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
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkor::plugin::persistence {
namespace {

using namespace fs_model;
using namespace std::string_literals;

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
