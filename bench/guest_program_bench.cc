// Real programs in a VM of the devkit sidecar through the whole path (the built plug-in, the devkit
// host's context, the sidecar, the VM's sandbox and its launcher, and for files the VM's FUSE tree over
// the actor's SQL storage), each against a baseline doing the same work without it:
//
// - exec of `true`, against `sh -c true` started and waited for directly on this host;
// - 1,000 spawns of `sleep 60` and an exec of `true` queued behind them (so every one has started),
//   against 1,000 posix_spawns of `sleep 60` and one of `true` waited for, on this host;
// - exec of `cat` on a 1 MiB and a 12,000,000-byte file of the actor (about the largest that a JS-bridge
//   write carries in one frame: its base64 must fit 16 MiB), against `cat` of the same bytes from a file
//   on disk in a sandbox confined as a VM's (bubblewrap started directly), its output read whole
//   through a pipe.
//
// Every item checks what it got: through the plug-in, each reply of an exec against the first one,
// which was checked to hold exit code 0, the program's whole output and nothing on stderr, and each
// spawn's reply for its pid; on the host, each program's exit status and cat's output.

#include "codec/cbor_view.h"
#include "codec/cbor_writer.h"
#include "devkit/sidecar/sandbox.h"
#include "devkit/sidecar/vm_processes.h"
#include "loaded_actor.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace velkor {
namespace {

namespace fs = std::filesystem;
using bench::LoadedActor;

constexpr int kSleepers = 1000;

std::string file_content(std::size_t bytes) {
  std::string out(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 61) % 26);
  return out;
}
std::string file_name(std::size_t bytes) { return "f" + std::to_string(bytes); }

// The arguments [text].
Bytes args_of(const std::string& text) {
  Bytes out;
  cbor::Writer w(out);
  w.array(1);
  w.text(text);
  return out;
}

// The arguments [command, [args...]] of a spawn.
Bytes spawn_args(const std::string& command, const std::vector<std::string>& args) {
  Bytes out;
  cbor::Writer w(out);
  w.array(2);
  w.text(command);
  w.array(args.size());
  for (const auto& a : args) w.text(a);
  return out;
}

