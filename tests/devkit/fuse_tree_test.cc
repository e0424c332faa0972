// The FUSE tree over the in-memory filesystem, driven with plain POSIX calls through its mount point.
#include "devkit/sidecar/fuse_tree.h"
#include "devkit/sidecar/memory_fs.h"

#include "support/base64.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstring>
#include <optional>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velkor::devkit::test {
namespace {

namespace bj = boost::json;

// 8 MiB is both the most that one pread may ask for and the distance between the starts of
// neighbouring windows in a sequential read.
constexpr std::size_t kWindow = std::size_t{8} << 20;

std::string encode(std::string_view bytes) {
  return base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// A MemoryFs that also serves pread (from readFile, as the plug-in's does), records the preads made,
// refuses the operations it is told to, and can hold one operation until it is let go.
class Calls final : public FsCalls {
 public:
  // An operation meets its refusal first, then its hold, then the filesystem. A refused call
  // returns before memory is touched, so it changes nothing there, and a call that is both refused
  // and held does not stop.
  FsOutcome call(std::string_view operation, const bj::object& args) override {
    {
      // The wait below gives the mutex up while it sleeps; were it kept, let_go could not get in
      // and other operations would block as well. The block ends before the filesystem is called,
      // so the lock does not cover that work.
      std::unique_lock lock(mutex_);
      if (const auto it = refusals_.find(std::string(operation)); it != refusals_.end()) return fail(it->second);
      if (operation == held_) {
        // Set once and not cleared again, so wait_until_held tells of the first held call and of
        // no later one.
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !held_.has_value() || *held_ != operation; });
      }
    }
    if (operation == "readDir") {
      FsOutcome listed = memory.call(operation, args);
      std::lock_guard lock(mutex_);
      if (listed && *listed && args.at("path").as_string() == extra_dir_)
        for (const std::string& name : extra_names_) (*listed)->as_array().emplace_back(bj::string(name));
      return listed;
    }
    if (operation != "pread" || !serve_pread_.load()) return memory.call(operation, args);
    const std::string path(args.at("path").as_string());
    const auto offset = static_cast<std::size_t>(args.at("offset").as_int64());
    const auto len = static_cast<std::size_t>(args.at("len").as_int64());
    {
      std::lock_guard lock(mutex_);
      // Notes the range as asked, before it is cut to the file: 8 MiB asked at 16 MiB of a 20 MiB
      // file is recorded with the full 8 MiB.
      preads_.emplace_back(offset, len);
    }
    // Goes to memory and not back through this method, so a refusal or hold set for readFile
    // leaves pread alone.
    FsOutcome whole = memory.call("readFile", bj::object{{"path", path}});
    if (!whole) return whole;
    const std::string bytes(base64::decode((*whole)->as_string()).value().view());
    // substr throws when its start lies past the end but cuts an overlong length by itself, so
    // just the start needs care. With 10 bytes, offset 12 becomes 10 and the answer is an empty
    // string, the end of the file.
    const std::size_t start = std::min(offset, bytes.size());
    return std::optional<bj::value>(bj::string(encode(bytes.substr(start, len))));
  }

