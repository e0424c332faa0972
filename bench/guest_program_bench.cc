// Real programs in a VM of the devkit sidecar through the whole path (the built plug-in, the devkit
// host's context, the sidecar, its sandbox and, for the files, its FUSE tree over the actor's SQL
// storage), against bubblewrap started directly with the same sandbox:
//
// - exec of `true`, against `true` in the sandbox: the sandbox's own start is the floor;
// - exec of `cat` on a 1 MiB and a 12 MB file of the actor (about the largest that a JS-bridge write
//   carries in one frame: its base64 must fit 16 MiB), against `cat` of the same bytes from a file on
//   disk bound into the same sandbox, its output read whole through a pipe.

#include "codec/cbor_writer.h"
#include "devkit/sidecar/sandbox.h"
#include "loaded_actor.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace velkor {
namespace {

namespace fs = std::filesystem;
using bench::LoadedActor;

constexpr std::array<const char*, 4> kFolders = {"/workspace", "/root", "/home", "/tmp"};

std::string file_content(std::size_t bytes) {
  std::string out(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 61) % 26);
  return out;
}
constexpr std::size_t kSizes[] = {1 << 20, 12'000'000};
std::string file_name(std::size_t bytes) { return "f" + std::to_string(bytes); }

// The arguments [text].
Bytes exec_args(const std::string& text) {
  Bytes out;
  cbor::Writer w(out);
  w.array(1);
  w.text(text);
  return out;
}

// The actor, its files written and its tree mounted by a first exec.
struct Guest {
  LoadedActor actor;
  std::string error;
  Guest() {
    if (!actor.error.empty()) {
      error = actor.error;
      return;
    }
    if (error = actor.call("mkdir", exec_args("/workspace")); !error.empty()) return;
    for (std::size_t bytes : kSizes) {
      Bytes args;
      cbor::Writer w(args);
      w.array(2);
      w.text("/workspace/" + file_name(bytes));
      const std::string content = file_content(bytes);
      w.bytes(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
      if (error = actor.call("writeFile", args); !error.empty()) return;
    }
    error = actor.call("exec", exec_args("true"));
  }
};
Guest& guest() {
  static Guest g;
  return g;
}

// The same sandbox over folders on disk, the files in its /workspace.
struct DiskSandbox {
  fs::path root;
  DiskSandbox() {
    std::string dir = (fs::temp_directory_path() / "velkor-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) return;
    root = dir;
    for (const char* folder : kFolders) fs::create_directories(root / (folder + 1));
    for (std::size_t bytes : kSizes) std::ofstream(root / "workspace" / file_name(bytes), std::ios::binary) << file_content(bytes);
  }
  ~DiskSandbox() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
  // Runs `argv` in the sandbox; its standard output, or none when it could not run or failed.
  std::optional<std::string> run(const std::vector<std::string>& program) const {
    std::vector<std::string> args = devkit::sandbox_args();
    for (const char* folder : kFolders) args.insert(args.end(), {"--bind", (root / (folder + 1)).string(), folder});
    args.insert(args.end(), {"--chdir", "/workspace"});
    args.insert(args.end(), program.begin(), program.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string captured;
    if (rc == 0) {
      char buffer[1 << 16];
      for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) captured.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (rc != 0) return std::nullopt;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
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
  const Bytes args = exec_args("true");
  for (auto _ : state)
    if (auto error = g.actor.call("exec", args); !error.empty()) return state.SkipWithError(error.c_str());
}

void BM_TrueInTheSandbox(benchmark::State& state) {
  for (auto _ : state)
    if (!disk().run({"true"})) return state.SkipWithError("bubblewrap could not run true");
}

void BM_ExecCatThroughPlugin(benchmark::State& state) {
  Guest& g = guest();
  if (!g.error.empty()) return state.SkipWithError(g.error.c_str());
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const Bytes args = exec_args("cat /workspace/" + file_name(bytes));
  for (auto _ : state)
    if (auto error = g.actor.call("exec", args); !error.empty()) return state.SkipWithError(error.c_str());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

void BM_CatInTheSandbox(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    const auto out = disk().run({"cat", "/workspace/" + file_name(bytes)});
    if (!out || out->size() != bytes) return state.SkipWithError("bubblewrap could not run cat");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

BENCHMARK(BM_ExecTrueThroughPlugin)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrueInTheSandbox)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExecCatThroughPlugin)->Arg(1 << 20)->Arg(12'000'000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatInTheSandbox)->Arg(1 << 20)->Arg(12'000'000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velkor

int main(int argc, char** argv) {
  if (auto ok = velkor::devkit::SandboxedProcess::available(); !ok) {
    std::fprintf(stderr, "guest_program_bench: skipped: %s\n", ok.error().text().c_str());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
