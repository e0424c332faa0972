// Process output on its way out, each against a bare transfer of the same bytes in the same run, and
// what an output event costs the client as more processes are alive.
//
// Through the plug-in: the built plug-in loaded by the devkit host, one actor whose VM runs in the
// scripted sidecar as a child process (its guest programs below). A spawned process writes 64 MiB in
// 4 KiB chunks: each chunk is an event frame to the plug-in, a chunk on the process's output stream,
// and a "processOutput" broadcast with the chunk in base64, whose bytes this host counts as they come
// (it keeps no broadcast: its slot reads the payload in place and lets go of it). An item lasts from
// the spawn action to the "processExit" broadcast. Against it: the same 16384 chunks written by one
// thread over a socket pair and read by another until every byte has come.
//
// exec: a command that writes 16 MiB in 4 KiB chunks, captured; an item is the action to its reply,
// which holds the output as text. Against it: one producer started for each item (dd, writing the
// same 16 MiB from a file in 4 KiB writes) and its standard output read through one pipe to the end
// into one string. The baseline starts a program for each item, as a VM would; the scripted sidecar's
// program costs ours no start. Every reply is compared with the first one, which was checked to
// hold the whole output and exit code 0; the baseline's output with the same bytes, and its exit 0.
//
// Fan-out: the VM client against the in-process scripted sidecar, with 1, 100 or 1000 spawned
// processes alive that wait to be killed; an item is one more command run to completion that writes
// 20000 chunks of 64 bytes, captured and compared with what it wrote. The figures are the time per
// output event and the process's CPU time per event. Each count runs a fixed number of items,
// several times over, so that one run decides between them.

#include "client/vm_state.h"
#include "actor-plugin-abi/host_event.h"
#include "client/processes.h"
#include "client/velkor.h"
#include "codec/cbor_view.h"
#include "codec/cbor_writer.h"
#include "devkit/host/host_context.h"
#include "devkit/host/plugin_library.h"
#include "runtime/block_on.h"
#include "runtime/runtime.h"
#include "support/base64.h"
#include "loaded_actor.h"
#include "testing/program_wrapper.h"
#include "testing/scripted_programs.h"
#include "testing/scripted_sidecar.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace velkor {
namespace {

using runtime::Task;

constexpr std::size_t kChunkBytes = 4096;
constexpr std::size_t kSpawnChunks = 16384;  // 64 MiB
constexpr std::size_t kExecChunks = 4096;    // 16 MiB, the capture limit
constexpr std::size_t kSpawnBytes = kSpawnChunks * kChunkBytes;
constexpr std::size_t kExecBytes = kExecChunks * kChunkBytes;
constexpr int kEventChunks = 20000;
constexpr int kEventChunkBytes = 64;
constexpr std::chrono::minutes kItemLimit{2};

std::string temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp ? tmp : "/tmp";
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// --- through the plug-in ----------------------------------------------------------------------------

// What the host's broadcast slot has seen: the bytes of every "processOutput" and the number of
// "processExit" broadcasts.
struct Tally {
  std::atomic<std::uint64_t> output_bytes{0};
  std::atomic<std::uint64_t> unreadable{0};  // output broadcasts whose data could not be read
  std::atomic<std::uint64_t> exits{0};
};
Tally tally;

// The bytes one "processOutput" payload carries: [{"pid", "stream", "data": ["$Uint8Array", base64]}].
std::optional<std::size_t> output_bytes_of(std::span<const std::uint8_t> payload) {
  using Kind = cbor::View::Kind;
  const auto item = cbor::View::first(payload);
  if (!item || item->kind() != Kind::Array || item->count() != 1) return std::nullopt;
  const cbor::View event = *item->elements().begin();
  if (event.kind() != Kind::Map) return std::nullopt;
  for (const auto [key, value] : event.entries()) {
    if (key.kind() != Kind::Text || !key.string_equals("data")) continue;
    if (value.kind() != Kind::Array || value.count() != 2) return std::nullopt;
    auto second = value.elements().begin();
    ++second;
    if ((*second).kind() != Kind::Text) return std::nullopt;
    std::string scratch;
    const auto size = base64::decoded_len((*second).string(scratch));
    return size ? std::optional<std::size_t>(*size) : std::nullopt;
  }
  return std::nullopt;
}

void release(OwnedBuf buf) {
  if (buf.free != nullptr) buf.free(buf.data, buf.len, buf.cap);
}

// The host's broadcast slot: counts, keeps nothing. `ctx` is the devkit host's context.
void count_broadcast(void* ctx, OwnedBuf name, OwnedBuf payload) {
  const std::string_view n(reinterpret_cast<const char*>(name.data), name.cap != 0 ? name.len : 0);
  const std::span<const std::uint8_t> p(payload.data, payload.cap != 0 ? payload.len : 0);
  bool exit = false;
  if (n == "processOutput") {
    if (const auto bytes = output_bytes_of(p)) tally.output_bytes += *bytes;
    else ++tally.unreadable;
  } else if (n == "processExit") {
    exit = true;
  }
  release(name);
  release(payload);
  if (!exit) return;
  ++tally.exits;
  static_cast<devkit::HostContext*>(ctx)->notify();
}

// The scripted sidecar with the two programs, through a wrapper; the files go with it.
struct ProgramFiles {
  std::string programs = temp_dir() + "/velkor-process-bench-" + std::to_string(::getpid()) + ".programs";
  std::string sidecar;
  ProgramFiles() {
    std::ofstream(programs) << "spawned: flood " << kSpawnChunks << " " << kChunkBytes << "; exit 0\n"
                            << "captured: flood " << kExecChunks << " " << kChunkBytes << "; exit 0\n";
    sidecar = testing::program_wrapper("process-bench", std::string("exec ") + SCRIPTED_SIDECAR_PATH + " --programs " + programs);
  }
  ~ProgramFiles() {
    std::remove(sidecar.c_str());
    std::remove(programs.c_str());
  }
};

// One actor of the built plug-in behind the scripted sidecar, with the counting broadcast slot; its VM
// comes up, its sidecar with it, before anything is measured.
struct ProgramActor {
  ProgramFiles files;
  bench::LoadedActor loaded{files.sidecar, &count_broadcast};
  devkit::HostContext& host = loaded.host;
  std::string error = loaded.error.empty() ? loaded.call("listProcesses", {}) : loaded.error;

