/*
 * Runs a VM's programs in one bubblewrap sandbox whose pid 1 is a launcher, spoken to over two
 * sockets. VmSandbox::start gives the sandbox a thread that forks bubblewrap, waits for the
 * launcher's Ready and then serves an epoll loop until the sandbox ends or is stopped. Callers'
 * threads send control messages themselves, but queue a program's input under the shared mutex and
 * wake that thread, which does the writing, reads output and runs the output and exit callbacks. A
 * program's record is entered before its Start is sent and goes when it is refused, exits or loses
 * its sandbox; GuestProgram finds it by id.
 */
#include "devkit/sidecar/sandbox.h"

#include "devkit/launcher/wire.h"
#include "devkit/sidecar/guest_limits.h"

#include <system_error>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

namespace velkor::devkit {

namespace wire = launcher;

namespace {

constexpr const char* kBwrap = "/usr/bin/bwrap";
// The most that one read of a program's output or one write of its input moves.
constexpr std::size_t kChunk = std::size_t{64} * 1024;
// The longest a sandbox takes to come up, a start or a connection to be answered, a killed sandbox
// to be gone.
constexpr auto kStartLimit = std::chrono::seconds(30);
constexpr auto kAnswerLimit = std::chrono::seconds(30);
constexpr int kTeardownMs = 5000;
constexpr std::size_t kShmBytes = 64 << 20;

// The host's files an /etc of the sandbox holds, where the host has them: what programs read to
// link, name things and talk to a terminal; none of them holds a secret.
constexpr const char* kEtcFromHost[] = {
    "ld.so.cache", "ld.so.conf", "ld.so.conf.d", "alternatives", "localtime", "protocols", "services",
    "profile",     "bash.bashrc", "inputrc",     "terminfo",     "mime.types", "shells",   "python3"};

// The symbolic name, such as ENOENT, that starts the error texts; a number without a name, say
// 9999, becomes E9999.
std::string errno_word(int err) {
  const char* name = ::strerrorname_np(err);
  return name != nullptr ? name : fmt::format("E{}", err);
}
std::unexpected<Error> fail_errno(int err, std::string_view what) {
  return fail(fmt::format("{} {}: {}", errno_word(err), what, std::system_category().message(err)));
}

// A pidfd stays with one process, so a signal sent through it cannot reach a later process that
// got the same number.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// Leaves -1 behind, so a second call on the same variable does nothing. It does not reach a copy:
// a terminal's master stands in both in and out[0], which is why callers skip in for a terminal.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The number that follows `key`, past blanks and a colon. `"child-pid": 42` at the very end of the
// text gives nothing, as more digits may follow; with a comma or newline after it, it gives 42.
std::optional<long> number_after(std::string_view text, std::string_view key) {
  auto at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  text.remove_prefix(at + key.size());
  while (!text.empty() && (text.front() == ' ' || text.front() == ':' || text.front() == '\t')) text.remove_prefix(1);
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number cut short by the end of what has arrived so far is read again later.
  if (ec != std::errc{} || end == text.data() + text.size()) return std::nullopt;
  return value;
}

// Reads until nothing comes, since files under /proc do not tell their size. A file that cannot be
// opened reads as empty, which is what callers see for a process that has gone.
std::string read_all(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

struct Link {
  pid_t pid;
  pid_t ppid;
};

std::optional<pid_t> parent_of(pid_t pid) {
  const std::string stat = read_all(fmt::format("/proc/{}/stat", pid));
  // "pid (comm) state ppid ...": the command may hold anything, so look after its last ')'.
  const auto close = stat.rfind(')');
  // From the bracket on, the text is ") S 1 ...": the state is at 2 and the parent's number at 4.
  // For a command named "a) b" the last bracket is still the right one.
  if (close == std::string::npos || close + 4 >= stat.size()) return std::nullopt;
  int ppid = 0;
  if (std::from_chars(stat.data() + close + 4, stat.data() + stat.size(), ppid).ec != std::errc{}) return std::nullopt;
  return ppid;
}

// Every live process of the host with its parent.
std::vector<Link> process_links() {
  std::vector<Link> links;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return links;
  while (dirent* entry = ::readdir(dir)) {  // NOLINT(concurrency-mt-unsafe): the stream is this call's own
    int pid = 0;
    std::string_view name(entry->d_name);
    // Keeps names that are a number to their last character, which leaves out entries such as self
    // and net.
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr != name.data() + name.size() || pid <= 0) continue;
    if (auto ppid = parent_of(pid)) links.push_back({pid, *ppid});
  }
  ::closedir(dir);
  return links;
}

// The processes the host's uid `uid` runs now.
std::size_t processes_of(uid_t uid) {
  std::size_t n = 0;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return n;
  while (dirent* entry = ::readdir(dir)) {  // NOLINT(concurrency-mt-unsafe): the stream is this call's own
    struct stat st{};
    // A process that ended since the directory was read fails fstatat and is not counted.
    if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9' && ::fstatat(::dirfd(dir), entry->d_name, &st, 0) == 0 &&
        st.st_uid == uid)
      ++n;
  }
  ::closedir(dir);
  return n;
}

// A descriptor holding `text`, to be read from its start.
Result<int> data_fd(std::string_view name, std::string_view text) {
  const int fd = ::memfd_create(std::string(name).c_str(), MFD_CLOEXEC);
  if (fd < 0) return fail_errno(errno, "memfd_create");
  // Rewound because the write left the offset at the end, where a reader of this descriptor would
  // find nothing.
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::lseek(fd, 0, SEEK_SET) != 0) {
    const int e = errno;
    ::close(fd);
    return fail_errno(e, "write the sandbox's /etc");
  }
  return fd;
}

// The files of the sandbox's own /etc that are made for it.
std::vector<std::pair<std::string, std::string>> etc_files() {
  return {
      {"passwd",
       "root:x:0:0:root:/root:/bin/sh\nuser:x:1000:1000:user:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"},
      {"group", "root:x:0:\nuser:x:1000:\nnogroup:x:65534:\n"},
      {"hosts", "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n127.0.1.1\tvm\n"},
      {"hostname", "vm\n"},
      {"resolv.conf", "# This VM's network is its own loopback: it has no route out and no name server.\n"},
      {"nsswitch.conf", "passwd: files\ngroup: files\nshadow: files\nhosts: files\nnetworks: files\nprotocols: files\n"
                        "services: files\nethers: files\nrpc: files\n"},
  };
}

}  // namespace

// The start of bubblewrap's command line, program name included, to which launch adds the mounts.
// The id 1000 is the account "user" of the passwd file above. With --unshare-net the programs have
// a loopback of their own, so the host reaches their ports through connect. With --clearenv they
// see just the environment their start brings.
std::vector<std::string> confinement_args() {
  return {kBwrap,          "--unshare-user",    "--unshare-pid",  "--unshare-net", "--unshare-ipc", "--unshare-uts",
          "--hostname",    "vm",                "--uid",          "1000",          "--gid",         "1000",
          "--cap-drop",    "ALL",               "--disable-userns", "--die-with-parent", "--clearenv"};
}

// --- the shared state ----------------------------------------------------------------------------------

namespace {
std::string refusal(const wire::Failed& failed, const std::string& program, const std::string& cwd);
}  // namespace

