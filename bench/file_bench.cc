// writeFile and readFile of 1 MiB through the whole path, against the JS-bridge handler alone, in the
// same run.
//
// Whole path: the built plug-in loaded by the devkit host, one actor whose VM runs in the devkit
// sidecar; each item is one action event (the arguments' CBOR, 1 MiB of bytes), the worker, the
// guest filesystem request, the sidecar's JS-bridge call back to the plug-in, the SQL statements on
// the host's SQLite (in memory), and the answers back to the reply the host is handed.
//
// Handler alone: what the plug-in does for one JS-bridge call of the sidecar, in the same process and
// on the same kind of SQLite: the call's JSON arguments parsed, the storage handler run, its result
// written as JSON text. The file is written over, as the whole path writes it over.

#include "actor-plugin-abi/host_event.h"
#include "codec/cbor_writer.h"
#include "devkit/host/host_context.h"
#include "devkit/host/plugin_library.h"
#include "loaded_actor.h"
#include "runtime/block_on.h"
#include "runtime/runtime.h"
#include "support/base64.h"
#include "velkor-actor-plugin/host_ctx.h"
#include "velkor-actor-plugin/persistence/gateway.h"
#include "velkor-actor-plugin/persistence/schema.h"
#include "velkor-actor-plugin/vm.h"

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velkor {
namespace {

constexpr std::size_t kFileBytes = 1 << 20;

std::vector<std::uint8_t> file_content() {
  std::vector<std::uint8_t> raw(kFileBytes);
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return raw;
}

// --- the whole path ---------------------------------------------------------------------------------

using bench::LoadedActor;

Bytes write_args() {
  Bytes out;
  cbor::Writer w(out);
  w.array(2);
  w.text("/bench.bin");
  const auto raw = file_content();
  w.bytes(raw);
  return out;
}
Bytes read_args() {
  Bytes out;
  cbor::Writer w(out);
  w.array(1);
  w.text("/bench.bin");
  return out;
}

LoadedActor& loaded() {
  static LoadedActor actor;
  return actor;
}

void BM_WholePathWriteFile(benchmark::State& state) {
  LoadedActor& a = loaded();
  if (!a.error.empty()) return state.SkipWithError(a.error.c_str());
  const Bytes args = write_args();
  for (auto _ : state)
    if (auto error = a.call("writeFile", args); !error.empty()) return state.SkipWithError(error.c_str());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileBytes));
}

void BM_WholePathReadFile(benchmark::State& state) {
  LoadedActor& a = loaded();
  if (!a.error.empty()) return state.SkipWithError(a.error.c_str());
  if (auto error = a.call("writeFile", write_args()); !error.empty()) return state.SkipWithError(error.c_str());
  const Bytes args = read_args();
  for (auto _ : state)
    if (auto error = a.call("readFile", args); !error.empty()) return state.SkipWithError(error.c_str());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileBytes));
}

// --- the handler alone ------------------------------------------------------------------------------

struct Storage {
  devkit::HostContext host{{}};
  const ActorHostApi table = host.table();
  std::unique_ptr<runtime::Runtime> rt = std::move(*runtime::Runtime::create({.loops = 1, .name = "bench"}));
  std::optional<plugin::HostCtx> ctx{std::in_place, table};
  std::string error;

  Storage() {
    auto migrated = runtime::block_on(rt->loop(0), plugin::persistence::migrate(*ctx)).value();
    if (!migrated) error = migrated.error().text();
  }
  ~Storage() {
    ctx.reset();
    rt->shutdown();
  }
  // One JS-bridge call as the plug-in serves it: JSON text in, JSON text out.
  std::string call(std::string operation, const std::string& args_json) {
    auto served = runtime::block_on(rt->loop(0), [](plugin::HostCtx ctx, std::string op, const std::string& args) -> runtime::Task<std::string> {
      boost::system::error_code ec;
      boost::json::value parsed = boost::json::parse(args, ec);
      if (ec) co_return "bad arguments";
      auto outcome = co_await plugin::vm::handle_storage(ctx, config::SidecarJsBridgeCall{"1", "root", op, std::move(parsed)});
      if (!outcome) co_return outcome.error();
      const std::string result = *outcome ? boost::json::serialize(**outcome) : std::string();
      benchmark::DoNotOptimize(result.data());
      co_return std::string();
    }(*ctx, std::move(operation), args_json));
    return served.value();
  }
};

Storage& storage() {
  static Storage s;
  return s;
}

std::string write_args_json() {
  return boost::json::serialize(boost::json::object{{"path", "/bench.bin"}, {"content", base64::encode(file_content())}});
}

void BM_HandlerWriteFile(benchmark::State& state) {
  Storage& s = storage();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const std::string args = write_args_json();
  for (auto _ : state)
    if (auto error = s.call("writeFile", args); !error.empty()) return state.SkipWithError(error.c_str());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileBytes));
}

void BM_HandlerReadFile(benchmark::State& state) {
  Storage& s = storage();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  if (auto error = s.call("writeFile", write_args_json()); !error.empty()) return state.SkipWithError(error.c_str());
  const std::string args = R"({"path":"/bench.bin"})";
  for (auto _ : state)
    if (auto error = s.call("readFile", args); !error.empty()) return state.SkipWithError(error.c_str());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileBytes));
}

BENCHMARK(BM_WholePathWriteFile)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HandlerWriteFile)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WholePathReadFile)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HandlerReadFile)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velkor

BENCHMARK_MAIN();
