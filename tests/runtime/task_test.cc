#include "runtime/cancel.h"
#include "runtime/channel.h"
#include "runtime/oneshot.h"
#include "runtime/select.h"
#include "runtime/semaphore.h"
#include "runtime/spawn.h"
#include "runtime/timer.h"
#include "test_util.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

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

// What the task held, its arguments too, is gone when block_on returns, however slowly it goes.
TEST_F(TaskTest, BlockOnReturnsOnceTheTasksFrameIsGone) {
  struct SlowToGo {
    std::atomic<bool>* gone;
    ~SlowToGo() {
      std::this_thread::sleep_for(20ms);
      gone->store(true);
    }
  };
  std::atomic<bool> gone{false};
  auto holding = [](std::shared_ptr<SlowToGo>) -> Task<int> { co_return 7; };
  auto joined = block_on(loop(), holding(std::make_shared<SlowToGo>(&gone)));
  EXPECT_EQ(joined.value(), 7);
  EXPECT_TRUE(gone.load());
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

TEST_F(TaskTest, ASleepWithATokenEndsAtItsTimeOrAtTheCancellationWhicheverComesFirst) {
  const auto sleep = [](Clock::time_point until, CancellationToken token) -> Task<bool> {
    co_await sleep_until(until, token);
    co_return token.is_cancelled();
  };
  CancellationToken idle;
  const auto start = Clock::now();
  EXPECT_FALSE(run(sleep(start + 5ms, idle)));
  EXPECT_GE(Clock::now(), start + 5ms);

  CancellationToken before;
  before.cancel();
  EXPECT_TRUE(run(sleep(Clock::now() + 1h, before)));

  // Cancelled from another loop while it sleeps; the timer that would have ended it later does nothing.
  for (int round = 0; round < 100; ++round) {
    CancellationToken during;
    auto sleeping = spawn(loop(1), sleep(Clock::now() + (round % 2 == 0 ? 1h : 1ms), during));
    run([](CancellationToken t) -> Task<void> {
      t.cancel();
      co_return;
    }(during), 2);
    auto joined = block_on(loop(2), [](JoinHandle<bool> h) -> Task<bool> {
      auto j = co_await h.join();
      co_return j.has_value() && j.value();
    }(std::move(sleeping)));
    ASSERT_TRUE(joined.completed());
    if (round % 2 == 0) EXPECT_TRUE(joined.value()) << round;
  }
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

// A task whose every await is ready, round after round, until it is aborted (or the test gives up on
// it). `mutex` is there for the shape that takes a free lock: an abort must find it given back.
struct Hog {
  CancellationToken never;
  AsyncMutex<int> mutex{0};
  std::atomic<long> rounds{0};
  std::atomic<bool> give_up{false};
};

Task<void> hog_on_answered_calls(std::shared_ptr<Hog> hog) {
  // The run task's shape when the host answers inside its call: the one-shot is complete when awaited.
  while (!hog->give_up.load()) {
    auto [tx, rx] = oneshot<int>();
    tx.send(1);
    auto r = co_await first_of(hog->never.cancelled(), rx.recv());
    if (r.index() == 1) hog->rounds.fetch_add(1);
  }
}

Task<void> hog_on_a_full_channel(std::shared_ptr<Hog> hog) {
  auto [tx, rx] = unbounded_channel<int>();
  while (!hog->give_up.load()) {
    tx.send_now(1);
    if (co_await rx.recv()) hog->rounds.fetch_add(1);
  }
}

Task<void> hog_on_a_free_lock(std::shared_ptr<Hog> hog) {
  while (!hog->give_up.load()) {
    auto guard = co_await hog->mutex.lock();
    ++*guard;
    hog->rounds.fetch_add(1);
  }
}

Task<int> count_items(Receiver<int> rx, std::atomic<int>* received) {
  while (co_await rx.recv()) received->fetch_add(1);
  co_return received->load();
}

TEST_F(TaskTest, ATaskWhoseAwaitsAreAllReadyStillLetsItsLoopRunTheOthers) {
  const std::vector<std::pair<std::string_view, Task<void> (*)(std::shared_ptr<Hog>)>> cases = {
      {"first_of on an answered call", hog_on_answered_calls},
      {"receives from a channel that is never empty", hog_on_a_full_channel},
      {"locks a free mutex", hog_on_a_free_lock},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    auto hog = std::make_shared<Hog>();
    auto hog_task = spawn(loop(), body(hog));
    ASSERT_TRUE(eventually([&] { return hog->rounds.load() > 0; }));

    // Spawned on the same loop after the hog is running, fed from this thread.
    constexpr int kItems = 100;
    std::atomic<int> received{0};
    auto [tx, rx] = unbounded_channel<int>();
    auto counter = spawn(loop(), count_items(std::move(rx), &received));
    for (int i = 0; i < kItems; ++i) tx.send_now(i);
    const bool served = eventually([&] { return received.load() == kItems; }, std::chrono::seconds(10));
    const int received_then = received.load();
    const long rounds_then = hog->rounds.load();
    const bool hog_went_on = served && eventually([&] { return hog->rounds.load() > rounds_then; });
    const bool hog_was_running = !hog_task.ended();

    hog_task.abort();
    const bool abort_reached_it = eventually([&] { return hog_task.ended(); }, std::chrono::seconds(10));
    hog->give_up = true;  // otherwise the hog never ends
    auto joined = run([](JoinHandle<void> h) -> Task<Joined<void>> { co_return co_await h.join(); }(std::move(hog_task)), 2);
    tx = {};
    EXPECT_EQ(run([](JoinHandle<int> h) -> Task<int> { co_return (co_await h.join()).value(); }(std::move(counter)), 2), received.load());

    EXPECT_TRUE(served) << "received " << received_then << " of " << kItems;
    EXPECT_TRUE(hog_went_on);
    EXPECT_TRUE(hog_was_running);
    EXPECT_TRUE(abort_reached_it);
    EXPECT_TRUE(joined.aborted());
    EXPECT_TRUE(hog->mutex.try_lock().has_value());
  }
}

TEST_F(TaskTest, EveryTaskJoiningOneHandleIsWokenAndOneOfThemGetsTheValue) {
  struct Case {
    int joiners;
    bool abort;
  };
  const std::vector<Case> cases = {{2, false}, {2, true}, {7, false}, {7, true}};
  using Seen = std::pair<Ending, std::optional<std::string>>;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.joiners << " joiners, " << (c.abort ? "abort" : "completion"));
    CancellationToken go;
    auto target = spawn(loop(1), [](CancellationToken go) -> Task<std::string> {
      co_await go.cancelled();
      co_return std::string("the value");
    }(go));

    std::atomic<int> parked{0};
    std::vector<JoinHandle<Seen>> joiners;
    for (int i = 0; i < c.joiners; ++i)
      joiners.push_back(spawn(loop(i % rt_->loop_count()), [](JoinHandle<std::string>* target, std::atomic<int>* parked) -> Task<Seen> {
        parked->fetch_add(1);
        auto joined = co_await target->join();
        co_return Seen{joined.ending(), joined.has_value() ? std::optional(joined.value()) : std::nullopt};
      }(&target, &parked)));
    ASSERT_TRUE(eventually([&] { return parked.load() == c.joiners; }));
    // Each joiner parks in the turn that counted it; a turn queued after it on every loop sees it parked.
    for (std::size_t l = 0; l < rt_->loop_count(); ++l) run([]() -> Task<void> { co_return; }(), l);

    if (c.abort) target.abort();
    else go.cancel();
    ASSERT_TRUE(eventually([&] {
      for (auto& j : joiners)
        if (!j.ended()) return false;
      return true;
    }, std::chrono::seconds(10)));

    int with_value = 0;
    for (auto& j : joiners) {
      auto seen = run([](JoinHandle<Seen>* j) -> Task<Seen> { co_return (co_await j->join()).value(); }(&j), 2);
      EXPECT_EQ(seen.first, c.abort ? Ending::Aborted : Ending::Completed);
      if (seen.second) {
        EXPECT_EQ(*seen.second, "the value");
        ++with_value;
      }
    }
    EXPECT_EQ(with_value, c.abort ? 0 : 1);
    auto late = run([](JoinHandle<std::string>* t) -> Task<Seen> {
      auto joined = co_await t->join();
      co_return Seen{joined.ending(), joined.has_value() ? std::optional(joined.value()) : std::nullopt};
    }(&target), 0);
    EXPECT_EQ(late, (Seen{c.abort ? Ending::Aborted : Ending::Completed, std::nullopt}));
  }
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

// Which signals `set` holds, as text, for comparing masks.
std::string members(const sigset_t& set) {
  std::string out;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&set, sig) == 1) out += std::to_string(sig) + " ";
  return out;
}

