// Real programs in a VM of the devkit sidecar, through the built library and the devkit host: they
// work on the actor's own files, stream their output, take signals, stdin and terminal sizes, show
// in the process table, stay in their sandbox, and leave nothing behind when they misbehave or when
// their VM or the plug-in goes away.

#include "testing/eventually.h"
#include "support/base64.h"
#include "testing/host_processes.h"
#include "testing/loopback_server.h"
#include "testing/programs_actor.h"
#include "testing/vm_http_server.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velkor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using velkor::testing::eventually;

std::string file_text(const fs::path& path) { return read_text(path); }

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
    // Passable for the VMs' accounts, which set their sandboxes up from their trees' mount points.
    fs::permissions(tmp_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // Its standard error is kept in a file of the test's own.
    sidecar_ = program_wrapper("guest-programs", fmt::format("TMPDIR={} exec {} 2>>{}/sidecar.err", tmp_, DEV_SIDECAR_PATH, tmp_));
    start_with_sidecar(sidecar_);
    const devkit::Reply probe = call("exec", Array{"true"});
    if (!probe.ok && probe.error.find("[ENOSYS]") != std::string::npos) GTEST_SKIP() << probe.error;
    ASSERT_TRUE(probe.ok) << probe.error;
  }
  void TearDown() override {
    for (auto& other : others_) {
      EXPECT_TRUE(other->end());
      EXPECT_EQ(other->host().imbalance(), "");
    }
    others_.clear();
    ProgramsActorTest::TearDown();
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  // The sidecar's mounts under the test's directory.
  std::size_t mounts() {
    std::size_t n = 0;
    std::ifstream mounts("/proc/self/mounts");
    for (std::string line; std::getline(mounts, line);)
      if (line.find(" " + tmp_ + "/") != std::string::npos) ++n;
    return n;
  }
  // Its mounts, mount points and the VMs' tool folders.
  std::size_t mounts_left() {
    std::size_t n = mounts();
    std::error_code ec;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(tmp_, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("velkor-vm-") || name.starts_with("velkor-tools-")) ++n;
    }
    return n;
  }
  Value exec(std::string_view command) { return ok("exec", Array{std::string(command)}); }

  // Another actor of the same factory's kind, on the same sidecar; ended with the test, whatever way
  // it ends.
  Actor& another() {
    others_.push_back(std::make_unique<Actor>(built_plugin(), plugin_->factory("{}", sidecar_)));
    return *others_.back();
  }
  static Value ok_on(Actor& actor, std::string_view name, const Value& args) {
    const auto reply = actor.request(KESTRIX_EVENT_ACTION, abi::encode_action_payload(name, enc(args).span()));
    EXPECT_TRUE(reply && reply->ok) << name << ": " << (reply ? reply->error : "no reply");
    return reply && reply->ok ? read_item(reply->payload) : Value(Null{});
  }
  // The devkit sidecars this test has started.
  static std::vector<pid_t> sidecars() {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (std::isdigit(static_cast<unsigned char>(name[0])) == 0) continue;
      const std::string stat = file_text(entry.path() / "stat");
      const auto paren = stat.rfind(')');
      if (paren == std::string::npos || file_text(entry.path() / "cmdline") != std::string(DEV_SIDECAR_PATH) + '\0') continue;
      if (std::stoi(stat.substr(paren + 4)) == ::getpid()) out.push_back(std::stoi(name));
    }
    return out;
  }

  std::string tmp_;
  std::string sidecar_;
  std::vector<std::unique_ptr<Actor>> others_;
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

// The checksum and size that POSIX `cksum` prints for `data`.
std::string posix_cksum(std::string_view data) {
  std::uint32_t table[256];
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i << 24;
    for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    table[i] = c;
  }
  std::uint32_t crc = 0;
  const auto step = [&](std::uint8_t b) { crc = (crc << 8) ^ table[(crc >> 24) ^ b]; };
  for (const char c : data) step(static_cast<std::uint8_t>(c));
  for (std::uint64_t n = data.size(); n != 0; n >>= 8) step(static_cast<std::uint8_t>(n & 0xff));
  return fmt::format("{} {}\n", ~crc, data.size());
}

