// Terminals and the other host methods agents call, each against a baseline doing the same work
// without them, in the same run. Every item checks what it got, on both sides.
//
// The VM client runs against the in-process scripted sidecar (its guest programs and its files in
// memory): two loops, the transport on loop 0, the items on loop 1, the VM created as a bring-up
// creates it and entered in the routers with its "ext" callback.
//
// Terminal output: a program writes 64 MiB in 4 KiB or in 64 B chunks, each an event frame.
// Through a terminal: "terminal/create" and then "terminal/wait_for_exit" through
// `dispatch_acp_host_request`; an item lasts until the wait is answered. The kept text (the last
// 1 MiB, truncated) is then read with "terminal/output" and compared with the program's output, and
// the terminal released, outside the timing. Against it: the same program in an interactive shell,
// its standard output stream read to its end (the shell's exit, which "shellExit" waits on), every
// byte counted, no chunk skipped, and its exit code 0.
//
// Kept output at its limit: `append_acp_terminal_output` of 64 B or 4 KiB chunks into a terminal
// output already holding its 1 MiB, so that every append drops as much from the front; against a
// memcpy of the same chunk, from the same place, into a ring buffer of 1 MiB. Both check that the
// last chunk ends what they hold.
//
// "fs/read_text_file" of a 1 MiB text of short lines: through `dispatch_acp_host_request`, and
// through the whole path from a sidecar request frame ("ext", the callback, the answer frame, which
// the scripted sidecar records, copies and decodes); the response text is compared with the first
// one, which was checked to carry the file. Against it: `GuestFs::read_file` of the same file and its
// bytes made valid UTF-8 as the method does (`utf8::lossy`), compared with the file.
//
// A small host request: "fs/read" of a 10-byte file through the whole path from a sidecar request
// frame, against two bare `exists` round trips through `GuestFs`.

#include "acp-protocol/messages.h"
#include "client/acp_host/acp_host.h"
#include "client/acp_host/terminals.h"
#include "client/guest_fs.h"
#include "client/registry.h"
#include "client/shells.h"
#include "client/sidecar.h"
#include "client/sidecar_call.h"
#include "client/terminal_output.h"
#include "client/velkor.h"
#include "client/vm_state.h"
#include "codec/bare.h"
#include "codec/json.h"
#include "runtime/block_on.h"
#include "runtime/runtime.h"
#include "sidecar-protocol/wire.h"
#include "support/utf8.h"
#include "testing/scripted_programs.h"
#include "testing/scripted_sidecar.h"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velkor {
namespace {

namespace bj = boost::json;
using runtime::Task;
using sidecar::OutputChannel;

constexpr std::size_t kFloodBytes = std::size_t{64} << 20;
constexpr std::size_t kKept = client::kAcpTerminalDefaultOutputLimit;
constexpr std::size_t kBigFileBytes = std::size_t{1} << 20;
constexpr std::string_view kBigFile = "/bench-big.txt";
constexpr std::string_view kSmallFile = "/bench-small.txt";
constexpr std::string_view kSmallContent = "0123456789";

// The flood program of `chunk`-byte chunks: "flood-{chunk}".
std::string flood_program(std::size_t chunk) { return fmt::format("flood-{}", chunk); }

// The last `kept` bytes of what a flood of `chunk`-byte chunks writes (chunk j is all 'a' + j % 26).
std::string flood_tail(std::size_t chunk, std::size_t kept) {
  std::string out(kept, '\0');
  for (std::size_t p = kFloodBytes - kept, i = 0; i < kept; ++p, ++i)
    out[i] = static_cast<char>('a' + (p / chunk) % 26);
  return out;
}

// A text of lines as source files have them: quotes, tabs and a few characters beyond ASCII.
std::string big_text() {
  std::string out;
  out.reserve(kBigFileBytes + 128);
  for (int line = 0; out.size() < kBigFileBytes; ++line)
    out += fmt::format("\tline {:06}: the quick \"brown\" fox — jumps over the lazy dog, café {}\n", line, line % 97);
  out.resize(kBigFileBytes - 1);
  out += '\n';
  return out;
}

// The VM of the scripted sidecar, made as a bring-up makes it, kept for the whole run.
struct BenchVm {
  std::unique_ptr<runtime::Runtime> rt = std::move(*runtime::Runtime::create({.loops = 2, .name = "terminal_bench"}));
  std::unique_ptr<testing::ScriptedSidecar> sidecar;
  std::unique_ptr<testing::ScriptedPrograms> programs;
  client::Velkor vm;
  std::string big = big_text();
  std::string error;  // why it is not there

