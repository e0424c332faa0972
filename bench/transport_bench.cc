// The transport against a ping-pong of the same frames, in the same run.
//
// Round trip: one request at a time through the transport to the devkit sidecar (which answers it
// with a RejectedResponse: the extension's namespace is not one it serves), against one process
// sending a frame of the same size over a socket pair to another that answers with a frame the size
// of that answer. In flight: 64 or 1,024 requests at once, against the same peers pipelined (all
// frames written, then all answers read). Requests and their baseline run in batches on one thread
// each, so the per-item times compare.
//
// Events: one published event reaching 1, 16 or 256 subscribers, against one consumer of a plain
// mutex-guarded queue.
//
// Every item checks what it got: each request its rejection, each ping-pong its answer's bytes, each
// subscriber and the queue's consumer the event.

#include "runtime/block_on.h"
#include "runtime/runtime.h"
#include "runtime/select.h"
#include "runtime/spawn.h"
#include "sidecar-client/transport.h"
#include "ping_pong.h"

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace velkor::sidecar_client {
namespace {

using ::velkor::bench::PingPong;
using ::velkor::bench::read_all;
using ::velkor::bench::write_all;

using namespace velkor::sidecar;
using runtime::Task;

RequestPayload request_of(std::size_t n) {
  Bytes b;
  b.resize(n);
  return RequestPayload{ExtEnvelope{"bench", std::move(b)}};
}

// What the devkit sidecar answers an extension request of a namespace it does not serve.
const RejectedResponse& rejection() {
  static const RejectedResponse r{"unsupported", "extension namespace bench is not served here"};
  return r;
}

// The answer's size on the wire, for the baseline's answers.
std::size_t answer_size() {
  const ResponsePayload answer{rejection()};
  return WireFrameCodec{}.encode(ProtocolFrame{ResponseFrame{protocol_schema(), 1, {Connection{""}}, answer}})->size();
}

struct Fixture {
  std::unique_ptr<runtime::Runtime> rt = std::move(*runtime::Runtime::create({.loops = 2, .name = "bench"}));
  std::shared_ptr<SidecarTransport> transport =
      *runtime::block_on(rt->loop(1), SidecarTransport::spawn(rt->loop(0), std::string(DEV_SIDECAR_PATH))).value();
  ~Fixture() {
    transport.reset();
    rt->shutdown();
  }
};
Fixture& fixture() {
  static Fixture f;
  return f;
}

constexpr int kBatch = 64;

// Whether an answer is the sidecar's rejection of the request.
bool rejected(const TransportResult<ResponsePayload>& answer) {
  const auto* got = answer ? std::get_if<RejectedResponse>(&answer->value) : nullptr;
  return got != nullptr && *got == rejection();
}

void BM_TransportRoundTrip(benchmark::State& state) {
  auto& f = fixture();
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  auto batch = [](std::shared_ptr<SidecarTransport> t, std::size_t n) -> Task<int> {
    int ok = 0;
    for (int i = 0; i < kBatch; ++i) ok += rejected(co_await t->request_wire(OwnershipScope{Connection{""}}, request_of(n)));
    co_return ok;
  };
  const std::size_t on = static_cast<std::size_t>(state.range(1));
  for (auto _ : state)
    if (runtime::block_on(f.rt->loop(on), batch(f.transport, n)).value() != kBatch)
      return state.SkipWithError("a request was not answered with its rejection");
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_TransportInFlight(benchmark::State& state) {
  auto& f = fixture();
  const int width = static_cast<int>(state.range(0));
  auto wave = [](std::shared_ptr<SidecarTransport> t, int width) -> Task<int> {
    std::vector<Task<TransportResult<ResponsePayload>>> all;
    for (int i = 0; i < width; ++i) all.push_back(t->request_wire(OwnershipScope{Connection{""}}, request_of(64)));
    auto results = co_await runtime::all_of(std::move(all));
    int ok = 0;
    for (const auto& r : results) ok += rejected(r);
    co_return ok;
  };
  for (auto _ : state)
    if (runtime::block_on(f.rt->loop(1), wave(f.transport, width)).value() != width)
      return state.SkipWithError("a request was not answered with its rejection");
  state.SetItemsProcessed(state.iterations() * width);
}

// The `n` bytes of the baseline's answers.
std::vector<std::uint8_t> answer_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return out;
}

std::vector<std::uint8_t> frame_of(std::size_t payload) {
  std::vector<std::uint8_t> f(payload + 4, 0);
  f[0] = static_cast<std::uint8_t>(payload >> 24);
  f[1] = static_cast<std::uint8_t>(payload >> 16);
  f[2] = static_cast<std::uint8_t>(payload >> 8);
  f[3] = static_cast<std::uint8_t>(payload);
  return f;
}

// The same frame size as the transport's request of `n` bytes.
std::size_t request_frame_size(std::size_t n) {
  return WireFrameCodec{}.encode(ProtocolFrame{RequestFrame{protocol_schema(), 1, {Connection{""}}, request_of(n)}})->size();
}

void BM_PingPongRoundTrip(benchmark::State& state) {
  const std::size_t answer = answer_size();
  PingPong peer(answer_bytes(answer));
  const auto frame = frame_of(request_frame_size(static_cast<std::size_t>(state.range(0))) - 4);
  const std::vector<std::uint8_t> expect = answer_bytes(answer);
  std::vector<std::uint8_t> back(answer);
  for (auto _ : state)
    for (int i = 0; i < kBatch; ++i) {
      if (!write_all(peer.fd, frame.data(), frame.size()) || !read_all(peer.fd, back.data(), back.size()) ||
          back != expect)
        return state.SkipWithError("the peer did not answer");
    }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_PingPongInFlight(benchmark::State& state) {
  const std::size_t answer = answer_size();
  PingPong peer(answer_bytes(answer));
  const int width = static_cast<int>(state.range(0));
  const auto frame = frame_of(request_frame_size(64) - 4);
  std::vector<std::uint8_t> burst;
  for (int i = 0; i < width; ++i) burst.insert(burst.end(), frame.begin(), frame.end());
  std::vector<std::uint8_t> expect;
  for (int i = 0; i < width; ++i) {
    const auto one = answer_bytes(answer);
    expect.insert(expect.end(), one.begin(), one.end());
  }
  std::vector<std::uint8_t> back(answer * static_cast<std::size_t>(width));
  for (auto _ : state) {
    // Written from a second thread, as the transport's writer runs apart from its reader.
    bool written = false;
    std::thread writer([&] { written = write_all(peer.fd, burst.data(), burst.size()); });
    const bool read = read_all(peer.fd, back.data(), back.size());
    writer.join();
    if (!written || !read || back != expect) return state.SkipWithError("the peer did not answer");
  }
  state.SetItemsProcessed(state.iterations() * width);
}

void BM_EventToSubscribers(benchmark::State& state) {
  EventHub hub;
  std::vector<WireEvents> subscribers;
  for (int i = 0; i < state.range(0); ++i) subscribers.push_back(hub.subscribe());
  const WireEvent event{OwnershipScope{VmOwnership{"c", "s", "v"}}, EventPayload{ProcessOutputEvent{"proc-1", OutputChannel::Stdout, Bytes(std::string_view("output"))}}};
  for (auto _ : state) {
    hub.publish(event);
    for (auto& s : subscribers) {
      auto got = s.try_recv();
      if (!got) return state.SkipWithError("a subscriber did not get the event");
      benchmark::DoNotOptimize(got);
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PlainQueueOneConsumer(benchmark::State& state) {
  std::mutex mutex;
  std::deque<WireEvent> queue;
  const WireEvent event{OwnershipScope{VmOwnership{"c", "s", "v"}}, EventPayload{ProcessOutputEvent{"proc-1", OutputChannel::Stdout, Bytes(std::string_view("output"))}}};
  for (auto _ : state) {
    {
      std::lock_guard lock(mutex);
      queue.push_back(event);
    }
    std::lock_guard lock(mutex);
    if (queue.empty()) return state.SkipWithError("the consumer did not get the event");
    benchmark::DoNotOptimize(queue.front());
    queue.pop_front();
  }
  state.SetItemsProcessed(state.iterations());
}

// The second argument is the requester's loop: 1 as for an actor; 0, the transport's own, shows what
// the two hops between loops cost.
BENCHMARK(BM_TransportRoundTrip)->Args({64, 1})->Args({1 << 10, 1})->Args({64 << 10, 1})->Args({64, 0})->UseRealTime();
BENCHMARK(BM_PingPongRoundTrip)->Arg(64)->Arg(1 << 10)->Arg(64 << 10)->UseRealTime();
BENCHMARK(BM_TransportInFlight)->Arg(64)->Arg(1024)->UseRealTime();
BENCHMARK(BM_PingPongInFlight)->Arg(64)->Arg(1024)->UseRealTime();
BENCHMARK(BM_EventToSubscribers)->Arg(1)->Arg(16)->Arg(256);
BENCHMARK(BM_PlainQueueOneConsumer);

}  // namespace
}  // namespace velkor::sidecar_client

BENCHMARK_MAIN();
