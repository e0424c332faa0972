// The bare ping-pong the transport's benchmarks measure against: a child process on the other end of
// a socket pair that reads each length-prefixed frame whole and answers it with the same bytes each
// time; and the blocking whole reads and writes both ends use.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace velkor::bench {

inline bool read_all(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

inline bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// `fd` is this end; the child answers every frame with `answer` until this end closes.
struct PingPong {
  int fd = -1;
  pid_t child = -1;
  explicit PingPong(std::vector<std::uint8_t> answer) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
    child = ::fork();
    if (child == 0) {
      ::close(sv[0]);
      std::vector<std::uint8_t> in(1 << 20);
      for (;;) {
        std::uint8_t prefix[4];
        if (!read_all(sv[1], prefix, 4)) _exit(0);
        const std::size_t len = (std::size_t{prefix[0]} << 24) | (std::size_t{prefix[1]} << 16) |
                                (std::size_t{prefix[2]} << 8) | prefix[3];
        if (in.size() < len) in.resize(len);
        if (!read_all(sv[1], in.data(), len) || !write_all(sv[1], answer.data(), answer.size())) _exit(0);
      }
    }
    ::close(sv[1]);
    fd = sv[0];
  }
  PingPong(const PingPong&) = delete;
  PingPong& operator=(const PingPong&) = delete;
  ~PingPong() {
    if (fd >= 0) ::close(fd);
    if (child > 0) ::waitpid(child, nullptr, 0);
  }
};

}  // namespace velkor::bench
