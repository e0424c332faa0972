// What a hand-off costs: a function to a loop and its answer back, against a bare eventfd ping-pong
// between two threads; one-shot and broadcast channels per item, and a first_of whose one-shot is
// already answered (a host that completes inside its call), against a mutex-guarded queue. Every
// item checks what came back: the answer to its own question, or the sum of the batch's values.

#include "runtime/block_on.h"
#include "runtime/broadcast.h"
#include "runtime/cancel.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "runtime/select.h"

#include <benchmark/benchmark.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace velkor::runtime {
namespace {

// Measures hand-off costs between threads and through channels, checking each result as it goes.
// The eventfd and mutex benchmarks need no runtime; the others share one lazily created two-loop
// runtime and hand their work to loop 1 while the benchmark thread waits. The channel benchmarks
// run a coroutine that sums a whole batch on that loop, so the cost of entering the loop is spread
// over 10000 items. main shuts the shared runtime down after the last benchmark.
constexpr int kBatch = 10000;
// The sum of the values a batch sends, 0 to kBatch - 1.
constexpr std::uint64_t kBatchSum = std::uint64_t{kBatch} * (kBatch - 1) / 2;

// The function-local static is built on the first call, and later calls return the same runtime.
std::unique_ptr<Runtime>& runtime() {
  static auto rt = std::move(*Runtime::create({.loops = 2, .name = "bench"}));
  return rt;
}

void BM_EventfdPingPong(benchmark::State& state) {
  int to_peer = ::eventfd(0, 0), to_us = ::eventfd(0, 0);
  std::thread peer([&] {
    std::uint64_t v;
    for (;;) {
      // An eventfd read blocks while the counter is zero, then returns its value and resets it.
      // 0xFFFF is the stop value; a normal round carries 1.
      if (::read(to_peer, &v, 8) != 8 || v == 0xFFFF) return;
      v = 1;
      if (::write(to_us, &v, 8) != 8) return;
    }
  });
  std::uint64_t v = 1;
  for (auto _ : state) {
    v = 1;
    if (::write(to_peer, &v, 8) != 8 || ::read(to_us, &v, 8) != 8 || v != 1) {
      state.SkipWithError("the peer did not answer");
      // Leaves by break, not return, so that the peer is still told to stop and joined; destroying
      // a joinable std::thread would terminate the process.
      break;
    }
  }
  // After complete rounds the counter is back at zero, so the peer reads exactly 0xFFFF. Writes
  // add up: an unread 1 would turn it into 0x10000.
  v = 0xFFFF;
  benchmark::DoNotOptimize(::write(to_peer, &v, 8));
  peer.join();
  ::close(to_peer);
  ::close(to_us);
  state.SetItemsProcessed(state.iterations());
}
// Wall-clock time is used because the benchmark thread sleeps while the other thread works, which
// its own CPU time would not show.
BENCHMARK(BM_EventfdPingPong)->UseRealTime();

void BM_PostToLoopAndBack(benchmark::State& state) {
  const LoopRef& loop = runtime()->loop(1);
  std::atomic<std::uint64_t> answer{0};
  std::uint64_t question = 0;
  for (auto _ : state) {
    ++question;
    loop->post([&answer, q = question] {
      answer.store(q + 1, std::memory_order_release);
      answer.notify_one();
    });
    // The previous round left `answer` equal to the current question: round 1 stores 2, and round
    // 2 waits for 3. A stale value therefore never passes for the new answer.
    for (std::uint64_t seen = answer.load(std::memory_order_acquire); seen != question + 1;
         seen = answer.load(std::memory_order_acquire))
      answer.wait(seen, std::memory_order_acquire);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostToLoopAndBack)->UseRealTime();

void BM_MutexQueuePerItem(benchmark::State& state) {
  std::mutex m;
  std::deque<std::uint64_t> q;
  std::uint64_t sum = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      {
        std::lock_guard lock(m);
        q.push_back(i);
      }
      std::lock_guard lock(m);
      if (q.empty()) return state.SkipWithError("the queue lost an item");
      sum += q.front();
      q.pop_front();
    }
  }
  // `sum` runs on across iterations, so it is compared with 49995000 times their number.
  if (sum != kBatchSum * static_cast<std::uint64_t>(state.iterations())) return state.SkipWithError("the queue gave other items");
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_MutexQueuePerItem)->UseRealTime();

Task<std::uint64_t> oneshot_batch() {
  std::uint64_t sum = 0;
  for (int i = 0; i < kBatch; ++i) {
    auto [tx, rx] = oneshot<std::uint64_t>();
    // Sent before the receive is awaited, so the value is already there.
    tx.send(i);
    sum += *co_await rx.recv();
  }
  co_return sum;
}

void BM_OneShotPerItem(benchmark::State& state) {
  for (auto _ : state)
    if (block_on(runtime()->loop(1), oneshot_batch()).value() != kBatchSum) return state.SkipWithError("another sum");
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_OneShotPerItem)->UseRealTime();

Task<std::uint64_t> answered_first_of_batch() {
  // Nothing cancels this token, so only the receive, at index 1, can win.
  CancellationToken never;
  std::uint64_t sum = 0;
  for (int i = 0; i < kBatch; ++i) {
    auto [tx, rx] = oneshot<std::uint64_t>();
    tx.send(i);
    auto r = co_await first_of(never.cancelled(), rx.recv());
    sum += *std::get<1>(r);
  }
  co_return sum;
}

void BM_AnsweredFirstOfPerItem(benchmark::State& state) {
  for (auto _ : state)
    if (block_on(runtime()->loop(1), answered_first_of_batch()).value() != kBatchSum) return state.SkipWithError("another sum");
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_AnsweredFirstOfPerItem)->UseRealTime();

Task<std::uint64_t> broadcast_batch(broadcast::Sender<std::uint64_t>* tx, broadcast::Receiver<std::uint64_t>* rx) {
  std::uint64_t sum = 0;
  for (int i = 0; i < kBatch; ++i) {
    // Each value is received before the next is sent, so at most one of the 1024 places is in use.
    tx->send(i);
    auto r = co_await rx->recv();
    sum += std::get<std::uint64_t>(r);
  }
  co_return sum;
}

void BM_BroadcastPerItem(benchmark::State& state) {
  // Made outside the timed loop and reused by every batch; the coroutine borrows both ends by
  // pointer while block_on waits for it.
  auto [tx, rx] = broadcast::channel<std::uint64_t>(1024);
  for (auto _ : state)
    if (block_on(runtime()->loop(1), broadcast_batch(&tx, &rx)).value() != kBatchSum) return state.SkipWithError("another sum");
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BroadcastPerItem)->UseRealTime();

}  // namespace
}  // namespace velkor::runtime

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Creates the runtime first if no selected benchmark used it, as when a filter picks only the
  // eventfd one.
  velkor::runtime::runtime()->shutdown();
  return 0;
}