// The state behind one sandbox, held by its VmSandbox and by the GuestProgram objects made from
// it. A program object that outlives the sandbox therefore still finds the mutex and an empty
// program map, and its calls end with an error or do nothing.
struct GuestProgram::Shared {
  // One program, from before its Start is sent until its refusal, its exit or the sandbox's end.
  // Code that leaves the lock while using it holds a shared_ptr, as the map may drop it meanwhile.
  struct Program {
    std::uint64_t id = 0;
    ProgramCallbacks callbacks;
    bool tty = false;
    int out[2] = {-1, -1};  // with a terminal, out[0] is its master, which `in` is too
    int in = -1;
    // False once a channel has been read to its end; the descriptor itself stays open until
    // finish.
    bool out_open[2] = {false, false};
    // Bytes accepted by write_stdin and not yet written. Callers append at the back and the
    // sandbox's thread erases at the front.
    std::string input;
    // close_asked is the caller's wish, made while input may still be queued; input_closed is set
    // when the queue has gone out or can no longer go anywhere.
    bool close_asked = false;
    bool input_closed = false;
    // True at first, since a terminal without input is at the start of a line; close_stdin depends
    // on it.
    bool last_input_ended_line = true;
    bool writing = false;  // `in` is watched for room
    bool reading = false;  // its output is watched (from its start's answer on)
    pid_t pid = 0;
    bool ended = false;
    // Until the launcher has answered its start; the texts its refusal names.
    VmSandbox::Started started;
    std::string program, cwd;
  };
  // What a connection waits for.
  struct Pending {
    std::optional<wire::Report> answer;
    // The connected socket, owned by this record until await hands it over.
    int fd = -1;
  };

  VmSandboxSetup setup;
  // Kept here because the pointers passed to execve point into these strings.
  std::vector<std::string> argv;  // bubblewrap's

  mutable std::mutex mutex;
  // Notified when the launch is decided, when reports arrive, when a program finishes and when the
  // sandbox ends or is stopped.
  mutable std::condition_variable changed;
  // Empty until launch has returned, which is what start waits for.
  std::optional<Result<void>> launched;
  // ended means that the sandbox is gone or did not come up, stopping that stop was called. From
  // stopping on, output and exits are no longer passed to callbacks.
  bool ended = false;
  bool stopping = false;
  // Programs and connections draw from one counter, so a report's id matches a record in one of
  // the two maps at most. It starts at 1 because id 0 marks the sandbox's own descriptors in
  // epoll's data.
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::shared_ptr<Program>> programs;
  std::map<std::uint64_t, Pending> pending;

  // Apart from `mutex`, since sendmsg can block while the launcher is slow, and the sandbox's
  // thread needs `mutex` to go on.
  std::mutex send_mutex;  // one control frame at a time
  int control = -1, reports = -1, errors = -1, status = -1, epoll = -1;
  int wake[2] = {-1, -1};
  // The number is -1 again once bubblewrap has been reaped; the lambda in start tells by it
  // whether a failed launch left something to kill.
  pid_t bwrap_pid = -1;
  int bwrap_pidfd = -1;
  pid_t init_pid = -1;
  int init_pidfd = -1;
  std::string said;  // bubblewrap's standard error, for a start that fails
  std::thread thread;

  // Programs' descriptors are not closed here: forget, finish and stop do that.
  ~Shared() {
    for (auto& [id, pending] : pending)
      if (pending.fd >= 0) ::close(pending.fd);
    for (int fd : {control, reports, errors, status, epoll, wake[0], wake[1], bwrap_pidfd, init_pidfd})
      if (fd >= 0) ::close(fd);
  }

  // epoll's data: the program id above, what the descriptor is below.
  enum Slot : std::uint64_t { kReports, kWake, kSandboxEnd, kErrors, kOut0, kOut1, kIn };
  // For program 3 and kOut1, which is 5: 3 << 8 | 5 = 773. serve takes it apart again as 773 &
  // 0xff = 5 and 773 >> 8 = 3.
  static std::uint64_t key(std::uint64_t id, Slot slot) { return (id << 8) | slot; }

  // Level-triggered: a descriptor with data left is reported again at the next wait, so a handler
  // may stop after one chunk.
  void watch(int fd, std::uint64_t data, std::uint32_t events = EPOLLIN) const {
    epoll_event e{};
    e.events = events;
    e.data.u64 = data;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e);
  }
  void unwatch(int fd) const { ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr); }

  // A failed write may be ignored: the pipe is non-blocking, and when it is full, the bytes in it
  // wake the thread anyway.
  void wake_up() const {
    char byte = 0;
    [[maybe_unused]] auto n = ::write(wake[1], &byte, 1);
  }

  Result<void> send(const wire::Control& message, const std::vector<int>& fds) {
    const std::string bytes = wire::encode_control(message);
    // Held for the whole message: the control socket is a byte stream, and a partly sent frame
    // must not be followed by another thread's.
    std::lock_guard lock(send_mutex);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      iovec io{const_cast<char*>(bytes.data() + sent), bytes.size() - sent};
      msghdr msg{};
      msg.msg_iov = &io;
      msg.msg_iovlen = 1;
      // Room for the three descriptors of a program without a terminal: input, output and error
      // output.
      alignas(cmsghdr) char control_bytes[CMSG_SPACE(sizeof(int) * 3)] = {};
      // The descriptors travel with the first piece alone; sent again after a short write, they
      // would arrive twice.
      if (sent == 0 && !fds.empty()) {
        msg.msg_control = control_bytes;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
      }
      const ssize_t n = ::sendmsg(control, &msg, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail_errno(errno, "the sandbox's launcher cannot be told");
      sent += static_cast<std::size_t>(n);
    }
    return {};
  }

  // Waits for the answer to `id`; the mutex is held.
  std::optional<Pending> await(std::unique_lock<std::mutex>& lock, std::uint64_t id) {
    // The wait gives up the mutex, so the sandbox's thread can file the answer. The end of the
    // sandbox, its stop or the time limit also end it.
    changed.wait_for(lock, kAnswerLimit, [&] { return ended || stopping || pending[id].answer.has_value(); });
    // The record goes in any case, so an answer that comes too late finds none and take_reports
    // closes its socket.
    auto node = pending.extract(id);
    if (!node || !node.mapped().answer) {
      if (node && node.mapped().fd >= 0) ::close(node.mapped().fd);
      return std::nullopt;
    }
    return node.mapped();
  }

  // --- the thread ---

  Result<void> launch();
  void serve();
  void take_reports();
  void write_input(Program& p);
  void read_output(const std::shared_ptr<Program>& p, int channel, bool to_the_end);
  void finish(const std::shared_ptr<Program>& p, int code);
  void forward_errors();
  void await_end();
  void forget(Program& p);
  void update_interest(Program& p);
  void end();
};

namespace {

// Lifts `fd` to 64 or above (close-on-exec), so that a child's dup2 onto its low numbers never meets it.
Result<void> lift(int& fd) {
  // The child has at most 16 descriptors to place: 8 fixed ones, 6 files for /etc, the agents and
  // the tools. With the sources at 64 and above, dup2 onto 0 to 15 overwrites none still to be
  // copied. Source and target also differ, so the copies lose close-on-exec, which dup2 onto the
  // same number would keep.
  if (fd >= 64) return {};
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 64);
  if (moved < 0) return fail_errno(errno, "fcntl");
  ::close(fd);
  fd = moved;
  return {};
}

}  // namespace

