/*
 * Gives a guest a user id of its own, a limit on its number of processes and a directory to mount
 * under. The id is claimed by locking a file in kLockDir, and the limit is a child cgroup made
 * beneath this process's own. GuestAccount and ProcessBound each own a descriptor and release it
 * when destroyed. Where no pids cgroup can be used, ProcessBound::make still returns an object,
 * with an empty directory and descriptor -1.
 */
#include "devkit/sidecar/guest_limits.h"

#include <system_error>
#include <fmt/format.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velkor::devkit {

namespace {

// getpwuid_r returns 0 for an unknown uid too, so only a non-null `found` tells that the account
// exists.
bool has_account(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  return ::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr;
}

// A file that cannot be opened gives no lines, so pids_parent finds nothing where /proc is absent.
std::vector<std::string> lines_of(const char* path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> words_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Compares whole items: "pids" is found in "cpu,pids" but not in "cpu,pidsx".
bool has_word(std::string_view list, std::string_view word, char separator) {
  while (!list.empty()) {
    const auto end = list.find(separator);
    if (list.substr(0, end) == word) return true;
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return false;
}

// The file must already exist, as there is no O_CREAT. The text goes out in one write because a
// cgroup control file takes each write as a complete value.
bool write_text(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// The directory of this process's cgroup where its pids can be limited beneath it, or none.
std::optional<std::string> pids_parent() {
  std::optional<std::string> v1_mount, v2_mount;
  for (const std::string& line : lines_of("/proc/self/mountinfo")) {
    // "ID PARENT MAJOR:MINOR ROOT MOUNT_POINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPER_OPTIONS"
    const auto words = words_of(line);
    // The number of optional fields varies, so the type is found by its place after the dash.
    // Without a dash the index equals the word count and the line is skipped below.
    const auto dash = static_cast<std::size_t>(std::find(words.begin(), words.end(), "-") - words.begin());
    if (words.size() < 5 || dash + 3 >= words.size()) continue;
    const std::string& type = words[dash + 1];
    const std::string& options = words[dash + 3];
    if (type == "cgroup" && has_word(options, "pids", ',')) v1_mount = words[4];
    if (type == "cgroup2" && !v2_mount) v2_mount = words[4];
  }
  for (const std::string& line : lines_of("/proc/self/cgroup")) {
    // "ID:CONTROLLERS:PATH"
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    // A pids mount at /m and the line "5:pids:/a" give /m/a; the path "/" gives /m itself.
    if (v1_mount && has_word(controllers, "pids", ',')) return *v1_mount + (path == "/" ? "" : path);
    if (v2_mount && line.starts_with("0::")) {
      std::string dir = *v2_mount + (path == "/" ? "" : path);
      std::ifstream enabled(dir + "/cgroup.subtree_control");
      std::string list;
      std::getline(enabled, list);
      // Under cgroup v2 a child has a pids.max only if its parent's subtree_control lists pids, so
      // it is enabled here when absent. If that is refused, the directory is not used.
      if (has_word(list, "pids", ' ') || write_text(dir + "/cgroup.subtree_control", "+pids")) return dir;
    }
  }
  return std::nullopt;
}

// kLockDir, which every user may pass through and none may read.
bool make_lock_dir() {
  if (::mkdir(kLockDir, 0711) != 0 && errno != EEXIST) return false;
  // mkdir's mode is cut by the umask, and an existing directory keeps its old one, so the mode is
  // set explicitly.
  return ::chmod(kLockDir, 0711) == 0;
}

}  // namespace

std::string vm_mount_parent() {
  std::error_code ec;
  const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (::geteuid() != 0 && !ec) return tmp.string();
  bool passable = !ec;
  // Reaching a directory takes search permission on each one above it: a temporary directory under
  // a parent of mode 0700 is rejected. The break is needed because the parent of the root is the
  // root itself.
  for (std::filesystem::path p = tmp; passable; p = p.parent_path()) {
    struct stat st{};
    passable = ::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) != 0;
    if (p == p.root_path()) break;
  }
  if (passable) return tmp.string();
  const std::string own = std::string(kLockDir) + "/mounts";
  if (make_lock_dir()) ::mkdir(own.c_str(), 0711);
  return own;
}

Result<GuestAccount> GuestAccount::claim() {
  // Without root no other uid can be taken on, so the guest shares this process's ids and there is
  // no lock to hold.
  if (::geteuid() != 0) return GuestAccount(::geteuid(), ::getegid(), -1);
  if (!make_lock_dir()) return fail(fmt::format("EIO cannot make {}: {}", kLockDir, std::system_category().message(errno)));
  for (uid_t uid = kFirstGuestUid; uid < kFirstGuestUid + kGuestUids; ++uid) {
    if (has_account(uid)) continue;
    const std::string path = fmt::format("{}/uid-{}", kLockDir, uid);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(fmt::format("EIO cannot open {}: {}", path, std::system_category().message(errno)));
    // A lock held elsewhere makes this fail at once, and the next uid is tried. The open
    // descriptor is the claim, and O_CLOEXEC keeps executed programs from holding it on.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return GuestAccount(uid, static_cast<gid_t>(uid), fd);
    ::close(fd);
  }
  return fail(fmt::format("EAGAIN every guest uid from {} is taken", kFirstGuestUid));
}

// The source is left with -1, so its destructor does not close the descriptor and the claim keeps
// a single owner.
GuestAccount::GuestAccount(GuestAccount&& other) noexcept
    : uid_(other.uid_), gid_(other.gid_), lock_(std::exchange(other.lock_, -1)) {}

GuestAccount& GuestAccount::operator=(GuestAccount&& other) noexcept {
  if (this != &other) {
    // Gives up the uid held so far before taking over the other one.
    if (lock_ >= 0) ::close(lock_);
    uid_ = other.uid_;
    gid_ = other.gid_;
    lock_ = std::exchange(other.lock_, -1);
  }
  return *this;
}

GuestAccount::~GuestAccount() {
  if (lock_ >= 0) ::close(lock_);  // the lock goes with it
}

ProcessBound ProcessBound::make(const std::string& name, std::size_t max) {
  const auto parent = pids_parent();
  if (!parent) return ProcessBound(max, "", -1);
  const std::string dir = *parent + "/" + name;
  // An existing directory of that name is reused, and its limit is overwritten below.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return ProcessBound(max, "", -1);
  const int procs = ::open((dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
  // The limit is set before the object is handed out, so no process can join through this
  // descriptor while the cgroup is still unlimited.
  if (procs < 0 || !write_text(dir + "/pids.max", std::to_string(max))) {
    if (procs >= 0) ::close(procs);
    ::rmdir(dir.c_str());
    return ProcessBound(max, "", -1);
  }
  return ProcessBound(max, dir, procs);
}

ProcessBound::ProcessBound(ProcessBound&& other) noexcept
    : max_(other.max_), dir_(std::exchange(other.dir_, {})), procs_(std::exchange(other.procs_, -1)) {}

// Removal is tried again only on EBUSY, up to 200 times 10 ms apart, so destruction can block for
// about two seconds. An empty dir_, as after a move, means there is nothing to remove.
ProcessBound::~ProcessBound() {
  if (procs_ >= 0) ::close(procs_);
  if (dir_.empty()) return;
  // A process that has been reaped may still be leaving the cgroup for a moment.
  for (int attempt = 0; attempt < 200 && ::rmdir(dir_.c_str()) != 0 && errno == EBUSY; ++attempt)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace velkor::devkit