  void refuse(std::string operation, std::string text) {
    std::lock_guard lock(mutex_);
    refusals_[std::move(operation)] = std::move(text);
  }
  void clear_refusals() {
    std::lock_guard lock(mutex_);
    refusals_.clear();
  }
  void without_pread() { serve_pread_ = false; }
  // The listing of `dir` also gives `names`, whatever they are.
  void list_also(std::string dir, std::vector<std::string> names) {
    std::lock_guard lock(mutex_);
    extra_dir_ = std::move(dir);
    extra_names_ = std::move(names);
  }
  // Hands the record over and leaves it empty, so each check counts just the reads made since the
  // one before.
  std::vector<std::pair<std::size_t, std::size_t>> take_preads() {
    std::lock_guard lock(mutex_);
    return std::exchange(preads_, {});
  }
  void hold(std::string operation) {
    std::lock_guard lock(mutex_);
    held_ = std::move(operation);
  }
  // Returns at once when the call has already stopped, so it does not matter which of the two
  // comes first. If no call of the held operation arrives, it waits without end.
  void wait_until_held() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_; });
  }
  void let_go() {
    std::lock_guard lock(mutex_);
    held_.reset();
    changed_.notify_all();
  }

  // The file's bytes as the calls see them, or its error's text.
  std::string content(std::string_view path) {
    // Asks memory directly, so what comes back is the stored state, whatever the tree still
    // buffers and whatever is refused. An error comes back as text, so a missing file is checked
    // by comparing strings.
    FsOutcome got = memory.call("readFile", bj::object{{"path", path}});
    if (!got) return got.error().text();
    return std::string(base64::decode((*got)->as_string()).value().view());
  }
  void put(std::string_view path, std::string_view bytes) {
    ASSERT_TRUE(memory.call("writeFile", bj::object{{"path", path}, {"content", encode(bytes)}}));
  }

  MemoryFs memory;

 private:
  // Guards the fields below except serve_pread_, which is atomic because call reads it without the
  // lock. A thread blocked in a system call on the mount cannot answer it too, so the tree's calls
  // come from other threads than the test's.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::string> refusals_;
  std::optional<std::string> held_;
  bool entered_ = false;
  std::atomic<bool> serve_pread_ = true;
  std::string extra_dir_;
  std::vector<std::string> extra_names_;
  std::vector<std::pair<std::size_t, std::size_t>> preads_;
};

// Mounts a tree over calls_ on a new temporary directory for each test. The order of the members
// matters: tree_ comes after calls_ and is therefore destroyed before the filesystem it calls.
class FuseTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves dir_ empty. TearDown still runs after it, and tells from the empty name
    // that there is no directory to remove.
    if (Result<void> ok = FuseTree::available(); !ok) GTEST_SKIP() << ok.error().text();
    std::string pattern = ::testing::TempDir() + "fuse_tree_XXXXXX";
    // mkdtemp writes the chosen name over the six X's, so it needs the string's own buffer; dir_
    // takes the name once that has succeeded.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    remount({});
  }
  // The tree mounted again, with `options`.
  void remount(FuseTreeOptions options) {
    // The old tree has to be gone before another is mounted on the same directory. calls_ stays,
    // so files stored before a remount are there after it.
    tree_.reset();
    Result<std::unique_ptr<FuseTree>> mounted = FuseTree::mount(calls_, dir_, std::move(options));
    ASSERT_TRUE(mounted) << mounted.error().text();
    tree_ = std::move(*mounted);
  }
  void TearDown() override {
    // Unmounts first, because rmdir fails with EBUSY on a directory that is still a mount point.
    tree_.reset();
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }

  // Plain joining: the path brings its own leading slash, and an empty path names the mount point
  // itself.
  std::string at(std::string_view path) const { return dir_ + std::string(path); }

  // Writes `bytes` through a file opened with `flags`, at `offset` (-1: where the file is).
  void write_through(std::string_view path, int flags, std::string_view bytes, off_t offset = -1) {
    const int fd = ::open(at(path).c_str(), flags, 0644);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    const ssize_t n = offset < 0 ? ::write(fd, bytes.data(), bytes.size()) : ::pwrite(fd, bytes.data(), bytes.size(), offset);
    EXPECT_EQ(n, static_cast<ssize_t>(bytes.size())) << std::strerror(errno);
    // The result of close counts as well, because a written file goes out to the calls at close
    // and their error shows up there.
    EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
  }

  // The file's bytes read through the mount in reads of `chunk`, or "errno N".
  std::string read_through(std::string_view path, std::size_t chunk = 1 << 16) {
    const int fd = ::open(at(path).c_str(), O_RDONLY);
    if (fd < 0) return "errno " + std::to_string(errno);
    std::string out, buf(chunk, '\0');
    // Short reads are joined until a read gives 0, the end of the file. An error replaces what was
    // read so far, so a partial text cannot pass for the content.
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) != 0;) {
      if (n < 0) {
        out = "errno " + std::to_string(errno);
        break;
      }
      out.append(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
  }

  std::set<std::string> names(std::string_view path) {
    std::set<std::string> out;
    DIR* d = ::opendir(at(path).c_str());
    if (d == nullptr) return {"errno " + std::to_string(errno)};
    while (const dirent* e = ::readdir(d)) out.insert(e->d_name);
    ::closedir(d);
    return out;
  }

  Calls calls_;
  std::string dir_;
  std::unique_ptr<FuseTree> tree_;
};

