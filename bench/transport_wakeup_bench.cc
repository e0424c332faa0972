// One request at a time through the transport against a bare ping-pong of the same frames, the two
// measured in turns inside each item, so that a machine whose load changes during the run weighs on
// both alike.
//
// Ours: a batch of requests made one after the other by a task on an actor loop (loop 1), through the
// transport (loop 0) to the devkit sidecar, which answers each with a rejection; every answer must be
// that rejection. Baseline: the same batch of frames of the same sizes written by this thread to a
// second process over a socket pair, which answers each with a frame the size of our answer; every
// answer must come whole. The counters give the median time of a request on each side and their
// ratio; the ratio's median over repetitions is the figure.
//
// The frames carry 64 B or 1 KiB of payload; "wide" adds a second actor loop whose requests run at
// the same time as the first one's, so that two are often waiting at once (its time is per request
// of the two streams, against one ping-pong at a time).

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

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

namespace velkor::sidecar_client {
namespace {

using ::velkor::bench::PingPong;
using ::velkor::bench::read_all;
using ::velkor::bench::write_all;

using namespace velkor::sidecar;
using runtime::Task;
using Clock = std::chrono::steady_clock;

constexpr int kBatch = 64;

RequestPayload request_of(std::size_t n) {
  Bytes b;
  b.resize(n);
  return RequestPayload{ExtEnvelope{"bench", std::move(b)}};
}

ResponsePayload expected_answer() {
  return ResponsePayload{RejectedResponse{"unsupported", "extension namespace bench is not served here"}};
}

std::size_t answer_frame_size() {
  return WireFrameCodec{}.encode(ProtocolFrame{ResponseFrame{protocol_schema(), 1, {Connection{""}}, expected_answer()}})->size();
}

std::size_t request_frame_size(std::size_t n) {
  return WireFrameCodec{}.encode(ProtocolFrame{RequestFrame{protocol_schema(), 1, {Connection{""}}, request_of(n)}})->size();
}

struct Fixture {
  std::unique_ptr<runtime::Runtime> rt = std::move(*runtime::Runtime::create({.loops = 3, .name = "wakeup"}));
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

// The number of answers that were the sidecar's rejection; each request's time goes to `times`.
Task<int> batch(std::shared_ptr<SidecarTransport> t, std::size_t n, ResponsePayload expected,
                std::shared_ptr<std::vector<double>> times) {
  int ok = 0;
  for (int i = 0; i < kBatch; ++i) {
    const auto start = Clock::now();
    auto r = co_await t->request_wire(OwnershipScope{Connection{""}}, request_of(n));
    if (times) times->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    ok += r && *r == expected;
  }
  co_return ok;
}

double median(std::vector<double>& v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

void BM_RequestAgainstPingPong(benchmark::State& state) {
  auto& f = fixture();
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const bool wide = state.range(1) != 0;
  PingPong peer(std::vector<std::uint8_t>(answer_frame_size(), 0));
  std::vector<std::uint8_t> frame(request_frame_size(n), 0);
  const std::size_t payload = frame.size() - 4;
  for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(payload >> (24 - 8 * i));
  std::vector<std::uint8_t> back(answer_frame_size());
  const ResponsePayload expected = expected_answer();
  auto ours = std::make_shared<std::vector<double>>();
  std::vector<double> base;
  for (auto _ : state) {
    int ok = 0;
    if (wide) {
      auto other = runtime::spawn(f.rt->loop(2), batch(f.transport, n, expected, nullptr));
      ok = runtime::block_on(f.rt->loop(1), batch(f.transport, n, expected, ours)).value();
      const int second = runtime::block_on(f.rt->loop(1), [](runtime::JoinHandle<int> h) -> Task<int> {
                           auto j = co_await h.join();
                           co_return j.has_value() ? j.value() : 0;
                         }(std::move(other))).value();
      ok = ok + second == 2 * kBatch ? kBatch : 0;
    } else {
      ok = runtime::block_on(f.rt->loop(1), batch(f.transport, n, expected, ours)).value();
    }
    int whole = 0;
    for (int i = 0; i < kBatch; ++i) {
      const auto start = Clock::now();
      whole += write_all(peer.fd, frame.data(), frame.size()) && read_all(peer.fd, back.data(), back.size());
      base.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    if (ok != kBatch || whole != kBatch) {
      state.SkipWithError("an answer was missing or not the rejection expected");
      return;
    }
  }
  // Medians: a request that the machine's load preempted weighs no more than any other.
  const double ours_us = median(*ours);
  const double base_us = median(base);
  state.counters["ours_us"] = ours_us;
  state.counters["pingpong_us"] = base_us;
  state.counters["ratio"] = base_us > 0 ? ours_us / base_us : 0;
}

BENCHMARK(BM_RequestAgainstPingPong)->Args({64, 0})->Args({1 << 10, 0})->Args({64, 1})->UseRealTime()->MinTime(0.5);

}  // namespace
}  // namespace velkor::sidecar_client

BENCHMARK_MAIN();
