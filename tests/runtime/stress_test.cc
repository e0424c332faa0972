// Aborts, cancellations, completions from foreign threads and shut-downs with work in flight, many
// times over. Every payload and every guard must be released exactly once, whatever the interleaving.

#include "runtime/broadcast.h"
#include "runtime/cancel.h"
#include "runtime/channel.h"
#include "runtime/oneshot.h"
#include "runtime/select.h"
#include "runtime/semaphore.h"
#include "runtime/spawn.h"
#include "runtime/timer.h"
#include "runtime/yield.h"
#include "test_util.h"

#include <random>
#include <thread>
#include <vector>

namespace velkor::runtime {
namespace {

using testing::Live;
using namespace std::chrono_literals;

// Move-only through its unique_ptr, so one Payload has one owner at a time and the live count
// shows whether it was released.
struct Payload {
  std::unique_ptr<Live> live;
};

// Held by shared_ptr from the tasks and from one_round, so the counters can still be read after
// the runtime has been destroyed.
struct Shared {
  std::atomic<int> live{0};
  std::atomic<int> received{0};
  std::atomic<int> handed_back{0};
  Semaphore sem{2};
  AsyncMutex<int> mutex{0};
};

// One actor-like task: waits for its completion or its cancellation, passes results on, and uses the
// cross-loop primitives on the way.
Task<void> worker(int id, OneShotReceiver<Payload> done, CancellationToken token, Sender<int> results,
                  broadcast::Receiver<int> events, std::shared_ptr<Shared> shared) {
  // Counts this coroutine frame. It is released on a normal return and also when the frame is
  // destroyed at a suspension point.
  Live guard(shared->live);
  // The permit is released at the end of this block, so a worker such as 12, which enters both
  // blocks, does not hold it while waiting for the mutex.
  if (id % 3 == 0) {
    auto permit = co_await shared->sem.acquire();
    co_await yield_now();
  }
  if (id % 4 == 0) {
    auto g = co_await shared->mutex.lock();
    ++*g;
    co_await yield_now();
  }
  auto r = co_await first_of(token.cancelled(), done.recv());
  if (r.index() == 1 && std::get<1>(r).has_value()) {
    shared->received.fetch_add(1);
    // There is no suspension between counting and sending, so an abort cannot come between them
    // and leave the two totals apart.
    results.send_now(id);
  }
  if (id % 5 == 0) {
    auto e = co_await timeout(2ms, events.recv());
    (void)e;
  }
  // Odd ids sleep for 0ms and even ones for 5ms against a limit of 1ms, which exercises both a
  // timer that finishes and one that is dropped.
  auto waited = co_await timeout(1ms, sleep_for(id % 2 ? 0ms : 5ms));
  (void)waited;
}

Task<int> consumer(Receiver<int> results, std::shared_ptr<Shared> shared) {
  Live guard(shared->live);
  int n = 0;
  while (co_await results.recv()) ++n;
  co_return n;
}

void one_round(unsigned seed) {
  std::mt19937 rng(seed);
  constexpr int kWorkers = 64;
  auto shared = std::make_shared<Shared>();
  auto rt = std::move(*Runtime::create({.loops = 4, .name = "stress"}));
  auto pick_loop = [&] { return rt->loop(rng() % rt->loop_count()); };

  auto [results_tx, results_rx] = unbounded_channel<int>();
  auto [events_tx, events_rx] = broadcast::channel<int>(8);
  auto consumer_handle = spawn(pick_loop(), consumer(std::move(results_rx), shared));

  std::vector<OneShotSender<Payload>> completions;
  std::vector<CancellationToken> tokens;
  std::vector<AbortHandle> aborts;
  for (int i = 0; i < kWorkers; ++i) {
    auto [tx, rx] = oneshot<Payload>();
    CancellationToken token;
    auto h = spawn(pick_loop(), worker(i, std::move(rx), token, results_tx, events_tx.subscribe(), shared));
    aborts.push_back(h.abort_handle());
    h.detach();
    completions.push_back(std::move(tx));
    tokens.push_back(token);
  }
  // The workers keep their copies. With this one gone, the consumer ends when the last worker
  // does.
  results_tx = {};

  // Foreign threads act in a shuffled order: complete, cancel, abort, broadcast.
  std::vector<int> order(kWorkers);
  for (int i = 0; i < kWorkers; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  const bool shutdown_early = rng() % 2 == 0;
  std::vector<std::thread> hosts;
  for (int t = 0; t < 3; ++t) {
    hosts.emplace_back([&, t, seed] {
      std::mt19937 local(seed * 7 + t);
      // Thread 1 takes order[1], order[4], order[7] and so on, so each id belongs to one thread
      // and the vectors need no lock.
      for (std::size_t k = t; k < order.size(); k += 3) {
        int id = order[k];
        switch (local() % 4) {
          case 0: tokens[id].cancel(); break;
          case 1: aborts[id].abort(); break;
          case 2: events_tx.send(id); break;
          default: break;
        }
        // Sent even after a cancel or an abort of the same worker. If the receiver is gone the
        // payload comes back and is released at the end of this pass.
        auto back = completions[id].send(Payload{std::make_unique<Live>(shared->live)});
        if (back) shared->handed_back.fetch_add(1);
        if (local() % 8 == 0) std::this_thread::yield();
      }
    });
  }
  // The host threads may still be running, so their cancels, aborts and sends can meet loops that
  // are closing or closed.
  if (shutdown_early) rt->shutdown();
  for (auto& h : hosts) h.join();
  // Only after the joins, because the host threads use events_tx by reference.
  events_tx = {};
  if (!shutdown_early) {
    auto joined = block_on(rt->loop(0), [](JoinHandle<int> h) -> Task<Joined<int>> { co_return co_await h.join(); }(std::move(consumer_handle)));
    // There are two layers: the outer result is that of the small joining task, the inner one that
    // of the consumer.
    ASSERT_TRUE(joined.completed());
    ASSERT_TRUE(joined.value().completed());
    // The consumer ends only after every worker has gone, so the received count is final by now.
    EXPECT_EQ(joined.value().value(), shared->received.load());
  }
  // After an early shutdown this is the second call, so shutdown has to tolerate being repeated.
  rt->shutdown();
  rt.reset();
  EXPECT_EQ(shared->live.load(), 0) << "seed " << seed;
  // Not an equality: a payload accepted for a worker that ends before reading it is counted in
  // neither total.
  EXPECT_LE(shared->received.load() + shared->handed_back.load(), kWorkers);
}

TEST(RuntimeStress, EveryPayloadAndGuardIsReleasedOnceWhateverTheInterleaving) {
  for (unsigned seed = 1; seed <= 400; ++seed) {
    one_round(seed);
    // A failed ASSERT only leaves one_round, so the loop has to stop itself to keep the first
    // failing seed in view.
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace velkor::runtime
