// velkor-dev-launcher: the first process of a devkit VM's sandbox (its pid 1), started once with the
// sandbox and serving it until the sidecar closes the control socket, which ends the sandbox.
//
// For each Start it forks a keeper, which forks the program and stays its parent: the program runs
// in a session of its own with the request's descriptors, environment and working directory (made
// when missing), found on the env's PATH when its name has no slash. The keeper reports the program's
// pid once it has been executed, or why it could not be; it forwards signals to it; and when the
// program ends it kills and reaps whatever the program left running (it is their subreaper, so even
// what a program detached comes back to it), then reports the program's exit. So a program's end is
// the end of everything it started, and its output ends with it.
//
// The launcher and the keepers cannot be inspected or traced by the programs (they are not dumpable),
// and as pid 1 the launcher takes no signal from inside the sandbox. A keeper killed from inside is
// reported as its program's exit with 128 + the signal.
//
// Descriptors: kControlFd and kReportFd (wire.h), 0-2 as the sandbox was given them; everything else
// is closed at the start.

#include "devkit/launcher/wire.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace launcher = velkor::devkit::launcher;

namespace {

constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";
// The signal by which the launcher hands a keeper the signal for its program (as the value).
const int kForward = SIGRTMIN;

void report(const launcher::Report& message, int fd = -1) {
  const std::string bytes = launcher::encode_report(message);
  iovec io{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  while (::sendmsg(launcher::kReportFd, &msg, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// --- the program -------------------------------------------------------------------------------------

struct ExecFailure {
  std::int32_t error;
  std::uint8_t stage;
};

int make_dirs(const std::string& path) {
  for (std::size_t slash = 1; slash != std::string::npos;) {
    slash = path.find('/', slash + 1);
    const std::string part = path.substr(0, slash);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

[[noreturn]] void exec_failed(int failure_fd, int error, launcher::Stage stage) {
  const ExecFailure f{error, static_cast<std::uint8_t>(stage)};
  [[maybe_unused]] auto n = ::write(failure_fd, &f, sizeof f);
  ::_exit(127);
}

// In the program's process, after the keeper's fork: never returns.
[[noreturn]] void become_program(const launcher::Start& start, const std::vector<int>& fds, int failure_fd) {
  auto fail = [&](int error, launcher::Stage stage) { exec_failed(failure_fd, error, stage); };
  ::setsid();
  if (start.tty) {
    for (int target = 0; target < 3; ++target) ::dup2(fds[0], target);
    ::ioctl(0, TIOCSCTTY, 0);
  } else {
    for (int target = 0; target < 3; ++target) ::dup2(fds[static_cast<std::size_t>(target)], target);
  }
  // Handlers go with the exec; what is ignored stays ignored, and only SIGPIPE is.
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  // Everything else goes, but the failure pipe, which the exec closes: that is the news of a start.
  const auto keep = static_cast<unsigned>(failure_fd);
  ::syscall(SYS_close_range, 3U, keep - 1, 0);
  ::syscall(SYS_close_range, keep + 1, ~0U, 0);

  if (::chdir(start.cwd.c_str()) != 0) {
    int error = errno;
    if (error == ENOENT) {
      error = make_dirs(start.cwd);
      if (error == 0 && ::chdir(start.cwd.c_str()) != 0) error = errno;
    }
    if (error != 0) fail(error, launcher::Stage::Cwd);
  }

  std::vector<char*> argv;
  argv.reserve(start.argv.size() + 1);
  for (const auto& a : start.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  std::string path = kDefaultPath;
  for (const auto& e : start.env) {
    envp.push_back(const_cast<char*>(e.c_str()));
    if (e.starts_with("PATH=")) path = e.substr(5);
  }
  envp.push_back(nullptr);

  const std::string& program = start.argv[0];
  if (program.find('/') != std::string::npos) {
    ::execve(program.c_str(), argv.data(), envp.data());
    fail(errno, launcher::Stage::Exec);
  }
  // As a shell searches: the first that runs; else EACCES when one was there but could not run.
  int error = ENOENT;
  for (std::size_t begin = 0; begin <= path.size();) {
    std::size_t end = path.find(':', begin);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(begin, end - begin);
    begin = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir;
    candidate += '/';
    candidate += program;
    ::execve(candidate.c_str(), argv.data(), envp.data());
    if (errno == EACCES) error = EACCES;
    else if (errno != ENOENT && errno != ENOTDIR) error = errno;
  }
  exec_failed(failure_fd, error, launcher::Stage::Exec);
}

// --- the keeper ----------------------------------------------------------------------------------------

std::vector<pid_t> children() {
  std::vector<pid_t> out;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/children", static_cast<int>(::getpid()));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const char* p = text.c_str();
  while (*p != '\0') {
    char* end = nullptr;
    const long pid = std::strtol(p, &end, 10);
    if (end == p) break;
    if (pid > 0) out.push_back(static_cast<pid_t>(pid));
    p = end;
  }
  return out;
}

// Kills and reaps every child left, and those that come back to it as their parents die.
void kill_the_rest() {
  for (;;) {
    const std::vector<pid_t> kids = children();
    for (pid_t kid : kids) ::kill(kid, SIGKILL);
    // Each killed one ends; without children listed, one may just be coming back to us: look again
    // rather than wait.
    for (std::size_t reaped = 0; reaped < std::max<std::size_t>(kids.size(), 1); ++reaped)
      if (::waitpid(-1, nullptr, kids.empty() ? WNOHANG | __WALL : __WALL) < 0 && errno == ECHILD) return;
  }
}

[[noreturn]] void keep(const launcher::Start& start, const std::vector<int>& fds) {
  ::close(launcher::kControlFd);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGCHLD);
  sigaddset(&mask, kForward);
  ::pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  const int signals = ::signalfd(-1, &mask, SFD_CLOEXEC);

  int failure[2];
  if (signals < 0 || ::pipe2(failure, O_CLOEXEC) != 0) {
    report(launcher::Failed{start.id, errno, launcher::Stage::Fork});
    ::_exit(0);
  }
  const pid_t program = ::fork();
  if (program == 0) become_program(start, fds, failure[1]);
  const int fork_error = errno;
  ::close(failure[1]);
  for (int fd : fds) ::close(fd);
  if (program < 0) {
    report(launcher::Failed{start.id, fork_error, launcher::Stage::Fork});
    ::_exit(0);
  }
  ExecFailure why{};
  ssize_t n;
  while ((n = ::read(failure[0], &why, sizeof why)) < 0 && errno == EINTR) {
  }
  ::close(failure[0]);
  if (n == static_cast<ssize_t>(sizeof why)) {
    ::waitpid(program, nullptr, 0);
    report(launcher::Failed{start.id, why.error, static_cast<launcher::Stage>(why.stage)});
    ::_exit(0);
  }
  report(launcher::Started{start.id, program});

  bool running = true;
  int code = 1;
  while (running) {
    signalfd_siginfo info{};
    if (::read(signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
      if (errno == EINTR) continue;
      break;
    }
    if (static_cast<int>(info.ssi_signo) == kForward) {
      // The program is our child until we reap it, so its pid is still its own.
      ::kill(program, info.ssi_int);
      continue;
    }
    for (;;) {
      int status = 0;
      const pid_t ended = ::waitpid(-1, &status, WNOHANG | __WALL);
      if (ended <= 0) break;
      if (ended == program) {
        code = exit_code(status);
        running = false;
      }
    }
  }
  if (running) ::kill(program, SIGKILL);
  kill_the_rest();
  report(launcher::Exited{start.id, code});
  ::_exit(0);
}

// --- the launcher ------------------------------------------------------------------------------------

struct Launcher {
  std::string input;
  std::deque<int> fds;                      // received, in order, not yet taken by a Start
  std::map<pid_t, std::uint64_t> keepers;   // keeper pid -> program id
  std::map<std::uint64_t, pid_t> by_id;

  // Reads what the control socket has; false at its end.
  bool read_control() {
    char buf[64 * 1024];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
    iovec io{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(launcher::kControlFd, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        fds.push_back(fd);
      }
    }
    if (n == 0) return false;
    input.append(buf, static_cast<std::size_t>(n));
    for (;;) {
      if (input.size() < 4) break;
      std::uint32_t length = 0;
      for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(input[i])) << (8 * i);
      if (length > launcher::kMaxControlBytes) return false;  // not a sidecar of ours
      if (input.size() < 4 + std::size_t{length}) break;
      const auto* body = reinterpret_cast<const std::uint8_t*>(input.data() + 4);
      const auto message = launcher::decode_control({body, length});
      input.erase(0, 4 + std::size_t{length});
      if (!message) return false;
      serve(*message);
    }
    return true;
  }

  std::vector<int> take_fds(std::size_t n) {
    std::vector<int> out;
    while (out.size() < n && !fds.empty()) {
      out.push_back(fds.front());
      fds.pop_front();
    }
    return out;
  }

  void serve(const launcher::Control& message) {
    if (const auto* start = std::get_if<launcher::Start>(&message)) {
      std::vector<int> mine = take_fds(start->tty ? 1 : 3);
      if (mine.size() != (start->tty ? 1u : 3u)) {
        for (int fd : mine) ::close(fd);
        report(launcher::Failed{start->id, EBADF, launcher::Stage::Fork});
        return;
      }
      const pid_t keeper = ::fork();
      if (keeper == 0) keep(*start, mine);
      const int error = errno;
      for (int fd : mine) ::close(fd);
      if (keeper < 0) {
        report(launcher::Failed{start->id, error, launcher::Stage::Fork});
        return;
      }
      keepers[keeper] = start->id;
      by_id[start->id] = keeper;
    } else if (const auto* signal = std::get_if<launcher::Signal>(&message)) {
      const auto it = by_id.find(signal->id);
      if (it == by_id.end()) return;
      sigval value{};
      value.sival_int = signal->signo;
      ::sigqueue(it->second, kForward, value);
    } else if (const auto* connect = std::get_if<launcher::Connect>(&message)) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) return report(launcher::Failed{connect->id, errno, launcher::Stage::Connect});
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(connect->port);
      // Not waited for: a program that never accepts must not hold up the VM's other requests.
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        const int error = errno;
        ::close(fd);
        return report(launcher::Failed{connect->id, error, launcher::Stage::Connect});
      }
      report(launcher::Connected{connect->id}, fd);
      ::close(fd);
    }
  }

  void reap() {
    for (;;) {
      int status = 0;
      const pid_t ended = ::waitpid(-1, &status, WNOHANG | __WALL);
      if (ended <= 0) return;
      const auto it = keepers.find(ended);
      if (it == keepers.end()) continue;  // an orphan of the sandbox's
      const std::uint64_t id = it->second;
      keepers.erase(it);
      by_id.erase(id);
      // A keeper that did not end by itself did not report its program's end.
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report(launcher::Exited{id, exit_code(status)});
    }
  }
};

}  // namespace

int main() {
  ::prctl(PR_SET_DUMPABLE, 0);
  ::fcntl(launcher::kControlFd, F_SETFD, FD_CLOEXEC);
  ::fcntl(launcher::kReportFd, F_SETFD, FD_CLOEXEC);
  ::syscall(SYS_close_range, 5U, ~0U, 0);
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGCHLD);
  // A keeper is forked with its forwarding signal blocked, so that a signal sent to it before it is
  // ready waits for it instead of ending it.
  sigset_t blocked = mask;
  sigaddset(&blocked, kForward);
  ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  const int children_ended = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
  if (children_ended < 0) return 1;

  Launcher launcher;
  report(launcher::Ready{});
  for (;;) {
    pollfd polls[2] = {{launcher::kControlFd, POLLIN, 0}, {children_ended, POLLIN, 0}};
    if (::poll(polls, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (polls[1].revents != 0) {
      signalfd_siginfo info;
      while (::read(children_ended, &info, sizeof info) > 0) {
      }
      launcher.reap();
    }
    if (polls[0].revents != 0 && !launcher.read_control()) return 0;  // the sidecar is gone: so is the sandbox
  }
}
