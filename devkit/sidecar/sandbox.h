// One guest program run in a sandbox made by bubblewrap, for the devkit sidecar.
//
// The sandbox sees the host's /usr read-only (with /bin, /lib, /lib64 and /sbin as links into it),
// /etc read-only, a private /proc and /dev, and the caller's binds read-write; everything else is an
// empty tree of its own. The program runs as uid/gid 1000 in new user and pid namespaces, with no
// capabilities, unable to make user namespaces, with only the environment it is given; the network is the
// host's. Bubblewrap's own child is pid 1 of the pid namespace and the program is its child, so
// killing that pid 1 ends everything in the sandbox.
//
// What the program writes comes to `on_output` as it is written, in chunks of up to 64 KiB (channel 0
// for standard output, 1 for standard error; with a terminal everything is channel 0). `on_exit` comes
// once, after every `on_output`, with the exit code as a shell reports it (128 + n for signal n).
// Both are called on the object's own thread, never under its locks, so they may call the methods;
// they must not destroy the object. Once the destructor has begun, output is dropped and `on_exit`
// does not come.
//
// With `tty`, the program's standard input, output and error are a pseudo-terminal of its own (its
// controlling terminal) of `cols` x `rows`. There, `close_stdin` types the terminal's end-of-file
// character (^D): twice when the last byte written did not end a line, since the first one only
// hands the unfinished line to the reader.
//
// All methods are thread-safe. `write_stdin` never blocks: the bytes are queued and written by the
// object's thread as the program reads them.
#pragma once

#include "support/result.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velkor::devkit {

struct SandboxBind {
  std::string host_dir;      // a directory of the host
  std::string sandbox_path;  // where the program sees it (absolute)
  bool read_only = false;
};

struct SandboxSetup {
  // An absolute path inside the sandbox, or a name looked up on the env's PATH (by default
  // /usr/local/bin:/usr/bin:/bin); a relative path with a slash is taken from `cwd`.
  std::string program;
  std::vector<std::string> args;  // after the program's name
  std::map<std::string, std::string> env;
  std::optional<std::string> cwd;  // absolute; made when missing; "/" when none
  std::vector<SandboxBind> binds;  // in order: a later one covers an earlier one
  bool tty = false;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
};

struct SandboxCallbacks {
  std::function<void(int channel, std::string_view bytes)> on_output;
  std::function<void(int code)> on_exit;
};

// A process of the sandbox, with host pids.
struct SandboxProcessEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  friend bool operator==(const SandboxProcessEntry&, const SandboxProcessEntry&) = default;
};

// Bubblewrap and its arguments for the sandbox itself, before a program's own (its binds, env, cwd).
std::vector<std::string> sandbox_args();

class SandboxedProcess {
 public:
  using Callbacks = SandboxCallbacks;

  // Starts the program. Fails with a text beginning "ENOENT" when the program is not in the
  // sandbox's view, "EINVAL" for a setup that cannot be expressed (relative paths, NUL bytes, a
  // variable name with "="), and with the system's word when the sandbox cannot be started. A bind
  // whose source is no directory is bubblewrap's to refuse: the program then ends at once with 1 and
  // bubblewrap's message on its standard error.
  static Result<std::unique_ptr<SandboxedProcess>> start(SandboxSetup setup, Callbacks callbacks);

  // Whether bubblewrap can make such a sandbox on this host; found out once. The failure names what is
  // missing.
  static Result<void> available();

  SandboxedProcess(const SandboxedProcess&) = delete;
  SandboxedProcess& operator=(const SandboxedProcess&) = delete;
  // Kills everything in the sandbox, reaps it and joins the thread; never waits on the program.
  ~SandboxedProcess();

  // Queues bytes for the program's input; EPIPE once the input is closed or the program has ended.
  Result<void> write_stdin(std::string_view bytes);
  // Ends the program's input once the queued bytes are written.
  Result<void> close_stdin();
  // Sends `signo` to the program itself (not to the sandbox's pid 1); ESRCH once it has ended.
  Result<void> signal(int signo);
  // A new terminal size (and SIGWINCH to the program); ENOTTY without a terminal.
  Result<void> resize(std::uint16_t cols, std::uint16_t rows);
  // The program's host pid once the sandbox has named it, waiting at most `limit` for that; none when
  // the program ended first (or the limit passed).
  std::optional<pid_t> program_pid(std::chrono::milliseconds limit) const;
  // The live processes of the sandbox but its pid 1: the program first, then its descendants (and
  // orphans that pid 1 adopted), each with its parent. Empty once the program has ended.
  std::vector<SandboxProcessEntry> pids() const;

 private:
  SandboxedProcess(SandboxSetup setup, Callbacks callbacks);
  Result<void> prepare();
  // The object's thread: starts bubblewrap (whose parent it stays, for --die-with-parent), then serves
  // it until it has been reaped.
  void run(std::vector<std::string> argv);
  Result<void> spawn(const std::vector<std::string>& argv);
  void serve();
  void write_input();
  void take_status(std::string_view text);
  void find_program();
  void wake() const;

  const SandboxSetup setup_;
  const Callbacks callbacks_;

  // Ours, closed by the destructor: the program's output (and, with a terminal, its input too: the
  // terminal's master), its input, bubblewrap's status, a pipe that wakes the thread, bubblewrap.
  int out_[2] = {-1, -1};
  int in_ = -1;
  int status_ = -1;
  int wake_[2] = {-1, -1};
  pid_t bwrap_pid_ = -1;
  int bwrap_pidfd_ = -1;
  // The child's ends, closed once bubblewrap has been started.
  int child_in_ = -1, child_out_ = -1, child_err_ = -1, child_status_ = -1;
  std::string tty_name_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<Result<void>> launched_;
  std::string input_;  // queued for the program's input
  bool input_close_asked_ = false;
  bool input_closed_ = false;
  bool last_input_ended_line_ = true;
  bool ended_ = false;  // bubblewrap has been reaped
  bool stopping_ = false;
  bool program_search_over_ = false;
  pid_t init_pid_ = -1;  // the sandbox's pid 1, seen from the host
  pid_t program_pid_ = -1;
  int init_pidfd_ = -1;
  int program_pidfd_ = -1;
  std::optional<int> reported_code_;  // bubblewrap's "exit-code"

  std::thread thread_;
};

}  // namespace velkor::devkit