  std::string call(std::string_view name, const Bytes& args, const std::function<bool()>& also = [] { return true; }) {
    return loaded.call(name, args, also, kItemLimit);
  }
};

std::optional<ProgramActor>& actor_slot() {
  static std::optional<ProgramActor> actor;
  return actor;
}
ProgramActor& actor() {
  auto& a = actor_slot();
  if (!a) a.emplace();
  return *a;
}

Bytes command_args(std::string_view command, bool with_args) {
  Bytes out;
  cbor::Writer w(out);
  w.array(with_args ? 2 : 1);
  w.text(command);
  if (with_args) w.array(0);
  return out;
}

void BM_SpawnOutputThroughPlugin(benchmark::State& state) {
  ProgramActor& a = actor();
  if (!a.error.empty()) return state.SkipWithError(a.error.c_str());
  const Bytes args = command_args("spawned", true);
  std::uint64_t received = 0;
  for (auto _ : state) {
    const std::uint64_t bytes_before = tally.output_bytes, exits_before = tally.exits;
    if (auto error = a.call("spawn", args, [&] { return tally.exits > exits_before; }); !error.empty())
      return state.SkipWithError(error.c_str());
    received += tally.output_bytes - bytes_before;
  }
  if (tally.unreadable != 0) return state.SkipWithError("an output broadcast could not be read");
  if (received != state.iterations() * kSpawnBytes) return state.SkipWithError("output went missing");
  state.SetBytesProcessed(static_cast<std::int64_t>(received));
}

void BM_SpawnOutputOverSocketPair(benchmark::State& state) {
  const std::vector<std::uint8_t> chunk(kChunkBytes, 'a');
  for (auto _ : state) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return state.SkipWithError("no socket pair");
    std::thread writer([&] {
      for (std::size_t i = 0; i < kSpawnChunks; ++i)
        if (!write_all(fds[0], chunk.data(), chunk.size())) break;
    });
    std::size_t got = 0;
    std::uint8_t buf[65536];
    for (ssize_t n; got < kSpawnBytes && (n = ::read(fds[1], buf, sizeof buf)) > 0;) got += static_cast<std::size_t>(n);
    writer.join();
    ::close(fds[0]);
    ::close(fds[1]);
    if (got != kSpawnBytes) return state.SkipWithError("short read");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSpawnBytes));
}