TEST(RuntimeCreate, ALoopThreadThatCannotStartIsAFailureAndLeavesTheCallersSignalMaskAsItWas) {
  static std::atomic<int> starts{0};
  static int fail_at = 0;
  struct Restore {
    decltype(detail::start_loop_thread) saved = detail::start_loop_thread;
    ~Restore() { detail::start_loop_thread = saved; }
  } restore;
  detail::start_loop_thread = [](std::function<void()> body) {
    if (starts.fetch_add(1) == fail_at) throw std::system_error(EAGAIN, std::generic_category(), "no thread for you");
    return std::thread(std::move(body));
  };
  for (int at : {0, 2}) {  // the first loop, and one after others are running
    SCOPED_TRACE(::testing::Message() << "failing at loop " << at);
    starts = 0;
    fail_at = at;
    sigset_t mine, before, after;
    sigemptyset(&mine);
    sigaddset(&mine, SIGUSR2);
    pthread_sigmask(SIG_SETMASK, &mine, &before);
    auto rt = Runtime::create({.loops = 3, .name = "nothread"});
    pthread_sigmask(SIG_SETMASK, &before, &after);
    EXPECT_EQ(members(after), members(mine));
    ASSERT_FALSE(rt);
    EXPECT_NE(rt.error().text().find("no thread for you"), std::string::npos) << rt.error().text();
  }
}

}  // namespace
}  // namespace velkor::runtime
