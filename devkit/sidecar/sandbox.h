// The sandbox of one devkit VM: a bubblewrap sandbox that lives as long as the object, whose first
// process is the launcher (devkit/launcher), and in which every program of the VM starts.
//
// Inside, "/" is `root` (the VM's tree, read-only when the VM's root is), with the host's /usr over it
// read-only (/bin, /lib, /lib64 and /sbin being the tree's own links into it), an /etc of its own
// (read-only: the guest's passwd and group entries, hosts, resolv.conf, nsswitch.conf, and the host's
// dynamic linker cache, alternatives, time zone and the like), a private /proc and /dev with a small
// /dev/shm, an /opt of its own (read-only) holding `agents`, where given, at /opt/velkor/agents
// (read-only), and `tools`, where given, at /usr/local/bin (read-only). It has new user, pid, mount, IPC, UTS and network namespaces: its processes see only each
// other, run as uid and gid 1000 with no capabilities and no further user namespaces, and share a
// loopback of their own with no route out. On the host the sandbox runs as `uid`/`gid` (dropped to
// before bubblewrap starts) and its processes are bounded: by the pids cgroup `cgroup_procs` joins,
// else by RLIMIT_NPROC.
//
// Programs start through the launcher, each under a keeper of its own: a start costs a fork and an
// exec, and nothing of the host is looked at for it (the program is found, and its working directory
// made, inside). A program's end is the end of everything it started. What it writes comes to
// `on_output` as it is written, in chunks of up to 64 KiB (channel 0 for standard output, 1 for
// standard error; with a terminal everything is channel 0); `on_exit` comes once, after every
// `on_output`, with the exit code as a shell tells it (128 + n for signal n). Both are called on the
// sandbox's thread, never under its locks, so they may call the program's methods; they must not
// destroy the sandbox. Once the destructor has begun, output is dropped and `on_exit` does not come.
//
// With `tty`, the program's standard input, output and error are a pseudo-terminal of its own (its
// controlling terminal, the program leading its session) of `cols` x `rows`; there `close_stdin`
// types the end-of-file character (twice after an unfinished line).
//
// All methods are thread-safe. `write_stdin` never blocks: the bytes are queued and written by the
// sandbox's thread as the program reads them.
#pragma once

#include "support/result.h"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::devkit {

struct VmSandboxSetup {
  std::string root;            // a directory of the host, shown at "/"
  bool read_only = false;
  std::string launcher;        // the launcher program on the host
  uid_t uid = 0;               // who the sandbox is on the host
  gid_t gid = 0;
  int cgroup_procs = -1;       // a pids cgroup's cgroup.procs, open for writing; -1 for none
  std::size_t max_processes = 4096;  // without a cgroup, as RLIMIT_NPROC (over what the uid runs already)
  std::string agents;          // a directory of the host, shown read-only at kAgentsPath; none when empty
  std::string tools;           // a directory of the host, shown read-only at kToolsPath; none when empty
};

// Where a sandbox shows the agents folder.
inline constexpr std::string_view kAgentsPath = "/opt/velkor/agents";
// Where it shows the VM's host tool commands (vm_tools.h), in the place of this host's own: on the
// default PATH of the launcher and of a shell.
inline constexpr std::string_view kToolsPath = "/usr/local/bin";

struct ProgramSetup {
  // An absolute path inside the sandbox, or a name looked up on the env's PATH (by default
  // /usr/local/bin:/usr/bin:/bin); a relative path with a slash is taken from `cwd`.
  std::string program;
  std::vector<std::string> args;  // after the program's name
  std::map<std::string, std::string> env;
  std::optional<std::string> cwd;  // absolute; made when missing; "/" when none
  bool tty = false;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
};

struct ProgramCallbacks {
  std::function<void(int channel, std::string_view bytes)> on_output;
  std::function<void(int code)> on_exit;
};

// A process of the sandbox, with the sandbox's own pids.
struct GuestProcess {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  pid_t sid = 0;
  char state = '?';
  std::vector<std::string> cmdline;  // as the process has it (any bytes)
};