// The actor, its files written and its VM booted.
struct Guest {
  LoadedActor actor;
  std::string error;
  Guest() {
    if (!actor.error.empty()) {
      error = actor.error;
      return;
    }
    for (std::size_t bytes : {std::size_t{1} << 20, std::size_t{12'000'000}}) {
      Bytes args;
      cbor::Writer w(args);
      w.array(2);
      w.text("/workspace/" + file_name(bytes));
      const std::string content = file_content(bytes);
      w.bytes(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
      if (error = actor.call("writeFile", args); !error.empty()) return;
    }
    error = actor.call("exec", args_of("true"));
  }
};
Guest& guest() {
  static Guest g;
  return g;
}

// The member `key` of a CBOR map, or none.
std::optional<cbor::View> member(cbor::View map, std::string_view key) {
  if (map.kind() != cbor::View::Kind::Map) return std::nullopt;
  for (const auto [k, v] : map.entries())
    if (k.kind() == cbor::View::Kind::Text && k.string_equals(key)) return v;
  return std::nullopt;
}

// Empty when an exec reply holds exit code 0, `output` on stdout and nothing on stderr.
std::string check_exec_reply(std::span<const std::uint8_t> reply, std::string_view output) {
  using Kind = cbor::View::Kind;
  const auto item = cbor::View::first(reply);
  if (!item) return "the reply is not CBOR";
  const auto code = member(*item, "exitCode");
  if (!code || code->kind() != Kind::Integer || code->integer().value() != 0) return "not exit code 0";
  const auto out = member(*item, "stdout");
  if (!out || out->kind() != Kind::Text || !out->string_equals(output)) return "the reply does not hold the output";
  const auto err = member(*item, "stderr");
  if (!err || err->kind() != Kind::Text || err->string_size() != 0) return "the reply holds output on stderr";
  return {};
}

// Whether a spawn's reply names a pid.
bool names_a_pid(std::span<const std::uint8_t> reply) {
  const auto item = cbor::View::first(reply);
  const auto pid = item ? member(*item, "pid") : std::nullopt;
  return pid && pid->kind() == cbor::View::Kind::Integer && pid->integer().value() > 0;
}

// From now on every reply of the actor must be that of exec `command`, which prints `output`; empty
// when the first one was.
std::string expect_exec(LoadedActor& actor, const std::string& command, std::string_view output) {
  std::string error;
  auto first = actor.reply_to("exec", args_of(command), error);
  if (!first) return error;
  if (error = check_exec_reply(first->span(), output); !error.empty()) return error;
  actor.expect_replies(std::move(*first));
  return {};
}

pid_t spawn(const std::vector<std::string>& program, int out = -1) {
  std::vector<char*> argv;
  for (const auto& a : program) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

bool waited(pid_t pid) {
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A sandbox confined as a VM's over folders on disk, the files in its /workspace.
struct DiskSandbox {
  fs::path root;
  DiskSandbox() {
    std::string dir = (fs::temp_directory_path() / "velkor-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) return;
    root = dir;
    fs::create_directories(root / "workspace");
    for (std::size_t bytes : {std::size_t{1} << 20, std::size_t{12'000'000}})
      std::ofstream(root / "workspace" / file_name(bytes), std::ios::binary) << file_content(bytes);
  }
  ~DiskSandbox() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
  // Runs `program` in the sandbox; its standard output, or none when it could not run or failed.
  std::optional<std::string> run(const std::vector<std::string>& program) const {
    std::vector<std::string> args = devkit::confinement_args();
    args.insert(args.end(), {"--ro-bind", "/usr", "/usr", "--symlink", "usr/bin", "/bin", "--symlink", "usr/lib", "/lib",
                             "--symlink", "usr/lib64", "/lib64", "--proc", "/proc", "--dev", "/dev", "--bind",
                             (root / "workspace").string(), "/workspace", "--chdir", "/workspace"});
    args.insert(args.end(), program.begin(), program.end());
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t pid = spawn(args, out[1]);
    ::close(out[1]);
    std::string captured;
    if (pid > 0) {
      char buffer[1 << 16];
      for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) captured.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (!waited(pid)) return std::nullopt;
    return captured;
  }
};
const DiskSandbox& disk() {
  static DiskSandbox d;
  return d;
}

void BM_ExecTrueThroughPlugin(benchmark::State& state) {
  Guest& g = guest();
  if (!g.error.empty()) return state.SkipWithError(g.error.c_str());
  const Bytes args = args_of("true");
  std::string error = expect_exec(g.actor, "true", "");
  if (error.empty())
    for (auto _ : state)
      if (error = g.actor.call("exec", args); !error.empty()) break;
  g.actor.check_replies(nullptr);
  if (!error.empty()) return state.SkipWithError(error.c_str());
}

void BM_ShTrueOnTheHost(benchmark::State& state) {
  for (auto _ : state)
    if (!waited(spawn({"/bin/sh", "-c", "true"}))) return state.SkipWithError("sh -c true failed");
}

void BM_SleepersThroughPlugin(benchmark::State& state) {
  Guest& g = guest();
  if (!g.error.empty()) return state.SkipWithError(g.error.c_str());
  const Bytes sleeper = spawn_args("sleep", {"60"});
  const Bytes last = args_of("true");
  const auto checked = [&](std::string_view name, const Bytes& args, LoadedActor::ReplyCheck check) {
    g.actor.check_replies(std::move(check));
    std::string error = g.actor.call(name, args);
    g.actor.check_replies(nullptr);
    return error;
  };
  const auto exited_0 = [](std::span<const std::uint8_t> reply) { return check_exec_reply(reply, "").empty(); };
  for (auto _ : state) {
    for (int i = 0; i < kSleepers; ++i)
      if (auto error = checked("spawn", sleeper, names_a_pid); !error.empty()) return state.SkipWithError(error.c_str());
    // Started after all of them, in the VM's order.
    if (auto error = checked("exec", last, exited_0); !error.empty()) return state.SkipWithError(error.c_str());
    state.PauseTiming();
    // The VM put to sleep takes its sleepers along; the next action boots another.
    const auto before = g.actor.host.ledger();
    g.actor.host.push_event(KESTRIX_EVENT_SLEEP, g.actor.next_id++, Bytes());
    g.actor.host.wait_until([&](const devkit::HostContext& h) { return h.ledger().replies > before.replies; },
                            std::chrono::seconds(60));
    if (auto error = g.actor.call("exec", last); !error.empty()) return state.SkipWithError(error.c_str());
    state.ResumeTiming();
  }
}

void BM_SleepersOnTheHost(benchmark::State& state) {
  std::vector<pid_t> pids;
  for (auto _ : state) {
    for (int i = 0; i < kSleepers; ++i) {
      const pid_t pid = spawn({"/bin/sleep", "60"});
      if (pid <= 0) return state.SkipWithError("posix_spawn of sleep failed");
      pids.push_back(pid);
    }
    if (!waited(spawn({"/bin/true"}))) return state.SkipWithError("true failed");
    state.PauseTiming();
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
    pids.clear();
    state.ResumeTiming();
  }
}

void BM_ExecCatThroughPlugin(benchmark::State& state) {
  Guest& g = guest();
  if (!g.error.empty()) return state.SkipWithError(g.error.c_str());
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const std::string command = "cat /workspace/" + file_name(bytes);
  const Bytes args = args_of(command);
  std::string error = expect_exec(g.actor, command, file_content(bytes));
  if (error.empty())
    for (auto _ : state)
      if (error = g.actor.call("exec", args); !error.empty()) break;
  g.actor.check_replies(nullptr);
  if (!error.empty()) return state.SkipWithError(error.c_str());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

void BM_CatOnDiskInASandbox(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const std::string content = file_content(bytes);
  for (auto _ : state) {
    const auto out = disk().run({"cat", "/workspace/" + file_name(bytes)});
    if (!out) return state.SkipWithError("bubblewrap could not run cat");
    if (*out != content) return state.SkipWithError("cat gave another output");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

BENCHMARK(BM_ExecTrueThroughPlugin)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShTrueOnTheHost)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SleepersThroughPlugin)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SleepersOnTheHost)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExecCatThroughPlugin)->Arg(1 << 20)->Arg(12'000'000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatOnDiskInASandbox)->Arg(1 << 20)->Arg(12'000'000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velkor

int main(int argc, char** argv) {
  if (auto ok = velkor::devkit::VmSandbox::available(velkor::devkit::default_launcher()); !ok) {
    std::fprintf(stderr, "guest_program_bench: skipped: %s\n", ok.error().text().c_str());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