// Input larger than a frame holds goes as several requests and reaches the program whole and in order.
TEST_F(GuestPrograms, SixteenMebibytesOfInputReachCatWhole) {
  std::string input;
  for (int i = 0; input.size() < (std::size_t{16} << 20); ++i) input += fmt::format("{:07}\n", i);
  ok("spawn", Array{"sh", Array{"-c", "cat | cksum"}, Map{{"streamStdin", true}}});
  ok("writeProcessStdin", Array{1'000'000, bytes_arg(input)});
  ok("closeProcessStdin", Array{1'000'000});
  EXPECT_EQ(ok("waitProcess", Array{1'000'000}), Value(0));
  EXPECT_EQ(streamed("processOutput", "pid", 1'000'000), posix_cksum(input));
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
  // The child is listed under the VM's pid, whose command line it is there, with the program as parent.
  EXPECT_EQ(field(*child, "ppid"), Value(1'000'000));
  EXPECT_EQ(field(*child, "status"), Value("running"));
  EXPECT_EQ(text(field(exec(fmt::format("tr '\\0' ' ' < /proc/{}/cmdline", integer(field(*child, "pid")))), "stdout")),
            "sleep 60.25 ");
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

// The plug-in configures no host tools, so its VMs have no tool commands: their folder on the
// guests' PATH holds nothing but its socket.
TEST_F(GuestPrograms, AnActorsVmHasNoHostToolCommands) {
  EXPECT_EQ(error("exec", Array{"velkor list-tools"}),
            "exec: Execute request failed: kernel error [ENOENT]: ENOENT no such program in the sandbox: velkor");
  EXPECT_EQ(error("exec", Array{"velkor-web search --query hi"}),
            "exec: Execute request failed: kernel error [ENOENT]: ENOENT no such program in the sandbox: velkor-web");
  const Value listed = exec("ls /usr/local/bin");
  EXPECT_EQ(integer(field(listed, "exitCode")), 0);
  EXPECT_EQ(text(field(listed, "stdout")), "");
}

TEST_F(GuestPrograms, AFreshActorHasItsStandardFoldersAndProgramsSeeItsWholeRoot) {
  // The first action of a fresh actor: its VM has booted with its folders.
  EXPECT_EQ(ok("writeFile", Array{"/workspace/a", "x"}), Value(Null{}));
  EXPECT_EQ(ok("readdir", Array{"/"}), Value(Array{"home", "root", "tmp", "workspace"}));
  ok("mkdir", Array{"/data"});
  ok("writeFile", Array{"/data/x", "beyond the folders"});
  const Value seen = exec("cat /workspace/a /data/x; echo; ls /");
  EXPECT_EQ(text(field(seen, "stdout")), "xbeyond the folders\nbin\ndata\ndev\netc\nhome\nlib\nlib64\nopt\nproc\nroot\nsbin\ntmp\nusr\nworkspace\n");
  // The system folders lie over the root, read-only, and none of their mount points is in the storage.
  const Value refused = exec("touch /usr/x /etc/x /bin/x 2>&1; mkdir /usr/y 2>&1 | grep -c 'Read-only'");
  EXPECT_NE(text(field(refused, "stdout")).find("Read-only file system"), std::string::npos) << text(field(refused, "stdout"));
  EXPECT_EQ(actor_->host().query_column("SELECT path FROM velkor_fs_entries WHERE path NOT LIKE '/data%' ORDER BY path"),
            (std::vector<std::string>{"/", "/home", "/root", "/tmp", "/workspace", "/workspace/a"}));
}

TEST_F(GuestPrograms, GuestsRunAsAnAccountThatOwnsNothingAndReadNoSecret) {
  ok("spawn", Array{"sh", Array{"-c", "exec sleep 61.25"}});
  ASSERT_TRUE(eventually([] { return host_processes({"sleep", "61.25"}) == 1; }));
  // On the host the program is neither root nor anyone with an account.
  pid_t host_pid = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec))
    if (file_text(entry.path() / "cmdline") == std::string("sleep\0" "61.25\0", 12)) host_pid = std::stoi(entry.path().filename());
  ASSERT_GT(host_pid, 0);
  std::istringstream map(file_text(fmt::format("/proc/{}/uid_map", host_pid)));
  std::uint64_t inside = 0, outside = 0;
  map >> inside >> outside;
  EXPECT_EQ(inside, 1000u);
  if (::geteuid() == 0) {
    EXPECT_NE(outside, 0u);
    EXPECT_EQ(::getpwuid(static_cast<uid_t>(outside)), nullptr);
  }
  const std::string status = file_text(fmt::format("/proc/{}/status", host_pid));
  EXPECT_EQ(status.find("\nUid:\t0\t"), std::string::npos) << status;

  const Value shadow = exec("head -c 1 /etc/shadow");
  EXPECT_NE(integer(field(shadow, "exitCode")), 0);
  EXPECT_EQ(text(field(shadow, "stdout")), "");
  // Its /etc holds what programs need, nothing of the host's accounts or keys.
  const Value etc = exec("ls /etc; id");
  for (const char* secret : {"shadow", "gshadow", "sudoers", "ssh", "ssl\n"})
    EXPECT_EQ(text(field(etc, "stdout")).find(secret), std::string::npos) << secret;
  EXPECT_NE(text(field(etc, "stdout")).find("uid=1000(user) gid=1000(user)"), std::string::npos);
}