// Forks bubblewrap from this thread (whose end is its parent's death), as the guest and within the
// bound, and waits for the launcher to report in.
Result<void> GuestProgram::Shared::launch() {
  int control_pair[2], report_pair[2], error_pipe[2], status_pipe[2];
  // A stream for control messages, which carry their own framing. The reports' socket below keeps
  // packets apart, so one receive gives one report with its descriptors.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control_pair) != 0) return fail_errno(errno, "socketpair");
  control = control_pair[0];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, report_pair) != 0) return fail_errno(errno, "socketpair");
  reports = report_pair[0];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) return fail_errno(errno, "pipe");
  errors = error_pipe[0];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return fail_errno(errno, "pipe");
  status = status_pipe[0];
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int program = ::open(setup.launcher.c_str(), O_RDONLY | O_CLOEXEC);
  // Kept at once, as the next open may overwrite errno.
  const int launcher_error = errno;
  // The root by descriptor: bubblewrap, as the guest, never looks the path up on the host.
  const int root = ::open(setup.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const int root_error = errno;
  // The position in this list is the descriptor's number in the child, so an entry added here
  // shifts the numbers written into bubblewrap's arguments below.
  std::vector<int> owned = {null_in, null_out, error_pipe[1], control_pair[1], report_pair[1], program, status_pipe[1], root};
  if (null_in < 0 || null_out < 0 || program < 0 || root < 0) {
    for (int f : owned)
      if (f >= 0) ::close(f);
    if (program < 0) return fail_errno(launcher_error, "the launcher " + setup.launcher);
    return fail_errno(root < 0 ? root_error : EMFILE, "the VM's root " + setup.root);
  }
  // The agents folder by descriptor too; a sandbox without it runs everything but agents.
  int agents = -1;
  if (!setup.agents.empty()) {
    agents = ::open(setup.agents.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (agents < 0)
      std::fprintf(stderr, "velkor-dev-sidecar: a VM's sandbox shows no agents: %s: %s\n", setup.agents.c_str(),
                   std::system_category().message(errno).c_str());
  }

  // The VM's tool folder likewise, shown where this host has a /usr/local/bin to cover.
  int tools = -1;
  if (!setup.tools.empty()) {
    // The folder must exist already: /usr is the host's and shown read-only, so bubblewrap cannot
    // make a mount point in it.
    if (::access(std::string(kToolsPath).c_str(), F_OK) != 0) {
      std::fprintf(stderr, "velkor-dev-sidecar: a VM's sandbox shows no tool commands: this host has no %s\n",
                   std::string(kToolsPath).c_str());
    } else {
      tools = ::open(setup.tools.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (tools < 0)
        std::fprintf(stderr, "velkor-dev-sidecar: a VM's sandbox shows no tool commands: %s: %s\n", setup.tools.c_str(),
                     std::system_category().message(errno).c_str());
    }
  }

  // The child's descriptors, by number: 0-1 nothing, 2 bubblewrap's messages, 3-4 the launcher's
  // sockets (launcher/wire.h), 5 the launcher, 6 bubblewrap's status, 7 the root, then the /etc files
  // made here, then the agents folder and the tool folder.
  std::vector<int> child_fds = owned;
  for (const auto& [name, text] : etc_files()) {
    auto fd = data_fd(name, text);
    if (!fd) {
      for (int f : owned) ::close(f);
      for (int f : {agents, tools})
        if (f >= 0) ::close(f);
      return fail(fd.error());
    }
    owned.push_back(*fd);
    child_fds.push_back(*fd);
  }
  // 8 fixed descriptors and 6 files make this 14; the tools are then at 15, or at 14 when there
  // are no agents.
  const int agents_at = static_cast<int>(child_fds.size());
  if (agents >= 0) {
    owned.push_back(agents);
    child_fds.push_back(agents);
  }
  const int tools_at = static_cast<int>(child_fds.size());
  if (tools >= 0) {
    owned.push_back(tools);
    child_fds.push_back(tools);
  }
  for (int& fd : child_fds) {
    if (auto lifted = lift(fd); !lifted) {
      for (int f : owned) ::close(f);
      return lifted;
    }
  }
  owned = child_fds;  // `lift` replaced some, closing the old ones

  std::vector<std::string> args = confinement_args();
  // bubblewrap carries these out in order, so the root comes first and the rest is mounted over
  // it. --perms and --size apply to the next mount. With --as-pid-1 the launcher itself is pid 1,
  // and its death ends everything in the sandbox.
  args.insert(args.end(), {"--as-pid-1", setup.read_only ? "--ro-bind-fd" : "--bind-fd", "7", "/", "--ro-bind", "/usr",
                           "/usr", "--proc", "/proc", "--dev", "/dev", "--size", std::to_string(kShmBytes), "--tmpfs",
                           "/dev/shm", "--perms", "0755", "--size", std::to_string(1 << 20), "--tmpfs", "/etc"});
  // The first number after the root's 7; the files take 8 to 13 in the order of etc_files.
  int data = 8;
  for (const auto& [name, text] : etc_files())
    args.insert(args.end(), {"--perms", "0644", "--ro-bind-data", std::to_string(data++), "/etc/" + name});
  // --ro-bind-try passes over a file this host does not have.
  for (const char* name : kEtcFromHost) args.insert(args.end(), {"--ro-bind-try", fmt::format("/etc/{}", name), fmt::format("/etc/{}", name)});
  // /etc becomes read-only after its last entry is in place, since bubblewrap has to create the
  // mount points in it.
  args.insert(args.end(), {"--remount-ro", "/etc", "--perms", "0755", "--size", std::to_string(1 << 16), "--tmpfs", "/opt"});
  if (agents >= 0) args.insert(args.end(), {"--ro-bind-fd", std::to_string(agents_at), std::string(kAgentsPath)});
  if (tools >= 0) args.insert(args.end(), {"--ro-bind-fd", std::to_string(tools_at), std::string(kToolsPath)});
  // The launcher is run through its descriptor, so it needs no path within the sandbox, but it
  // does need the /proc mounted above. Descriptor 6 is where bubblewrap reports the child-pid read
  // below.
  args.insert(args.end(), {"--remount-ro", "/opt", "--chdir", "/", "--json-status-fd", "6", "--argv0", "init", "/proc/self/fd/5"});
  argv = args;

  // Built before the fork, because the child must not allocate memory: another thread may have
  // held the allocator's lock at that moment.
  std::vector<char*> exec_argv;
  exec_argv.reserve(argv.size() + 1);
  for (auto& a : argv) exec_argv.push_back(a.data());
  exec_argv.push_back(nullptr);
  char* no_env[] = {nullptr};
  // RLIMIT_NPROC counts what the uid runs on the whole host. Under the sidecar's own uid, what
  // runs now is added: a bound of 100 with 40 already there gives 140. A uid of the VM's own
  // starts from nothing.
  const rlim_t nproc = static_cast<rlim_t>(setup.max_processes) +
                       (setup.uid == ::geteuid() ? static_cast<rlim_t>(processes_of(setup.uid)) : 0);
  const rlimit limit{nproc, nproc};
  const int cgroup = setup.cgroup_procs;
  const bool drop = setup.uid != ::geteuid() || setup.gid != ::getegid();
  const pid_t parent = ::getpid();
  const int count = static_cast<int>(child_fds.size());

  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child of a threaded process: system calls only, until the exec. It joins the VM's cgroup
    // ("0" is the writer) while it may, else takes the bound on its uid's processes.
    if (cgroup >= 0 ? ::write(cgroup, "0", 1) != 1 : ::setrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(126);
    // Puts the sources at 0, 1, 2 and so on; whatever lies above them is closed next.
    for (int i = 0; i < count; ++i) ::dup2(child_fds[static_cast<std::size_t>(i)], i);
    ::syscall(SYS_close_range, static_cast<unsigned>(count), ~0U, 0);
    // The signal mask survives an exec, so signals blocked in this thread would stay blocked in
    // the sandbox.
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    // Groups first, then the gid, then the uid: without root's uid the other two could no longer
    // be changed. The death signal is asked for after this, because a change of ids clears it.
    if (drop && (::setgroups(0, nullptr) != 0 || ::setresgid(setup.gid, setup.gid, setup.gid) != 0 ||
                 ::setresuid(setup.uid, setup.uid, setup.uid) != 0))
      ::_exit(126);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Had the sidecar died before the prctl, the signal would not come; the changed parent shows
    // it.
    if (::getppid() != parent) ::_exit(126);
    ::execve(kBwrap, exec_argv.data(), no_env);
    ::_exit(127);
  }
  const int fork_error = errno;
  // The child has its own copies. Kept open here, the writing ends would hide the end of
  // bubblewrap's messages and status.
  for (int fd : owned) ::close(fd);
  if (pid < 0) return fail_errno(fork_error, "fork");
  bwrap_pid = pid;
  bwrap_pidfd = open_pidfd(pid);
  // Without a pidfd the sandbox could not be watched, so it is given up. The plain number still
  // names this child, as it has not been reaped.
  if (bwrap_pidfd < 0) {
    const int e = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    bwrap_pid = -1;
    return fail_errno(e, "pidfd_open");
  }
  ::fcntl(bwrap_pidfd, F_SETFD, FD_CLOEXEC);

  // Until the launcher reports in: its pid from bubblewrap's status, its Ready, or bubblewrap's end.
  std::string status_text;
  bool ready = false;
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (!ready) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("ETIMEDOUT the sandbox did not come up");
    // Made anew on each turn, as status turns to -1 once its pipe has ended, and poll passes over
    // negative descriptors.
    pollfd polls[4] = {{status, POLLIN, 0}, {reports, POLLIN, 0}, {errors, POLLIN, 0}, {bwrap_pidfd, POLLIN, 0}};
    if (::poll(polls, 4, static_cast<int>(left.count())) < 0 && errno != EINTR) return fail_errno(errno, "poll");
    char buf[4096];
    if (polls[0].revents != 0) {
      const ssize_t n = ::read(status, buf, sizeof buf);
      if (n > 0) status_text.append(buf, static_cast<std::size_t>(n));
      else close_fd(status);
      if (init_pid < 0)
        if (const auto child = number_after(status_text, "\"child-pid\"")) {
          // Opened before the parent is checked, so that the check speaks of the process the
          // descriptor holds and not of a later one with its number.
          const int fd = open_pidfd(static_cast<pid_t>(*child));
          // The pid is bubblewrap's child's only while it is still bubblewrap's child.
          if (fd >= 0 && parent_of(static_cast<pid_t>(*child)) == bwrap_pid) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            init_pid = static_cast<pid_t>(*child);
            init_pidfd = fd;
          } else if (fd >= 0) {
            ::close(fd);
          }
        }
    }
    if (polls[2].revents != 0) {
      const ssize_t n = ::read(errors, buf, sizeof buf);
      if (n > 0) said.append(buf, static_cast<std::size_t>(std::min<ssize_t>(n, 4096)));
    }
    if (polls[1].revents != 0) {
      char bytes[wire::kMaxReportBytes];
      const ssize_t n = ::recv(reports, bytes, sizeof bytes, MSG_DONTWAIT);
      if (n > 0) {
        const auto report = wire::decode_report({reinterpret_cast<const std::uint8_t*>(bytes), static_cast<std::size_t>(n)});
        // A report that does not decode or is not Ready leaves the wait going on.
        ready = report && std::holds_alternative<wire::Ready>(*report);
      }
    }
    if (!ready && polls[3].revents != 0) {
      // bubblewrap has ended, so what it still had to say is in the pipe; it becomes the reason
      // given to the caller.
      for (ssize_t n; said.size() < 4096 && (n = ::read(errors, buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
      siginfo_t info{};
      ::waitid(P_PIDFD, static_cast<id_t>(bwrap_pidfd), &info, WEXITED);
      // Reaped just now, so start must neither signal it nor wait for it again.
      bwrap_pid = -1;
      std::string why = said;
      while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
      if (why.empty()) why = fmt::format("bubblewrap ended with {}", info.si_status);
      return fail("EIO the sandbox cannot be made: " + why);
    }
  }
  // Without pid 1's number, processes could not find the sandbox's family, so this counts as a
  // failed start; the lambda in start then kills bubblewrap.
  if (init_pid < 0) return fail("EIO the sandbox's pid 1 was not named");
  // The serving loop reads until nothing is left and must not block there.
  set_nonblocking(reports);
  set_nonblocking(errors);
  close_fd(status);
  return {};
}

void GuestProgram::Shared::serve() {
  watch(reports, key(0, kReports));
  watch(wake[0], key(0, kWake));
  watch(bwrap_pidfd, key(0, kSandboxEnd));
  watch(errors, key(0, kErrors));
  epoll_event events[64];
  for (;;) {
    {
      // Looked at before each wait; stop sets the flag and then writes to the wake pipe, so a wait
      // already begun returns as well.
      std::lock_guard lock(mutex);
      if (stopping) break;
    }
    const int n = ::epoll_wait(epoll, events, 64, -1);
    if (n < 0 && errno != EINTR) return;
    for (int i = 0; i < n; ++i) {
      const std::uint64_t data = events[i].data.u64;
      const auto slot = static_cast<Slot>(data & 0xff);
      const std::uint64_t id = data >> 8;
      switch (slot) {
        case kReports:
          take_reports();
          break;
        case kWake: {
          char drain[64];
          // Emptied whole: one pass over the programs serves every wake-up that came before it.
          while (::read(wake[0], drain, sizeof drain) > 0) {
          }
          // Collected under the lock and written after it, since write_input takes the same mutex.
          std::vector<std::shared_ptr<Program>> writers;
          {
            std::lock_guard lock(mutex);
            for (auto& [pid, p] : programs)
              if (!p->input_closed && (!p->input.empty() || p->close_asked)) writers.push_back(p);
          }
          for (const auto& p : writers) write_input(*p);
          break;
        }
        case kSandboxEnd:
          return end();
        case kErrors:
          forward_errors();
          break;
        case kOut0:
        case kOut1:
        case kIn: {
          // An earlier event of the same batch may have finished this program. Ids are not used
          // again, so a stale event finds nothing instead of another program.
          std::shared_ptr<Program> p;
          {
            std::lock_guard lock(mutex);
            const auto it = programs.find(id);
            if (it == programs.end()) break;
            p = it->second;
          }
          if (!p) break;
          // A terminal's master is watched once, for its output and, while input waits, for room.
          if ((events[i].events & EPOLLOUT) != 0) write_input(*p);
          // Hang-ups and errors are read as well, since it is the read that finds the end of a
          // channel.
          if (slot != kIn && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) read_output(p, slot == kOut0 ? 0 : 1, false);
          break;
        }
      }
    }
  }
  await_end();
}

// Stopping: pid 1 has been killed; bubblewrap, which reaps it, ends next. This thread stays until then,
// since bubblewrap dies with it (--die-with-parent) and would leave pid 1 unreaped.
void GuestProgram::Shared::await_end() {
  pollfd ended{bwrap_pidfd, POLLIN, 0};
  // If bubblewrap is not gone within 5 seconds it is killed; the waitid below then has an end to
  // collect.
  if (::poll(&ended, 1, kTeardownMs) != 1) send_signal(bwrap_pidfd, SIGKILL);
  siginfo_t info{};
  ::waitid(P_PIDFD, static_cast<id_t>(bwrap_pidfd), &info, WEXITED);
  std::lock_guard lock(mutex);
  bwrap_pid = -1;
}

void GuestProgram::Shared::forward_errors() {
  char buf[4096];
  for (ssize_t n; (n = ::read(errors, buf, sizeof buf)) > 0;) {
    // The trailing newlines go because the message below brings its own.
    std::string text(buf, static_cast<std::size_t>(n));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    std::fprintf(stderr, "velkor-dev-sidecar: a VM's sandbox: %s\n", text.c_str());
  }
}

void GuestProgram::Shared::take_reports() {
  for (;;) {
    char bytes[wire::kMaxReportBytes + 1];
    alignas(cmsghdr) char control_bytes[CMSG_SPACE(sizeof(int) * 4)];
    iovec io{bytes, sizeof bytes};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control_bytes;
    msg.msg_controllen = sizeof control_bytes;
    const ssize_t n = ::recvmsg(reports, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    int fd = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int got;
        // One descriptor is kept; any further one is closed so that it does not stay open in the
        // sidecar.
        std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
        if (fd < 0) fd = got;
        else ::close(got);
      }
    }
    const auto report = wire::decode_report({reinterpret_cast<const std::uint8_t*>(bytes), static_cast<std::size_t>(n)});
    if (!report) {
      std::fprintf(stderr, "velkor-dev-sidecar: a VM's launcher said what does not decode (%zd bytes); ignored\n", n);
      if (fd >= 0) ::close(fd);
      continue;
    }
    if (std::holds_alternative<wire::Ready>(*report)) {
      if (fd >= 0) ::close(fd);
      continue;
    }
    const std::uint64_t id = std::visit(
        []<class T>(const T& m) -> std::uint64_t {
          if constexpr (std::is_same_v<T, wire::Ready>) return 0;
          else return m.id;
        },
        *report);
    // What is found under the lock is acted on after it. The callbacks may call write_stdin or
    // other methods that lock the same mutex, which would then wait for themselves.
    std::shared_ptr<Program> exited, refused;
    int code = 0;
    VmSandbox::Started started;
    std::optional<pid_t> named;
    std::optional<std::string> why;
    {
      std::lock_guard lock(mutex);
      if (const auto it = pending.find(id); it != pending.end() && !it->second.answer) {
        it->second.answer = *report;
        // Taking the descriptor out leaves -1 behind, so the close further down does not end the
        // connection.
        if (std::holds_alternative<wire::Connected>(*report)) it->second.fd = std::exchange(fd, -1);
      }
      if (const auto it = programs.find(id); it != programs.end()) {
        const std::shared_ptr<Program>& p = it->second;
        // A `started` still set means that the start is unanswered; each branch empties it, so it
        // is called once.
        if (const auto* ok = std::get_if<wire::Started>(&*report); ok && p->started) {
          p->pid = ok->pid;
          named = ok->pid;
          started = std::exchange(p->started, nullptr);
          // Its output is read from now on (what it wrote so far waits in its pipes), so that it comes
          // after its start's answer, and a start refused closes descriptors nothing watched.
          p->reading = true;
          if (p->tty) {
            update_interest(*p);
          } else {
            watch(p->out[0], key(p->id, kOut0));
            watch(p->out[1], key(p->id, kOut1));
          }
        } else if (const auto* failed = std::get_if<wire::Failed>(&*report); failed && p->started) {
          why = refusal(*failed, p->program, p->cwd);
          started = std::exchange(p->started, nullptr);
          refused = p;
          programs.erase(it);
        } else if (const auto* ended_report = std::get_if<wire::Exited>(&*report); ended_report && !p->ended) {
          if (p->started) started = std::exchange(p->started, nullptr);  // it ended before it was named
          exited = p;
          code = ended_report->code;
        }
      }
    }
    // Still here if nobody waits for this connection any more, or if the report was not one that
    // brings a socket.
    if (fd >= 0) ::close(fd);
    changed.notify_all();
    if (refused) forget(*refused);
    // The start is answered before finish runs, so a caller hears of the start before the exit,
    // even when one report settles both. In that case the pid stays unnamed.
    if (started) {
      if (why) started(fail(std::move(*why)));
      else started(named);
    }
    if (exited) finish(exited, code);
  }
}

// A program that never ran: its descriptors go (nothing watched them).
void GuestProgram::Shared::forget(Program& p) {
  std::lock_guard lock(mutex);
  p.ended = true;
  if (p.writing && !p.tty) unwatch(p.in);
  // A terminal's master is the same number as out[0] and is closed there; closed twice, the number
  // could by then belong to something else.
  if (!p.tty) close_fd(p.in);
  close_fd(p.out[0]);
  close_fd(p.out[1]);
  p.in = -1;
}

void GuestProgram::Shared::write_input(Program& p) {
  std::string chunk;
  {
    std::lock_guard lock(mutex);
    if (p.input_closed || p.in < 0) return;
    // A copy, so that the write happens without the lock. Callers only append meanwhile, so these
    // bytes are still at the front when they are erased.
    chunk = p.input.substr(0, kChunk);
  }
  ssize_t n = 0;
  if (!chunk.empty()) {
    // The input of a program without a terminal is a socket, where MSG_NOSIGNAL turns a vanished
    // reader into an error.
    n = p.tty ? ::write(p.in, chunk.data(), chunk.size()) : ::send(p.in, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    // Nothing is erased from the queue; the descriptor is watched for room and the same bytes are
    // tried again.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      std::lock_guard lock(mutex);
      if (!p.writing) {
        p.writing = true;
        update_interest(p);
      }
      return;
    }
  }
  std::lock_guard lock(mutex);
  if (n < 0) {  // the program's side is gone
    p.input_closed = true;
    p.input.clear();
  } else {
    p.input.erase(0, static_cast<std::size_t>(n));
    // Closing waits for the queue to drain. The half-close lets the program read to its end; a
    // terminal has none and got its end-of-file character from close_stdin.
    if (p.input.empty() && p.close_asked) {
      p.input_closed = true;
      if (!p.tty) ::shutdown(p.in, SHUT_WR);
    }
  }
  const bool more = !p.input_closed && !p.input.empty();
  // One chunk a turn, so that other programs get theirs: 150,000 bytes go as 65,536, 65,536 and
  // 18,928, if each write takes all it is given.
  if (more) wake_up();
  if (p.writing && !more) {
    p.writing = false;
    update_interest(p);
  }
}

// What `in` is watched for: room while input waits, and for a terminal's master (which is its output
// too) its output once the program runs. The mutex is held.
void GuestProgram::Shared::update_interest(Program& p) {
  if (p.in < 0) return;
  epoll_event e{};
  if (p.tty) {
    // One registration serves both directions of the master, since epoll holds a descriptor once.
    e.events = (p.reading ? EPOLLIN : 0u) | (p.writing ? EPOLLOUT : 0u);
    e.data.u64 = key(p.id, kOut0);
  } else {
    e.events = p.writing ? EPOLLOUT : 0u;
    e.data.u64 = key(p.id, kIn);
  }
  // Removed and not merely set to no events, because epoll reports hang-ups and errors whatever
  // the mask, and the loop would spin on them. Otherwise the registration is changed, or added if
  // there was none.
  if (e.events == 0) {
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, p.in, nullptr);
  } else if (::epoll_ctl(epoll, EPOLL_CTL_MOD, p.in, &e) != 0 && errno == ENOENT) {
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, p.in, &e);
  }
}