// What "captured" writes: chunk j of 4 KiB filled with the letter 'a' + j % 26.
const std::string& exec_output() {
  static const std::string text = [] {
    std::string out(kExecBytes, '\0');
    for (std::size_t j = 0; j < kExecChunks; ++j)
      std::memset(out.data() + j * kChunkBytes, 'a' + static_cast<int>(j % 26), kChunkBytes);
    return out;
  }();
  return text;
}

// The member `key` of a CBOR map, or none.
std::optional<cbor::View> member(cbor::View map, std::string_view key) {
  if (map.kind() != cbor::View::Kind::Map) return std::nullopt;
  for (const auto [k, v] : map.entries())
    if (k.kind() == cbor::View::Kind::Text && k.string_equals(key)) return v;
  return std::nullopt;
}

// Empty when an exec reply says exit code 0 and holds the whole output, and nothing on stderr.
std::string check_exec_reply(std::span<const std::uint8_t> reply) {
  using Kind = cbor::View::Kind;
  const auto item = cbor::View::first(reply);
  if (!item) return "the reply is not CBOR";
  const auto code = member(*item, "exitCode");
  if (!code || code->kind() != Kind::Integer || code->integer().value() != 0) return "not exit code 0";
  const auto out = member(*item, "stdout");
  if (!out || out->kind() != Kind::Text || !out->string_equals(exec_output())) return "the reply does not hold the output";
  const auto err = member(*item, "stderr");
  if (!err || err->kind() != Kind::Text || err->string_size() != 0) return "the reply holds output on stderr";
  return {};
}

void BM_ExecCapturedThroughPlugin(benchmark::State& state) {
  ProgramActor& a = actor();
  if (!a.error.empty()) return state.SkipWithError(a.error.c_str());
  const Bytes args = command_args("captured", false);
  std::string error;
  auto first = a.loaded.reply_to("exec", args, error);
  if (!first) return state.SkipWithError(error.c_str());
  if (error = check_exec_reply(first->span()); !error.empty()) return state.SkipWithError(error.c_str());
  a.loaded.expect_replies(std::move(*first));
  for (auto _ : state)
    if (error = a.call("exec", args); !error.empty()) break;
  a.loaded.check_replies(nullptr);
  if (!error.empty()) return state.SkipWithError(error.c_str());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kExecBytes));
}

// The output of "captured" in a file, for the producer to read.
struct ProducerFile {
  std::string path = temp_dir() + "/velkor-process-bench-" + std::to_string(::getpid()) + ".out";
  bool written = false;
  ProducerFile() {
    std::ofstream out(path, std::ios::binary);
    out << exec_output();
    written = static_cast<bool>(out.flush());
  }
  ~ProducerFile() { std::remove(path.c_str()); }
};

// dd writing `file` in 4 KiB writes to one pipe, read to the end: its output, or none when it could
// not be started or did not exit with 0.
std::optional<std::string> produce_through_pipe(const std::string& file) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const std::string input = "if=" + file, block = "bs=" + std::to_string(kChunkBytes);
  char name[] = "dd", quiet[] = "status=none";
  char* argv[] = {name, const_cast<char*>(input.c_str()), const_cast<char*>(block.c_str()), quiet, nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, "/bin/dd", &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  std::string captured;
  char buf[65536];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) captured.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return captured;
}

void BM_ProducerThroughPipe(benchmark::State& state) {
  static const ProducerFile file;
  if (!file.written) return state.SkipWithError("cannot write the producer's file");
  for (auto _ : state) {
    const auto captured = produce_through_pipe(file.path);
    if (!captured) return state.SkipWithError("dd could not be started, or failed");
    if (*captured != exec_output()) return state.SkipWithError("another output");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kExecBytes));
}

// --- fan-out in the client --------------------------------------------------------------------------

double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The VM client against the in-process scripted sidecar, as tests/client/processes_test.cc builds it,
// with `sleepers` spawned processes alive.
struct ClientWithSleepers {
  const int sleepers;
  std::unique_ptr<runtime::Runtime> rt = std::move(*runtime::Runtime::create({.loops = 2, .name = "process_bench"}));
  std::unique_ptr<testing::ScriptedSidecar> sidecar;
  std::unique_ptr<testing::ScriptedPrograms> programs;
  client::Velkor vm;
  std::string error;  // why the sleepers are not all there

