// Child processes with their standard input and output on one socket, reaped without SIGCHLD.
//
// The plug-in lives inside the host's process, so starting a child must not disturb it:
// - the child is started with posix_spawn, with an empty signal mask and every signal at its default
//   disposition, and with none of the host's (or our) descriptors but 0, 1 and 2;
// - its standard input and output are the two directions of one socketpair, so writes use
//   send(MSG_NOSIGNAL): a child that is gone yields an error, never SIGPIPE in the host;
// - standard error, the environment and the working directory are inherited;
// - it is reaped through a pidfd on the owning loop: no SIGCHLD handler, no waitpid(-1) that could
//   steal the host's children.
//
// A `ChildProcess` belongs to the loop it was spawned on and is used only there; whoever awaits one of
// its operations keeps it alive until the await ends (as with any socket). Destroying it kills
// the child (SIGKILL) and reaps it in the background. Reaping never waits on a loop: it waits for the
// pidfd to be readable. Where no loop is left to wait on (the loop closes first, or the process is
// destroyed on another thread), the closing thread waits at most `detail::kReapGrace` for the killed
// child to end, which takes far less unless the kernel holds it; a child still there by then is left
// unreaped.
#pragma once

#include "runtime/asio_op.h"
#include "runtime/task.h"
#include "support/result.h"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velkor::runtime {

struct ExitStatus {
  // Exit code when the child exited, otherwise -1.
  int code = -1;
  // The terminating signal when it was killed, otherwise 0.
  int signal = 0;
  bool success() const { return code == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

namespace detail {
// How long a thread with no loop to wait on waits for a killed child to end.
inline constexpr std::chrono::milliseconds kReapGrace{100};
// Reaps the child of `pidfd` once it has ended, waiting at most `grace`; nullopt when it has not.
std::optional<ExitStatus> reap_within(int pidfd, std::chrono::milliseconds grace);
}  // namespace detail

class ChildProcess {
 public:
  // Starts `program` (looked up on PATH when it has no "/") with `args` after argv[0]. Loop thread.
  // A failure names the step ("spawn <program>") over the operating system's text, its root cause.
  static Result<std::unique_ptr<ChildProcess>> spawn(const std::string& program, const std::vector<std::string>& args);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Reads what the child wrote to its standard output into `buffer`; 0 bytes means end of output.
  // The buffer must stay valid until the await ends (the frame that awaits owns it).
  auto read_some(std::span<std::uint8_t> buffer) {
    return async_io([this, buffer](auto handler) { io_.async_read_some(boost::asio::buffer(buffer.data(), buffer.size()), std::move(handler)); });
  }
  // Writes all of `bytes` to the child's standard input.
  auto write_all(std::span<const std::uint8_t> bytes) {
    return async_io([this, bytes](auto handler) { boost::asio::async_write(io_, boost::asio::buffer(bytes.data(), bytes.size()), std::move(handler)); });
  }
  // Ends the child's standard input; its output can still be read.
  void close_stdin();
  // Hands the socket of the child's standard input and output to the caller (the process then has
  // none); for a reader and a writer that own it from then on. Loop thread.
  boost::asio::local::stream_protocol::socket take_stdio() { return std::move(io_); }
  // Sends SIGKILL without waiting. No effect once reaped.
  void kill();
  // Waits for the child to end and reaps it. The process must outlive the await.
  Task<Result<ExitStatus>> wait();
  // The status, once reaped.
  std::optional<ExitStatus> exit_status() const { return status_; }

 private:
  ChildProcess(pid_t pid, int pidfd, int io_fd);
  std::optional<ExitStatus> try_reap();

  pid_t pid_;
  boost::asio::local::stream_protocol::socket io_;
  boost::asio::posix::stream_descriptor pidfd_;
  std::optional<ExitStatus> status_;
};

}  // namespace velkor::runtime
