// Waiting for a child program of a test to end, without sleeping: a pidfd is polled until it exits.
#pragma once

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

namespace velkor::devkit::test {

// The child's exit status once it has ended (128 + n for signal n), reaped; none when it is still
// running after `limit_ms`. `pid` becomes -1 once reaped.
inline std::optional<int> wait_for_exit(pid_t& pid, int limit_ms = 5000) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return std::nullopt;
  pollfd p{pidfd, POLLIN, 0};
  const int ready = ::poll(&p, 1, limit_ms);
  ::close(pidfd);
  int status = 0;
  if (ready != 1 || ::waitpid(pid, &status, 0) != pid) return std::nullopt;
  pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace velkor::devkit::test
