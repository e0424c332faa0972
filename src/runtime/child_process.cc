#include "runtime/child_process.h"

#include "support/spawn_plan.h"

#include "runtime/loop.h"
#include "runtime/spawn.h"
#include "runtime/timer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

extern char** environ;

namespace velkor::runtime {

namespace {

// strerror's text, without its static buffer: loop threads fail children concurrently.
std::string errno_text(int err) { return std::system_category().message(err); }

// The C library's declarations of these lack C linkage in some versions; the system calls are stable.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// A descriptor that closes itself unless released.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Reaps the child if it has ended; never waits.
std::optional<ExitStatus> reap(int pidfd) {
  siginfo_t info{};
  for (;;) {
    int r = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG);
    if (r == 0) break;
    if (errno == EINTR) continue;
    return ExitStatus{};  // ECHILD: already reaped elsewhere; nothing more to learn
  }
  if (info.si_pid == 0) return std::nullopt;  // still running
  if (info.si_code == CLD_EXITED) return ExitStatus{info.si_status, 0};
  return ExitStatus{-1, info.si_status};
}

// Reaps a killed child that nobody waits for any more, on its loop.
Task<void> reap_in_background(std::shared_ptr<boost::asio::posix::stream_descriptor> pidfd) {
  // Should the loop close before the child is reaped, the frame is destroyed here and the bounded
  // wait below finishes the job (the child was sent SIGKILL).
  struct Finally {
    std::shared_ptr<boost::asio::posix::stream_descriptor> fd;
    ~Finally() {
      if (fd->is_open()) detail::reap_within(fd->native_handle(), detail::kReapGrace);
    }
  } finally{pidfd};
  for (;;) {
    if (auto status = reap(pidfd->native_handle())) break;
    auto r = co_await async_io([&](auto h) { pidfd->async_wait(boost::asio::posix::stream_descriptor::wait_read, std::move(h)); });
    if (r.error && r.error != boost::asio::error::interrupted) {
      // The reactor cannot watch the pidfd: look again now and then instead.
      while (!reap(pidfd->native_handle())) co_await sleep_for(std::chrono::milliseconds(10));
      break;
    }
  }
  pidfd->close();
}

}  // namespace

std::optional<ExitStatus> detail::reap_within(int pidfd, std::chrono::milliseconds grace) {
  const auto until = std::chrono::steady_clock::now() + grace;
  for (;;) {
    if (auto status = reap(pidfd)) return status;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{pidfd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()) + 1);  // readable once the child has ended
  }
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(const std::string& program, const std::vector<std::string>& args) {
  Loop* loop = Loop::current();
  if (loop == nullptr) return fail("child processes are started on a loop");

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return fail(Error(errno_text(errno)).context("socketpair"));
  Fd ours(sv[0]), theirs(sv[1]);
  // dup2 onto 0 or 1 would be a no-op that keeps close-on-exec: keep the child's end above 2.
  if (theirs.fd <= 2) {
    Fd moved(::fcntl(theirs.fd, F_DUPFD_CLOEXEC, 3));
    if (moved.fd < 0) return fail(Error(errno_text(errno)).context("fcntl"));
    std::swap(theirs.fd, moved.fd);
  }

  SpawnPlan plan;
  posix_spawn_file_actions_adddup2(plan.actions(), theirs.fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(plan.actions(), theirs.fd, STDOUT_FILENO);
  posix_spawn_file_actions_addclosefrom_np(plan.actions(), 3);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  bool search = program.find('/') == std::string::npos;
  int rc = search ? ::posix_spawnp(&pid, program.c_str(), plan.actions(), plan.attr(), argv.data(), environ)
                  : ::posix_spawn(&pid, program.c_str(), plan.actions(), plan.attr(), argv.data(), environ);
  if (rc != 0) return fail(Error(errno_text(rc)).context("spawn " + program));

  int pidfd = open_pidfd(pid);
  if (pidfd < 0) {
    int err = errno;
    ::kill(pid, SIGKILL);
    // No pidfd to watch: look for the end a few times within the grace, then leave it.
    for (int tries = 0; tries <= detail::kReapGrace.count(); ++tries) {
      if (::waitpid(pid, nullptr, WNOHANG) != 0) break;
      const timespec ms{0, 1000000};
      ::nanosleep(&ms, nullptr);
    }
    return fail(Error(errno_text(err)).context("pidfd_open"));
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, pidfd, ours.release()));
}

ChildProcess::ChildProcess(pid_t pid, int pidfd, int io_fd)
    : pid_(pid), io_(Loop::current()->context()), pidfd_(Loop::current()->context(), pidfd) {
  io_.assign(boost::asio::local::stream_protocol(), io_fd);
}

ChildProcess::~ChildProcess() {
  boost::system::error_code ignored;
  io_.close(ignored);
  if (status_ || !pidfd_.is_open()) return;
  kill();
  if (try_reap()) return;
  // Hand the pidfd to a reaper owned by the loop.
  auto fd = std::make_shared<boost::asio::posix::stream_descriptor>(std::move(pidfd_));
  Loop* loop = Loop::current();
  if (loop != nullptr && !loop->closed()) {
    runtime::spawn(loop->shared_from_this(), reap_in_background(fd)).detach();
  } else {
    detail::reap_within(fd->native_handle(), detail::kReapGrace);
  }
}

void ChildProcess::close_stdin() {
  boost::system::error_code ignored;
  io_.shutdown(boost::asio::socket_base::shutdown_send, ignored);
}

void ChildProcess::kill() {
  if (status_ || !pidfd_.is_open()) return;
  send_signal(pidfd_.native_handle(), SIGKILL);
}

std::optional<ExitStatus> ChildProcess::try_reap() {
  if (status_) return status_;
  if (!pidfd_.is_open()) return std::nullopt;
  status_ = reap(pidfd_.native_handle());
  if (status_) {
    boost::system::error_code ignored;
    pidfd_.close(ignored);
  }
  return status_;
}

Task<Result<ExitStatus>> ChildProcess::wait() {
  for (;;) {
    if (auto status = try_reap()) co_return *status;
    auto r = co_await async_io([this](auto h) { pidfd_.async_wait(boost::asio::posix::stream_descriptor::wait_read, std::move(h)); });
    if (r.error && r.error != boost::asio::error::interrupted) co_return fail(fmt::format("wait for child: {}", r.error.message()));
  }
}

}  // namespace velkor::runtime