  BenchVm() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      error = "no socket pair";
      return;
    }
    sidecar = std::make_unique<testing::ScriptedSidecar>(fds[1]);
    programs = std::make_unique<testing::ScriptedPrograms>(*sidecar);
    for (std::size_t chunk : {std::size_t{4096}, std::size_t{64}})
      programs->define(flood_program(chunk), fmt::format("flood {} {}; exit 0", kFloodBytes / chunk, chunk));
    auto transport =
        runtime::block_on(rt->loop(0), sidecar_client::SidecarTransport::over_socket(rt->loop(0), fds[0])).value();
    auto inner = std::make_shared<client::VelkorInner>();
    inner->transport = transport;
    inner->connection_id = "connection-1";
    inner->session_id = "session-1";
    inner->vm_id = "vm-1";
    error = run([](std::shared_ptr<sidecar_client::SidecarTransport> t) -> Task<std::string> {
      using namespace sidecar;
      auto connection = co_await client::authenticate(t, "hostlink-guest");
      if (!connection) co_return "authenticate: " + connection.error().text();
      auto session = co_await client::ask<SessionOpenedResponse>(t, client::wire_connection_ownership(*connection),
                                                                 RequestPayload{OpenSessionRequest{}}, {"open", false});
      if (!session) co_return "open session: " + session.error().text();
      auto created = co_await client::ask<VmCreatedResponse>(
          t, client::wire_session_ownership(*connection, session->session_id),
          RequestPayload{CreateVmRequest{GuestRuntimeKind::Runtime0, "{}"}}, {"create", false});
      if (!created) co_return "create VM: " + created.error().text();
      if (*connection != "connection-1" || session->session_id != "session-1" || created->vm_id != "vm-1")
        co_return "unexpected ids";
      co_return std::string();
    }(transport));
    if (!error.empty()) return;
    inner->families.emplace<client::AcpTerminalsState>();
    vm = client::Velkor(std::move(inner));
    client::register_acp_host(vm.shared());
    error = run([](client::Velkor vm, std::string big) -> Task<std::string> {
      const client::GuestFs fs(vm);
      if (auto w = co_await fs.write_file(std::string(kBigFile), client::FileContent(std::move(big))); !w)
        co_return "write: " + w.error().text();
      if (auto w = co_await fs.write_file(std::string(kSmallFile), client::FileContent(std::string(kSmallContent))); !w)
        co_return "write: " + w.error().text();
      co_return std::string();
    }(vm, big));
    sidecar->forget_received();
  }
  ~BenchVm() {
    if (vm) client::withdraw_acp_host(vm.inner());
    vm = client::Velkor();
    rt->shutdown();
    programs.reset();
    sidecar.reset();
  }

  template <class T>
  T run(Task<T> task) {
    return std::move(runtime::block_on(rt->loop(1), std::move(task)).value());
  }
  client::AcpCaller caller() const {
    return {vm.inner().transport->serial(),
            sidecar::OwnershipScope{sidecar::VmOwnership{"connection-1", "session-1", "vm-1"}}, ""};
  }
  std::string ask(const std::string& request) { return run(client::dispatch_acp_host_request(caller(), request)); }

  // The response text to `request`, sent as the sidecar sends an agent's request: an "ext" request
  // frame, answered by a response frame that the sidecar reads and decodes. Empty when none came.
  std::string ask_through_frames(const std::string& request) {
    const std::int64_t id = sidecar->next_request_id();
    acp::AcpCallback callback{acp::AcpHostRequestCallback{"", request}};
    sidecar->send(sidecar::ProtocolFrame{
        sidecar::SidecarRequestFrame{sidecar::protocol_schema(), id, caller().scope,
                                     sidecar::SidecarRequestPayload{sidecar::ExtEnvelope{
                                         std::string(acp::acp_namespace), bare::encode(callback)}}}});
    const auto answer = sidecar->answer_to(id);
    sidecar->forget_received();
    const auto* envelope = answer ? std::get_if<sidecar::ExtEnvelope>(&answer->payload.value) : nullptr;
    if (envelope == nullptr) return {};
    auto decoded = bare::decode<acp::AcpCallbackResponse>(envelope->payload.span());
    const auto* host = decoded ? std::get_if<acp::AcpHostRequestCallbackResponse>(&decoded->value) : nullptr;
    return host != nullptr && host->response ? std::move(*host->response) : std::string();
  }
};

