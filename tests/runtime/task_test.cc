#include "runtime/cancel.h"
#include "runtime/channel.h"
#include "runtime/oneshot.h"
#include "runtime/select.h"
#include "runtime/spawn.h"
#include "runtime/timer.h"
#include "test_util.h"

#include <future>
#include <map>
#include <stdexcept>
#include <string>

namespace velkor::runtime {
namespace {

using testing::eventually;
using testing::Live;
using testing::RuntimeTest;
using namespace std::chrono_literals;

Task<int> add(int a, int b) { co_return a + b; }
Task<std::string> describe(std::string prefix, int a) {
  int sum = co_await add(a, a);
  co_return prefix + std::to_string(sum);
}
Task<int> throws() {
  throw std::runtime_error("boom");
  co_return 0;
}

class TaskTest : public RuntimeTest {};

TEST_F(TaskTest, AwaitedTasksRunInlineAndPassValuesAndExceptions) {
  EXPECT_EQ(run(describe("sum=", 21)), "sum=42");
  auto caught = run([]() -> Task<std::string> {
    try {
      co_await throws();
    } catch (const std::exception& e) {
      co_return e.what();
    }
    co_return "no exception";
  }());
  EXPECT_EQ(caught, "boom");
}

TEST_F(TaskTest, JoinYieldsTheValueFromAnotherLoop) {
  auto value = run([](LoopRef other) -> Task<int> {
    auto handle = spawn(other, add(2, 3));
    auto joined = co_await handle.join();
    co_return joined.completed() ? joined.value() : -1;
  }(loop(2)));
  EXPECT_EQ(value, 5);
}

TEST_F(TaskTest, AnEscapingExceptionMarksTheSpawnedTaskFailed) {
  auto joined = block_on(loop(), throws());
  EXPECT_TRUE(joined.failed());
  EXPECT_EQ(joined.failure(), "boom");
}

TEST_F(TaskTest, AbortDestroysAParkedFrameAndItsGuardsRun) {
  std::atomic<int> live{0};
  auto [tx, rx] = unbounded_channel<int>();
  auto parked = [](Receiver<int> rx, std::atomic<int>* live) -> Task<int> {
    Live guard(*live);
    auto inner = [](Receiver<int>* rx, std::atomic<int>* live) -> Task<int> {
      Live inner_guard(*live);
      auto v = co_await rx->recv();
      co_return v.value_or(-1);
    };
    co_return co_await inner(&rx, live);
  };
  auto handle = spawn(loop(), parked(std::move(rx), &live));
  ASSERT_TRUE(eventually([&] { return live.load() == 2; }));
  handle.abort();
  auto joined = run([](JoinHandle<int> h) -> Task<Joined<int>> { co_return co_await h.join(); }(std::move(handle)), 2);
  EXPECT_TRUE(joined.aborted());
  EXPECT_EQ(live.load(), 0);
  // The receiver went with the frame: the channel now refuses items.
  EXPECT_EQ(tx.send_now(7), 7);
}

TEST_F(TaskTest, AbortBeforeTheFirstRunDestroysTheUnstartedFrame) {
  std::atomic<int> live{0};
  std::atomic<bool> ran{false};
  // Hold loop 1's thread so that the start and the abort queue up behind each other.
  std::promise<void> gate;
  loop()->post([f = gate.get_future().share()] { f.wait(); });
  auto body = [](std::atomic<bool>* ran, std::unique_ptr<Live> guard) -> Task<void> {
    ran->store(true);
    co_return;
  };
  auto handle = spawn(loop(), body(&ran, std::make_unique<Live>(live)));
  handle.abort();
  gate.set_value();
  auto joined = run([](JoinHandle<void> h) -> Task<Joined<void>> { co_return co_await h.join(); }(std::move(handle)), 2);
  EXPECT_TRUE(joined.aborted());
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(live.load(), 0);
}

TEST_F(TaskTest, DroppingAnAbortOnDropEndsTheTaskButDetachingDoesNot) {
  std::atomic<int> live{0};
  CancellationToken never;
  auto wait_forever = [](CancellationToken t, std::atomic<int>* live) -> Task<void> {
    Live guard(*live);
    co_await t.cancelled();
  };
  {
    AbortOnDrop owned = spawn(loop(), wait_forever(never, &live));
    spawn(loop(), wait_forever(never, &live)).detach();
    ASSERT_TRUE(eventually([&] { return live.load() == 2; }));
  }
  ASSERT_TRUE(eventually([&] { return live.load() == 1; }));
  never.cancel();
  ASSERT_TRUE(eventually([&] { return live.load() == 0; }));
}

TEST_F(TaskTest, ShutdownDestroysEveryParkedTaskAndLaterSpawnsAtOnce) {
  std::atomic<int> live{0};
  auto [tx, rx] = channel<int>(1);
  ASSERT_EQ(tx.try_send(1).status, TrySendStatus::Sent);
  CancellationToken never;
  auto on_token = [](CancellationToken t, std::atomic<int>* live) -> Task<void> {
    Live g(*live);
    co_await t.cancelled();
  };
  auto on_full_channel = [](Sender<int> tx, std::atomic<int>* live) -> Task<void> {
    Live g(*live);
    co_await tx.send(2);
  };
  auto on_timer = [](std::atomic<int>* live) -> Task<void> {
    Live g(*live);
    co_await sleep_for(1h);
  };
  for (std::size_t i = 0; i < rt_->loop_count(); ++i) {
    spawn(loop(i), on_token(never, &live)).detach();
    spawn(loop(i), on_full_channel(tx, &live)).detach();
    spawn(loop(i), on_timer(&live)).detach();
  }
  ASSERT_TRUE(eventually([&] { return live.load() == 9; }));
  rt_->shutdown();
  EXPECT_EQ(live.load(), 0);
  for (std::size_t i = 0; i < rt_->loop_count(); ++i) EXPECT_EQ(rt_->loop(i)->task_count(), 0u);

  auto late = spawn(loop(), on_token(never, &live));
  EXPECT_TRUE(late.ended());
  EXPECT_EQ(live.load(), 0);
  auto joined = block_on(loop(), add(1, 1));
  EXPECT_TRUE(joined.aborted());
}

TEST_F(TaskTest, FirstOfYieldsTheWinnerAndDestroysTheLoser) {
  std::atomic<int> live{0};
  auto result = run([](std::atomic<int>* live) -> Task<int> {
    auto [tx, rx] = unbounded_channel<int>();
    auto slow = [](std::atomic<int>* live) -> Task<int> {
      Live g(*live);
      co_await sleep_for(1h);
      co_return 1;
    };
    tx.send_now(5);
    auto r = co_await first_of(slow(live), rx.recv());
    co_return r.index() == 1 ? std::get<1>(r).value() : -1;
  }(&live));
  EXPECT_EQ(result, 5);
  EXPECT_EQ(live.load(), 0);
}

TEST_F(TaskTest, FirstOfPicksEitherSideWhenBothAreReady) {
  auto wins = run([]() -> Task<std::pair<int, int>> {
    CancellationToken token;
    token.cancel();
    auto [tx, rx] = unbounded_channel<int>();
    std::pair<int, int> wins{0, 0};
    for (int i = 0; i < 200; ++i) {
      tx.send_now(i);
      auto r = co_await first_of(token.cancelled(), rx.recv());
      if (r.index() == 0) ++wins.first;
      else ++wins.second;
      while (rx.try_recv()) {
      }
    }
    co_return wins;
  }());
  EXPECT_GT(wins.first, 0);
  EXPECT_GT(wins.second, 0);
}

TEST_F(TaskTest, LosingReceiveTakesNothing) {
  auto got = run([]() -> Task<std::vector<int>> {
    CancellationToken token;
    auto [tx, rx] = unbounded_channel<int>();
    token.cancel();
    std::vector<int> got;
    // The receive loses to the cancellation whenever it is parked; items are never lost to it.
    for (int i = 0; i < 50; ++i) {
      auto r = co_await first_of(token.cancelled(), rx.recv());
      if (r.index() == 1) got.push_back(std::get<1>(r).value());
      tx.send_now(i);
    }
    while (auto v = rx.try_recv()) got.push_back(*v);
    co_return got;
  }());
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], i);
}

