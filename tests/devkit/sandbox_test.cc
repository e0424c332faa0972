// A guest program in a bubblewrap sandbox: its output, input, exit, signals, terminal, what it can
// see of the host, its process table, and its end with the object.
#include "devkit/sidecar/sandbox.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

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
#include <vector>

namespace velkor::devkit::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#define SKIP_WITHOUT_SANDBOX()                                                        \
  if (auto ok = SandboxedProcess::available(); !ok) GTEST_SKIP() << ok.error().text()

// What the callbacks told, with waits for it.
struct Record {
  std::mutex mutex;
  std::condition_variable changed;
  std::string out[2];
  std::optional<int> code;
  int exits = 0;
  bool output_after_exit = false;

  SandboxCallbacks callbacks() {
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
    return changed.wait_for(lock, 10s, done);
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

SandboxSetup sh(std::string script) { return {.program = "sh", .args = {"-c", std::move(script)}}; }

struct TempDir {
  fs::path path;
  TempDir() {
    std::string name = (fs::temp_directory_path() / "sandbox-test-XXXXXX").string();
    path = ::mkdtemp(name.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Sandbox, RunsProgramsAndConfinesThem) {
  SKIP_WITHOUT_SANDBOX();
  TempDir bound, hidden;
  std::ofstream(hidden.path / "secret") << "no\n";

  struct Case {
    const char* name;
    SandboxSetup setup;
    std::string input;  // written, then the input is closed
    std::string out, err_part;
    int code;
  };
  SandboxSetup env = sh("echo \"$FOO:$HOME:$(id -u):$(id -g)\"");
  env.env = {{"FOO", "bar"}, {"PATH", "/usr/bin"}};
  SandboxSetup in_bind = sh("echo hi > made; pwd");
  in_bind.binds = {{bound.path.string(), "/workspace"}};
  in_bind.cwd = "/workspace/sub/dir";
  const Case cases[] = {
      {"both channels and the code", sh("echo out; echo err >&2; exit 3"), "", "out\n", "err", 3},
      {"input to the end", {.program = "wc", .args = {"-c"}}, "hello", "5\n", "", 0},
      {"only the environment given, as 1000", env, "", "bar::1000:1000\n", "", 0},
      {"/usr read-only", {.program = "/usr/bin/touch", .args = {"/usr/x"}}, "", "", "Read-only file system", 1},
      {"the host beyond the binds unseen", {.program = "cat", .args = {(hidden.path / "secret").string()}}, "", "",
       "No such file or directory", 1},
      {"a bind written, in a made working directory", in_bind, "", "/workspace/sub/dir\n", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record record;
    auto process = SandboxedProcess::start(c.setup, record.callbacks());
    ASSERT_TRUE(process) << process.error().text();
    if (!c.input.empty()) ASSERT_TRUE((*process)->write_stdin(c.input));
    ASSERT_TRUE((*process)->close_stdin());
    EXPECT_EQ(record.wait_exit(), c.code);
    std::lock_guard lock(record.mutex);
    EXPECT_EQ(record.out[0], c.out);
    EXPECT_NE(record.out[1].find(c.err_part), std::string::npos) << record.out[1];
    EXPECT_EQ(record.exits, 1);
    EXPECT_FALSE(record.output_after_exit);
  }
  EXPECT_FALSE(fs::exists("/usr/x"));
  EXPECT_EQ(read_file(bound.path / "sub/dir/made"), "hi\n");
}

TEST(Sandbox, RefusesProgramsItCannotSee) {
  SKIP_WITHOUT_SANDBOX();
  SandboxSetup no_path{.program = "sh", .env = {{"PATH", "/nowhere"}}};
  for (const SandboxSetup& setup : {SandboxSetup{.program = "no-such-program"}, SandboxSetup{.program = "/usr/bin/no-such-program"},
                                  SandboxSetup{.program = fs::canonical("/proc/self/exe").string()}, no_path}) {
    SCOPED_TRACE(setup.program);
    Record record;
    auto process = SandboxedProcess::start(setup, record.callbacks());
    ASSERT_FALSE(process);
    EXPECT_TRUE(process.error().text().starts_with("ENOENT")) << process.error().text();
  }
}

TEST(Sandbox, SignalsReachTheProgram) {
  SKIP_WITHOUT_SANDBOX();
  for (auto [signo, code] : {std::pair{SIGTERM, 143}, std::pair{SIGKILL, 137}}) {
    SCOPED_TRACE(signo);
    Record record;
    auto process = SandboxedProcess::start({.program = "sleep", .args = {"30"}}, record.callbacks());
    ASSERT_TRUE(process) << process.error().text();
    ASSERT_TRUE((*process)->signal(signo));
    EXPECT_EQ(record.wait_exit(), code);
    EXPECT_FALSE((*process)->signal(SIGTERM));
  }
}

TEST(Sandbox, ListsItsProcessesAndDiesWithTheObject) {
  SKIP_WITHOUT_SANDBOX();
  Record record;
  // Deaf to SIGTERM, never reading its input, with a child running.
  auto process = SandboxedProcess::start(
      sh("trap '' TERM; sleep 30 & while ! grep -q sleep /proc/$!/comm; do :; done; echo ready; wait"), record.callbacks());
  ASSERT_TRUE(process) << process.error().text();
  ASSERT_TRUE(record.wait_output(0, "ready"));
  auto table = (*process)->pids();
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[1].ppid, table[0].pid);
  EXPECT_EQ(read_file("/proc/" + std::to_string(table[1].pid) + "/comm"), "sleep\n");
  ASSERT_TRUE((*process)->signal(SIGTERM));
  ASSERT_TRUE((*process)->write_stdin(std::string(1 << 20, 'x')));

  auto begun = std::chrono::steady_clock::now();
  process->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  for (const auto& entry : table) EXPECT_NE(::kill(entry.pid, 0), 0) << entry.pid;
  std::lock_guard lock(record.mutex);
  EXPECT_EQ(record.exits, 0);
}

TEST(Sandbox, GivesATerminal) {
  SKIP_WITHOUT_SANDBOX();
  {
    Record record;
    SandboxSetup setup = sh("stty size; read line; stty size");
    setup.tty = true;
    setup.cols = 100;
    setup.rows = 40;
    auto process = SandboxedProcess::start(setup, record.callbacks());
    ASSERT_TRUE(process) << process.error().text();
    ASSERT_TRUE(record.wait_output(0, "40 100\r\n"));
    ASSERT_TRUE((*process)->resize(120, 50));
    ASSERT_TRUE((*process)->write_stdin("go\n"));
    EXPECT_EQ(record.wait_exit(), 0);
    EXPECT_NE(record.out[0].find("50 120\r\n"), std::string::npos) << record.out[0];
    EXPECT_EQ(record.out[1], "");
  }
  {
    // An unfinished line, then the end of the input.
    Record record;
    auto process = SandboxedProcess::start({.program = "wc", .args = {"-c"}, .tty = true}, record.callbacks());
    ASSERT_TRUE(process) << process.error().text();
    ASSERT_TRUE((*process)->write_stdin("abc"));
    ASSERT_TRUE((*process)->close_stdin());
    EXPECT_EQ(record.wait_exit(), 0);
    EXPECT_NE(record.out[0].find("3\r\n"), std::string::npos) << record.out[0];
    EXPECT_FALSE((*process)->write_stdin("more"));
  }
  {
    // An interactive shell leads the terminal's session: its job control works and its exit status is
    // its own (as the terminal of bubblewrap's session it failed to give the terminal back: status 2).
    Record record;
    auto process = SandboxedProcess::start({.program = "sh", .tty = true}, record.callbacks());
    ASSERT_TRUE(process) << process.error().text();
    ASSERT_TRUE((*process)->write_stdin("echo $$ $0; cut -d' ' -f5,6,8 /proc/self/stat; exit 3\n"));
    EXPECT_EQ(record.wait_exit(), 3);
    // The shell is pid 2 of its namespace and leads session 2; the command's group is the foreground.
    EXPECT_TRUE(std::regex_search(record.out[0], std::regex("\\b2 sh\r\n([0-9]+) 2 \\1\r\n"))) << record.out[0];
    EXPECT_EQ(record.out[0].find("Cannot set tty"), std::string::npos) << record.out[0];
  }
  EXPECT_FALSE(SandboxedProcess::start(sh("true"), {}).value()->resize(10, 10));
}

}  // namespace
}  // namespace velkor::devkit::test
