/*
 * Drives the runtime's one-shot, channel, broadcast, watch, semaphore, mutex and cancellation
 * primitives through small coroutines and checks what each side observes. A test either works
 * inside one task handed to run, where spawn_here and yield_now arrange who is parked, or spreads
 * tasks over several loops and joins them from the test thread. The coroutine lambdas take their
 * state as parameters because parameters live in the coroutine frame, while captures would die
 * with the temporary closure. Many receive loops end only when the last sender is gone, so the
 * tests drop their own sender with `tx = {}` before they wait for such a loop.
 */
#include "runtime/broadcast.h"
#include "runtime/cancel.h"
#include "runtime/channel.h"
#include "runtime/oneshot.h"
#include "runtime/select.h"
#include "runtime/semaphore.h"
#include "runtime/spawn.h"
#include "runtime/timer.h"
#include "runtime/watch.h"
#include "runtime/yield.h"
#include "test_util.h"

#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velkor::runtime {
namespace {

using testing::eventually;
using testing::Live;
using testing::RuntimeTest;
using namespace std::chrono_literals;

class ChannelTest : public RuntimeTest {};

TEST_F(ChannelTest, OneShotTakesAValueSentBeforeOrAfterTheReceiverParks) {
  // The first pass leaves the value waiting before recv is awaited. The second sends from a
  // foreign thread, so the send may land before or after the receiver parks, and both must give
  // the value.
  for (bool send_first : {true, false}) {
    auto [tx, rx] = oneshot<std::string>();
    std::thread host;
    if (send_first) tx.send("early");
    else host = std::thread([tx = std::move(tx)]() mutable { tx.send("late"); });
    auto got = run([](OneShotReceiver<std::string> rx) -> Task<std::optional<std::string>> {
      co_return co_await rx.recv();
    }(std::move(rx)));
    // Only the second pass started a thread, and destroying a std::thread that is still joinable
    // ends the process.
    if (host.joinable()) host.join();
    EXPECT_EQ(got, send_first ? "early" : "late");
  }
}

TEST_F(ChannelTest, OneShotReportsAVanishedSenderAndHandsValuesBackToALateOne) {
  auto [tx, rx] = oneshot<int>();
  std::thread([tx = std::move(tx)] {}).join();  // destroyed on another thread without sending
  auto got = run([](OneShotReceiver<int> rx) -> Task<std::optional<int>> { co_return co_await rx.recv(); }(std::move(rx)));
  EXPECT_EQ(got, std::nullopt);

  auto [tx2, rx2] = oneshot<std::unique_ptr<int>>();
  { auto gone = std::move(rx2); }
  EXPECT_FALSE(tx2.receiver_alive());
  // A refused send returns the item, so a move-only value is not lost. The check below
  // dereferences twice, once for the optional and once for the pointer.
  auto back = tx2.send(std::make_unique<int>(9));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(**back, 9);
}

TEST_F(ChannelTest, ItemsFromManySendersOnManyLoopsArriveInEachSendersOrder) {
  constexpr int kPerSender = 500;
  // With room for 4 items and 1500 to pass, the senders have to wait for the receiver again and
  // again.
  auto [tx, rx] = channel<std::pair<int, int>>(4);
  for (int s = 0; s < 3; ++s) {
    spawn(loop(s), [](Sender<std::pair<int, int>> tx, int s) -> Task<void> {
      for (int i = 0; i < kPerSender; ++i) {
        auto refused = co_await tx.send({s, i});
        // An engaged result is the item coming back, which means nobody will receive the rest
        // either.
        if (refused) co_return;
      }
    }(tx, s)).detach();
  }
  // The spawned tasks hold copies. Were this one kept, recv would go on waiting after the last
  // item and the loop below would not end.
  tx = {};
  auto last = run([](Receiver<std::pair<int, int>> rx) -> Task<std::vector<int>> {
    std::vector<int> next(3, 0);
    while (auto item = co_await rx.recv()) {
      // next[s] is the number expected from sender s, so a lost, repeated or swapped item shows at
      // once: after (1,0) and (1,1) it holds 2, and (1,3) gives {-1}. How the three senders
      // interleave is left open.
      if (item->second != next[item->first]) co_return std::vector<int>{-1};
      ++next[item->first];
    }
    co_return next;
  }(std::move(rx)));
  EXPECT_EQ(last, (std::vector<int>{kPerSender, kPerSender, kPerSender}));
}

TEST_F(ChannelTest, BoundedSendersParkUntilThereIsRoom) {
  auto result = run([]() -> Task<std::vector<int>> {
    auto [tx, rx] = channel<int>(2);
    EXPECT_EQ(tx.try_send(1).status, TrySendStatus::Sent);
    EXPECT_EQ(tx.try_send(2).status, TrySendStatus::Sent);
    EXPECT_EQ(tx.try_send(3).status, TrySendStatus::Full);
    auto parked = spawn_here([](Sender<int> tx) -> Task<void> { co_await tx.send(3); }(tx));
    // Lets the spawned task run up to its send. The queue holds 1 and 2, so it must park there,
    // which the ended() check confirms.
    co_await yield_now();
    EXPECT_FALSE(parked.ended());
    std::vector<int> got;
    // Taking 1 out makes the room that the parked send of 3 is waiting for; without it the join
    // below would not return.
    got.push_back(*co_await rx.recv());
    co_await parked.join();
    // Closing does not discard what is queued: 2 and 3 are still received before recv reports the
    // end.
    tx = {};
    while (auto v = co_await rx.recv()) got.push_back(*v);
    co_return got;
  }());
  EXPECT_EQ(result, (std::vector<int>{1, 2, 3}));
}

TEST_F(ChannelTest, AGoneReceiverRefusesSendersAndReleasesQueuedItems) {
  std::atomic<int> live{0};
  auto refused = run([](std::atomic<int>* live) -> Task<bool> {
    auto [tx, rx] = channel<std::shared_ptr<Live>>(1);
    // Fills the only slot, so the task below parks with a second Live in its hands. One item is
    // then queued and one is held by a waiting sender when the receiver goes.
    tx.try_send(std::make_shared<Live>(*live));
    auto parked = spawn_here([](Sender<std::shared_ptr<Live>> tx, std::atomic<int>* live) -> Task<bool> {
      auto back = co_await tx.send(std::make_shared<Live>(*live));
      co_return back.has_value();
    }(tx, live));
    co_await yield_now();
    { auto gone = std::move(rx); }
    auto joined = co_await parked.join();
    co_return joined.completed() && joined.value();
  }(&live));
  EXPECT_TRUE(refused);
  // Covers both items: the one that was queued and the one handed back to the sender, which dies
  // with that task's frame.
  EXPECT_EQ(live.load(), 0);
}

TEST_F(ChannelTest, AnAbortedParkedSenderDoesNotStallTheOthers) {
  auto got = run([]() -> Task<std::vector<int>> {
    auto [tx, rx] = channel<int>(1);
    tx.try_send(0);
    auto first = spawn_here([](Sender<int> tx) -> Task<void> { co_await tx.send(1); }(tx));
    auto second = spawn_here([](Sender<int> tx) -> Task<void> { co_await tx.send(2); }(tx));
    co_await yield_now();
    // The aborted sender is the first in line, ahead of the one sending 2. Joining it before any
    // receive makes sure it is gone when room appears.
    first.abort();
    co_await first.join();
    std::vector<int> got;
    got.push_back(*co_await rx.recv());
    // Must yield 2. If the aborted sender kept its place in line, the freed slot would go to
    // nobody and this would wait for ever.
    got.push_back(*co_await rx.recv());
    co_await second.join();
    co_return got;
  }());
  EXPECT_EQ(got, (std::vector<int>{0, 2}));
}

// Returns only once every sender is gone and the queue is empty, so a caller that still holds a
// Sender would wait on itself.
Task<std::vector<int>> receive_all(Receiver<int> rx) {
  std::vector<int> got;
  while (auto v = co_await rx.recv()) got.push_back(*v);
  co_return got;
}

TEST_F(ChannelTest, ASendThatLosesFirstOfOrIsAbortedHasDeliveredNothing) {
  // What reaches the parked sender's loop while it is held, in that order.
  enum class Then { RoomThenCancel, CancelThenRoom, AbortThenRoom };
  const std::vector<std::pair<std::string_view, Then>> cases = {
      {"room, then the cancellation", Then::RoomThenCancel},
      {"the cancellation, then room", Then::CancelThenRoom},
      {"the abort, then room", Then::AbortThenRoom},
  };
  constexpr int kRounds = 40;
  constexpr int kBehind = 1000;
  // Tallies over all cases, to prove at the end that the rounds produced both outcomes and the
  // checks did not cover just one of them.
  int sent = 0, not_sent = 0;
  for (const auto& [name, then] : cases) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(::testing::Message() << name << ", round " << round);
      auto [tx, rx] = channel<int>(1);
      // Takes the single slot, so the racer and the task behind it both have to park.
      ASSERT_EQ(tx.try_send(-1).status, TrySendStatus::Sent);
      CancellationToken token;
      // 1: sent, 0: the cancellation won, -1: the item came back.
      auto racer = spawn(loop(), [](Sender<int> tx, CancellationToken token, int item) -> Task<int> {
        // Index 0 is the cancellation and index 1 the send. Within the send's result, an empty
        // optional means the item was accepted.
        auto r = co_await first_of(token.cancelled(), tx.send(item));
        if (r.index() == 0) co_return 0;
        co_return std::get<1>(r).has_value() ? -1 : 1;
      }(tx, token, round));
      // Parked behind the racer: it gets the room the racer gives up.
      auto behind = spawn(loop(), [](Sender<int> tx) -> Task<void> { co_await tx.send(kBehind); }(tx));
      // From here the only senders are the copies in the two tasks, so receive_all ends once both
      // have finished.
      tx = {};

      // Both have parked by the time this runs (they started first); it holds the loop while the
      // room and the cancellation or abort are made, so both are there before the racer runs again.
      std::promise<void> holding, release;
      loop()->post([&holding, go = release.get_future().share()] {
        holding.set_value();
        go.wait();
      });
      // Once this returns, the loop is blocked inside the posted callback, and whatever is done
      // next piles up for the racer to find.
      holding.get_future().wait();
      auto room = [&] { EXPECT_EQ(rx.try_recv(), -1); };
      switch (then) {
        case Then::RoomThenCancel:
          room();
          token.cancel();
          break;
        case Then::CancelThenRoom:
          token.cancel();
          room();
          break;
        case Then::AbortThenRoom:
          racer.abort();
          room();
          break;
      }
      release.set_value();

      // The racer is joined before anything more is received, so its result rests only on the one
      // slot freed above.
      auto outcome = run([](JoinHandle<int> h) -> Task<Joined<int>> { co_return co_await h.join(); }(std::move(racer)), 2);
      auto receiving = spawn(loop(2), receive_all(std::move(rx)));
      // If the racer took the room along when it lost, the task behind would stay parked. The time
      // limit turns that hang into a failure.
      ASSERT_TRUE(eventually([&] { return receiving.ended() && behind.ended(); }, std::chrono::seconds(10)));
      auto got = run([](JoinHandle<std::vector<int>> h) -> Task<std::vector<int>> { co_return (co_await h.join()).value(); }(std::move(receiving)), 2);

      const bool send_won = outcome.completed() && outcome.value() == 1;
      // The receiver is alive all along, so -1, the item coming back, is not an acceptable
      // outcome.
      EXPECT_TRUE(then == Then::AbortThenRoom ? outcome.aborted() : outcome.completed() && outcome.value() >= 0);
      // The report and the delivery must agree. In round 5 a winning send gives {5, 1000} and a
      // losing one gives {1000}; a 5 after a reported loss would be an item delivered behind the
      // sender's back.
      EXPECT_EQ(got, (send_won ? std::vector<int>{round, kBehind} : std::vector<int>{kBehind}));
      ++(send_won ? sent : not_sent);
    }
  }
  EXPECT_GT(sent, 0);
  EXPECT_GT(not_sent, 0);
}