class GuestProgram {
 public:
  // Queues bytes for the program's input; EPIPE once the input is closed or the program has ended.
  Result<void> write_stdin(std::string_view bytes);
  // Ends the program's input once the queued bytes are written.
  Result<void> close_stdin();
  // Sends `signo` to the program itself; ESRCH once it has ended.
  Result<void> signal(int signo);
  // A new terminal size (the terminal tells its foreground of the change); ENOTTY without one.
  Result<void> resize(std::uint16_t cols, std::uint16_t rows);
  // Its pid in the sandbox, as `VmSandbox::run` named it; none when it ended before it could be named
  // (and from `launch`, whose `started` tells it).
  std::optional<pid_t> pid() const { return pid_ > 0 ? std::optional(pid_) : std::nullopt; }

  struct Shared;

 private:
  friend class VmSandbox;
  GuestProgram(std::shared_ptr<Shared> shared, std::uint64_t id, pid_t pid) : shared_(std::move(shared)), id_(id), pid_(pid) {}
  std::shared_ptr<Shared> shared_;
  std::uint64_t id_;
  pid_t pid_;
};

class VmSandbox {
 public:
  // Whether such a sandbox can be made here with `launcher`, as `start` makes it; found out once. The
  // failure names what is missing.
  static Result<void> available(const std::string& launcher);

  // Starts the sandbox and waits for its launcher. Fails with the system's word, or with bubblewrap's
  // own message when it refuses.
  static Result<std::unique_ptr<VmSandbox>> start(VmSandboxSetup setup);

  VmSandbox(const VmSandbox&) = delete;
  VmSandbox& operator=(const VmSandbox&) = delete;
  // Kills everything in the sandbox and joins its thread; never waits on a program.
  ~VmSandbox();
  // The same, at once, whoever else is still calling: their calls fail from then on. Once.
  void stop();

  // What a start comes to: the program's pid once it has been executed (none when it ended before it
  // was named), or its refusal (below).
  using Started = std::function<void(Result<std::optional<pid_t>> pid)>;

  // Starts a program without waiting for it: `started` comes once, on the sandbox's thread (or on the
  // thread that ends the sandbox), and the program's output and exit only after it. The handle takes
  // input and signals meanwhile (they wait for the program). A setup refused before anything is sent
  // to the launcher fails the call itself, and `started` does not come.
  Result<std::shared_ptr<GuestProgram>> launch(ProgramSetup setup, ProgramCallbacks callbacks, Started started);

  // Starts a program, waiting until it has been executed. Fails with "ENOENT no such program in the
  // sandbox: NAME" when there is none to run, "EINVAL ..." for a setup that cannot be expressed (NUL
  // bytes, a variable name with "=", a working directory that is not absolute), EAGAIN when the VM's
  // processes are at their bound, and with the word of what failed otherwise.
  Result<std::shared_ptr<GuestProgram>> run(ProgramSetup setup, ProgramCallbacks callbacks);

  // A TCP socket to 127.0.0.1:`port` of the sandbox's own network: connected, or still connecting
  // (non-blocking; its SO_ERROR tells). The caller owns it.
  Result<int> connect(std::uint16_t port);

  // The live processes of the sandbox, its launcher (pid 1) and the keepers included.
  std::vector<GuestProcess> processes() const;

  // Whether the sandbox has ended (its launcher is gone): nothing starts in it any more.
  bool ended() const;

  // The host's pid of the sandbox's pid 1.
  pid_t init_host_pid() const;

  struct State;

 private:
  explicit VmSandbox(std::shared_ptr<GuestProgram::Shared> shared);
  std::shared_ptr<GuestProgram::Shared> shared_;
};

// Bubblewrap and its arguments for a sandbox confined as a VM's (namespaces, ids, capabilities), before
// its filesystem; for comparing against.
std::vector<std::string> confinement_args();

}  // namespace velkor::devkit