std::optional<BenchVm>& vm_slot() {
  static std::optional<BenchVm> held;
  return held;
}
BenchVm& bench_vm() {
  auto& held = vm_slot();
  if (!held) held.emplace();
  return *held;
}

std::string request_text(std::string_view method, const bj::object& params) {
  return velkor::json::write(bj::object{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}});
}

// The result of a response text, or none for an error or no response at all.
std::optional<bj::value> result_of(const std::string& response) {
  auto parsed = velkor::json::parse(response);
  const auto* object = parsed ? parsed->if_object() : nullptr;
  const auto* result = object != nullptr ? object->if_contains("result") : nullptr;
  if (result == nullptr) return std::nullopt;
  return *result;
}

// --- terminal output ----------------------------------------------------------------------------

// Why the kept text of `id` is not what a flood of `chunk`-byte chunks leaves, empty when it is; the
// terminal is released either way.
std::string check_and_release(BenchVm& v, const std::string& id, const std::string& tail) {
  const bj::object params{{"terminalId", id}};
  const auto read = result_of(v.ask(request_text("terminal/output", params)));
  std::string error;
  const auto* object = read ? read->if_object() : nullptr;
  if (object == nullptr) error = "terminal/output failed";
  else if (object->at("output").as_string() != tail) error = "the kept text is not the end of the output";
  else if (!object->at("truncated").as_bool()) error = "the kept text is not marked truncated";
  else if (velkor::json::write(object->at("exitStatus")) != R"({"exitCode":0,"signal":null})")
    error = "no exit status 0";
  if (result_of(v.ask(request_text("terminal/release", params))) != bj::value(nullptr) && error.empty())
    error = "terminal/release failed";
  return error;
}

void BM_OutputIntoTerminal(benchmark::State& state) {
  BenchVm& v = bench_vm();
  if (!v.error.empty()) return state.SkipWithError(v.error.c_str());
  const auto chunk = static_cast<std::size_t>(state.range(0));
  const std::string create = request_text("terminal/create", bj::object{{"command", flood_program(chunk)}});
  const std::string tail = flood_tail(chunk, kKept);
  for (auto _ : state) {
    const auto created = result_of(v.ask(create));
    if (!created || !created->is_object()) return state.SkipWithError("terminal/create failed");
    const std::string id(created->at("terminalId").as_string());
    const auto exit = result_of(v.ask(request_text("terminal/wait_for_exit", bj::object{{"terminalId", id}})));
    if (!exit || velkor::json::write(*exit) != R"({"exitCode":0,"signal":null})")
      return state.SkipWithError("the wait did not answer exit code 0");
    state.PauseTiming();
    const std::string error = check_and_release(v, id, tail);
    v.sidecar->forget_received();
    state.ResumeTiming();
    if (!error.empty()) return state.SkipWithError(error.c_str());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFloodBytes));
}

struct ShellRun {
  std::string error;
  std::uint64_t bytes = 0;
};

