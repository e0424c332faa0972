#include "devkit/sidecar/sandbox.h"

#include "support/spawn_plan.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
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
#include <cstring>
#include <deque>
#include <ranges>
#include <utility>

namespace velkor::devkit {

namespace {

constexpr const char* kBwrap = "/usr/bin/bwrap";
constexpr const char* kSetsid = "/usr/bin/setsid";
constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";
constexpr std::size_t kChunk = 64 * 1024;
// How often the thread looks for the program among pid 1's children until it has appeared (pid 1
// forks it right after setting up the sandbox).
constexpr int kProgramSearchMs = 2;
// The longest the destructor waits for a killed sandbox to be gone.
constexpr int kTeardownMs = 5000;

std::string errno_word(int err) {
  const char* name = ::strerrorname_np(err);
  return name != nullptr ? name : fmt::format("E{}", err);
}
std::unexpected<Error> fail_errno(int err, std::string_view what) {
  return fail(fmt::format("{} {}: {}", errno_word(err), what, std::strerror(err)));
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The descriptor moved above 3 (close-on-exec), so that the child's dup2 onto 0-3 never meets it.
Result<void> lift(int& fd) {
  if (fd > 3) return {};
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 4);
  if (moved < 0) return fail_errno(errno, "fcntl");
  ::close(fd);
  fd = moved;
  return {};
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// `path` (absolute) without ".", ".." and repeated slashes.
std::string normal(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    auto part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto part : parts) out.append("/").append(part);
  return out.empty() ? "/" : out;
}

// What follows `root` in `path` ("" for `root` itself), when `path` is under it; both normal.
std::optional<std::string> rest_under(const std::string& path, const std::string& root) {
  if (root == "/") return path == "/" ? "" : path;
  if (path == root) return "";
  if (path.starts_with(root) && path[root.size()] == '/') return path.substr(root.size());
  return std::nullopt;
}

// Where a path of the sandbox lives on the host, if the sandbox shows it.
std::optional<std::string> host_path_of(const SandboxSetup& setup, const std::string& path) {
  for (auto bind = setup.binds.rbegin(); bind != setup.binds.rend(); ++bind)
    if (auto rest = rest_under(path, normal(bind->sandbox_path))) return bind->host_dir + *rest;
  static const std::pair<std::string, std::string> kShown[] = {
      {"/usr", "/usr"}, {"/bin", "/usr/bin"}, {"/lib", "/usr/lib"}, {"/lib64", "/usr/lib64"}, {"/sbin", "/usr/sbin"}, {"/etc", "/etc"}};
  for (const auto& [inside, outside] : kShown)
    if (auto rest = rest_under(path, inside)) return outside + *rest;
  return std::nullopt;
}

bool runnable(const SandboxSetup& setup, const std::string& path) {
  auto host = host_path_of(setup, path);
  struct stat st{};
  return host && ::stat(host->c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The program's absolute path inside the sandbox.
Result<std::string> resolve_program(const SandboxSetup& setup) {
  const std::string& program = setup.program;
  auto missing = [&] { return fail(fmt::format("ENOENT no such program in the sandbox: {}", program)); };
  if (program.find('/') != std::string::npos) {
    std::string path = normal(program.starts_with('/') ? program : setup.cwd.value_or("/") + "/" + program);
    if (!runnable(setup, path)) return missing();
    return path;
  }
  auto found = setup.env.find("PATH");
  std::string_view search = found != setup.env.end() ? std::string_view(found->second) : kDefaultPath;
  for (auto part : std::views::split(search, ':')) {
    std::string_view dir(part.begin(), part.end());
    if (!dir.starts_with('/')) continue;
    std::string path = normal(fmt::format("{}/{}", dir, program));
    if (runnable(setup, path)) return path;
  }
  return missing();
}

Result<void> check(const SandboxSetup& setup) {
  auto invalid = [](std::string why) { return fail("EINVAL " + why); };
  auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  if (setup.program.empty() || has_nul(setup.program)) return invalid("no program");
  for (const auto& arg : setup.args)
    if (has_nul(arg)) return invalid("an argument holds a NUL byte");
  for (const auto& [name, value] : setup.env)
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value))
      return invalid(fmt::format("invalid environment variable {:?}", name));
  if (setup.cwd && (!setup.cwd->starts_with('/') || has_nul(*setup.cwd))) return invalid("the working directory is not absolute");
  for (const auto& bind : setup.binds) {
    if (!bind.sandbox_path.starts_with('/') || !bind.host_dir.starts_with('/') || has_nul(bind.sandbox_path) || has_nul(bind.host_dir))
      return invalid(fmt::format("bind {} -> {} is not between absolute paths", bind.host_dir, bind.sandbox_path));
    // Not looked at here: a look is a round trip when the source is a FUSE tree, and bubblewrap
    // refuses a missing source anyway.
  }
  return {};
}

}  // namespace

std::vector<std::string> sandbox_args() {
  return {kBwrap,          "--ro-bind",    "/usr",    "/usr",       "--symlink",       "usr/bin", "/bin",         "--symlink",
          "usr/lib",       "/lib",         "--symlink", "usr/lib64", "/lib64",         "--symlink", "usr/sbin",   "/sbin",
          "--ro-bind",     "/etc",         "/etc",    "--proc",     "/proc",           "--dev",   "/dev",         "--unshare-user",
          "--uid",         "1000",         "--gid",   "1000",       "--unshare-pid",   "--cap-drop", "ALL",       "--disable-userns",
          "--die-with-parent", "--clearenv"};
}

namespace {

struct ChildIo {
  int in = -1, out = -1, err = -1;  // or, with a terminal, the path of its slave side
  const char* tty = nullptr;
  int status = -1;  // becomes the child's fd 3
};

// Starts bubblewrap as the plug-in starts its children: in a session of its own, with an empty signal
// mask, every signal at its default, and no descriptors but 0-2 (and 3 for its status).
Result<pid_t> spawn_bwrap(const std::vector<std::string>& args, const ChildIo& io) {
  SpawnPlan plan(POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t* actions = plan.actions();

  if (io.tty != nullptr) {
    // Not bubblewrap's controlling terminal: the program takes it inside the sandbox.
    posix_spawn_file_actions_addopen(actions, STDIN_FILENO, io.tty, O_RDWR | O_NOCTTY, 0);
    posix_spawn_file_actions_adddup2(actions, STDIN_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(actions, STDIN_FILENO, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_adddup2(actions, io.in, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(actions, io.out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(actions, io.err, STDERR_FILENO);
  }
  if (io.status >= 0) posix_spawn_file_actions_adddup2(actions, io.status, 3);
  posix_spawn_file_actions_addclosefrom_np(actions, io.status >= 0 ? 4 : 3);

  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char* no_env[] = {nullptr};
  pid_t pid = 0;
  if (int rc = ::posix_spawn(&pid, kBwrap, actions, plan.attr(), argv.data(), no_env); rc != 0) return fail_errno(rc, "spawn bubblewrap");
  return pid;
}

struct Link {
  pid_t pid;
  pid_t ppid;
};

std::optional<pid_t> parent_of(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view text(buf, static_cast<std::size_t>(n));
  // "pid (comm) state ppid ...": the command may hold anything, so look after its last ')'.
  auto close = text.rfind(')');
  if (close == std::string_view::npos || close + 4 >= text.size()) return std::nullopt;
  text.remove_prefix(close + 4);
  int ppid = 0;
  if (std::from_chars(text.data(), text.data() + text.size(), ppid).ec != std::errc{}) return std::nullopt;
  return ppid;
}

// Every live process of the host with its parent.
std::vector<Link> process_links() {
  std::vector<Link> links;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return links;
  while (dirent* entry = ::readdir(dir)) {
    int pid = 0;
    std::string_view name(entry->d_name);
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr != name.data() + name.size() || pid <= 0) continue;
    if (auto ppid = parent_of(pid)) links.push_back({pid, *ppid});
  }
  ::closedir(dir);
  return links;
}

std::optional<int> number_after(std::string_view text, std::string_view key) {
  auto at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  text.remove_prefix(at + key.size());
  while (!text.empty() && (text.front() == ' ' || text.front() == ':')) text.remove_prefix(1);
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number cut short by the end of what has arrived so far is read again later.
  if (ec != std::errc{} || end == text.data() + text.size()) return std::nullopt;
  return value;
}

Result<void> probe() {
  if (::access(kBwrap, X_OK) != 0) return fail(fmt::format("bubblewrap is not installed: {}: {}", kBwrap, std::strerror(errno)));
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail_errno(errno, "pipe");
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto lifted = lift(pipe_fds[1]);
  if (lifted) lifted = lift(null);
  auto args = sandbox_args();
  args.push_back("/usr/bin/true");
  Result<pid_t> pid = lifted ? spawn_bwrap(args, ChildIo{null, pipe_fds[1], pipe_fds[1]}) : std::unexpected(lifted.error());
  close_fd(pipe_fds[1]);
  close_fd(null);
  std::string said;
  if (pid) {
    char buf[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) != 0;) {
      if (n > 0) said.append(buf, static_cast<std::size_t>(n));
      else if (errno != EINTR) break;
    }
  }
  close_fd(pipe_fds[0]);
  if (!pid) return fail(pid.error().context("bubblewrap cannot be started"));
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
  return fail(fmt::format("bubblewrap cannot make the sandbox (user and pid namespaces, mounts of /proc and /dev): {}",
                          said.empty() ? fmt::format("exit status {}", status) : said));
}

}  // namespace

Result<void> SandboxedProcess::available() {
  static const Result<void> result = probe();
  return result;
}

SandboxedProcess::SandboxedProcess(SandboxSetup setup, Callbacks callbacks) : setup_(std::move(setup)), callbacks_(std::move(callbacks)) {}

Result<std::unique_ptr<SandboxedProcess>> SandboxedProcess::start(SandboxSetup setup, Callbacks callbacks) {
  TRY(check(setup));
  std::string program = TRY(resolve_program(setup));
  const std::string cwd = normal(setup.cwd.value_or("/"));

  std::vector<std::string> argv = sandbox_args();
  for (const auto& [name, value] : setup.env) argv.insert(argv.end(), {"--setenv", name, value});
  for (const auto& bind : setup.binds)
    argv.insert(argv.end(), {bind.read_only ? "--ro-bind" : "--bind", bind.host_dir, bind.sandbox_path});
  if (cwd != "/") {
    // Made in the sandbox only when it is not there already (bubblewrap's making costs more than a look).
    const auto host = host_path_of(setup, cwd);
    struct stat st{};
    if (!host || ::stat(host->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) argv.insert(argv.end(), {"--dir", cwd});
  }
  argv.insert(argv.end(), {"--chdir", cwd, "--json-status-fd", "3"});
  if (setup.tty) {
    // The program leads a session of its own with the terminal as its controlling terminal, so a shell's
    // job control finds its own process group in the foreground (bubblewrap's, of the host, is not
    // seen in the pid namespace). setsid finds the program by name as the sandbox's exec would, which
    // searches /bin:/usr/bin when the env has no PATH.
    if (::access(kSetsid, X_OK) != 0) return fail(fmt::format("ENOSYS {} is missing: no terminal programs here", kSetsid));
    const bool by_name = setup.program.find('/') == std::string::npos &&
                         (setup.env.contains("PATH") || program == "/bin/" + setup.program ||
                          program == "/usr/bin/" + setup.program);
    argv.insert(argv.end(), {kSetsid, "--ctty", by_name ? setup.program : program});
  } else {
    argv.insert(argv.end(), {"--argv0", setup.program, program});
  }
  argv.insert(argv.end(), setup.args.begin(), setup.args.end());

  std::unique_ptr<SandboxedProcess> process(new SandboxedProcess(std::move(setup), std::move(callbacks)));
  TRY(process->prepare());
  process->thread_ = std::thread(&SandboxedProcess::run, process.get(), std::move(argv));
  std::unique_lock lock(process->mutex_);
  process->changed_.wait(lock, [&] { return process->launched_.has_value(); });
  if (!*process->launched_) {
    auto error = process->launched_->error();
    lock.unlock();
    return fail(std::move(error));
  }
  return process;
}

Result<void> SandboxedProcess::prepare() {
  int fds[2];
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return fail_errno(errno, "pipe");
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail_errno(errno, "pipe");
  status_ = fds[0];
  child_status_ = fds[1];
  if (setup_.tty) {
    winsize size{setup_.rows, setup_.cols, 0, 0};
    int master = -1, slave = -1;
    char name[256];
    if (::openpty(&master, &slave, name, nullptr, &size) != 0) return fail_errno(errno, "openpty");
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    // Our copy of the slave side stays open until bubblewrap has opened its own.
    out_[0] = in_ = master;
    child_in_ = slave;
    tty_name_ = name;
  } else {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return fail_errno(errno, "socketpair");
    in_ = fds[0];
    child_in_ = fds[1];
    for (int channel = 0; channel < 2; ++channel) {
      if (::pipe2(fds, O_CLOEXEC) != 0) return fail_errno(errno, "pipe");
      out_[channel] = fds[0];
      (channel == 0 ? child_out_ : child_err_) = fds[1];
    }
    TRY(lift(child_out_));
    TRY(lift(child_err_));
  }
  TRY(lift(child_in_));
  TRY(lift(child_status_));
  for (int fd : {in_, out_[0], out_[1], status_})
    if (fd >= 0) set_nonblocking(fd);
  return {};
}

void SandboxedProcess::run(std::vector<std::string> argv) {
  auto launched = spawn(argv);
  close_fd(child_in_);
  close_fd(child_out_);
  close_fd(child_err_);
  close_fd(child_status_);
  {
    std::lock_guard lock(mutex_);
    launched_ = launched;
    if (!launched) ended_ = program_search_over_ = true;
  }
  changed_.notify_all();
  if (launched) serve();
}

Result<void> SandboxedProcess::spawn(const std::vector<std::string>& argv) {
  ChildIo io{child_in_, child_out_, child_err_, setup_.tty ? tty_name_.c_str() : nullptr, child_status_};
  pid_t pid = TRY(spawn_bwrap(argv, io));
  int pidfd = open_pidfd(pid);
  if (pidfd < 0) {
    int err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return fail_errno(err, "pidfd_open");
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  bwrap_pid_ = pid;
  bwrap_pidfd_ = pidfd;
  return {};
}

void SandboxedProcess::wake() const {
  char byte = 0;
  [[maybe_unused]] auto n = ::write(wake_[1], &byte, 1);
}

void SandboxedProcess::serve() {
  std::vector<char> buffer(kChunk);
  std::string status_text;
  bool out_open[2] = {true, !setup_.tty};
  bool status_open = true;
  std::optional<int> bwrap_code;

  auto drain_status = [&] {
    while (status_open) {
      ssize_t n = ::read(status_, buffer.data(), buffer.size());
      if (n > 0) {
        status_text.append(buffer.data(), static_cast<std::size_t>(n));
        take_status(status_text);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        status_open = false;
      } else if (errno == EAGAIN) {
        break;
      }
    }
  };

  for (;;) {
    bool want_write, searching, stopping;
    {
      std::lock_guard lock(mutex_);
      want_write = !input_closed_ && (!input_.empty() || input_close_asked_);
      searching = !program_search_over_ && init_pid_ > 0 && program_pidfd_ < 0;
      stopping = stopping_;
    }
    if (bwrap_code && (stopping || (!out_open[0] && !out_open[1]))) break;

    enum Slot { kOut0, kOut1, kStatus, kBwrap, kWake, kIn, kSlots };
    pollfd polls[kSlots] = {
        {out_open[0] ? out_[0] : -1, POLLIN, 0},
        {out_open[1] ? out_[1] : -1, POLLIN, 0},
        {status_open ? status_ : -1, POLLIN, 0},
        {bwrap_code ? -1 : bwrap_pidfd_, POLLIN, 0},
        {wake_[0], POLLIN, 0},
        {want_write ? in_ : -1, POLLOUT, 0},
    };
    if (::poll(polls, kSlots, searching ? kProgramSearchMs : -1) < 0 && errno != EINTR) break;

    if (polls[kWake].revents != 0) {
      char drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    for (int channel = 0; channel < 2; ++channel) {
      if (polls[channel].revents == 0) continue;
      ssize_t n = ::read(out_[channel], buffer.data(), buffer.size());
      if (n > 0) {
        bool wanted;
        {
          std::lock_guard lock(mutex_);
          wanted = !stopping_ && callbacks_.on_output;
        }
        if (wanted) callbacks_.on_output(channel, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        out_open[channel] = false;  // the end, or EIO once no one holds the terminal
      }
    }
    if (polls[kStatus].revents != 0) drain_status();
    if (polls[kIn].revents != 0) write_input();
    if (polls[kBwrap].revents != 0) {
      siginfo_t info{};
      if (::waitid(P_PIDFD, static_cast<id_t>(bwrap_pidfd_), &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0) {
        bwrap_code = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
      } else if (errno == ECHILD) {
        bwrap_code = 127;  // reaped behind our back; nothing more to learn
      }
      if (bwrap_code) {
        drain_status();  // its "exit-code" was written before it ended
        std::lock_guard lock(mutex_);
        ended_ = program_search_over_ = input_closed_ = true;
        input_.clear();
      }
      if (bwrap_code) changed_.notify_all();
    }
    if (searching) find_program();
  }

  std::optional<int> code;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    code = reported_code_ ? reported_code_ : bwrap_code;
  }
  if (callbacks_.on_exit) callbacks_.on_exit(code.value_or(-1));
}

void SandboxedProcess::take_status(std::string_view text) {
  auto child = number_after(text, "\"child-pid\"");
  auto code = number_after(text, "\"exit-code\"");
  std::lock_guard lock(mutex_);
  if (code) reported_code_ = code;
  if (!child || init_pid_ > 0) return;
  int pidfd = open_pidfd(*child);
  // The pid is ours only while it is still bubblewrap's child.
  if (pidfd >= 0 && parent_of(*child) != bwrap_pid_) close_fd(pidfd);
  if (pidfd < 0) {
    program_search_over_ = true;
    return;
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  init_pid_ = *child;
  init_pidfd_ = pidfd;
  if (stopping_) send_signal(init_pidfd_, SIGKILL);
}

void SandboxedProcess::find_program() {
  pid_t init;
  {
    std::lock_guard lock(mutex_);
    init = init_pid_;
  }
  for (const Link& link : process_links()) {
    if (link.ppid != init) continue;
    int pidfd = open_pidfd(link.pid);
    if (pidfd < 0) continue;
    if (parent_of(link.pid) != init) {
      ::close(pidfd);
      continue;
    }
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    {
      std::lock_guard lock(mutex_);
      program_pid_ = link.pid;
      program_pidfd_ = pidfd;
      program_search_over_ = true;
    }
    changed_.notify_all();
    return;
  }
}

void SandboxedProcess::write_input() {
  std::string chunk;
  {
    std::lock_guard lock(mutex_);
    chunk = input_.substr(0, kChunk);
  }
  ssize_t n = 0;
  if (!chunk.empty()) {
    n = setup_.tty ? ::write(in_, chunk.data(), chunk.size()) : ::send(in_, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  }
  std::lock_guard lock(mutex_);
  if (n < 0) {  // the program's side is gone
    input_closed_ = true;
    input_.clear();
    return;
  }
  input_.erase(0, static_cast<std::size_t>(n));
  if (input_.empty() && input_close_asked_) {
    input_closed_ = true;
    if (!setup_.tty) ::shutdown(in_, SHUT_WR);
  }
}

Result<void> SandboxedProcess::write_stdin(std::string_view bytes) {
  {
    std::lock_guard lock(mutex_);
    if (input_closed_ || input_close_asked_) return fail("EPIPE the program's input is closed");
    if (bytes.empty()) return {};
    input_.append(bytes);
    last_input_ended_line_ = bytes.back() == '\n';
  }
  wake();
  return {};
}

Result<void> SandboxedProcess::close_stdin() {
  {
    std::lock_guard lock(mutex_);
    if (input_closed_ || input_close_asked_) return {};
    input_close_asked_ = true;
    if (setup_.tty) {
      termios modes{};
      char eof = 4;  // ^D
      if (::tcgetattr(in_, &modes) == 0 && modes.c_cc[VEOF] != _POSIX_VDISABLE) eof = static_cast<char>(modes.c_cc[VEOF]);
      input_.append(last_input_ended_line_ ? 1 : 2, eof);
    }
  }
  wake();
  return {};
}

Result<void> SandboxedProcess::signal(int signo) {
  if (signo <= 0 || signo > SIGRTMAX) return fail(fmt::format("EINVAL no such signal: {}", signo));
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return program_search_over_ || stopping_; });
  if (program_pidfd_ < 0 || ended_) return fail("ESRCH the program has ended");
  if (send_signal(program_pidfd_, signo) != 0) {
    if (errno == ESRCH) return fail("ESRCH the program has ended");
    return fail_errno(errno, "signal");
  }
  return {};
}

Result<void> SandboxedProcess::resize(std::uint16_t cols, std::uint16_t rows) {
  if (!setup_.tty) return fail("ENOTTY the program has no terminal");
  winsize size{rows, cols, 0, 0};
  if (::ioctl(in_, TIOCSWINSZ, &size) != 0) return fail_errno(errno, "resize the terminal");
  std::lock_guard lock(mutex_);
  if (program_pidfd_ >= 0 && !ended_) send_signal(program_pidfd_, SIGWINCH);
  return {};
}

std::optional<pid_t> SandboxedProcess::program_pid(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return program_search_over_ || stopping_; });
  if (program_pid_ <= 0) return std::nullopt;
  return program_pid_;
}

std::vector<SandboxProcessEntry> SandboxedProcess::pids() const {
  pid_t init, program;
  {
    std::lock_guard lock(mutex_);
    if (ended_ || init_pid_ <= 0) return {};
    init = init_pid_;
    program = program_pid_;
  }
  auto links = process_links();
  // The program first, then the rest of pid 1's family, breadth first.
  if (auto it = std::ranges::find(links, program, &Link::pid); it != links.end()) std::rotate(links.begin(), it, it + 1);
  std::vector<SandboxProcessEntry> out;
  std::deque<pid_t> parents{init};
  while (!parents.empty()) {
    pid_t parent = parents.front();
    parents.pop_front();
    for (const Link& link : links) {
      if (link.ppid != parent) continue;
      out.push_back({link.pid, link.ppid});
      parents.push_back(link.pid);
    }
  }
  return out;
}

SandboxedProcess::~SandboxedProcess() {
  // Pid 1 of the sandbox takes everything in it along, and bubblewrap ends with it. Until bubblewrap
  // has named it, its pid 1 is found among bubblewrap's children.
  std::vector<int> inits;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (init_pidfd_ >= 0) {
      send_signal(init_pidfd_, SIGKILL);
    } else if (bwrap_pidfd_ >= 0 && !ended_) {
      for (const Link& link : process_links()) {
        if (link.ppid != bwrap_pid_) continue;
        int pidfd = open_pidfd(link.pid);
        if (pidfd >= 0 && parent_of(link.pid) == bwrap_pid_ && send_signal(pidfd, SIGKILL) == 0) inits.push_back(pidfd);
        else if (pidfd >= 0) ::close(pidfd);
      }
      send_signal(bwrap_pidfd_, SIGKILL);
    }
  }
  changed_.notify_all();
  if (wake_[1] >= 0) wake();
  if (thread_.joinable()) thread_.join();
  // Pid 1 ends only once the rest of its namespace has ended.
  if (init_pidfd_ >= 0) inits.push_back(std::exchange(init_pidfd_, -1));
  for (int pidfd : inits) {
    pollfd ended{pidfd, POLLIN, 0};
    ::poll(&ended, 1, kTeardownMs);
    ::close(pidfd);
  }
  for (int* fd : {&out_[0], &out_[1], &status_, &wake_[0], &wake_[1], &bwrap_pidfd_, &init_pidfd_, &program_pidfd_, &child_in_,
                  &child_out_, &child_err_, &child_status_})
    close_fd(*fd);
  if (!setup_.tty) close_fd(in_);  // else it is out_[0]
}

}  // namespace velkor::devkit
