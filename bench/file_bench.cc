// writeFile and readFile of 1 MiB through the whole path, against the JS-bridge handler alone, in the
// same run.
//
// Whole path: the built plug-in loaded by the devkit host, one actor whose VM runs in the devkit
// sidecar; each item is one action event (the arguments' CBOR, 1 MiB of bytes), the worker, the
// guest filesystem request, the sidecar's JS-bridge call back to the plug-in, the SQL statements on
// the host's SQLite (in memory), and the answers back to the reply the host is handed.
//
// Handler alone: what the plug-in does for one JS-bridge call of the sidecar, in the same process and
// on the same kind of SQLite: the call's JSON arguments parsed and its result written as JSON text by
// the plug-in's own reader and writer, as the JS-bridge route does, and the storage handler run. The
// file is written over, as the whole path writes it over.
//
// Both sides check what they got, each reading its result once: the reply of readFile is compared
// with the reply the first call gave, once that was checked to carry the file; the handler's result
// text with the file's base64 as a JSON string. writeFile answers null, and the handler nothing.

#include "actor-plugin-abi/host_event.h"
#include "codec/cbor_view.h"
#include "codec/cbor_writer.h"
#include "codec/json.h"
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
#include <boost/json/object.hpp>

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

// The reply of writeFile: null.
Bytes null_reply() {
  Bytes out;
  cbor::Writer w(out);
  w.null();
  return out;
}

// Whether a reply of readFile holds the file: ["$Uint8Array", its base64].
bool holds_the_file(std::span<const std::uint8_t> reply) {
  using Kind = cbor::View::Kind;
  const auto item = cbor::View::first(reply);
  if (!item || item->kind() != Kind::Array || item->count() != 2) return false;
  auto element = item->elements().begin();
  if ((*element).kind() != Kind::Text || !(*element).string_equals("$Uint8Array")) return false;
  ++element;
  return (*element).kind() == Kind::Text && (*element).string_equals(base64::encode(file_content()));
}

void BM_WholePathWriteFile(benchmark::State& state) {
  LoadedActor& a = loaded();
  if (!a.error.empty()) return state.SkipWithError(a.error.c_str());
  const Bytes args = write_args();
  // The first call, untimed, also brings the VM up.
  std::string error;
  auto first = a.reply_to("writeFile", args, error);
  if (!first) return state.SkipWithError(error.c_str());
  if (*first != null_reply()) return state.SkipWithError("writeFile does not answer null");
  a.expect_replies(std::move(*first));
  for (auto _ : state)
    if (error = a.call("writeFile", args); !error.empty()) break;
  a.check_replies(nullptr);
  if (!error.empty()) return state.SkipWithError(error.c_str());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileBytes));
}

void BM_WholePathReadFile(benchmark::State& state) {
  LoadedActor& a = loaded();
  if (!a.error.empty()) return state.SkipWithError(a.error.c_str());
  if (auto error = a.call("writeFile", write_args()); !error.empty()) return state.SkipWithError(error.c_str());
  const Bytes args = read_args();
  std::string error;
  auto first = a.reply_to("readFile", args, error);
  if (!first) return state.SkipWithError(error.c_str());
  if (!holds_the_file(first->span())) return state.SkipWithError("readFile does not give the file");
  a.expect_replies(std::move(*first));
  for (auto _ : state)
    if (error = a.call("readFile", args); !error.empty()) break;
  a.check_replies(nullptr);
  if (!error.empty()) return state.SkipWithError(error.c_str());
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
  // One JS-bridge call as the plug-in serves it: JSON text in, JSON text out (none when the handler
  // gives no result); empty when it succeeded and its result is `expect`.
  std::string call(std::string operation, const std::string& args_json, const std::string& expect = {}) {
    auto served = runtime::block_on(
        rt->loop(0),
        [](plugin::HostCtx ctx, std::string op, const std::string& args, const std::string& expect) -> runtime::Task<std::string> {
          auto parsed = json::parse(args);
          if (!parsed) co_return "bad arguments: " + parsed.error().text();
          auto outcome = co_await plugin::vm::handle_storage(ctx, config::SidecarJsBridgeCall{"1", "root", op, std::move(*parsed)});
          if (!outcome) co_return outcome.error();
          const std::string result = *outcome ? json::write(**outcome) : std::string();
          if (result != expect) co_return op + " gave another result";
          co_return std::string();
        }(*ctx, std::move(operation), args_json, expect));
    return served.value();
  }
};

Storage& storage() {
  static Storage s;
  return s;
}

std::string write_args_json() {
  return json::write(boost::json::object{{"path", "/bench.bin"}, {"content", base64::encode(file_content())}});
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
  const std::string file = '"' + base64::encode(file_content()) + '"';
  for (auto _ : state)
    if (auto error = s.call("readFile", args, file); !error.empty()) return state.SkipWithError(error.c_str());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileBytes));
}

BENCHMARK(BM_WholePathWriteFile)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HandlerWriteFile)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WholePathReadFile)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HandlerReadFile)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velkor

BENCHMARK_MAIN();
