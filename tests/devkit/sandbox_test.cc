// A VM's sandbox over a root folder of the host: its programs' output, input, exits, signals and
// terminals, what they can see of the host and as whom, their network, their bound, the process table,
// and the end of everything with the object.
#include "devkit/sidecar/guest_limits.h"
#include "devkit/sidecar/sandbox.h"
#include "testing/host_processes.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velkor::devkit::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kLauncher = DEV_LAUNCHER_PATH;

#define SKIP_WITHOUT_SANDBOX() \
  if (auto ok = VmSandbox::available(kLauncher); !ok) GTEST_SKIP() << ok.error().text()

// What the callbacks told, with waits for it.
struct Record {
  std::mutex mutex;
  std::condition_variable changed;
  std::string out[2];
  std::optional<int> code;
  int exits = 0;
  bool output_after_exit = false;

  ProgramCallbacks callbacks() {
    return {[this](int channel, std::string_view bytes) {
              std::lock_guard lock(mutex);
              output_after_exit = output_after_exit || exits > 0;
              out[channel].append(bytes);
              changed.notify_all();
            },
            [this](int c) {
              std::lock_guard lock(mutex);
              ++exits;
              code = c;
              changed.notify_all();
            }};
  }
  bool wait(const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, done);
  }
  bool wait_output(int channel, std::string_view text) {
    return wait([&] { return out[channel].find(text) != std::string::npos; });
  }
  std::optional<int> wait_exit() {
    wait([&] { return code.has_value(); });
    std::lock_guard lock(mutex);
    return code;
  }
};

ProgramSetup sh(std::string script) { return {.program = "sh", .args = {"-c", std::move(script)}}; }

std::string read_file(const fs::path& path) { return velkor::testing::read_text(path); }
using velkor::testing::host_processes;