TEST_F(GuestPrograms, ATerabyteTruncateFailsAndTheSidecarAndTheOtherVmsGoOn) {
  Actor& other = another();
  const Value echo = field(ok_on(other, "spawn", Array{"sh", Array{"-c", "while read l; do echo \"got $l\"; done"}, Map{{"streamStdin", true}}}), "pid");
  ok("writeFile", Array{"/workspace/f", "keep"});
  const struct {
    std::string command;
    std::string error;
  } cases[] = {
      {"truncate -s 1T /workspace/f", "File too large"},
      {"head -c 104857600 /dev/zero > /workspace/big", "File too large"},
      {"python3 -c \"import os; os.truncate('/workspace/f', -1)\"", "Invalid argument"},
  };
  for (const auto& c : cases) {
    const Value r = exec(c.command);
    EXPECT_NE(integer(field(r, "exitCode")), 0) << c.command;
    EXPECT_NE(text(field(r, "stderr")).find(c.error), std::string::npos) << c.command << ": " << text(field(r, "stderr"));
  }
  EXPECT_EQ(ok("readFile", Array{"/workspace/f"}), bytes_arg("keep"));
  EXPECT_EQ(sidecars().size(), 1u);
  // The other actor's VM, on the same sidecar, still answers.
  ok_on(other, "writeProcessStdin", Array{echo, "ping\n"});
  EXPECT_TRUE(heard_on(other, "processOutput", "pid", echo, "got ping\n")) << streamed_on(other, "processOutput", "pid", echo);
  EXPECT_EQ(text(field(exec("echo still here"), "stdout")), "still here\n");
}

TEST_F(GuestPrograms, TwoActorsServeTheSamePortAndEachFetchReachesItsOwn) {
  Actor& other = another();
  LoopbackServer host_port([](std::string_view) { return LoopbackServer::answer("HTTP/1.1 200 OK", "the host"); });
  const Value mine = field(ok("spawn", Array{"python3", Array{"-c", vm_http_server(8080, "one")}}), "pid");
  const Value theirs = field(ok_on(other, "spawn", Array{"python3", Array{"-c", vm_http_server(8080, "two")}}), "pid");
  ASSERT_TRUE(heard("processOutput", "pid", mine, "listening\n")) << streamed("processOutput", "pid", mine);
  ASSERT_TRUE(heard_on(other, "processOutput", "pid", theirs, "listening\n")) << streamed_on(other, "processOutput", "pid", theirs);
  EXPECT_EQ(field(field(ok("vmFetch", Array{8080, "/"}), "headers"), "x-served-by"), Value("one"));
  EXPECT_EQ(field(field(ok_on(other, "vmFetch", Array{8080, "/"}), "headers"), "x-served-by"), Value("two"));
  // The VM's own programs reach its own port, and not this host's.
  const std::string get = "python3 -c \"import urllib.request as u; print(u.urlopen('http://127.0.0.1:{}/').headers['X-Served-By'])\"";
  EXPECT_EQ(text(field(exec(fmt::format(fmt::runtime(get), 8080)), "stdout")), "one\n");
  const Value out = exec(fmt::format(fmt::runtime(get), host_port.port()));
  EXPECT_NE(integer(field(out, "exitCode")), 0);
  EXPECT_NE(text(field(out, "stderr")).find("Connection refused"), std::string::npos) << text(field(out, "stderr"));
  const devkit::Reply refused = call("vmFetch", Array{host_port.port(), "/"});
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.error.find("ECONNREFUSED"), std::string::npos) << refused.error;
  EXPECT_TRUE(host_port.targets().empty());
}