  explicit ClientWithSleepers(int n) : sleepers(n) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      error = "no socket pair";
      return;
    }
    sidecar = std::make_unique<testing::ScriptedSidecar>(fds[1]);
    programs = std::make_unique<testing::ScriptedPrograms>(*sidecar);
    programs->define("sleeper", "wait-kill");
    programs->define("chatter", "flood " + std::to_string(kEventChunks) + " " + std::to_string(kEventChunkBytes) + "; exit 0");
    auto transport =
        runtime::block_on(rt->loop(0), sidecar_client::SidecarTransport::over_socket(rt->loop(0), fds[0])).value();
    auto inner = std::make_shared<client::VelkorInner>();
    inner->transport = std::move(transport);
    inner->connection_id = "connection-1";
    inner->session_id = "session-1";
    inner->vm_id = "vm-1";
    vm = client::Velkor(std::move(inner));
    // Spawns need a loop of their own.
    error = runtime::block_on(rt->loop(1), [](client::Velkor vm, int n) -> Task<std::string> {
              for (int i = 0; i < n; ++i)
                if (auto spawned = client::Processes(vm).spawn("sleeper", {}, {}); !spawned) co_return spawned.error().text();
              co_return std::string();
            }(vm, sleepers)).value();
    if (error.empty() && !programs->wait_log([&](const std::vector<std::string>& log) {
          return static_cast<int>(log.size()) >= sleepers;
        }))
      error = "the sleepers did not all start";
  }
  ~ClientWithSleepers() {
    vm = client::Velkor();
    rt->shutdown();
    programs.reset();
    sidecar.reset();
  }
  Result<client::ExecResult> chatter() {
    return std::move(runtime::block_on(rt->loop(1), client::Processes(vm).exec("chatter", {})).value());
  }
};

std::optional<ClientWithSleepers>& client_slot() {
  static std::optional<ClientWithSleepers> c;
  return c;
}
ClientWithSleepers& client_with(int sleepers) {
  auto& c = client_slot();
  if (!c || c->sleepers != sleepers) {
    c.reset();
    c.emplace(sleepers);
  }
  return *c;
}

void BM_OutputEventWithProcessesAlive(benchmark::State& state) {
  ClientWithSleepers& c = client_with(static_cast<int>(state.range(0)));
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  std::string output;
  for (int j = 0; j < kEventChunks; ++j) output.append(kEventChunkBytes, static_cast<char>('a' + j % 26));
  // One item first, untimed, so that no repetition pays for the first one's growth of the heap.
  if (const auto ran = c.chatter(); !ran || ran->stdout_text != output) return state.SkipWithError("the first item failed");
  const double cpu_before = process_cpu_seconds();
  for (auto _ : state) {
    const auto ran = c.chatter();
    if (!ran) return state.SkipWithError(ran.error().text().c_str());
    if (ran->exit_code != 0 || ran->stdout_text != output) return state.SkipWithError("the output is not all there");
  }
  const double cpu = process_cpu_seconds() - cpu_before;
  state.counters["per_event"] =
      benchmark::Counter(kEventChunks, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  // The CPU time of the whole process (the client's loops and the sidecar's thread) per event: what
  // the machine's other work does not stretch.
  state.counters["cpu_per_event"] = cpu / (static_cast<double>(state.iterations()) * kEventChunks);
}

BENCHMARK(BM_SpawnOutputThroughPlugin)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpawnOutputOverSocketPair)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExecCapturedThroughPlugin)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProducerThroughPipe)->UseRealTime()->Unit(benchmark::kMillisecond);
// Items of about 50 to 90 ms: twenty a repetition, five repetitions (one of each in a smoke run).
void register_fan_out() {
  const bool smoke = std::getenv("VELKOR_BENCH_SMOKE") != nullptr;
  benchmark::RegisterBenchmark("BM_OutputEventWithProcessesAlive", BM_OutputEventWithProcessesAlive)
      ->Arg(1)
      ->Arg(100)
      ->Arg(1000)
      ->Iterations(smoke ? 1 : 20)
      ->Repetitions(smoke ? 1 : 5)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace
}  // namespace velkor

int main(int argc, char** argv) {
  velkor::register_fan_out();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  velkor::client_slot().reset();
  velkor::actor_slot().reset();
  return 0;
}
