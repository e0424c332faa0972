#include "devkit/sidecar/mount_keeper.h"

#include <system_error>
#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

namespace velkor::devkit::mount_keeper {
namespace {

std::atomic<int> pipe_fd{-1};  // our end: records "+DIR\0", "*DIR\0" (a folder of files) and "-DIR\0"

void tell(char sign, const std::string& dir) {
  const int fd = pipe_fd.load();
  if (fd < 0) return;
  std::string record = sign + dir;
  record += '\0';
  // Under PIPE_BUF a write is atomic, so records of several threads do not mix.
  if (record.size() > PIPE_BUF) return;
  while (::write(fd, record.data(), record.size()) < 0 && errno == EINTR) {
  }
}

void unmount(const std::string& dir) {
  if (::geteuid() == 0) {
    ::umount2(dir.c_str(), MNT_DETACH);
    return;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("fusermount3", "fusermount3", "-u", "-z", "-q", "--", dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid > 0) ::waitpid(pid, nullptr, 0);
}

// Removes the entries of `dir` that are not folders themselves.
void empty_folder(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return;
  }
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the keeper is a process of one thread
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    ::unlinkat(fd, entry->d_name, 0);  // fails, and leaves it, for a folder
  }
  ::closedir(listing);
}

[[noreturn]] void keep(int in) {
  std::set<std::string> dirs;
  std::set<std::string> folders;
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\0')) != std::string::npos; pending.erase(0, end + 1)) {
      const std::string_view record(pending.data(), end);
      if (record.size() < 2) continue;
      const std::string dir(record.substr(1));
      if (record[0] == '+') {
        dirs.insert(dir);
      } else if (record[0] == '*') {
        dirs.insert(dir);
        folders.insert(dir);
      } else {
        dirs.erase(dir);
        folders.erase(dir);
      }
    }
  }
  for (const std::string& dir : dirs)
    if (!folders.contains(dir)) unmount(dir);
  for (const std::string& dir : folders) empty_folder(dir);
  // A cgroup goes once the processes in it have (they die with the sidecar, a moment after it).
  for (int attempt = 0; attempt < 500 && !dirs.empty(); ++attempt) {
    std::erase_if(dirs, [](const std::string& dir) { return ::rmdir(dir.c_str()) == 0 || errno != EBUSY; });
    if (!dirs.empty()) ::usleep(10'000);
  }
  ::_exit(0);
}

}  // namespace

Result<void> start() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(fmt::format("cannot make the mount keeper's pipe: {}", std::system_category().message(errno)));
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return fail(fmt::format("cannot start the mount keeper: {}", std::system_category().message(e)));
  }
  if (pid == 0) {
    // Not the protocol's ends: the plug-in must see the sidecar's output end with the sidecar.
    const int in = ::fcntl(fds[0], F_DUPFD, 10);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(in, 3);
    ::closefrom(4);
    ::setsid();  // no signal to the sidecar's group reaches it
    keep(3);
  }
  ::close(fds[0]);
  pipe_fd = fds[1];
  return {};
}

void kept(const std::string& dir) { tell('+', dir); }
void kept_folder(const std::string& dir) { tell('*', dir); }
void let_go(const std::string& dir) { tell('-', dir); }

}  // namespace velkor::devkit::mount_keeper
