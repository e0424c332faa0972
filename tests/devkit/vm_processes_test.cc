// The guest programs of one VM over an in-memory root: files through the VM's folders, output and exit
// events, input, signals, a terminal, the process snapshot, refusals, and the end with the object.
#include "devkit/sidecar/vm_processes.h"
#include "devkit/sidecar/memory_fs.h"
#include "testing/host_processes.h"

#include "support/base64.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

namespace velkor::devkit::test {
namespace {

namespace bj = boost::json;
using namespace velkor::sidecar;
using namespace std::chrono_literals;

// GTEST_SKIP returns from the function it stands in, so this has to be used in the test body
// itself, before a VM is made; in a helper it would leave only the helper. The last statement has
// no semicolon because the caller writes it.
#define SKIP_WITHOUT_SANDBOX()                                                                       \
  if (auto ok = VmSandbox::available(default_launcher()); !ok) GTEST_SKIP() << ok.error().text(); \
  if (auto ok = FuseTree::available(); !ok) GTEST_SKIP() << ok.error().text()

// The events of one VM, with waits for them.
struct Events {
  // Guards the list, which the VM's sink appends to while the test waits or reads.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<EventPayload> all;

  // The sink holds a plain pointer to this object, so Events must outlive the VM. In these tests
  // it does: the VM is a local of the test body and the events belong to the fixture.
  VmProcesses::EventSink sink() {
    return [this](EventPayload event) {
      std::lock_guard lock(mutex);
      all.push_back(std::move(event));
      changed.notify_all();
    };
  }
  // The exit code of `id`, once its exit event has come.
  std::optional<int> wait_exit(const std::string& id) {
    std::unique_lock lock(mutex);
    std::optional<int> code;
    // Each wake scans the whole list again, so an exit that came before the wait is found as well.
    // After 20 s without one the result is empty, which compares unequal to any expected code.
    changed.wait_for(lock, 20s, [&] {
      for (const auto& e : all)
        if (const auto* exited = std::get_if<ProcessExitedEvent>(&e.value); exited && exited->process_id == id)
          code = exited->exit_code;
      return code.has_value();
    });
    return code;
  }
  // Joins both channels in the order of arrival and waits for nothing, so call it after wait_exit:
  // a program's output comes before its exit event.
  std::string output(const std::string& id) {
    std::lock_guard lock(mutex);
    std::string text;
    for (const auto& e : all)
      if (const auto* out = std::get_if<ProcessOutputEvent>(&e.value); out && out->process_id == id)
        text += out->chunk.view();
    return text;
  }
};

ExecuteRequest exec(std::string id, std::string command, std::vector<std::string> args,
                    std::map<std::string, std::string> env = {}) {
  ExecuteRequest r;
  r.process_id = std::move(id);
  r.command = std::move(command);
  r.args = std::move(args);
  r.env = std::move(env);
  return r;
}

// Failures here don't stop the test: a wrong answer is recorded, with a rejection's code and
// message, and a default T is returned so that the caller can go on.
template <class T>
T expect_answer(const ResponsePayload& answer) {
  if (const auto* r = std::get_if<RejectedResponse>(&answer.value)) ADD_FAILURE() << r->code << " " << r->message;
  EXPECT_TRUE(std::holds_alternative<T>(answer.value)) << answer.value.index();
  return std::holds_alternative<T>(answer.value) ? std::get<T>(answer.value) : T{};
}

// The placeholder equals no error code, so a request that was wrongly accepted shows up as such in
// the comparison.
std::string rejection(const ResponsePayload& answer) {
  const auto* r = std::get_if<RejectedResponse>(&answer.value);
  return r ? r->code : "(answered)";
}

// MemoryFs carries file contents as base64 in both directions: writeFile is given it, and the
// result of readFile has to be decoded.
std::string encode(std::string_view bytes) {
  return base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

using velkor::testing::host_processes;

// A failed call or an answer that isn't a bool counts as false.
bool exists(FsCalls& fs, std::string_view path) {
  const auto found = fs.call("exists", bj::object{{"path", path}});
  return found && *found && (*found)->is_bool() && (*found)->get_bool();
}

// A new fixture object is made for each test, so each starts with an empty root and no events, and
// both outlive a VM declared in the test body.
struct VmProcessesTest : ::testing::Test {
  // The VMs make their mount points under TMPDIR: a directory of this test's own, so that its mounts
  // are told apart from those of other tests running beside it.
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so it needs a string of its own to change. The
    // parent directory is looked up before TMPDIR is set, because that lookup reads TMPDIR itself.
    std::string dir = (std::filesystem::temp_directory_path() / "vm-processes-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    // Set only once the directory exists. TearDown runs even when SetUp has failed, and it then
    // removes an empty path, which does nothing.
    tmp = dir;
    ::chmod(tmp.c_str(), 0711);  // passable for the VMs' accounts, which must reach their trees
    ::setenv("TMPDIR", tmp.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    std::error_code ec;
    // The test body's VM has been destroyed by now, which takes its mount away first; otherwise
    // this would walk into the mounted root. The error code keeps a failure to remove from
    // throwing.
    std::filesystem::remove_all(tmp, ec);
  }
  // The mounts under the test's directory.
  std::size_t mounts() const {
    // Lists the mounts of this process's own mount namespace, so those made in a namespace of the
    // sandbox's are not counted.
    std::ifstream in("/proc/self/mountinfo");
    std::size_t n = 0;
    // The leading space ties the match to the start of a field, and the slash after the name keeps
    // out a sibling directory whose name merely begins the same. Each matching line adds 1.
    for (std::string line; std::getline(in, line);) n += line.find(" " + tmp + "/") != std::string::npos;
    return n;
  }

  std::string tmp;
  // Shared with the VM, not copied: the tests read here what guest programs wrote, and guests see
  // what the tests put in.
  MemoryFs root;
  Events events;
};

TEST_F(VmProcessesTest, AVmStartsWithItsFoldersAndItsProgramsSeeItsWholeRoot) {
  SKIP_WITHOUT_SANDBOX();
  // A folder already there is kept as it is; the missing ones are made as the VM starts.
  ASSERT_TRUE(root.call("mkdir", bj::object{{"path", "/workspace"}}));
  ASSERT_TRUE(root.call("writeFile", bj::object{{"path", "/workspace/in"}, {"content", encode("c\na\nb\n")}}));
  ASSERT_TRUE(root.call("mkdir", bj::object{{"path", "/data"}}));
  ASSERT_TRUE(root.call("writeFile", bj::object{{"path", "/data/x"}, {"content", encode("beyond the folders\n")}}));
  VmProcesses vm(root, events.sink());
  vm.start();
  for (const char* folder : kVmFolders) EXPECT_TRUE(exists(root, folder)) << folder;

  // One command covers three things: a write inside a VM folder, a read outside them, and the
  // listing of the root. The && chain means that exit code 0 needs all of them to succeed.
  expect_answer<ProcessStartedResponse>(vm.handle({exec("p1", "sh", {"-c", "cd /workspace && sort in > out && cat /data/x && ls /"})}));
  ASSERT_EQ(events.wait_exit("p1"), 0);
  // Read through MemoryFs and not through a guest, so this shows that the guest's write reached
  // the root itself.
  const auto out = root.call("readFile", bj::object{{"path", "/workspace/out"}});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(base64::decode((*out)->as_string()).value().view(), "a\nb\nc\n");
  // The first line is the content of /data/x, the rest is ls, which prints one name per line when
  // its output is not a terminal.
  EXPECT_EQ(events.output("p1"), "beyond the folders\nbin\ndata\ndev\netc\nhome\nlib\nlib64\nopt\nproc\nroot\nsbin\ntmp\nusr\nworkspace\n");
  // The sandbox's own folders lie over the root; none of their mount points is in it.
  for (const char* shown : {"/usr", "/etc", "/proc", "/dev", "/opt", "/bin", "/lib", "/lib64", "/sbin"}) EXPECT_FALSE(exists(root, shown)) << shown;
}

TEST_F(VmProcessesTest, AReadOnlyRootGetsNoFoldersAndTakesNoWrite) {
  SKIP_WITHOUT_SANDBOX();
  VmProcesses vm(root, events.sink(), {.read_only = true});
  vm.start();
  for (const char* folder : kVmFolders) EXPECT_FALSE(exists(root, folder)) << folder;
  expect_answer<ProcessStartedResponse>(vm.handle({exec("w", "sh", {"-c", "echo x > /x"})}));
  // The shell fails to open /x before echo runs, and its status for a failed redirection becomes
  // the exit code. The number depends on the shell that sh stands for: bash would give 1.
  EXPECT_EQ(events.wait_exit("w"), 2);
  EXPECT_NE(events.output("w").find("Read-only file system"), std::string::npos) << events.output("w");
  EXPECT_FALSE(exists(root, "/x"));
}

TEST_F(VmProcessesTest, OutputThenOneExit) {
  SKIP_WITHOUT_SANDBOX();
  VmProcesses vm(root, events.sink());
  vm.start();
  // It waits for its input, so that the sandbox has named it by the time it ends.
  const auto started =
      expect_answer<ProcessStartedResponse>(vm.handle({exec("p", "sh", {"-c", "echo a; echo b >&2; read x; exit 3"})}));
  EXPECT_EQ(started.process_id, "p");
  ASSERT_TRUE(started.pid.has_value());
  // Closing the input is what lets "read x" return, so the program goes on to "exit 3".
  expect_answer<StdinClosedResponse>(vm.handle({CloseStdinRequest{"p"}}));
  ASSERT_EQ(events.wait_exit("p"), 3);

  // Taken directly because output() would merge the two channels. The lock lasts to the end of the
  // test, so nothing below may call output or wait_exit, which take the same non-recursive mutex.
  // Being declared after the VM, it is released before the VM is destroyed.
  std::lock_guard lock(events.mutex);
  std::string out, err;
  int exits = 0;
  for (const auto& e : events.all) {
    if (const auto* o = std::get_if<ProcessOutputEvent>(&e.value)) {
      // Events are walked in order of arrival, so a non-zero count here means output that followed
      // the exit. One program ran in this VM, so the ids need no check.
      EXPECT_EQ(exits, 0) << "output after the exit";
      (o->channel == OutputChannel::Stdout ? out : err) += o->chunk.view();
    } else if (std::holds_alternative<ProcessExitedEvent>(e.value)) {
      ++exits;
    }
  }
  EXPECT_EQ(out, "a\n");
  EXPECT_EQ(err, "b\n");
  EXPECT_EQ(exits, 1);
  // An ended process is no longer there to be written to, but stays in the snapshot.
  EXPECT_EQ(rejection(vm.handle({WriteStdinRequest{"p", Bytes(std::string_view("x"))}})), "ESRCH");
  const auto snap = expect_answer<ProcessSnapshotResponse>(vm.handle({GetProcessSnapshotRequest{}}));
  ASSERT_EQ(snap.processes.size(), 1u);
  // The start's pid is optional and the snapshot's is not, so the latter is wrapped to compare the
  // two.
  EXPECT_EQ(std::optional(snap.processes[0].pid), started.pid);
  EXPECT_EQ(snap.processes[0].status, ProcessSnapshotStatus::Exited);
  EXPECT_EQ(snap.processes[0].exit_code, 3);
}

TEST_F(VmProcessesTest, InputSignalsAndTerminal) {
  SKIP_WITHOUT_SANDBOX();
  VmProcesses vm(root, events.sink());
  vm.start();

  expect_answer<ProcessStartedResponse>(vm.handle({exec("wc", "wc", {"-c"})}));
  const auto written = expect_answer<StdinWrittenResponse>(vm.handle({WriteStdinRequest{"wc", Bytes(std::string_view("hello"))}}));
  EXPECT_EQ(written.accepted_bytes, 5u);
  // wc prints its count only at the end of its input, so without this the wait below would run
  // out.
  expect_answer<StdinClosedResponse>(vm.handle({CloseStdinRequest{"wc"}}));
  ASSERT_EQ(events.wait_exit("wc"), 0);
  EXPECT_EQ(events.output("wc"), "5\n");

  expect_answer<ProcessStartedResponse>(vm.handle({exec("sleep", "sleep", {"30"})}));
  // A refused signal name must leave the program alone: the same sleeper is ended by the valid
  // signal that follows.
  EXPECT_EQ(rejection(vm.handle({KillProcessRequest{"sleep", "SIGNOPE"}})), "EINVAL");
  expect_answer<ProcessKilledResponse>(vm.handle({KillProcessRequest{"sleep", "SIGTERM"}}));
  // Death by a signal is reported the way shells do it, as 128 plus the signal's number: 143 for
  // SIGTERM.
  EXPECT_EQ(events.wait_exit("sleep"), 128 + SIGTERM);

  // The terminal is asked for through the environment, and COLUMNS and LINES set its size. stty
  // prints rows before columns, hence "40 100". The text is searched for, not compared whole, as a
  // terminal may change the line ending.
  expect_answer<ProcessStartedResponse>(
      vm.handle({exec("tty", "stty", {"size"}, {{"VELKOR_EXEC_TTY", "1"}, {"COLUMNS", "100"}, {"LINES", "40"}})}));
  ASSERT_EQ(events.wait_exit("tty"), 0);
  EXPECT_NE(events.output("tty").find("40 100"), std::string::npos) << events.output("tty");
}

TEST_F(VmProcessesTest, SnapshotAndRefusals) {
  SKIP_WITHOUT_SANDBOX();
  VmProcesses vm(root, events.sink());
  vm.start();
  ExecuteRequest sleeper = exec("s", "sleep", {"30"});
  sleeper.cwd = "/workspace";
  const auto started = expect_answer<ProcessStartedResponse>(vm.handle({sleeper}));
  // The same request a second time: an id can't be taken again while its program runs.
  EXPECT_EQ(rejection(vm.handle({sleeper})), "EEXIST");

  const auto snap = expect_answer<ProcessSnapshotResponse>(vm.handle({GetProcessSnapshotRequest{}}));
  ASSERT_EQ(snap.processes.size(), 1u);
  const auto& entry = snap.processes[0];
  EXPECT_EQ(entry.process_id, "s");
  EXPECT_EQ(std::optional(entry.pid), started.pid);
  EXPECT_EQ(entry.ppid, 0u);
  EXPECT_NE(entry.sid, 0u);
  EXPECT_EQ(entry.driver, "sandbox");
  EXPECT_EQ(entry.command, "sleep");
  // The arguments leave out the program's name, which the entry gives as the command.
  EXPECT_EQ(entry.args, std::vector<std::string>{"30"});
  EXPECT_EQ(entry.cwd, "/workspace");
  EXPECT_EQ(entry.status, ProcessSnapshotStatus::Running);
  EXPECT_EQ(entry.exit_code, std::nullopt);

  struct Case {
    const char* what;
    RequestPayload request;
    const char* code;
  };
  // A program that can't be found is refused in the answer to the start itself, here with ENOENT,
  // and a request of a kind that this class doesn't handle gives ENOSYS.
  const Case cases[] = {
      {"missing program", {exec("m", "no-such-program", {})}, "ENOENT"},
      {"unknown id, stdin", {WriteStdinRequest{"nobody", Bytes(std::string_view("x"))}}, "ESRCH"},
      {"unknown id, close", {CloseStdinRequest{"nobody"}}, "ESRCH"},
      {"unknown id, kill", {KillProcessRequest{"nobody", "SIGKILL"}}, "ESRCH"},
      {"unknown id, resize", {ResizePtyRequest{"nobody", 80, 24}}, "ESRCH"},
      {"not a process request", {GetResourceSnapshotRequest{}}, "ENOSYS"},
  };
  for (const auto& c : cases) EXPECT_EQ(rejection(vm.handle(c.request)), c.code) << c.what;
}

TEST_F(VmProcessesTest, DisposalKillsAndUnmounts) {
  SKIP_WITHOUT_SANDBOX();
  // The VM's cgroup, where this host gives it one.
  const auto cgroups = [] {
    // Names are matched with this process's id in them, so VMs of other test processes are not
    // counted. Where the directory is missing, the error code makes the loop run zero times and
    // the count is 0.
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/fs/cgroup/pids", ec))
      n += entry.path().filename().string().starts_with("velkor-dev-" + std::to_string(::getpid()) + "-");
    return n;
  };
  // Its argument its own, so that it is found anywhere on this host once the sandbox has gone.
  const std::string seconds = fmt::format("30.45{}", ::getpid());
  {
    // The inner scope ends the VM. The checks after it run at once, without waiting, so the
    // destructor must have killed, unmounted and removed everything by the time it returns; the
    // sleep alone would last far longer.
    VmProcesses vm(root, events.sink());
    vm.start();
    EXPECT_EQ(mounts(), 0u);  // until its first program
    expect_answer<ProcessStartedResponse>(vm.handle({exec("s", "sleep", {seconds})}));
    // At most one, not exactly one, because a host may give the VM no cgroup.
    EXPECT_LE(cgroups(), 1u);
    EXPECT_EQ(mounts(), 1u);
    EXPECT_EQ(host_processes({"sleep", seconds}, true), 1u);
  }
  EXPECT_EQ(mounts(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(tmp));  // the mount point too
  EXPECT_EQ(cgroups(), 0u);
  EXPECT_EQ(host_processes({"sleep", seconds}, true), 0u);  // gone with the sandbox's end
}

}  // namespace
}  // namespace velkor::devkit::test