TEST_F(GuestPrograms, NothingOnTheHostFollowsAGuestsLink) {
  // A folder of the host holding a program, and a link to it in the VM.
  const fs::path outside = fs::path(tmp_) / "outside";
  fs::create_directory(outside);
  fs::copy_file("/usr/bin/true", outside / "prog");
  exec(fmt::format("ln -s {} /workspace/out", outside.string()));
  // Through the link, as where nothing is: the VM learns nothing of the host.
  const Value linked = field(ok("spawn", Array{"/workspace/out/prog", Array{}}), "pid");
  const Value missing = field(ok("spawn", Array{"/workspace/none/prog", Array{}}), "pid");
  EXPECT_EQ(ok("waitProcess", Array{linked}), Value(1));
  EXPECT_EQ(ok("waitProcess", Array{missing}), Value(1));
  std::string through = streamed("processOutput", "pid", linked), nowhere = streamed("processOutput", "pid", missing);
  EXPECT_NE(through.find("ENOENT no such program in the sandbox: /workspace/out/prog"), std::string::npos) << through;
  EXPECT_EQ(through.replace(through.find("out"), 3, "none"), nowhere);
  const devkit::Reply in_link = call("exec", Array{"pwd", Map{{"cwd", "/workspace/out"}}});
  EXPECT_FALSE(in_link.ok);
  EXPECT_NE(in_link.error.find("cannot enter the working directory /workspace/out"), std::string::npos) << in_link.error;
  // Links a guest makes lead nowhere outside: up from the root, into pid 1's root, to the tree's own
  // mount point or the sidecar's program on this host.
  exec(fmt::format("ln -s /proc/1/root /workspace/r; ln -s {} /workspace/s", DEV_SIDECAR_PATH));
  const Value cd = exec("cd /workspace/out && ls; cd /workspace/../../..; pwd; ls /workspace/r/; cat /workspace/s");
  const std::string said = text(field(cd, "stderr"));
  EXPECT_NE(said.find("can't cd"), std::string::npos) << said;
  EXPECT_NE(said.find("'/workspace/r/': Permission denied"), std::string::npos) << said;
  EXPECT_NE(said.find("/workspace/s: No such file or directory"), std::string::npos) << said;
  EXPECT_EQ(text(field(cd, "stdout")), "/\n");
}

TEST_F(GuestPrograms, AForkBombIsBoundedAndTheOtherVmsGoOn) {
  Actor& other = another();
  // Five thousand sleepers asked for: the VM's bound stops them.
  const std::string bomb =
      "import os, time\nfor i in range(5000):\n  try:\n    if os.fork() == 0: os.execv('/bin/sleep', ['sleep', '62.5'])\n"
      "  except OSError: pass\nprint('spawned', flush=True)\ntime.sleep(120)";
  const Value pid = field(ok("spawn", Array{"python3", Array{"-c", bomb}}), "pid");
  ASSERT_TRUE(heard("processOutput", "pid", pid, "spawned\n"));
  const std::size_t sleepers = host_processes({"sleep", "62.5"});
  EXPECT_LE(sleepers, 4096u);
  EXPECT_GT(sleepers, 1024u);
  // Another VM of the same sidecar, and this one's other programs, are answered; a start here fails.
  EXPECT_EQ(text(field(ok_on(other, "exec", Array{"echo alive"}), "stdout")), "alive\n");
  EXPECT_EQ(sidecars().size(), 1u);
  ok("killProcess", Array{pid});
  EXPECT_EQ(ok("waitProcess", Array{pid}), Value(137));
  EXPECT_TRUE(eventually([] { return host_processes({"sleep", "62.5"}) == 0; }));
  EXPECT_EQ(text(field(exec("echo again"), "stdout")), "again\n");
}

TEST_F(GuestPrograms, NamesNoProgramCanHoldAreLeftOutOfListings) {
  ok("writeFile", Array{"/workspace/dup", "1"});
  // Such a name can only come from the storage itself.
  actor_->host().query_column(
      "INSERT INTO velkor_fs_entries (path, is_directory, content, size, atime_ms, mtime_ms, ctime_ms, birthtime_ms) "
      "SELECT '/workspace/dup' || char(0) || 'evil', 0, content, size, atime_ms, mtime_ms, ctime_ms, birthtime_ms "
      "FROM velkor_fs_entries WHERE path = '/workspace/dup'");
  EXPECT_EQ(text(field(exec("ls /workspace"), "stdout")), "dup\n");
  EXPECT_NE(file_text(fs::path(tmp_) / "sidecar.err").find("a name no program can hold"), std::string::npos);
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
  // Its sleeper is looked for anywhere on this host once the sidecar is gone: its own, by its argument.
  const std::string seconds = fmt::format("61.625{}", ::getpid());
  ok("spawn", Array{"sleep", Array{seconds}});
  ASSERT_TRUE(eventually([&] { return host_processes({"sleep", seconds}, true) == 1; }));
  ASSERT_EQ(mounts(), 1U);
  // The sidecar is this process's child running the devkit sidecar.
  const auto started = sidecars();
  ASSERT_EQ(started.size(), 1u);
  const pid_t sidecar = started[0];
  const auto cgroups = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/sys/fs/cgroup/pids", ec))
      n += entry.path().filename().string().starts_with(fmt::format("velkor-dev-{}-", sidecar));
    return n;
  };
  const bool with_cgroup = cgroups() == 1;
  ASSERT_EQ(::kill(sidecar, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return mounts_left() == 0; }));
  EXPECT_TRUE(eventually([&] { return host_processes({"sleep", seconds}, true) == 0; }));
  if (with_cgroup) EXPECT_TRUE(eventually([&] { return cgroups() == 0; }));
}

}  // namespace
}  // namespace velkor::testing