// Polls `condition` until it holds, for at most 20 s.
template <class F>
bool eventually(F condition) {
  for (const auto deadline = std::chrono::steady_clock::now() + 20s;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// A root folder of the host laid out as a VM's tree is (mount points of the sandbox's own folders,
// the links into /usr, a /workspace the guest may write), and a sandbox over it.
struct Vm {
  fs::path root;
  std::optional<GuestAccount> account;
  std::unique_ptr<VmSandbox> sandbox;

  explicit Vm(int cgroup_procs = -1, std::size_t max_processes = 4096) {
    std::string dir = (fs::temp_directory_path() / "sandbox-test-XXXXXX").string();
    root = ::mkdtemp(dir.data());
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    for (const char* d : {"usr", "etc", "proc", "dev", "opt"}) fs::create_directory(root / d);
    for (const char* l : {"bin", "lib", "lib64", "sbin"}) fs::create_symlink(std::string("usr/") + l, root / l);
    fs::create_directory(root / "workspace");
    fs::permissions(root / "workspace", fs::perms::all);
    auto claimed = GuestAccount::claim();
    if (!claimed) return;
    account = std::move(*claimed);
    auto started = VmSandbox::start({.root = root.string(),
                                     .launcher = kLauncher,
                                     .uid = account->uid(),
                                     .gid = account->gid(),
                                     .cgroup_procs = cgroup_procs,
                                     .max_processes = max_processes});
    if (started) sandbox = std::move(*started);
    else ADD_FAILURE() << started.error().text();
  }
  ~Vm() {
    sandbox.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Runs a program to its end; its output.
  Record& run(ProgramSetup setup, Record& record) {
    auto program = sandbox->run(std::move(setup), record.callbacks());
    EXPECT_TRUE(program) << program.error().text();
    if (program) (*program)->close_stdin();
    EXPECT_TRUE(record.wait_exit().has_value());
    return record;
  }
  std::size_t count(std::string_view command) const {
    std::size_t n = 0;
    for (const auto& p : sandbox->processes())
      if (!p.cmdline.empty() && p.cmdline[0] == command) ++n;
    return n;
  }
};

TEST(VmSandbox, RunsProgramsAndConfinesThem) {
  SKIP_WITHOUT_SANDBOX();
  Vm vm;
  ASSERT_TRUE(vm.sandbox);
  const fs::path hidden = vm.root.parent_path() / fmt::format("hidden-{}", ::getpid());
  std::ofstream(hidden) << "no\n";

  struct Case {
    const char* name;
    ProgramSetup setup;
    std::string input;  // written, then the input is closed
    std::string out, err_part;
    int code;
  };
  ProgramSetup env = sh("echo \"$FOO:$HOME:$(id -u):$(id -g):$(id -un)\"");
  env.env = {{"FOO", "bar"}, {"PATH", "/usr/bin"}};
  ProgramSetup made = sh("echo hi > made; pwd");
  made.cwd = "/workspace/sub/dir";
  const Case cases[] = {
      {"both channels and the code", sh("echo out; echo err >&2; exit 3"), "", "out\n", "err", 3},
      {"input to the end", {.program = "wc", .args = {"-c"}}, "hello", "5\n", "", 0},
      {"only the environment given, as the guest", env, "", "bar::1000:1000:user\n", "", 0},
      {"/usr read-only", {.program = "/usr/bin/touch", .args = {"/usr/x"}}, "", "", "Read-only file system", 1},
      {"/etc read-only", sh("echo x > /etc/passwd"), "", "", "Read-only file system", 2},
      {"the host's secrets unseen", {.program = "head", .args = {"-c", "1", "/etc/shadow"}}, "", "", "No such file", 1},
      {"the host beyond the root unseen", {.program = "cat", .args = {hidden.string()}}, "", "", "No such file", 1},
      {"the root written, in a made working directory", made, "", "/workspace/sub/dir\n", "", 0},
      {"a network of its own", sh("cat /proc/net/dev | tail -n +3 | cut -d: -f1 | tr -d ' '"), "", "lo\n", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record record;
    auto program = vm.sandbox->run(c.setup, record.callbacks());
    ASSERT_TRUE(program) << program.error().text();
    if (!c.input.empty()) ASSERT_TRUE((*program)->write_stdin(c.input));
    ASSERT_TRUE((*program)->close_stdin());
    EXPECT_EQ(record.wait_exit(), c.code);
    std::lock_guard lock(record.mutex);
    EXPECT_EQ(record.out[0], c.out);
    EXPECT_NE(record.out[1].find(c.err_part), std::string::npos) << record.out[1];
    EXPECT_EQ(record.exits, 1);
    EXPECT_FALSE(record.output_after_exit);
  }
  EXPECT_FALSE(fs::exists("/usr/x"));
  EXPECT_EQ(read_file(vm.root / "workspace/sub/dir/made"), "hi\n");
  fs::remove(hidden);

  // On the host the sandbox is the VM's account, not root.
  const pid_t init = vm.sandbox->init_host_pid();
  std::istringstream map(read_file(fmt::format("/proc/{}/uid_map", init)));
  std::uint64_t inside = 0, outside = 0;
  map >> inside >> outside;
  EXPECT_EQ(inside, 1000u);
  EXPECT_EQ(outside, vm.account->uid());
  if (::geteuid() == 0) EXPECT_NE(outside, 0u);
}

TEST(VmSandbox, RefusesProgramsItCannotSeeAndLooksNothingUpOnTheHost) {
  SKIP_WITHOUT_SANDBOX();
  Vm vm;
  ASSERT_TRUE(vm.sandbox);
  // A link out of the root to a host folder that holds a program: inside, it leads nowhere.
  const fs::path outside = vm.root.parent_path() / fmt::format("outside-{}", ::getpid());
  fs::create_directory(outside);
  fs::copy_file("/usr/bin/true", outside / "prog");
  fs::create_directory_symlink(outside, vm.root / "workspace/out");
  ProgramSetup no_path{.program = "sh", .env = {{"PATH", "/nowhere"}}};
  for (const ProgramSetup& setup : {ProgramSetup{.program = "no-such-program"}, ProgramSetup{.program = "/usr/bin/no-such-program"},
                                    ProgramSetup{.program = fs::canonical("/proc/self/exe").string()}, no_path,
                                    ProgramSetup{.program = "/workspace/out/prog"}, ProgramSetup{.program = "/workspace/none/prog"}}) {
    SCOPED_TRACE(setup.program);
    Record record;
    auto program = vm.sandbox->run(setup, record.callbacks());
    ASSERT_FALSE(program);
    EXPECT_EQ(program.error().text(), "ENOENT no such program in the sandbox: " + setup.program);
  }
  ProgramSetup in_link = sh("pwd");
  in_link.cwd = "/workspace/out";
  Record record;
  auto program = vm.sandbox->run(in_link, record.callbacks());
  ASSERT_FALSE(program);
  EXPECT_TRUE(program.error().text().starts_with("ENOENT cannot enter the working directory /workspace/out")) << program.error().text();
  fs::remove_all(outside);
}

TEST(VmSandbox, SignalsReachTheProgram) {
  SKIP_WITHOUT_SANDBOX();
  Vm vm;
  ASSERT_TRUE(vm.sandbox);
  for (auto [signo, code] : {std::pair{SIGTERM, 143}, std::pair{SIGKILL, 137}}) {
    // Sent once the program runs, and sent at once after the launch, which waits for the program.
    for (const bool launched : {false, true}) {
      SCOPED_TRACE(fmt::format("signal {}{}", signo, launched ? " right after the launch" : ""));
      Record record;
      const ProgramSetup setup{.program = "sleep", .args = {"30"}};
      auto program = launched ? vm.sandbox->launch(setup, record.callbacks(), [](Result<std::optional<pid_t>>) {})
                              : vm.sandbox->run(setup, record.callbacks());
      ASSERT_TRUE(program) << program.error().text();
      ASSERT_TRUE((*program)->signal(signo));
      EXPECT_EQ(record.wait_exit(), code);
      EXPECT_FALSE((*program)->signal(SIGTERM));
    }
  }
}

// A signal sent as soon as the start has gone to the launcher, before the program has even been
// forked, waits for the program: it ends the program itself, and its keeper reports the program.
TEST(VmSandbox, ASignalRightAfterTheStartEndsTheProgramItself) {
  SKIP_WITHOUT_SANDBOX();
  Vm vm;
  ASSERT_TRUE(vm.sandbox);
  for (int round = 0; round < 20; ++round) {
    const auto [signo, code] = round % 2 == 0 ? std::pair{SIGTERM, 143} : std::pair{SIGKILL, 137};
    SCOPED_TRACE(fmt::format("round {}, signal {}", round, signo));
    Record record;
    std::optional<bool> executed;
    auto program = vm.sandbox->launch({.program = "sleep", .args = {"30"}}, record.callbacks(),
                                      [&](Result<std::optional<pid_t>> pid) {
                                        std::lock_guard lock(record.mutex);
                                        executed = pid && pid->has_value();
                                      });
    ASSERT_TRUE(program) << program.error().text();
    ASSERT_TRUE((*program)->signal(signo));
    EXPECT_EQ(record.wait_exit(), code);
    std::lock_guard lock(record.mutex);
    EXPECT_EQ(executed, true) << "the program ran";
  }
}

TEST(VmSandbox, AProgramsEndIsTheEndOfWhatItStarted) {
  SKIP_WITHOUT_SANDBOX();
  Vm vm;
  ASSERT_TRUE(vm.sandbox);
  Record record;
  // Children in the background, one in a session of its own, one that closed its output.
  vm.run(sh("sleep 30.1 & setsid sleep 30.1 & sleep 30.1 >&- 2>&- & echo started"), record);
  EXPECT_EQ(record.code, 0);
  EXPECT_EQ(record.out[0], "started\n");
  EXPECT_EQ(vm.count("sleep"), 0u);

  // The table shows the sandbox as its programs see it: pid 1 first, a program under its keeper.
  Record sleeper;
  // Its argument its own, so that it is found anywhere on this host once the sandbox has gone.
  const std::string seconds = fmt::format("30.2{}", ::getpid());
  auto program = vm.sandbox->run(sh(fmt::format("sleep {} & echo ready; wait", seconds)), sleeper.callbacks());
  ASSERT_TRUE(program) << program.error().text();
  ASSERT_TRUE(sleeper.wait_output(0, "ready"));
  ASSERT_TRUE(eventually([&] { return vm.count("sleep") == 1; }));
  EXPECT_EQ(host_processes({"sleep", seconds}, true), 1u);
  const auto table = vm.sandbox->processes();
  ASSERT_GE(table.size(), 4u);
  EXPECT_EQ(table[0].pid, 1);
  const auto shell = std::ranges::find(table, *(*program)->pid(), &GuestProcess::pid);
  ASSERT_NE(shell, table.end());
  EXPECT_EQ(shell->cmdline, (std::vector<std::string>{"sh", "-c", fmt::format("sleep {} & echo ready; wait", seconds)}));
  EXPECT_EQ(shell->sid, shell->pid);
  const auto child = std::ranges::find(table, std::vector<std::string>{"sleep", seconds}, &GuestProcess::cmdline);
  ASSERT_NE(child, table.end());
  EXPECT_EQ(child->ppid, shell->pid);

  // The object's end is the sandbox's, also for a program deaf to SIGTERM that never reads its input.
  ASSERT_TRUE((*program)->write_stdin(std::string(1 << 20, 'x')));
  const pid_t init = vm.sandbox->init_host_pid();
  const auto begun = std::chrono::steady_clock::now();
  vm.sandbox.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  EXPECT_TRUE(eventually([&] { return host_processes({"sleep", seconds}, true) == 0; }));
  EXPECT_TRUE(eventually([&] { return std::string_view(read_file(fmt::format("/proc/{}/stat", init))).find(") Z ") != std::string::npos ||
                                      ::kill(init, 0) != 0; }));  // gone, or a zombie its adopter has not reaped yet
  std::lock_guard lock(sleeper.mutex);
  EXPECT_EQ(sleeper.exits, 0);
}

// Forks `n` sleepers (a shell gives up at its first failed fork; this goes on), says "spawned", waits.
ProgramSetup forks(int n, std::string seconds) {
  return {.program = "python3",
          .args = {"-c", fmt::format("import os, time\nfor i in range({}):\n  try:\n    if os.fork() == 0: os.execv('/bin/sleep', "
                                     "['sleep', '{}'])\n  except OSError: pass\nprint('spawned', flush=True)\ntime.sleep(60)",
                                     n, seconds)}};
}

TEST(VmSandbox, ItsProcessesAreBounded) {
  SKIP_WITHOUT_SANDBOX();
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no python3 to fork with";
  // With a cgroup where this host has one, and with RLIMIT_NPROC under the VM's own uid.
  auto bound = ProcessBound::make(fmt::format("sandbox-test-{}", ::getpid()), 48);
  for (int procs : {bound.procs_fd(), -1}) {
    SCOPED_TRACE(procs >= 0 ? "cgroup" : "rlimit");
    Vm vm(procs, 48);
    ASSERT_TRUE(vm.sandbox);
    Record bomb;
    auto program = vm.sandbox->run(forks(200, "30.3"), bomb.callbacks());
    ASSERT_TRUE(program) << program.error().text();
    ASSERT_TRUE(bomb.wait_output(0, "spawned"));
    EXPECT_LE(vm.sandbox->processes().size(), 48u);
    EXPECT_TRUE(eventually([&] { return vm.count("sleep") >= 30; }));  // those that got a process
    // At the bound a start fails at once; the bomb's end makes room again.
    Record refused;
    auto more = vm.sandbox->run({.program = "true"}, refused.callbacks());
    ASSERT_FALSE(more);
    EXPECT_TRUE(more.error().text().starts_with("EAGAIN")) << more.error().text();
    ASSERT_TRUE((*program)->signal(SIGKILL));
    EXPECT_EQ(bomb.wait_exit(), 137);
    Record again;
    vm.run({.program = "true"}, again);
    EXPECT_EQ(again.code, 0);
    if (bound.procs_fd() < 0) break;  // no cgroup here: the second round is the first one's way
  }
}

// A server on a port of the sandbox's loopback: it answers one line, its name, to every connection.
ProgramSetup server(std::uint16_t port, std::string name) {
  return sh(fmt::format(
      "exec python3 -c 'import socket\ns = socket.socket()\ns.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "s.bind((\"127.0.0.1\", {}))\ns.listen()\nprint(\"listening\", flush=True)\n"
      "while True:\n  c, _ = s.accept()\n  c.sendall(b\"{}\\n\")\n  c.close()'",
      port, name));
}

std::string read_socket(int fd) {
  pollfd ready{fd, POLLOUT, 0};
  ::poll(&ready, 1, 5000);
  std::string text;
  char buf[256];
  for (int i = 0; i < 100; ++i) {
    pollfd in{fd, POLLIN, 0};
    if (::poll(&in, 1, 5000) != 1) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

TEST(VmSandbox, EachHasANetworkOfItsOwn) {
  SKIP_WITHOUT_SANDBOX();
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no python3 for a server";
  Vm one, two;
  ASSERT_TRUE(one.sandbox && two.sandbox);
  // Both on the same port; neither is the host's.
  constexpr std::uint16_t kPort = 38123;
  Record first, second;
  auto a = one.sandbox->run(server(kPort, "one"), first.callbacks());
  auto b = two.sandbox->run(server(kPort, "two"), second.callbacks());
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(first.wait_output(0, "listening"));
  ASSERT_TRUE(second.wait_output(0, "listening"));
  auto to_one = one.sandbox->connect(kPort);
  auto to_two = two.sandbox->connect(kPort);
  ASSERT_TRUE(to_one && to_two);
  EXPECT_EQ(read_socket(*to_one), "one\n");
  EXPECT_EQ(read_socket(*to_two), "two\n");

  const int host = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(kPort);
  EXPECT_NE(::connect(host, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(host);
  // A port nobody serves in the sandbox is refused there.
  auto nobody = one.sandbox->connect(kPort + 1);
  ASSERT_TRUE(nobody);
  pollfd decided{*nobody, POLLOUT, 0};
  ::poll(&decided, 1, 5000);
  int error = 0;
  socklen_t size = sizeof error;
  ::getsockopt(*nobody, SOL_SOCKET, SO_ERROR, &error, &size);
  EXPECT_EQ(error, ECONNREFUSED);
  ::close(*nobody);
}

TEST(VmSandbox, GivesATerminal) {
  SKIP_WITHOUT_SANDBOX();
  Vm vm;
  ASSERT_TRUE(vm.sandbox);
  {
    Record record;
    ProgramSetup setup = sh("stty size; read line; stty size");
    setup.tty = true;
    setup.cols = 100;
    setup.rows = 40;
    auto program = vm.sandbox->run(setup, record.callbacks());
    ASSERT_TRUE(program) << program.error().text();
    ASSERT_TRUE(record.wait_output(0, "40 100\r\n"));
    ASSERT_TRUE((*program)->resize(120, 50));
    ASSERT_TRUE((*program)->write_stdin("go\n"));
    EXPECT_EQ(record.wait_exit(), 0);
    EXPECT_NE(record.out[0].find("50 120\r\n"), std::string::npos) << record.out[0];
    EXPECT_EQ(record.out[1], "");
  }
  {
    // An unfinished line, then the end of the input.
    Record record;
    auto program = vm.sandbox->run({.program = "wc", .args = {"-c"}, .tty = true}, record.callbacks());
    ASSERT_TRUE(program) << program.error().text();
    ASSERT_TRUE((*program)->write_stdin("abc"));
    ASSERT_TRUE((*program)->close_stdin());
    EXPECT_EQ(record.wait_exit(), 0);
    EXPECT_NE(record.out[0].find("3\r\n"), std::string::npos) << record.out[0];
    EXPECT_FALSE((*program)->write_stdin("more"));
  }
  {
    // An interactive shell leads the terminal's session: a command's group is the foreground, and the
    // shell's exit status is its own.
    Record record;
    auto program = vm.sandbox->run({.program = "sh", .tty = true}, record.callbacks());
    ASSERT_TRUE(program) << program.error().text();
    ASSERT_TRUE((*program)->write_stdin("echo $$ $0; cut -d' ' -f5,6,8 /proc/self/stat; exit 3\n"));
    EXPECT_EQ(record.wait_exit(), 3);
    EXPECT_TRUE(std::regex_search(record.out[0], std::regex("\\b([0-9]+) sh\r\n([0-9]+) \\1 \\2\r\n"))) << record.out[0];
    EXPECT_EQ(record.out[0].find("Cannot set tty"), std::string::npos) << record.out[0];
  }
  Record record;
  auto plain = vm.sandbox->run(sh("read x"), record.callbacks());
  ASSERT_TRUE(plain);
  EXPECT_FALSE((*plain)->resize(10, 10));
}

}  // namespace
}  // namespace velkor::devkit::test
