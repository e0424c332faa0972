// Real programs in a VM of the devkit sidecar, through the built library and the devkit host: they
// work on the actor's own files, stream their output, take signals, stdin and terminal sizes, show
// in the process table, stay in their sandbox, and leave nothing behind when they misbehave or when
// their VM or the plug-in goes away.

#include "testing/eventually.h"
#include "support/base64.h"
#include "testing/programs_actor.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace velkor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using velkor::testing::eventually;

// The file's bytes, or what could be read of them: a file of /proc fails its read (ESRCH) once its
// process has ended, which a stream would throw for.
std::string file_text(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// The host's processes whose command line is exactly `argv`.
std::size_t host_processes(const std::vector<std::string>& argv) {
  std::string wanted;
  for (const auto& a : argv) wanted += a + '\0';
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec))
    if (std::isdigit(static_cast<unsigned char>(entry.path().filename().string()[0])) != 0 &&
        file_text(entry.path() / "cmdline") == wanted)
      ++n;
  return n;
}

Value bytes_arg(std::string_view s) {
  return Array{"$Uint8Array", base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()))};
}

class GuestPrograms : public ProgramsActorTest {
 protected:
  void SetUp() override {
    // The sidecar makes its mount points under TMPDIR: a directory of this test's own.
    std::string dir = (fs::temp_directory_path() / "velkor-guest-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    tmp_ = dir;
    start_with_sidecar(program_wrapper("guest-programs", fmt::format("TMPDIR={} exec {}", tmp_, DEV_SIDECAR_PATH)));
    const devkit::Reply probe = call("exec", Array{"true"});
    if (!probe.ok && probe.error.find("[ENOSYS]") != std::string::npos) GTEST_SKIP() << probe.error;
    ASSERT_TRUE(probe.ok) << probe.error;
  }
  void TearDown() override {
    ProgramsActorTest::TearDown();
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  // The bytes of every `name` broadcast whose `key` is `id`, joined in the order they came.
  std::string streamed(std::string_view name, std::string_view key, const Value& id) {
    std::string out;
    for (const auto& b : actor_->host().broadcasts()) {
      if (b.name != name) continue;
      const Value v = read_item(b.payload);
      const auto& event = array(v).at(0);
      if (field(event, key) != id) continue;
      const auto& data = array(field(event, "data"));
      out += base64::decode(text(data.at(1))).value().view();
    }
    return out;
  }
  bool heard(std::string_view name, std::string_view key, const Value& id, std::string_view needle) {
    return actor_->host().wait_until([&](const devkit::HostContext&) {
      return streamed(name, key, id).find(needle) != std::string::npos;
    });
  }
  // The sidecar's mounts under the test's directory.
  std::size_t mounts() {
    std::size_t n = 0;
    std::ifstream mounts("/proc/self/mounts");
    for (std::string line; std::getline(mounts, line);)
      if (line.find(" " + tmp_ + "/") != std::string::npos) ++n;
    return n;
  }
  // Its mounts and mount points.
  std::size_t mounts_left() {
    std::size_t n = mounts();
    std::error_code ec;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(tmp_, ec))
      if (entry.path().filename().string().starts_with("velkor-vm-")) ++n;
    return n;
  }
  Value exec(std::string_view command) { return ok("exec", Array{std::string(command)}); }

  std::string tmp_;
};

TEST_F(GuestPrograms, SortTurnsTheActorsFileIntoANewOneThatOutlivesTheVm) {
  ok("writeFiles", Array{Value(Array{Map{{"path", "/workspace/in"}, {"content", "pear\napple\nfig\n"}}})});
  const Value sorted = ok("exec", Array{"sort in > out", Map{{"cwd", "/workspace"}}});
  EXPECT_EQ(integer(field(sorted, "exitCode")), 0) << text(field(sorted, "stderr"));
  EXPECT_EQ(ok("readFile", Array{"/workspace/out"}), bytes_arg("apple\nfig\npear\n"));

  ASSERT_TRUE(actor_->sleep());
  // The next VM reads the same storage, through its own tree.
  const Value after = exec("ls /workspace && cat /workspace/out");
  EXPECT_EQ(text(field(after, "stdout")), "in\nout\napple\nfig\npear\n");
  EXPECT_EQ(ok("readFile", Array{"/workspace/out"}), bytes_arg("apple\nfig\npear\n"));
}

TEST_F(GuestPrograms, SpawnedOutputComesAsItIsWrittenAndSignalsStopThePrograms) {
  // The first line is heard while the program still waits for its input.
  ok("spawn", Array{"sh", Array{"-c", "echo one; read x; echo two; exec sleep 60"}, Map{{"streamStdin", true}}});
  ASSERT_TRUE(heard("processOutput", "pid", 1'000'000, "one\n"));
  EXPECT_EQ(streamed("processOutput", "pid", 1'000'000), "one\n");
  ok("writeProcessStdin", Array{1'000'000, "go\n"});
  ASSERT_TRUE(heard("processOutput", "pid", 1'000'000, "one\ntwo\n"));
  ok("stopProcess", Array{1'000'000});
  EXPECT_EQ(ok("waitProcess", Array{1'000'000}), Value(143));

  // A program that ignores SIGTERM goes on after stopProcess; killProcess ends it.
  ok("spawn", Array{"sh", Array{"-c", "trap 'echo ignored' TERM; echo armed; while :; do sleep 0.05; done"}});
  ASSERT_TRUE(heard("processOutput", "pid", 1'000'001, "armed\n"));
  ok("stopProcess", Array{1'000'001});
  ASSERT_TRUE(heard("processOutput", "pid", 1'000'001, "armed\nignored\n"));
  ok("killProcess", Array{1'000'001});
  EXPECT_EQ(ok("waitProcess", Array{1'000'001}), Value(137));

  // A program that is not there.
  ok("spawn", Array{"no-such-program", Array{}});
  EXPECT_EQ(ok("waitProcess", Array{1'000'002}), Value(1));
  EXPECT_NE(streamed("processOutput", "pid", 1'000'002).find("[ENOENT]"), std::string::npos);
}

TEST_F(GuestPrograms, StdinGoesThroughWc) {
  ok("spawn", Array{"wc", Array{"-c"}, Map{{"streamStdin", true}}});
  ok("writeProcessStdin", Array{1'000'000, "hello "});
  ok("writeProcessStdin", Array{1'000'000, bytes_arg(std::string("w\0rld", 5))});
  ok("closeProcessStdin", Array{1'000'000});
  EXPECT_EQ(ok("waitProcess", Array{1'000'000}), Value(0));
  EXPECT_EQ(streamed("processOutput", "pid", 1'000'000), "11\n");
}

TEST_F(GuestPrograms, AShellHasATerminalThatResizes) {
  EXPECT_EQ(text(field(ok("openShell", Array{}), "shellId")), "shell-1");
  ok("resizeShell", Array{"shell-1", 100, 40});
  ok("writeShell", Array{"shell-1", "stty size\n"});
  ASSERT_TRUE(heard("shellData", "shellId", "shell-1", "40 100\r\n"));
  ok("writeShell", Array{"shell-1", "exit 3\n"});
  EXPECT_EQ(ok("waitShell", Array{"shell-1"}), Value(3));
}

TEST_F(GuestPrograms, TheProcessTableListsWhatRuns) {
  ok("spawn", Array{"sh", Array{"-c", "sleep 60.25 & wait"}});
  ASSERT_TRUE(eventually([] { return host_processes({"sleep", "60.25"}) == 1; }));
  const Value table = ok("allProcesses", Array{});
  const Value* own = nullptr;
  const Value* child = nullptr;
  for (const auto& r : array(table)) {
    if (field(r, "pid") == Value(1'000'000)) own = &r;
    if (field(r, "command") == Value("sleep") && field(r, "args") == Value(Array{"60.25"})) child = &r;
  }
  ASSERT_TRUE(own != nullptr && child != nullptr) << cbor::describe(table);
  EXPECT_EQ(field(*own, "command"), Value("sh"));
  EXPECT_EQ(field(*own, "status"), Value("running"));
  // The child is listed under the host's pid, whose command line it is, with the program as parent.
  EXPECT_EQ(field(*child, "ppid"), Value(1'000'000));
  EXPECT_EQ(field(*child, "status"), Value("running"));
  EXPECT_EQ(file_text(fmt::format("/proc/{}/cmdline", integer(field(*child, "pid")))), std::string("sleep\0" "60.25\0", 12));
  const Value tree = ok("processTree", Array{});
  bool nested = false;
  for (const auto& root : array(tree))
    if (field(root, "pid") == Value(1'000'000))
      for (const auto& c : array(field(root, "children"))) nested |= field(c, "pid") == field(*child, "pid");
  EXPECT_TRUE(nested) << cbor::describe(tree);
  ok("killProcess", Array{1'000'000});
  EXPECT_EQ(ok("waitProcess", Array{1'000'000}), Value(137));
  EXPECT_TRUE(eventually([] { return host_processes({"sleep", "60.25"}) == 0; }));

  // A command line that is no UTF-8 is listed with replacement characters.
  ok("spawn", Array{"sh", Array{"-c", "sh -c 'sleep 60.3; true' \"$(printf '\\377')\" & wait"}});
  ASSERT_TRUE(eventually([] { return host_processes({"sleep", "60.3"}) == 1; }));
  bool replaced = false;
  for (const auto& r : array(ok("allProcesses", Array{})))
    replaced |= field(r, "args") == Value(Array{"-c", "sleep 60.3; true", "\uFFFD"});
  EXPECT_TRUE(replaced);
  ok("killProcess", Array{1'000'001});
}

TEST_F(GuestPrograms, CommandsStayInTheirSandbox) {
  const struct {
    std::string command;
    std::string error;  // in the command's standard error
  } cases[] = {
      {"echo x > /usr/x", "Read-only file system"},
      {"touch /etc/x", "Read-only file system"},
      {"mount -o remount,rw /usr", "must be superuser"},
      {fmt::format("cat {}", DEV_SIDECAR_PATH), "No such file or directory"},
      {fmt::format("ls {}", tmp_), "No such file or directory"},
  };
  for (const auto& c : cases) {
    const Value r = exec(c.command);
    EXPECT_NE(integer(field(r, "exitCode")), 0) << c.command;
    EXPECT_NE(text(field(r, "stderr")).find(c.error), std::string::npos) << c.command << ": " << text(field(r, "stderr"));
  }
  // Another actor's VM has a tree of its own.
  ok("writeFiles", Array{Value(Array{Map{{"path", "/workspace/secret"}, {"content", "mine"}}})});
  EXPECT_EQ(text(field(exec("cat /workspace/secret"), "stdout")), "mine");
  Actor other(built_plugin(), plugin_->factory("{}", program_wrapper("guest-programs-other",
                                                                     fmt::format("TMPDIR={} exec {}", tmp_, DEV_SIDECAR_PATH))));
  const auto reply = other.request(KESTRIX_EVENT_ACTION, abi::encode_action_payload("exec", enc(Array{"cat /workspace/secret"}).span()));
  ASSERT_TRUE(reply && reply->ok);
  const Value theirs = read_item(reply->payload);
  EXPECT_EQ(text(field(theirs, "stdout")), "");
  EXPECT_NE(text(field(theirs, "stderr")).find("No such file or directory"), std::string::npos);
  EXPECT_TRUE(other.end());
  EXPECT_EQ(other.host().imbalance(), "");
}

TEST_F(GuestPrograms, MisbehavingCommandsLeaveNothingBehind) {
  // A gigabyte of output: the capture's limit ends the command.
  const devkit::Reply flood = call("exec", Array{"head -c 1073741824 /dev/zero"});
  EXPECT_FALSE(flood.ok);
  EXPECT_NE(flood.error.find("exec stdout capture is"), std::string::npos) << flood.error;

  // A thousand children, left running at the program's end, go with the sandbox.
  const Value forked = exec("for i in $(seq 1000); do sleep 61.5 & done; echo forked");
  EXPECT_EQ(text(field(forked, "stdout")), "forked\n");
  EXPECT_TRUE(eventually([] { return host_processes({"sleep", "61.5"}) == 0; }));
  EXPECT_TRUE(eventually([] { return host_processes({"head", "-c", "1073741824", "/dev/zero"}) == 0; }));

  // A program that never reads its input still answers writes and signals.
  const Value pid = field(ok("spawn", Array{"sleep", Array{"61.75"}, Map{{"streamStdin", true}}}), "pid");
  const std::string mebibytes(8 << 20, 'x');
  ok("writeProcessStdin", Array{pid, bytes_arg(mebibytes)});
  ok("writeProcessStdin", Array{pid, bytes_arg(mebibytes)});
  ok("stopProcess", Array{pid});
  EXPECT_EQ(ok("waitProcess", Array{pid}), Value(143));
  // Counted over the whole machine, as above: a program of another run of these tests may show for a
  // moment.
  EXPECT_TRUE(eventually([] { return host_processes({"sleep", "61.75"}) == 0; }));
}

TEST_F(GuestPrograms, AVmDisposedWhileCommandsRunLeavesNothingBehind) {
  ok("spawn", Array{"sleep", Array{"61.875"}});
  ok("openShell", Array{});
  ASSERT_TRUE(eventually([] { return host_processes({"sleep", "61.875"}) == 1; }));
  EXPECT_GT(mounts_left(), 0U);
  ASSERT_TRUE(actor_->sleep());
  EXPECT_TRUE(eventually([] { return host_processes({"sleep", "61.875"}) == 0; }));
  EXPECT_TRUE(eventually([&] { return mounts_left() == 0; }));
}

TEST_F(GuestPrograms, ThePluginGoneWhileTheTreeIsInUseLeavesNothingBehind) {
  ok("writeFiles", Array{Value(Array{Map{{"path", "/workspace/f"}, {"content", "data"}}})});
  const std::string loop = "while :; do cat /workspace/f > /dev/null; ls /workspace > /dev/null; done";
  ok("spawn", Array{"sh", Array{"-c", loop}});
  ASSERT_TRUE(eventually([&] { return host_processes({"sh", "-c", loop}) == 1; }));
  ASSERT_TRUE(actor_->end());
  EXPECT_EQ(actor_->host().imbalance(), "");
  actor_.reset();
  plugin_.reset();  // the sidecar's input ends
  EXPECT_TRUE(eventually([&] { return host_processes({"sh", "-c", loop}) == 0; }));
  EXPECT_TRUE(eventually([&] { return mounts_left() == 0; }));
}

TEST_F(GuestPrograms, AKilledSidecarLeavesNoMountBehind) {
  ok("spawn", Array{"sleep", Array{"61.625"}});
  ASSERT_TRUE(eventually([] { return host_processes({"sleep", "61.625"}) == 1; }));
  ASSERT_EQ(mounts(), 1U);
  // The sidecar is this process's child running the devkit sidecar.
  std::error_code ec;
  pid_t sidecar = 0;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (std::isdigit(static_cast<unsigned char>(name[0])) == 0) continue;
    const std::string stat = file_text(entry.path() / "stat");
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos || file_text(entry.path() / "cmdline") != std::string(DEV_SIDECAR_PATH) + '\0') continue;
    if (std::stoi(stat.substr(paren + 4)) == ::getpid()) sidecar = std::stoi(name);
  }
  ASSERT_GT(sidecar, 0);
  ASSERT_EQ(::kill(sidecar, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return mounts_left() == 0; }));
  EXPECT_TRUE(eventually([] { return host_processes({"sleep", "61.625"}) == 0; }));
}

}  // namespace
}  // namespace velkor::testing