// Passes on what channel 0 or 1 holds. From the event loop it takes one chunk and returns; with
// `to_the_end` it goes on until the pipe is empty. Runs on the sandbox's thread, without the mutex
// while the callback runs.
void GuestProgram::Shared::read_output(const std::shared_ptr<Program>& p, int channel, bool to_the_end) {
  static thread_local std::vector<char> buffer(kChunk);  // the sandbox's thread's, one for all its reads
  for (;;) {
    const int fd = p->out[channel];
    if (fd < 0 || !p->out_open[channel]) return;
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      bool wanted;
      {
        std::lock_guard lock(mutex);
        wanted = !stopping && p->callbacks.on_output;
      }
      if (wanted) p->callbacks.on_output(channel, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      if (!to_the_end) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // With `to_the_end` an empty pipe counts as the end: a child the program left behind may hold
    // the other side open, and no end would come.
    if (n < 0 && errno == EAGAIN) {
      if (!to_the_end) return;
    }
    // The end (or EIO once nobody holds the terminal), or nothing more to come once the program ended.
    unwatch(fd);
    p->out_open[channel] = false;
    // A terminal that has ended must not be watched for output again when update_interest runs for
    // its input.
    p->reading = p->reading && !p->tty;
    return;
  }
}

// Everything the program wrote is in its pipes by now: what is there goes out, then its exit.
void GuestProgram::Shared::finish(const std::shared_ptr<Program>& p, int code) {
  // Read straight from the descriptors, so this also covers a program that ended before its output
  // was watched.
  read_output(p, 0, true);
  if (!p->tty) read_output(p, 1, true);
  bool wanted;
  {
    std::lock_guard lock(mutex);
    p->ended = true;
    p->input_closed = true;
    p->input.clear();
    if (p->writing && !p->tty) unwatch(p->in);
    if (!p->tty) close_fd(p->in);
    close_fd(p->out[0]);
    close_fd(p->out[1]);
    if (p->tty) p->in = -1;
    // From here on, calls through its GuestProgram find no record and treat the program as ended.
    programs.erase(p->id);
    wanted = !stopping && p->callbacks.on_exit;
  }
  changed.notify_all();
  if (wanted) p->callbacks.on_exit(code);
}

// The sandbox has ended: its programs with it.
void GuestProgram::Shared::end() {
  siginfo_t info{};
  ::waitid(P_PIDFD, static_cast<id_t>(bwrap_pidfd), &info, WEXITED | WNOHANG);
  forward_errors();
  std::vector<std::shared_ptr<Program>> left;
  // Programs whose start was not answered get a failed start; the others get an exit.
  std::vector<std::pair<std::shared_ptr<Program>, VmSandbox::Started>> unstarted;
  {
    std::lock_guard lock(mutex);
    ended = true;
    bwrap_pid = -1;
    for (auto& [id, p] : programs) {
      if (p->started) unstarted.emplace_back(p, std::exchange(p->started, nullptr));
      else left.push_back(p);
    }
    // In a loop of its own, as erasing in the one above would pull the entry from under it.
    for (const auto& [p, started] : unstarted) programs.erase(p->id);
  }
  changed.notify_all();
  for (auto& [p, started] : unstarted) {
    forget(*p);
    started(fail("EIO the VM's sandbox has ended"));
  }
  // 128 + 9 = 137, the status a shell gives for a killed program. finish erases from the map, so
  // this walks a copy.
  for (const auto& p : left) finish(p, 128 + SIGKILL);
}

// --- the objects -----------------------------------------------------------------------------------------

VmSandbox::VmSandbox(std::shared_ptr<GuestProgram::Shared> shared) : shared_(std::move(shared)) {}

// Returns once the launcher has reported in or the launch has failed. In the second case the
// reason is returned and nothing of the sandbox stays.
Result<std::unique_ptr<VmSandbox>> VmSandbox::start(VmSandboxSetup setup) {
  if (::access(kBwrap, X_OK) != 0) return fail_errno(errno, fmt::format("bubblewrap is not installed at {}", kBwrap));
  auto shared = std::make_shared<GuestProgram::Shared>();
  shared->setup = std::move(setup);
  if (::pipe2(shared->wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail_errno(errno, "pipe");
  shared->epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (shared->epoll < 0) return fail_errno(errno, "epoll_create1");
  // Made before the thread, so that on a failed launch its destructor joins the thread.
  std::unique_ptr<VmSandbox> sandbox(new VmSandbox(shared));
  // The thread uses a plain pointer, which holds because stop joins it before the VmSandbox lets
  // the state go.
  GuestProgram::Shared* s = shared.get();
  s->thread = std::thread([s] {
    auto launched = s->launch();
    {
      std::lock_guard lock(s->mutex);
      s->launched = launched;
      if (!launched) s->ended = true;
    }
    s->changed.notify_all();
    if (launched) {
      s->serve();
    } else if (s->bwrap_pid > 0) {  // it came up short: nothing of it stays
      // Pid 1 is preferred, as its death takes the whole sandbox along; without it, bubblewrap is
      // what there is to kill.
      send_signal(s->init_pidfd >= 0 ? s->init_pidfd : s->bwrap_pidfd, SIGKILL);
      s->await_end();
    }
  });
  // Declared after `sandbox` and so released before it: on failure the sandbox's destructor needs
  // this mutex.
  std::unique_lock lock(s->mutex);
  s->changed.wait(lock, [&] { return s->launched.has_value(); });
  if (!*s->launched) return fail(s->launched->error());
  return sandbox;
}

VmSandbox::~VmSandbox() { stop(); }

// Must not be called from a callback on the sandbox's thread, which would have to join itself. A
// second call returns at once, even while the first still waits.
void VmSandbox::stop() {
  GuestProgram::Shared& s = *shared_;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopping) return;
    s.stopping = true;
    // Pid 1 takes everything in the sandbox along, and bubblewrap ends with it.
    if (s.init_pidfd >= 0) send_signal(s.init_pidfd, SIGKILL);
    else if (s.bwrap_pidfd >= 0) send_signal(s.bwrap_pidfd, SIGKILL);
  }
  s.changed.notify_all();
  s.wake_up();
  if (s.thread.joinable()) s.thread.join();  // and with it bubblewrap, reaped
  std::vector<VmSandbox::Started> unstarted;
  {
    std::lock_guard lock(s.mutex);
    s.ended = true;
    // Programs that were running end here without an exit callback; starts still unanswered are
    // told after the lock is released.
    for (auto& [id, p] : s.programs) {
      if (!p->tty) close_fd(p->in);
      close_fd(p->out[0]);
      close_fd(p->out[1]);
      p->in = -1;
      p->ended = true;
      if (p->started) unstarted.push_back(std::exchange(p->started, nullptr));
    }
    s.programs.clear();
  }
  for (auto& started : unstarted) started(fail("EIO the VM's sandbox has ended"));
}

bool VmSandbox::ended() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->ended;
}