TEST_F(FuseTreeTest, WritesReachTheCallsWholeAndReadBack) {
  struct Step {
    int flags;
    const char* bytes;
    off_t offset;
    const char* expected;
  };
  // The steps run in order on one file, each starting from what the last one left: "hi" and "
  // there" give "hi there", and "H" written at 0 replaces one byte to give "Hi there".
  const Step steps[] = {
      {O_WRONLY | O_CREAT, "hello", -1, "hello"},
      {O_WRONLY | O_TRUNC, "hi", -1, "hi"},           // the old content goes
      {O_WRONLY | O_APPEND, " there", -1, "hi there"},
      {O_RDWR, "H", 0, "Hi there"},                   // the rest stays
      {O_WRONLY | O_APPEND, "!", 0, "Hi there!"},     // at the end whatever the offset
      {O_WRONLY | O_TRUNC, "", -1, ""},               // truncated with nothing written
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.expected);
    write_through("/f", s.flags, s.bytes, s.offset);
    EXPECT_EQ(calls_.content("/f"), s.expected);
    EXPECT_EQ(read_through("/f"), s.expected);
    struct stat st{};
    ASSERT_EQ(::stat(at("/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(std::strlen(s.expected)));
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
  // ftruncate works on the open file's buffer.
  calls_.put("/g", "0123456789");
  const int fd = ::open(at("/g").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 4), 0) << std::strerror(errno);
  char buf[16];
  // Asks for 16 bytes and gets 4, so the new length holds for the open descriptor already, before
  // close has sent the file.
  EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), 4);
  ASSERT_EQ(::close(fd), 0);
  EXPECT_EQ(calls_.content("/g"), "0123");
}