Task<ShellRun> read_shell_to_exit(client::Velkor vm, std::string command, std::size_t chunk) {
  const client::Shells shells(vm);
  const std::string id = shells.open_shell({.command = std::move(command)});
  // In the same step as the open, before the shell's task has started: no chunk goes by unseen.
  auto stream = shells.on_shell_data(id);
  if (!stream) co_return ShellRun{stream.error().text()};
  ShellRun out;
  std::uint64_t chunks = 0;
  char last = 0;
  while (auto data = co_await stream->next()) {
    out.bytes += data->size();
    ++chunks;
    if (!data->empty()) last = static_cast<char>(data->span()[0]);
  }
  auto code = co_await shells.wait_shell(id);
  if (!code) out.error = code.error().text();
  else if (*code != 0) out.error = "exit code " + std::to_string(*code);
  else if (stream->position() != chunks) out.error = fmt::format("{} chunks skipped", stream->position() - chunks);
  else if (out.bytes != kFloodBytes) out.error = fmt::format("{} bytes of output", out.bytes);
  else if (last != static_cast<char>('a' + (kFloodBytes / chunk - 1) % 26))
    out.error = "the last chunk is not the last";
  co_return out;
}

void BM_OutputIntoShell(benchmark::State& state) {
  BenchVm& v = bench_vm();
  if (!v.error.empty()) return state.SkipWithError(v.error.c_str());
  const auto chunk = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    const ShellRun ran = v.run(read_shell_to_exit(v.vm, flood_program(chunk), chunk));
    v.sidecar->forget_received();
    if (!ran.error.empty()) return state.SkipWithError(ran.error.c_str());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFloodBytes));
}

// --- kept output at its limit -------------------------------------------------------------------

// A chunk of `size` letters (so that a misplaced byte shows), half a page past a page boundary for
// both sides alike. The block copy of some processors slows down many times over when its target
// lies just past its source within a page, and a ring's position moves through every offset.
struct Letters {
  static constexpr std::size_t kPage = 4096;
  std::unique_ptr<std::uint8_t[]> storage;
  std::span<const std::uint8_t> chunk;

  explicit Letters(std::size_t size) : storage(new std::uint8_t[size + 2 * kPage]) {
    auto at = reinterpret_cast<std::uintptr_t>(storage.get());
    at = (at + kPage - 1) / kPage * kPage + kPage / 2;
    auto* first = reinterpret_cast<std::uint8_t*>(at);
    for (std::size_t i = 0; i < size; ++i) first[i] = static_cast<std::uint8_t>('a' + i % 26);
    chunk = {first, size};
  }
};

void BM_AppendAtTheLimit(benchmark::State& state) {
  const Letters letters(static_cast<std::size_t>(state.range(0)));
  const auto chunk = letters.chunk;
  client::AcpTerminalOutput output(kKept);
  for (std::size_t filled = 0; filled <= kKept; filled += chunk.size())
    client::append_acp_terminal_output(output, OutputChannel::Stdout, chunk);
  for (auto _ : state) client::append_acp_terminal_output(output, OutputChannel::Stdout, chunk);
  const auto copy = output.copy();
  const std::string_view end(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  if (copy.output.size() != kKept || !copy.truncated || !std::string_view(copy.output).ends_with(end))
    return state.SkipWithError("the kept text is not the last 1 MiB");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(chunk.size()));
}

void BM_RingBufferMemcpy(benchmark::State& state) {
  const Letters letters(static_cast<std::size_t>(state.range(0)));
  const auto chunk = letters.chunk;
  std::vector<std::uint8_t> ring(kKept);
  std::size_t head = 0;
  for (auto _ : state) {
    const std::size_t first = std::min(chunk.size(), ring.size() - head);
    std::memcpy(ring.data() + head, chunk.data(), first);
    std::memcpy(ring.data(), chunk.data() + first, chunk.size() - first);
    head = (head + chunk.size()) % ring.size();
    benchmark::ClobberMemory();
  }
  for (std::size_t i = 1; i <= chunk.size(); ++i)
    if (ring[(head + ring.size() - i) % ring.size()] != chunk[chunk.size() - i])
      return state.SkipWithError("the ring does not end with the chunk");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(chunk.size()));
}

// --- file reads ---------------------------------------------------------------------------------