TEST_F(ChannelTest, BroadcastReceiversSeeEverythingOrLearnHowMuchTheyLost) {
  auto [tx, rx] = broadcast::channel<int>(4);
  auto fast = tx.subscribe();
  // send returns how many receivers there are, here rx and fast. It does not wait for slow ones,
  // so with room for 4 the items 0 to 5 are overwritten.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(tx.send(i), 2u);
  auto slow_view = run([](broadcast::Receiver<int> rx) -> Task<std::vector<std::string>> {
    std::vector<std::string> seen;
    for (int i = 0; i < 5; ++i) {
      auto r = co_await rx.recv();
      if (auto* v = std::get_if<int>(&r)) seen.push_back(std::to_string(*v));
      else if (auto* l = std::get_if<broadcast::Lagged>(&r)) seen.push_back("lost " + std::to_string(l->lost));
      else seen.push_back("closed");
    }
    co_return seen;
  }(std::move(rx)));
  // Ten sent and four kept means six lost. The loss is reported once, and reading resumes at the
  // oldest item still held, 6.
  EXPECT_EQ(slow_view, (std::vector<std::string>{"lost 6", "6", "7", "8", "9"}));

  tx = {};
  // Each receiver has its own position, so fast learns of its own loss although rx has already
  // been told. With the sender gone, the kept items still come before Closed.
  auto r = fast.try_recv();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(std::holds_alternative<broadcast::Lagged>(*r));
  for (int i = 6; i < 10; ++i) EXPECT_EQ(std::get<int>(*fast.try_recv()), i);
  EXPECT_TRUE(std::holds_alternative<broadcast::Closed>(*fast.try_recv()));
}