TEST_F(FuseTreeTest, ReadsLargeFilesThroughWindows) {
  std::string big(20 << 20, '\0');
  // The second term moves the pattern on by one letter every 4096 bytes, so bytes from a wrong
  // offset are unlikely to match. Offset 0 holds 'a', offset 1 holds 'h', and offset 4096 gives
  // (28672 + 1) % 26 = 21, which is 'v'.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  calls_.put("/big", big);

  // One read across the first window's end.
  const int fd = ::open(at("/big").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string buf(200, '\0');
  // Starts 100 bytes before the window's end, so half of the 200 bytes come from the second
  // window; a read cut short at the boundary would return 100.
  ASSERT_EQ(::pread(fd, buf.data(), buf.size(), kWindow - 100), 200);
  EXPECT_EQ(buf, big.substr(kWindow - 100, 200));
  ::close(fd);
  for (const auto& [offset, len] : calls_.take_preads()) EXPECT_LE(len, kWindow);

  // A sequential read: each window read once, none larger than 8 MiB.
  EXPECT_EQ(read_through("/big", 1 << 17), big);
  const auto preads = calls_.take_preads();
  // The 20 MiB take three windows, at 0, 8 and 16 MiB. The last one asks for a full window too,
  // though 4 MiB are left.
  const std::vector<std::pair<std::size_t, std::size_t>> expected{{0, kWindow}, {kWindow, kWindow}, {2 * kWindow, kWindow}};
  EXPECT_EQ(preads, expected);

  // Where pread is not served, the whole file comes in one readFile.
  calls_.without_pread();
  EXPECT_EQ(read_through("/big", 1 << 17), big);
}

TEST_F(FuseTreeTest, WhatAnOpenFileHoldsIsBounded) {
  // A file past the limit fails at once, in its write or its truncate, and nothing grows.
  const int fd = ::open(at("/f").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // Cleared so that an errno left by an earlier call cannot satisfy the check.
  errno = 0;
  EXPECT_EQ(::ftruncate(fd, off_t{1} << 40), -1);
  EXPECT_EQ(errno, EFBIG);
  EXPECT_EQ(::ftruncate(fd, -1), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(::truncate(at("/f").c_str(), off_t{1} << 40), -1);
  EXPECT_EQ(errno, EFBIG);
  // The limit counts the length the file would have and not the bytes written: one byte here would
  // make a file of 12 MiB and 1 byte.
  EXPECT_EQ(::pwrite(fd, "x", 1, off_t{12} << 20), -1);
  EXPECT_EQ(errno, EFBIG);
  EXPECT_EQ(::close(fd), 0);
  EXPECT_EQ(calls_.content("/f"), "");

  // (The kernel tells the tree of a close a moment after it returns: room enough for those in flight.)
  remount({.max_file_bytes = 1000, .max_buffered_bytes = 10000});
  const std::string full(1000, 'a');
  write_through("/a", O_WRONLY | O_CREAT, full);
  EXPECT_EQ(calls_.content("/a"), full);
  // Each case would make the file 1001 bytes long, one past the limit: 999 + 2, 1000 + 1, and 1001
  // outright. The 1000 bytes written before were still accepted.
  const struct {
    const char* what;
    std::function<ssize_t(int fd)> act;
    int expected;
  } cases[] = {
      {"a write past the file's limit", [](int fd) { return ::pwrite(fd, "bb", 2, 999); }, EFBIG},
      {"an append past it", [](int fd) { return ::write(fd, "b", 1) == 1 ? ::pwrite(fd, "b", 1, 1000) : -1; }, EFBIG},
      {"a truncate past it", [](int fd) { return ::ftruncate(fd, 1001); }, EFBIG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int file = ::open(at("/a").c_str(), O_WRONLY);
    ASSERT_GE(file, 0);
    errno = 0;
    EXPECT_EQ(c.act(file), -1);
    EXPECT_EQ(errno, c.expected);
    ::close(file);
  }
  // Files open for writing share one bound; a closed one gives its room back.
  remount({.max_file_bytes = 1000, .max_buffered_bytes = 1500});
  // Opening /a for writing counts its 1000 stored bytes against the shared 1500 although nothing
  // is written. The 600 bytes for /b would make 1600, hence ENOSPC, while each file alone is
  // within its own limit.
  const int first = ::open(at("/a").c_str(), O_WRONLY);
  const int second = ::open(at("/b").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  EXPECT_EQ(::write(second, full.data(), 600), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(::close(first), 0);
  // Until the kernel has told the tree of that close.
  bool written = false;
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !written && std::chrono::steady_clock::now() < deadline;) {
    // pwrite at 0 makes each try the same, whatever the file position is. An errno other than
    // ENOSPC ends the test, as waiting would not cure it.
    written = ::pwrite(second, full.data(), 600, 0) == 600;
    if (!written) {
      ASSERT_EQ(errno, ENOSPC);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  EXPECT_TRUE(written);
  EXPECT_EQ(::close(second), 0);
  EXPECT_EQ(calls_.content("/b"), full.substr(0, 600));
  // A file larger than the limit is not opened for writing at all.
  calls_.put("/large", std::string(1001, 'l'));
  EXPECT_EQ(::open(at("/large").c_str(), O_WRONLY), -1);
  EXPECT_EQ(errno, EFBIG);
}

TEST_F(FuseTreeTest, ReadWindowsShareABound) {
  // Room for two windows of 1000 bytes but not for three: 2000 fits into 2048 and 3000 does not.
  remount({.max_window_bytes = 2048});
  for (const char* name : {"/x", "/y", "/z"}) calls_.put(name, std::string(1000, name[1]));
  int fds[3];
  char c = 0;
  for (int i = 0; i < 3; ++i) {
    fds[i] = ::open(at(std::string("/") + static_cast<char>('x' + i)).c_str(), O_RDONLY);
    ASSERT_GE(fds[i], 0);
    ASSERT_EQ(::pread(fds[i], &c, 1, 0), 1);
  }
  EXPECT_EQ(calls_.take_preads().size(), 3u);
  // The third window let go of the idle ones: reading them again reads them again.
  ASSERT_EQ(::pread(fds[0], &c, 1, 1), 1);
  EXPECT_EQ(c, 'x');
  EXPECT_EQ(calls_.take_preads().size(), 1u);
  for (int fd : fds) ::close(fd);
}

TEST_F(FuseTreeTest, ListingsLeaveOutNamesNoProgramCanHold) {
  ASSERT_EQ(::mkdir(at("/d").c_str(), 0755), 0);
  write_through("/d/dup", O_WRONLY | O_CREAT, "1");
  const std::string longest(NAME_MAX, 'n');
  // The length is given because a string made from the literal alone would end at the NUL and be
  // "dup", a name that is there already.
  calls_.list_also("/d", {std::string("dup\0evil", 8), std::string(NAME_MAX + 1, 'n'), longest, "a/b", "..", ""});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(names("/d"), (std::set<std::string>{".", "..", "dup", longest}));
  const std::string said = ::testing::internal::GetCapturedStderr();
  // One line for each name left out: the one with a NUL, the one too long, the one with a slash,
  // ".." and the empty one. The set above cannot show that ".." was dropped, since a listing has
  // it anyway.
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 5) << said;
  EXPECT_NE(said.find(R"("dup\x00evil")"), std::string::npos) << said;
}

TEST_F(FuseTreeTest, ShowsItsOwnRootEntriesAndNeverWritesThem) {
  calls_.put("/usr", "a stored file");
  calls_.put("/f", "f");
  // An empty value shows a directory, a non-empty one a symbolic link with that target. The stored
  // file /usr is hidden by the shown directory of the same name.
  remount({.shown = {{"usr", ""}, {"bin", "usr/bin"}}, .owner = std::pair<uid_t, gid_t>{1234, 5678}});
  EXPECT_EQ(names("/"), (std::set<std::string>{".", "..", "usr", "bin", "f"}));
  struct stat st{};
  ASSERT_EQ(::lstat(at("/usr").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(::lstat(at("/bin").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  char target[64] = {};
  // readlink returns the length, 7 for "usr/bin", and adds no terminator; the zeroed array
  // supplies it for the comparison below.
  EXPECT_EQ(::readlink(at("/bin").c_str(), target, sizeof target), 7);
  EXPECT_STREQ(target, "usr/bin");
  EXPECT_EQ(names("/usr"), (std::set<std::string>{".", ".."}));
  ASSERT_EQ(::stat(at("/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);

  const struct {
    const char* what;
    int (*act)(const std::string& dir);
    int expected;
  } cases[] = {
      {"mkdir", [](const std::string& d) { return ::mkdir((d + "/usr").c_str(), 0755); }, EEXIST},
      {"rmdir", [](const std::string& d) { return ::rmdir((d + "/usr").c_str()); }, EBUSY},
      {"unlink", [](const std::string& d) { return ::unlink((d + "/bin").c_str()); }, EBUSY},
      {"rename away", [](const std::string& d) { return ::rename((d + "/usr").c_str(), (d + "/g").c_str()); }, EBUSY},
      {"create beneath", [](const std::string& d) { return ::open((d + "/usr/x").c_str(), O_WRONLY | O_CREAT, 0644); },
       ENOENT},
      {"mkdir beneath", [](const std::string& d) { return ::mkdir((d + "/usr/lib").c_str(), 0755); }, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_EQ(c.act(dir_), -1);
    EXPECT_EQ(errno, c.expected) << std::strerror(errno);
  }
  EXPECT_EQ(calls_.content("/usr"), "a stored file");
  EXPECT_EQ(calls_.content("/usr/x"), "ENOENT no such file or directory: /usr/x");
  EXPECT_EQ(calls_.content("/g"), "ENOENT no such file or directory: /g");
}

TEST_F(FuseTreeTest, ServesDirectoriesAndNamesFaults) {
  ASSERT_EQ(::mkdir(at("/d").c_str(), 0755), 0) << std::strerror(errno);
  write_through("/d/a", O_WRONLY | O_CREAT, "A");
  write_through("/d/b", O_WRONLY | O_CREAT, "B");
  EXPECT_EQ(names("/d"), (std::set<std::string>{".", "..", "a", "b"}));
  ASSERT_EQ(::rename(at("/d/a").c_str(), at("/d/c").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(calls_.content("/d/c"), "A");
  EXPECT_EQ(calls_.content("/d/a"), "ENOENT no such file or directory: /d/a");
  struct stat st{};
  ASSERT_EQ(::stat(at("/d").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  struct Fault {
    const char* what;
    int (*act)(const std::string& dir);
    int expected;
  };
  // The rows share one tree and run in order. The last one makes /e and leaves it behind, so the
  // end of the test has to remove it.
  const Fault faults[] = {
      {"stat of a missing file", [](const std::string& d) { struct stat s{}; return ::stat((d + "/none").c_str(), &s); },
       ENOENT},
      {"open of a missing file", [](const std::string& d) { return ::open((d + "/none").c_str(), O_RDONLY); }, ENOENT},
      {"rmdir of a full directory", [](const std::string& d) { return ::rmdir((d + "/d").c_str()); }, ENOTEMPTY},
      {"unlink of a directory", [](const std::string& d) { return ::unlink((d + "/d").c_str()); }, EISDIR},
      {"mkdir of an existing one", [](const std::string& d) { return ::mkdir((d + "/d").c_str(), 0755); }, EEXIST},
      {"mkdir under a missing one", [](const std::string& d) { return ::mkdir((d + "/none/x").c_str(), 0755); }, ENOENT},
      {"rename over a full directory",
       [](const std::string& d) {
         ::mkdir((d + "/e").c_str(), 0755);
         return ::rename((d + "/e").c_str(), (d + "/d").c_str());
       },
       ENOTEMPTY},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.what);
    errno = 0;
    EXPECT_EQ(f.act(dir_), -1);
    EXPECT_EQ(errno, f.expected) << std::strerror(errno);
  }

  // A file unlinked while open for writing stays gone when it is closed.
  const int fd = ::open(at("/d/b").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "more", 4), 4);
  ASSERT_EQ(::unlink(at("/d/b").c_str()), 0);
  EXPECT_EQ(::close(fd), 0);
  EXPECT_EQ(calls_.content("/d/b"), "ENOENT no such file or directory: /d/b");

  for (const char* file : {"/d/c"}) EXPECT_EQ(::unlink(at(file).c_str()), 0) << file;
  EXPECT_EQ(::rmdir(at("/d").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(::rmdir(at("/e").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(names("/"), (std::set<std::string>{".", ".."}));
}

TEST_F(FuseTreeTest, RefusedCallsFailWithTheirErrno) {
  calls_.put("/f", "old");
  ASSERT_EQ(::mkdir(at("/d").c_str(), 0755), 0);
  struct Case {
    const char* operation;
    const char* text;
    int (*act)(const std::string& dir);
    int expected;
  };
  // The first word of a refusal gives the errno, so "EROFS ..." arrives as EROFS. The removeDir
  // text has no such word and arrives as EIO.
  const Case cases[] = {
      {"writeFile", "EROFS read-only file system: /n",
       [](const std::string& d) { return ::open((d + "/n").c_str(), O_WRONLY | O_CREAT, 0644); }, EROFS},
      {"writeFile", "EROFS read-only file system: /f",
       [](const std::string& d) {
         const int fd = ::open((d + "/f").c_str(), O_WRONLY);
         // Returning 0 when an earlier step fails makes the check for -1 fail, so this row passes
         // just when close itself is refused.
         if (fd < 0) return 0;
         if (::write(fd, "new", 3) != 3) return 0;
         return ::close(fd);  // the whole file goes out here
       },
       EROFS},
      {"mkdir", "EACCES permission denied: /m", [](const std::string& d) { return ::mkdir((d + "/m").c_str(), 0755); },
       EACCES},
      {"rename", "EXDEV cannot move across mounts",
       [](const std::string& d) { return ::rename((d + "/f").c_str(), (d + "/g").c_str()); }, EXDEV},
      {"removeDir", "the plug-in went away", [](const std::string& d) { return ::rmdir((d + "/d").c_str()); }, EIO},
      {"lstat", "EACCES permission denied: /f",
       [](const std::string& d) {
         struct stat st{};
         return ::stat((d + "/f").c_str(), &st);
       },
       EACCES},
      {"symlink", "", [](const std::string& d) { return ::symlink("f", (d + "/l").c_str()); }, ENOSYS},
      {"chmod", "", [](const std::string& d) { return ::chmod((d + "/f").c_str(), 0600); }, ENOSYS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    if (*c.text != '\0') calls_.refuse(c.operation, c.text);  // no text: the memory filesystem's own ENOSYS
    errno = 0;
    EXPECT_EQ(c.act(dir_), -1);
    EXPECT_EQ(errno, c.expected) << std::strerror(errno);
    // Without this the refusal would stay in force and meet the rows that follow.
    calls_.clear_refusals();
  }
  EXPECT_EQ(calls_.content("/f"), "old");
}

TEST_F(FuseTreeTest, UnmountsWithFilesOpenAndCallsInProgress) {
  calls_.put("/f", "abc");
  const int open_fd = ::open(at("/f").c_str(), O_RDONLY);
  ASSERT_GE(open_fd, 0);

  calls_.hold("readFile");
  int held_result = 0;
  // Opening for reading and writing fetches the content with readFile, so this thread stays inside
  // open until the hold is lifted, while the test goes on.
  std::thread opener([&] { held_result = ::open(at("/f").c_str(), O_RDWR); });
  calls_.wait_until_held();
  // The unmount may begin before or after the hold is lifted, and both orders have to finish, or
  // the joins below would hang. The open may succeed or fail accordingly, so its result is not
  // checked.
  std::thread unmounter([&] { tree_->unmount(); });
  calls_.let_go();
  unmounter.join();
  opener.join();
  if (held_result >= 0) ::close(held_result);

  char c;
  // The descriptor outlives its mount, and the kernel answers ENOTCONN for a FUSE connection that
  // has ended.
  EXPECT_EQ(::read(open_fd, &c, 1), -1);
  EXPECT_EQ(errno, ENOTCONN);
  ::close(open_fd);  // its flush fails too, and the descriptor goes all the same
  struct stat st{};
  // The path now names the directory underneath; a dead mount left in place would make this stat
  // fail.
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(names(""), (std::set<std::string>{".", ".."}));  // the directory's own, empty, again
  tree_->unmount();  // a second time does nothing
}

}  // namespace
}  // namespace velkor::devkit::test
