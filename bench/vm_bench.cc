// What a VM costs: its bring-up and shut-down against round trips on the same transport, and the heap
// an idle actor holds.
//
// Bring-up: a VM of the pool "vm_bench" is kept up for the whole run, so its sidecar process stays
// and no bring-up spawns one; each item opens a session, creates a VM, waits for it to be ready,
// configures it and disposes of it. The baseline's item is five round trips of 64-byte frames (each
// rejected by the devkit sidecar) under the kept VM's connection, on the same transport, from the
// same loop. Both run in batches, so the per-item times compare.
//
// Heap: a hundred actors of one factory, loaded and driven through the plug-in's exports, each idle
// after one action that brought its VM up; the heap in use (mallinfo2) before and after, per actor,
// with the share of the runs alone (started, no VM yet). Under AddressSanitizer mallinfo2 does not see
// the heap, so the counters say nothing there.

#include "client/vm_state.h"
#include "actor-plugin-abi/host_event.h"
#include "client/registry.h"
#include "client/velkor.h"
#include "devkit/host/host_context.h"
#include "devkit/host/plugin_library.h"
#include "runtime/block_on.h"
#include "runtime/runtime.h"
#include "sidecar-protocol/wire.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velkor {
namespace {

using runtime::Task;
using namespace velkor::sidecar;

constexpr int kBatch = 16;
constexpr int kRoundTripsPerItem = 5;
constexpr std::size_t kFrameBytes = 64;

config::VelkorConfig in_pool(std::string pool) {
  config::VelkorConfig c;
  c.sidecar = config::SharedSidecarPool{std::move(pool), std::nullopt};
  c.sidecar_binary_path = DEV_SIDECAR_PATH;
  return c;
}

// The VM that holds the pool's sidecar; made by the first benchmark that needs it, let go in main.
struct HeldVm {
  std::unique_ptr<runtime::Runtime> rt = std::move(*runtime::Runtime::create({.loops = 2, .name = "bench"}));
  client::Velkor vm;
  std::string error;  // why it did not come up
};
std::optional<HeldVm>& held_slot() {
  static std::optional<HeldVm> held;
  return held;
}
HeldVm& held() {
  auto& h = held_slot();
  if (!h) {
    h.emplace();
    auto up = std::move(
        runtime::block_on(h->rt->loop(1), client::Velkor::create(in_pool("vm_bench"), h->rt->transport_loop())).value());
    if (up) h->vm = std::move(*up);
    else h->error = up.error().text();
  }
  return *h;
}
void let_go_of_held_vm() {
  auto& h = held_slot();
  if (!h) return;
  if (h->vm) runtime::block_on(h->rt->loop(1), h->vm.shutdown());
  h->rt->shutdown();
  h.reset();
}

// Empty when every bring-up came up.
Task<std::string> bring_up_batch(config::VelkorConfig config, runtime::LoopRef transport_loop) {
  for (int i = 0; i < kBatch; ++i) {
    auto vm = co_await client::Velkor::create(config, transport_loop);
    if (!vm) co_return vm.error().text();
    co_await vm->shutdown();
  }
  co_return std::string();
}

void BM_VmBringUpAndShutDown(benchmark::State& state) {
  HeldVm& h = held();
  if (!h.vm) return state.SkipWithError(("the held VM did not come up: " + h.error).c_str());
  for (auto _ : state) {
    const std::string error =
        runtime::block_on(h.rt->loop(1), bring_up_batch(in_pool("vm_bench"), h.rt->transport_loop())).value();
    if (!error.empty()) return state.SkipWithError(error.c_str());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// An extension request; `payload_for_frame` sizes it so that its frame under `scope` is `kFrameBytes`
// long on the wire, length prefix included.
RequestPayload request_of(std::size_t n) {
  Bytes b;
  b.resize(n);
  return RequestPayload{ExtEnvelope{"bench", std::move(b)}};
}
std::size_t payload_for_frame(const OwnershipScope& scope) {
  const std::size_t bare =
      WireFrameCodec{}.encode(ProtocolFrame{RequestFrame{protocol_schema(), 1, scope, request_of(0)}})->size();
  return bare < kFrameBytes ? kFrameBytes - bare : 0;
}

// Empty when the sidecar rejected every request, as it should.
Task<std::string> round_trip_batch(std::shared_ptr<sidecar_client::SidecarTransport> transport, OwnershipScope scope,
                                   std::size_t payload) {
  for (int i = 0; i < kBatch * kRoundTripsPerItem; ++i) {
    auto answer = co_await transport->request_wire(scope, request_of(payload));
    if (!answer) co_return answer.error().text();
    if (!std::holds_alternative<RejectedResponse>(answer->value)) co_return "the sidecar did not reject the request";
  }
  co_return std::string();
}

void BM_FiveRoundTrips(benchmark::State& state) {
  HeldVm& h = held();
  if (!h.vm) return state.SkipWithError(("the held VM did not come up: " + h.error).c_str());
  const auto& inner = h.vm.inner();
  // The connection's scope: under the VM's, even an empty request's frame is longer than 64 bytes.
  const OwnershipScope scope = client::wire_connection_ownership(inner.connection_id);
  const std::size_t payload = payload_for_frame(scope);
  for (auto _ : state) {
    const std::string error = runtime::block_on(h.rt->loop(1), round_trip_batch(inner.transport, scope, payload)).value();
    if (!error.empty()) return state.SkipWithError(error.c_str());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// --- heap per idle actor -------------------------------------------------------------------------

constexpr int kActors = 100;

const devkit::PluginApi* plugin_api(std::string& error) {
  static auto lib = devkit::PluginLibrary::open(VELKOR_PLUGIN_PATH);
  if (!lib) {
    error = lib.error().text();
    return nullptr;
  }
  return &(*lib)->api();
}

std::size_t heap_in_use() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

struct RunEnd {
  std::atomic<int> calls{0};
  devkit::HostContext* host = nullptr;
  static void on_end(void* user, SendResult r) {
    auto* self = static_cast<RunEnd*>(user);
    if (r.buf.free) r.buf.free(r.buf.data, r.buf.len, r.buf.cap);
    self->calls.fetch_add(1);
    self->host->notify();
  }
};

// Everything the runs need is made before the first reading, and let go in the host's order after
// the last. The host answers its event calls inline and skips the schema, which would go to its own
// SQLite and count as ours; it keeps no replies, only their count.
void BM_HeapPerIdleActor(benchmark::State& state) {
  std::string error;
  const devkit::PluginApi* api = plugin_api(error);
  if (api == nullptr) return state.SkipWithError(error.c_str());
  VelkorPlugin* plugin = api->plugin_init(nullptr);
  if (plugin == nullptr) return state.SkipWithError("plugin_init failed");
  const std::string_view sidecar = DEV_SIDECAR_PATH;
  VelkorFactory* factory =
      api->factory_new(plugin, nullptr, 0, reinterpret_cast<const std::uint8_t*>(sidecar.data()), sidecar.size(), nullptr);
  if (factory == nullptr) {
    api->plugin_shutdown(plugin);
    return state.SkipWithError("factory_new failed");
  }
  std::vector<std::unique_ptr<devkit::HostContext>> hosts;
  std::vector<std::unique_ptr<RunEnd>> ends;
  std::vector<VelkorInstance*> instances;
  for (int i = 0; i < kActors; ++i) {
    hosts.push_back(std::make_unique<devkit::HostContext>(devkit::HostContext::Options{
        .migration_gate = false, .event_delivery = devkit::Delivery::Inline, .keep_replies = false}));
    ends.push_back(std::make_unique<RunEnd>());
    ends.back()->host = hosts.back().get();
  }
  instances.reserve(kActors);
  const auto all = [&](auto condition) {
    for (auto& host : hosts)
      if (!host->wait_until(condition)) return false;
    return true;
  };

  // Empty when every actor came up and went idle.
  const auto measure = [&]() -> std::string {
    const std::size_t before = heap_in_use();
    for (int i = 0; i < kActors; ++i) {
      ActorHostApi table = hosts[i]->table();
      instances.push_back(api->run(factory, &table, &RunEnd::on_end, ends[i].get()));
    }
    // Idle: each run task waits for its first event.
    if (!all([](const devkit::HostContext& h) { return h.ledger().next_event_calls == 1; }))
      return "a run did not ask for its first event";
    const std::size_t runs = heap_in_use();
    for (auto& host : hosts) host->push_event(KESTRIX_EVENT_ACTION, 1, abi::encode_action_payload("stat", {}));
    // Idle again: the action answered and the next event asked for.
    if (!all([](const devkit::HostContext& h) { return h.ledger().replies == 1 && h.ledger().next_event_calls == 2; }))
      return "an action got no reply";
    const std::size_t after = heap_in_use();
    for (auto& host : hosts)
      if (host->broadcasts().empty() || host->broadcasts().front().name != "vmBooted") return "a VM did not come up";
    const auto per_actor = [](std::size_t from, std::size_t to) {
      return benchmark::Counter((static_cast<double>(to) - static_cast<double>(from)) / kActors,
                                benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
    };
    state.counters["heap_per_actor"] = per_actor(before, after);
    state.counters["heap_per_run"] = per_actor(before, runs);
    state.counters["heap_per_vm"] = per_actor(runs, after);
    return {};
  };
  for (auto _ : state) {
    error = measure();
    if (!error.empty()) state.SkipWithError(error.c_str());
  }

  for (auto* instance : instances) api->cancel(instance);
  std::string after_error;
  for (std::size_t i = 0; i < instances.size(); ++i)
    if (!hosts[i]->wait_until([&](const devkit::HostContext&) { return ends[i]->calls.load() > 0; }))
      after_error = "a cancelled run did not end";
  for (auto* instance : instances) api->instance_free(instance);
  api->factory_free(factory);
  api->plugin_shutdown(plugin);
  for (auto& host : hosts)
    if (std::string imbalance = host->imbalance(); !imbalance.empty()) after_error = std::move(imbalance);
  hosts.clear();
  if (error.empty() && !after_error.empty()) state.SkipWithError(after_error.c_str());
}

BENCHMARK(BM_VmBringUpAndShutDown)->UseRealTime();
BENCHMARK(BM_FiveRoundTrips)->UseRealTime();
BENCHMARK(BM_HeapPerIdleActor)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace velkor

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  velkor::let_go_of_held_vm();
  return 0;
}