TEST_F(ChannelTest, BroadcastLetsGoOfWhatEveryReceiverHasRead) {
  auto [tx, a] = broadcast::channel<std::shared_ptr<int>>(8);
  auto b = tx.subscribe();
  // Weak pointers watch the items without keeping them alive. The move into send leaves the
  // channel as the only owner.
  std::vector<std::weak_ptr<int>> sent;
  for (int i = 0; i < 3; ++i) {
    auto item = std::make_shared<int>(i);
    sent.push_back(item);
    tx.send(std::move(item));
  }
  // Read by one receiver only: still kept for the other.
  for (int i = 0; i < 3; ++i) (void)a.try_recv();
  EXPECT_FALSE(sent[0].expired());
  // A copy starts where its original stands and needs the same items.
  auto c = b;
  (void)b.try_recv();
  EXPECT_FALSE(sent[0].expired()) << "the copy has not read it";
  (void)c.try_recv();
  EXPECT_TRUE(sent[0].expired()) << "every receiver has read it";
  // A receiver that goes away no longer holds what it did not read.
  { auto gone = std::move(c); }
  EXPECT_FALSE(sent[1].expired());
  // a has read all three and c is gone, so b was the last receiver that still needed items 1 and
  // 2.
  b = {};
  EXPECT_TRUE(sent[1].expired());
  EXPECT_TRUE(sent[2].expired());
  EXPECT_EQ(tx.sent(), 3u) << "what was sent still counts";
}

