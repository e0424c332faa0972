// A loopback server for fetch tests that answers every connection with the same bytes: it reads the
// request (the head, then as many body bytes as its Content-Length says), keeps its text, writes the
// canned answer and closes the connection. Held, it keeps the answer back until `release` (or for
// good, for a silent server). Connections are served one after another on a thread of its own, which
// the destructor stops.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velkor::devkit::test {

class CannedHttpServer {
 public:
  explicit CannedHttpServer(std::string answer, bool held = false) : answer_(std::move(answer)), held_(held) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      std::abort();
    port_ = ntohs(address.sin_port);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedHttpServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    const std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(listener_);
    ::close(stop_);
  }
  CannedHttpServer(const CannedHttpServer&) = delete;
  CannedHttpServer& operator=(const CannedHttpServer&) = delete;

  std::uint16_t port() const { return port_; }

  // Lets held answers go out, this one and every later one.
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }

  // The requests read so far, once there are `n` of them (or after 5 s, however many there are).
  std::vector<std::string> requests(std::size_t n = 1) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return requests_.size() >= n; });
    return requests_;
  }

  // A port on which nobody listens (one that was just free).
  static std::uint16_t closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
  }

 private:
  // Waits until `fd` is readable; false once the server is stopping.
  bool readable(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
    while (::poll(p, 2, -1) < 0)
      if (errno != EINTR) return false;
    return (p[1].revents & POLLIN) == 0;
  }

  void serve() {
    while (readable(listener_)) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const bool answer = read_request(fd) && wait_release();
      if (answer) {
        for (std::size_t at = 0; at < answer_.size();) {
          const ssize_t n = ::send(fd, answer_.data() + at, answer_.size() - at, MSG_NOSIGNAL);
          if (n <= 0) break;
          at += static_cast<std::size_t>(n);
        }
      }
      ::close(fd);
    }
  }

  // Reads the head and the body its Content-Length announces, and keeps their text.
  bool read_request(int fd) {
    std::string text;
    std::size_t whole = std::string::npos;
    char chunk[4096];
    while (text.size() < whole) {
      if (!readable(fd)) return false;
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
      const auto end = text.find("\r\n\r\n");
      if (whole == std::string::npos && end != std::string::npos) {
        const auto length = text.find("Content-Length: ");
        whole = end + 4 + (length < end ? std::strtoull(text.c_str() + length + 16, nullptr, 10) : 0);
      }
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(text));
    }
    changed_.notify_all();
    return true;
  }

  // False once the server is stopping before the answer was released.
  bool wait_release() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !held_ || stopping_; });
    return !stopping_;
  }

  const std::string answer_;
  int listener_ = -1;
  int stop_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_;
  bool stopping_ = false;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace velkor::devkit::test