pid_t VmSandbox::init_host_pid() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->init_pid;
}

namespace {

Result<void> check(const ProgramSetup& setup) {
  // Arguments, names and values reach the program as C strings, so a NUL byte would cut them
  // short. A name A=B with the value c would become A=B=c and be read as A with the value B=c.
  auto invalid = [](std::string_view why) { return fail(fmt::format("EINVAL {}", why)); };
  auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  if (setup.program.empty() || has_nul(setup.program)) return invalid("no program");
  for (const auto& arg : setup.args)
    if (has_nul(arg)) return invalid("an argument holds a NUL byte");
  for (const auto& [name, value] : setup.env)
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value))
      return invalid(fmt::format("invalid environment variable {:?}", name));
  if (setup.cwd && (!setup.cwd->starts_with('/') || has_nul(*setup.cwd))) return invalid("the working directory is not absolute");
  return {};
}

// The text for a start the launcher could not carry out. A missing program reads the same whether
// the file or a folder on its path is absent, and EAGAIN from the fork is told as the VM's process
// bound.
std::string refusal(const wire::Failed& failed, const std::string& program, const std::string& cwd) {
  const int e = failed.error;
  switch (failed.stage) {
    case wire::Stage::Exec:
      if (e == ENOENT || e == ENOTDIR) return fmt::format("ENOENT no such program in the sandbox: {}", program);
      return fmt::format("{} the program cannot run in the sandbox: {}: {}", errno_word(e), program, std::system_category().message(e));
    case wire::Stage::Cwd:
      return fmt::format("{} cannot enter the working directory {}: {}", errno_word(e), cwd, std::system_category().message(e));
    case wire::Stage::Fork:
      if (e == EAGAIN) return fmt::format("EAGAIN the VM's processes are at their bound: {}", std::system_category().message(e));
      return fmt::format("{} cannot start the program: {}", errno_word(e), std::system_category().message(e));
    case wire::Stage::Connect:
      break;
  }
  return fmt::format("{} {}", errno_word(e), std::system_category().message(e));
}

}  // namespace