TEST_F(ChannelTest, BroadcastWakesParkedReceiversOnEveryLoop) {
  // Room for 16 is more than the 10 items sent, so no receiver can lag. A Lagged result would end
  // the sum early and show as less than 55.
  auto [tx, rx] = broadcast::channel<int>(16);
  std::vector<JoinHandle<int>> handles;
  for (std::size_t l = 0; l < rt_->loop_count(); ++l) {
    // The subscription is made on the test thread before anything is sent, so a task that starts
    // late still gets all ten items.
    handles.push_back(spawn(loop(l), [](broadcast::Receiver<int> rx) -> Task<int> {
      int sum = 0;
      for (;;) {
        auto r = co_await rx.recv();
        if (auto* v = std::get_if<int>(&r)) sum += *v;
        else co_return sum;
      }
    }(tx.subscribe())));
  }
  { auto drop = std::move(rx); }
  for (int i = 1; i <= 10; ++i) tx.send(i);
  tx = {};
  for (auto& h : handles) {
    auto joined = run([](JoinHandle<int> h) -> Task<Joined<int>> { co_return co_await h.join(); }(std::move(h)));
    EXPECT_EQ(joined.value(), 55);
  }
}

TEST_F(ChannelTest, WatchKeepsTheLatestValueWakesEveryWaiterAndClosesWithItsLastSender) {
  auto [tx, rx] = watch::channel<std::optional<int>>(std::nullopt);
  tx.set(1);  // set with nobody waiting: later readers still see it
  EXPECT_EQ(rx.get(), 1);
  // Waiters on every loop; each wakes on the next change and reads the value set then.
  std::vector<JoinHandle<std::optional<int>>> waiters;
  for (std::size_t l = 0; l < rt_->loop_count(); ++l) {
    // Subscribing before set(7) means the change is not missed even if the task starts after it. A
    // new receiver must count the current 1 as already seen, or a waiter could return 1.
    waiters.push_back(spawn(loop(l), [](watch::Receiver<std::optional<int>> rx) -> Task<std::optional<int>> {
      if (!co_await rx.changed()) co_return std::nullopt;
      co_return rx.get();
    }(tx.subscribe())));
  }
  tx.set(7);
  for (auto& h : waiters) {
    auto joined = run([](JoinHandle<std::optional<int>> h) -> Task<Joined<std::optional<int>>> {
      co_return co_await h.join();
    }(std::move(h)));
    EXPECT_EQ(joined.value(), 7);
  }
  // A copy of the sender keeps it open; the last one gone ends a wait with false.
  auto copy = tx;
  tx = {};
  auto waiter = spawn(loop(), [](watch::Receiver<std::optional<int>> rx) -> Task<bool> {
    co_return co_await rx.changed();
  }(copy.subscribe()));
  // The waiter may or may not have parked by now; changed must return false either way.
  copy = {};
  auto closed = run([](JoinHandle<bool> h) -> Task<Joined<bool>> { co_return co_await h.join(); }(std::move(waiter)));
  EXPECT_FALSE(closed.value());
  EXPECT_EQ(rx.get(), 7);
}