TEST_F(TaskTest, TimeoutsAndDeadlines) {
  auto fast = run([]() -> Task<std::optional<int>> { co_return co_await timeout(10s, add(1, 2)); }());
  EXPECT_EQ(fast, 3);
  std::atomic<int> live{0};
  auto slow = run([](std::atomic<int>* live) -> Task<bool> {
    auto never = [](std::atomic<int>* live) -> Task<int> {
      Live g(*live);
      co_await sleep_for(1h);
      co_return 0;
    };
    auto r = co_await timeout(1ms, never(live));
    co_return r.has_value();
  }(&live));
  EXPECT_FALSE(slow);
  EXPECT_EQ(live.load(), 0);
  auto order = run([]() -> Task<std::vector<int>> {
    std::vector<int> order;
    auto start = Clock::now();
    auto at = [&order](Clock::time_point t, int id) -> Task<void> {
      co_await sleep_until(t);
      order.push_back(id);
    };
    std::vector<Task<void>> sleeps;
    sleeps.push_back(at(start + 30ms, 3));
    sleeps.push_back(at(start + 10ms, 1));
    sleeps.push_back(at(start + 20ms, 2));
    co_await all_of(std::move(sleeps));
    co_return order;
  }());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(TaskTest, AllOfKeepsTheOrderGiven) {
  auto sums = run([]() -> Task<std::vector<int>> {
    std::vector<Task<int>> tasks;
    for (int i = 0; i < 10; ++i) tasks.push_back(add(i, i));
    co_return co_await all_of(std::move(tasks));
  }());
  ASSERT_EQ(sums.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(sums[i], 2 * i);
  EXPECT_TRUE(run([]() -> Task<std::vector<int>> { co_return co_await all_of(std::vector<Task<int>>{}); }()).empty());
}

TEST_F(TaskTest, ActorsAreSpreadOverTheLoopsThatServeNoTransport) {
  std::vector<Placement> placements;
  for (int i = 0; i < 4; ++i) placements.push_back(rt_->place_actor());
  std::map<Loop*, int> per_loop;
  for (auto& p : placements) ++per_loop[p.loop().get()];
  EXPECT_EQ(per_loop.count(rt_->transport_loop().get()), 0u);
  EXPECT_EQ(per_loop[loop(1).get()], 2);
  EXPECT_EQ(per_loop[loop(2).get()], 2);
  placements.erase(placements.begin(), placements.begin() + 2);  // frees one claim on each loop
  placements.erase(placements.begin());
  auto next = rt_->place_actor();
  EXPECT_NE(next.loop(), placements.front().loop());
}

}  // namespace
}  // namespace velkor::runtime

namespace velkor::runtime {
namespace {

TEST(RuntimeShutdown, FromItsOwnLoopNeitherHangsNorLeavesTasksBehind) {
  std::atomic<int> live{0};
  auto rt = std::move(*Runtime::create({.loops = 2, .name = "self"}));
  CancellationToken never;
  for (int i = 0; i < 2; ++i)
    spawn(rt->loop(i), [](CancellationToken t, std::atomic<int>* live) -> Task<void> {
      Live g(*live);
      co_await t.cancelled();
    }(never, &live)).detach();
  ASSERT_TRUE(eventually([&] { return live.load() == 2; }));
  std::atomic<bool> returned{false};
  rt->loop(1)->post([&] {
    rt->shutdown();
    returned = true;
  });
  ASSERT_TRUE(eventually([&] { return returned.load() && live.load() == 0; }));
  EXPECT_TRUE(rt->loop(1)->closed());
  rt.reset();
}

}  // namespace
}  // namespace velkor::runtime