// Returns as soon as the Start is sent; `started` hears later, from the sandbox's thread or from
// stop, how it went. If this call itself fails after the checks, the failure comes back as its
// result.
Result<std::shared_ptr<GuestProgram>> VmSandbox::launch(ProgramSetup setup, ProgramCallbacks callbacks, Started started) {
  TRY(check(setup));
  GuestProgram::Shared& s = *shared_;
  auto p = std::make_shared<GuestProgram::Shared::Program>();
  p->callbacks = std::move(callbacks);
  p->tty = setup.tty;
  p->started = std::move(started);
  p->program = setup.program;
  p->cwd = setup.cwd.value_or("/");
  // The program's ends, in the order input, output, error output. They are closed here once sent:
  // the launcher gets its own copies, and a writing end left open would hide the end of the
  // output.
  std::vector<int> theirs;
  auto close_theirs = [&] {
    for (int fd : theirs) ::close(fd);
    theirs.clear();
  };
  auto close_ours = [&] {
    if (!p->tty) close_fd(p->in);
    close_fd(p->out[0]);
    close_fd(p->out[1]);
  };
  int fds[2];
  if (setup.tty) {
    // Rows come before columns in winsize.
    winsize size{setup.rows, setup.cols, 0, 0};
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) return fail_errno(errno, "openpty");
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    set_nonblocking(master);
    p->out[0] = p->in = master;
    theirs.push_back(slave);
  } else {
    // A socket pair and not a pipe, as write_input uses send and shutdown on it.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return fail_errno(errno, "socketpair");
    p->in = fds[0];
    theirs.push_back(fds[1]);
    for (int channel = 0; channel < 2; ++channel) {
      if (::pipe2(fds, O_CLOEXEC) != 0) {
        const int e = errno;
        close_theirs();
        close_ours();
        return fail_errno(e, "pipe");
      }
      p->out[channel] = fds[0];
      set_nonblocking(fds[0]);
      theirs.push_back(fds[1]);
    }
    set_nonblocking(p->in);
  }
  p->out_open[0] = true;
  // A terminal has a single channel, so its error output arrives on channel 0.
  p->out_open[1] = !setup.tty;

  wire::Start start;
  start.tty = setup.tty;
  start.cwd = p->cwd;
  start.argv.push_back(setup.program);
  start.argv.insert(start.argv.end(), setup.args.begin(), setup.args.end());
  for (const auto& [name, value] : setup.env) start.env.push_back(fmt::format("{}={}", name, value));
  {
    std::lock_guard lock(s.mutex);
    if (s.ended || s.stopping) {
      close_theirs();
      close_ours();
      return fail("EIO the VM's sandbox has ended");
    }
    start.id = p->id = s.next_id++;
    s.programs[p->id] = p;  // before the start goes out: its answer and its end may come at once
  }
  auto sent = s.send(start, theirs);
  if (!sent) {
    {
      std::lock_guard lock(s.mutex);
      // The error goes back as this call's result, so the record and its callback are dropped.
      s.programs.erase(p->id);
      p->started = nullptr;
    }
    close_theirs();
    close_ours();
    return fail(sent.error());
  }
  close_theirs();
  return std::shared_ptr<GuestProgram>(new GuestProgram(shared_, p->id, 0));
}