// The response to reading the big file, checked once to carry the file's text.
const std::string* big_read_response(BenchVm& v, const std::string& request) {
  static std::optional<std::string> checked;
  if (!checked) {
    std::string response = v.ask(request);
    const auto result = result_of(response);
    const auto* object = result ? result->if_object() : nullptr;
    const auto* content = object != nullptr ? object->if_contains("content") : nullptr;
    if (content == nullptr || !content->is_string() || content->get_string() != v.big) return nullptr;
    checked = std::move(response);
  }
  return &*checked;
}

void BM_ReadTextFileThroughDispatch(benchmark::State& state) {
  BenchVm& v = bench_vm();
  if (!v.error.empty()) return state.SkipWithError(v.error.c_str());
  const std::string request = request_text("fs/read_text_file", bj::object{{"path", kBigFile}});
  const std::string* expected = big_read_response(v, request);
  if (expected == nullptr) return state.SkipWithError("fs/read_text_file does not give the file");
  for (auto _ : state) {
    const std::string response = v.ask(request);
    v.sidecar->forget_received();
    if (response != *expected) return state.SkipWithError("another response");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBigFileBytes));
}

void BM_ReadTextFileThroughFrames(benchmark::State& state) {
  BenchVm& v = bench_vm();
  if (!v.error.empty()) return state.SkipWithError(v.error.c_str());
  const std::string request = request_text("fs/read_text_file", bj::object{{"path", kBigFile}});
  const std::string* expected = big_read_response(v, request);
  if (expected == nullptr) return state.SkipWithError("fs/read_text_file does not give the file");
  for (auto _ : state)
    if (v.ask_through_frames(request) != *expected) return state.SkipWithError("another response");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBigFileBytes));
}

void BM_ReadFileThroughGuestFs(benchmark::State& state) {
  BenchVm& v = bench_vm();
  if (!v.error.empty()) return state.SkipWithError(v.error.c_str());
  const auto read = [](client::Velkor vm) -> Task<std::optional<std::string>> {
    auto bytes = co_await client::GuestFs(vm).read_file(std::string(kBigFile));
    if (!bytes) co_return std::nullopt;
    co_return utf8::lossy(bytes->span());
  };
  for (auto _ : state) {
    const auto text = v.run(read(v.vm));
    v.sidecar->forget_received();
    if (!text || *text != v.big) return state.SkipWithError("read_file does not give the file");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBigFileBytes));
}

void BM_SmallReadThroughFrames(benchmark::State& state) {
  BenchVm& v = bench_vm();
  if (!v.error.empty()) return state.SkipWithError(v.error.c_str());
  const std::string request = request_text("fs/read", bj::object{{"path", kSmallFile}});
  const std::string expected = fmt::format(R"({{"id":1,"jsonrpc":"2.0","result":{{"content":"{}"}}}})", kSmallContent);
  for (auto _ : state)
    if (const std::string response = v.ask_through_frames(request); response != expected)
      return state.SkipWithError(("another response: " + response.substr(0, 200)).c_str());
}

void BM_TwoExistsRoundTrips(benchmark::State& state) {
  BenchVm& v = bench_vm();
  if (!v.error.empty()) return state.SkipWithError(v.error.c_str());
  const auto twice = [](client::Velkor vm) -> Task<bool> {
    const client::GuestFs fs(vm);
    for (int i = 0; i < 2; ++i) {
      auto found = co_await fs.exists(std::string(kSmallFile));
      if (!found || !*found) co_return false;
    }
    co_return true;
  };
  for (auto _ : state) {
    const bool found = v.run(twice(v.vm));
    v.sidecar->forget_received();
    if (!found) return state.SkipWithError("exists does not find the file");
  }
}

BENCHMARK(BM_OutputIntoTerminal)->Arg(4096)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OutputIntoShell)->Arg(4096)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendAtTheLimit)->Arg(64)->Arg(4096);
BENCHMARK(BM_RingBufferMemcpy)->Arg(64)->Arg(4096);
BENCHMARK(BM_ReadTextFileThroughDispatch)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadTextFileThroughFrames)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadFileThroughGuestFs)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SmallReadThroughFrames)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TwoExistsRoundTrips)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velkor

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  velkor::vm_slot().reset();
  return 0;
}