TEST_F(ChannelTest, SemaphoreServesInOrderAndSkipsAnAbortedWaiter) {
  auto order = run([]() -> Task<std::vector<int>> {
    Semaphore sem(1);
    // Holds the only permit, so the three waiters have to queue in the order they are spawned.
    auto held = co_await sem.acquire();
    std::vector<int> order;
    auto waiter = [](Semaphore* sem, std::vector<int>* order, int id) -> Task<void> {
      auto p = co_await sem->acquire();
      order->push_back(id);
      co_await yield_now();
    };
    auto a = spawn_here(waiter(&sem, &order, 1));
    auto b = spawn_here(waiter(&sem, &order, 2));
    auto c = spawn_here(waiter(&sem, &order, 3));
    co_await yield_now();
    b.abort();
    // b is aborted while still in line and the permit is freed after that, so it must go to a and
    // then past b to c.
    held.reset();
    co_await a.join();
    co_await b.join();
    co_await c.join();
    // A permit handed to the aborted waiter and lost there would leave 0 here.
    EXPECT_EQ(sem.available(), 1u);
    co_return order;
  }());
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

TEST_F(ChannelTest, AsyncMutexExcludesAcrossLoopsAndSuspensions) {
  auto counter = std::make_shared<AsyncMutex<int>>(0);
  std::vector<JoinHandle<void>> workers;
  for (std::size_t l = 0; l < rt_->loop_count(); ++l) {
    workers.push_back(spawn(loop(l), [](std::shared_ptr<AsyncMutex<int>> m) -> Task<void> {
      for (int i = 0; i < 200; ++i) {
        auto guard = co_await m->lock();
        // The read and the write are split by a suspension on purpose: if two workers could both
        // see 7, both would write 8 and the total would fall short.
        int seen = *guard;
        co_await yield_now();  // a suspension inside the critical section
        *guard = seen + 1;
      }
    }(counter)));
  }
  for (auto& w : workers) run([](JoinHandle<void> h) -> Task<void> { co_await h.join(); }(std::move(w)));
  // Every worker has been joined, so no guard is left and try_lock must succeed at once.
  auto guard = counter->try_lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(**guard, static_cast<int>(200 * rt_->loop_count()));
}

TEST_F(ChannelTest, CancellationFromAForeignThreadWakesEveryWaiter) {
  CancellationToken token;
  std::atomic<int> woken{0};
  for (std::size_t l = 0; l < rt_->loop_count(); ++l)
    spawn(loop(l), [](CancellationToken t, std::atomic<int>* woken) -> Task<void> {
      co_await t.cancelled();
      woken->fetch_add(1);
    }(token, &woken)).detach();
  // The second cancel must change nothing; a waiter woken twice would push the count past the
  // number of loops.
  std::thread([token] { token.cancel(); token.cancel(); }).join();
  ASSERT_TRUE(eventually([&] { return woken.load() == static_cast<int>(rt_->loop_count()); }));
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(run([](CancellationToken t) -> Task<bool> {
    co_await t.cancelled();  // already cancelled: no wait
    co_return true;
  }(token)));
}

}  // namespace
}  // namespace velkor::runtime