// launch with a wait for its answer. The answer comes from the sandbox's thread, so a callback
// running there must not call this: it would wait for itself.
Result<std::shared_ptr<GuestProgram>> VmSandbox::run(ProgramSetup setup, ProgramCallbacks callbacks) {
  struct Answer {
    std::mutex mutex;
    std::condition_variable came;
    std::optional<Result<std::optional<pid_t>>> value;
  };
  auto answer = std::make_shared<Answer>();
  auto program = TRY(launch(std::move(setup), std::move(callbacks), [answer](Result<std::optional<pid_t>> pid) {
    std::lock_guard lock(answer->mutex);
    answer->value = std::move(pid);
    answer->came.notify_all();
  }));
  std::unique_lock lock(answer->mutex);
  // Needs no time limit of its own to end with the sandbox: a report, the sandbox's end and stop
  // each answer an open start.
  answer->came.wait(lock, [&] { return answer->value.has_value(); });
  if (!*answer->value) return fail(answer->value->error());
  // A second object for the same id, now with its pid; 0 stands for a program that ended before it
  // was named.
  return std::shared_ptr<GuestProgram>(new GuestProgram(shared_, program->id_, answer->value->value().value_or(0)));
}

// The launcher makes the connection inside the sandbox and sends the socket back. The caller owns
// the descriptor returned.
Result<int> VmSandbox::connect(std::uint16_t port) {
  GuestProgram::Shared& s = *shared_;
  std::uint64_t id;
  {
    std::lock_guard lock(s.mutex);
    if (s.ended || s.stopping) return fail("EIO the VM's sandbox has ended");
    id = s.next_id++;
    // Entered before the message goes out, since the answer may come before await is reached.
    s.pending[id];
  }
  auto sent = s.send(wire::Connect{id, port}, {});
  std::unique_lock lock(s.mutex);
  if (!sent) {
    s.pending.erase(id);
    return fail(sent.error());
  }
  auto answer = s.await(lock, id);
  if (!answer) return fail(s.ended ? "EIO the VM's sandbox has ended" : "ETIMEDOUT the connection was not answered");
  if (const auto* failed = std::get_if<wire::Failed>(&*answer->answer))
    return fail(fmt::format("{} connect to port {}: {}", errno_word(failed->error), port, std::system_category().message(failed->error)));
  if (answer->fd < 0) return fail("EIO the connection came without its socket");
  return answer->fd;
}

// A snapshot from the host's /proc, translated to the ids seen within the sandbox. Processes may
// come and go while it is taken; one that has gone is left out.
std::vector<GuestProcess> VmSandbox::processes() const {
  const pid_t init = init_host_pid();
  std::vector<GuestProcess> out;
  if (init <= 0 || ended()) return out;
  const auto links = process_links();
  // Pid 1 and its family, breadth first, with the host's parents.
  std::vector<Link> family{{init, 0}};
  // The family grows while it is walked, so it is indexed: an iterator would not survive
  // push_back.
  for (std::size_t i = 0; i < family.size(); ++i)
    for (const Link& link : links)
      if (link.ppid == family[i].pid) family.push_back(link);
  std::map<pid_t, pid_t> inner_of;  // host pid -> the sandbox's
  std::vector<pid_t> host_parents;
  for (const Link& member : family) {
    const std::string status = read_all(fmt::format("/proc/{}/status", member.pid));
    // The last number of an NS line is the id as the sandbox sees it.
    auto inner = [&](std::string_view key) -> pid_t {
      // For "NSpid:\t4242\t1" this gives 1; 4242 is the host's number. The newline before the key
      // ties it to the start of a line.
      const auto at = status.find(fmt::format("\n{}:", key));
      if (at == std::string::npos) return 0;
      const auto end = status.find('\n', at + 1);
      const std::string_view line = std::string_view(status).substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
      const auto last = line.find_last_of(" \t");
      int value = 0;
      if (last == std::string_view::npos) return 0;
      std::from_chars(line.data() + last + 1, line.data() + line.size(), value);
      return value;
    };
    GuestProcess process;
    process.pid = inner("NSpid");
    if (process.pid == 0) continue;  // gone meanwhile
    process.pgid = inner("NSpgid");
    process.sid = inner("NSsid");
    if (const auto at = status.find("\nState:"); at != std::string::npos) {
      const auto letter = status.find_first_not_of(" \t", at + 7);
      if (letter != std::string::npos) process.state = status[letter];
    }
    const std::string cmdline = read_all(fmt::format("/proc/{}/cmdline", member.pid));
    // Arguments are divided by NUL bytes and empty ones are kept: a, NUL, NUL, b, NUL gives a, an
    // empty argument and b.
    for (std::size_t start = 0; start < cmdline.size();) {
      auto end = cmdline.find('\0', start);
      if (end == std::string::npos) end = cmdline.size();
      process.cmdline.push_back(cmdline.substr(start, end - start));
      start = end + 1;
    }
    inner_of[member.pid] = process.pid;
    // Added in step with `out`, after the skip above, so that one index serves both.
    host_parents.push_back(member.ppid);
    out.push_back(std::move(process));
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto parent = inner_of.find(host_parents[i]);
    // Pid 1 gets 0, as does a process whose parent was skipped.
    out[i].ppid = parent != inner_of.end() ? parent->second : 0;
  }
  return out;
}

// --- a program ---------------------------------------------------------------------------------------------

Result<void> GuestProgram::write_stdin(std::string_view bytes) {
  {
    // Success means that the bytes are queued, not that the program has read them.
    std::lock_guard lock(shared_->mutex);
    const auto it = shared_->programs.find(id_);
    if (it == shared_->programs.end() || it->second->input_closed || it->second->close_asked)
      return fail("EPIPE the program's input is closed");
    if (bytes.empty()) return {};
    it->second->input.append(bytes);
    it->second->last_input_ended_line = bytes.back() == '\n';
  }
  shared_->wake_up();
  return {};
}

Result<void> GuestProgram::close_stdin() {
  {
    std::lock_guard lock(shared_->mutex);
    const auto it = shared_->programs.find(id_);
    // Closing twice, or after the program's end, is no error.
    if (it == shared_->programs.end()) return {};
    auto& p = *it->second;
    if (p.input_closed || p.close_asked) return {};
    p.close_asked = true;
    if (p.tty) {
      termios modes{};
      char eof = 4;  // ^D
      // The program may have chosen another end-of-file character; ^D stands in where it is
      // switched off or cannot be read.
      if (::tcgetattr(p.in, &modes) == 0 && modes.c_cc[VEOF] != _POSIX_VDISABLE) eof = static_cast<char>(modes.c_cc[VEOF]);
      // On an empty line one such character makes the program's read return nothing, which is its
      // end. After "abc" without a newline the first merely hands over "abc", so a second has to
      // follow.
      p.input.append(p.last_input_ended_line ? 1 : 2, eof);
    }
  }
  shared_->wake_up();
  return {};
}

Result<void> GuestProgram::signal(int signo) {
  if (signo <= 0 || signo > SIGRTMAX) return fail(fmt::format("EINVAL no such signal: {}", signo));
  {
    // Let go before the message is sent, since sending may block.
    std::lock_guard lock(shared_->mutex);
    if (!shared_->programs.contains(id_)) return fail("ESRCH the program has ended");
  }
  return shared_->send(wire::Signal{id_, signo}, {});
}

Result<void> GuestProgram::resize(std::uint16_t cols, std::uint16_t rows) {
  // Held through the ioctl, so that finish cannot close the terminal's descriptor meanwhile.
  std::lock_guard lock(shared_->mutex);
  const auto it = shared_->programs.find(id_);
  if (it == shared_->programs.end()) return fail("ESRCH the program has ended");
  if (!it->second->tty) return fail("ENOTTY the program has no terminal");
  winsize size{rows, cols, 0, 0};
  if (::ioctl(it->second->in, TIOCSWINSZ, &size) != 0) return fail_errno(errno, "resize the terminal");
  return {};
}

// --- whether it works here -----------------------------------------------------------------------------------

Result<void> VmSandbox::available(const std::string& launcher) {
  static std::mutex mutex;
  static std::map<std::string, Result<void>> found;
  // Held during the probe: a second caller waits for the result instead of probing too.
  std::lock_guard lock(mutex);
  if (const auto it = found.find(launcher); it != found.end()) return it->second;
  auto probe = [&]() -> Result<void> {
    if (::access(launcher.c_str(), R_OK | X_OK) != 0) return fail_errno(errno, "the launcher " + launcher);
    std::string dir = vm_mount_parent() + "/velkor-probe-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) return fail_errno(errno, "mkdtemp");
    ::chmod(dir.c_str(), 0755);
    // The probe's root is mounted read-only, so the mount points have to be there beforehand.
    for (const char* sub : {"/usr", "/proc", "/dev", "/etc", "/opt"}) ::mkdir((dir + sub).c_str(), 0755);
    auto account = GuestAccount::claim();
    Result<void> result;
    if (!account) {
      result = fail(account.error());
    } else {
      // Lives to the end of this block, so the sandbox has stopped before its root is removed.
      auto sandbox = start({.root = dir, .read_only = true, .launcher = launcher, .uid = account->uid(), .gid = account->gid()});
      if (!sandbox) result = fail(sandbox.error());
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return result;
  };
  return found.emplace(launcher, probe()).first->second;
}

}  // namespace velkor::devkit
