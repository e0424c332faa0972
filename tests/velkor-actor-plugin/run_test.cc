// The run loop, the host context and owned buffers, in-process: what the built library cannot show
// from outside (a worker that is gone, the buffer rules one by one).

#include "actor-plugin-abi/host_event.h"
#include "actor-plugin-abi/owned_buffer.h"
#include "devkit/host/host_context.h"
#include "runtime/block_on.h"
#include "velkor-actor-plugin/host_ctx.h"
#include "velkor-actor-plugin/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <tuple>
#include <cstring>

namespace velkor::plugin {
namespace {

using devkit::HostContext;
using devkit::Ledger;

int g_host_frees = 0;
void counting_free(std::uint8_t* data, std::size_t, std::size_t) {
  ++g_host_frees;
  std::free(data);
}
OwnedBuf host_buf(std::string_view s, std::size_t cap_override = SIZE_MAX) {
  auto* p = static_cast<std::uint8_t*>(std::malloc(s.size() + 1));
  std::memcpy(p, s.data(), s.size());
  return OwnedBuf{p, s.size(), cap_override == SIZE_MAX ? s.size() + 1 : cap_override, &counting_free};
}

TEST(OwnedBuffer, TakingBuffersOverFollowsTheirCapacityAndOwner) {
  // Ours, handed out and back: no copy, no release call.
  Bytes mine("abc");
  const std::uint8_t* p = mine.data();
  OwnedBuf out = abi::OwnedBuffer::from_bytes(std::move(mine)).release();
  EXPECT_EQ(out.free, &abi::free_plugin_vec);
  Bytes back = abi::OwnedBuffer(out).into_bytes();
  EXPECT_EQ(back.data(), p);
  EXPECT_EQ(back.view(), "abc");

  // An empty vector goes out as {1, 0, 0, noop_free}.
  OwnedBuf empty = abi::OwnedBuffer::from_bytes(Bytes()).release();
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(empty.data), 1u);
  EXPECT_EQ(empty.cap, 0u);
  EXPECT_EQ(empty.free, &abi::noop_free);
  empty.free(empty.data, empty.len, empty.cap);

  struct Case {
    const char* what;
    OwnedBuf buf;
    std::string bytes;
    int frees;
  };
  g_host_frees = 0;
  // Taken over as bytes, or to be read in place (released when the reader lets go): the same rules.
  for (const bool in_place : {false, true}) {
    Case cases[] = {
        {"host bytes are copied, then released", host_buf("hello"), "hello", 1},
        {"capacity 0 with a length is empty and not released", host_buf("xyz", 0), "", 0},
        {"length 0 with a capacity is empty and released", OwnedBuf{static_cast<std::uint8_t*>(std::malloc(8)), 0, 8, &counting_free}, "", 1},
    };
    for (auto& c : cases) {
      SCOPED_TRACE(in_place ? "in place" : "as bytes");
      const int before = g_host_frees;
      std::uint8_t* leak_check = c.buf.cap == 0 ? c.buf.data : nullptr;
      if (in_place) {
        abi::OwnedBuffer taken = abi::OwnedBuffer(c.buf).take_for_reading();
        EXPECT_EQ(std::string(taken.view().begin(), taken.view().end()), c.bytes) << c.what;
        EXPECT_EQ(g_host_frees - before, 0) << c.what;
      } else {
        Bytes got = abi::OwnedBuffer(c.buf).into_bytes();
        EXPECT_EQ(got.view(), c.bytes) << c.what;
      }
      EXPECT_EQ(g_host_frees - before, c.frees) << c.what;
      std::free(leak_check);  // the capacity-0 case is the host's to free; the test plays the host
    }
  }
  // A buffer dropped unread is released whatever its capacity.
  const int before = g_host_frees;
  auto* raw = static_cast<std::uint8_t*>(std::malloc(4));
  { abi::OwnedBuffer dropped(OwnedBuf{raw, 4, 0, &counting_free}); }
  EXPECT_EQ(g_host_frees - before, 1);
}

TEST(HostCompletion, ReadsResultsFailuresAndEvents) {
  EXPECT_TRUE(decode_result({0, abi::OwnedBuffer()}).value().view().empty());
  auto failure = decode_result({1, abi::OwnedBuffer(host_buf("no such table"))});
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error().text(), "no such table");
  auto lossy = decode_result({2, abi::OwnedBuffer(host_buf("bad \xff text"))});
  EXPECT_EQ(lossy.error().text(), "bad \xEF\xBF\xBD text");
  EXPECT_EQ(decode_result({kStatusNeverCompleted, abi::OwnedBuffer()}).error().text(), "");

  std::string eleven(11, '\0'), twelve(12, '\0');
  twelve[0] = 9;
  twelve[4] = 42;
  EXPECT_FALSE(decode_event(Completion{0, abi::OwnedBuffer(host_buf(eleven))}));
  const int frees_before_slices = g_host_frees;
  {
    // The payload stays in the host's buffer, which goes back to the host with the payload's last slice.
    const OwnedBuf raw = host_buf(twelve + "xyz");
    auto ev = decode_event(Completion{0, abi::OwnedBuffer(raw)});
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->kind, 9u);
    EXPECT_EQ(ev->reply_id, 42u);
    EXPECT_EQ(ev->payload.view(), "xyz");
    EXPECT_EQ(ev->payload.span().data(), raw.data + 12);
    const SharedBytes tail = ev->payload.from(1);
    ev.reset();
    EXPECT_EQ(g_host_frees, frees_before_slices) << "a slice of the payload still holds the buffer";
    EXPECT_EQ(tail.view(), "yz");
  }
  EXPECT_EQ(g_host_frees - frees_before_slices, 1) << "the buffer is released once, with its last slice";
  const int before = g_host_frees;
  EXPECT_FALSE(decode_event(Completion{1, abi::OwnedBuffer(host_buf(twelve, 0))}));
  EXPECT_EQ(g_host_frees - before, 1) << "a failed completion's buffer is released unread, whatever its capacity";
  EXPECT_FALSE(decode_event(std::nullopt));
}

TEST(HostCtx, EveryCopyIsCountedAtTheHost) {
  HostContext host({});
  ActorHostApi table = host.table();
  {
    HostCtx a(table);
    HostCtx b(a), c(b), d(c);
    HostCtx moved(std::move(d));
  }
  EXPECT_EQ(host.ledger().retains, 4);
  EXPECT_EQ(host.ledger().releases, 4);
}

runtime::Task<void> worker_that_ends(HostCtx, RunArgs, runtime::Receiver<ActorJob>) { co_return; }

struct End {
  std::atomic<int> calls{0};
  std::atomic<int> status{-1};
  HostContext* host;
};
void on_end(void* user, SendResult r) {
  auto* e = static_cast<End*>(user);
  e->status = r.status;
  e->calls.fetch_add(1);
  e->host->notify();
}

TEST(RunLoop, AnswersForAWorkerThatIsGone) {
  auto rt = std::move(*runtime::Runtime::create({.loops = 2, .name = "run"}));
  HostContext host({.migration_gate = false});
  End end{.host = &host};
  auto run_end = std::make_shared<RunEnd>(&on_end, &end);
  ActorHostApi table = host.table();
  start_run(rt->loop(1), HostCtx(table), RunArgs{}, run_end, {}, &worker_that_ends);
  run_end->setup_done(true);
  // Once the worker has released its copy it is gone.
  ASSERT_TRUE(host.wait_until([](const HostContext& h) { return h.ledger().releases == 1; }));
  std::uint64_t id = 0;
  for (std::uint32_t kind : {0u, 1u, 8u, 9u, 2u}) host.push_event(kind, ++id);
  ASSERT_TRUE(host.wait_until([](const HostContext& h) { return h.replies().size() == 5; }));
  auto replies = host.replies();
  EXPECT_EQ(replies[0].error, "velkor actor worker unavailable");
  EXPECT_EQ(replies[1].error, "velkor actor worker unavailable");
  for (int i = 2; i < 5; ++i) {
    EXPECT_TRUE(replies[i].ok);
    EXPECT_TRUE(replies[i].payload.empty());
  }
  host.end_events();
  ASSERT_TRUE(host.wait_until([&](const HostContext&) { return end.calls.load() == 1; }));
  EXPECT_EQ(end.status.load(), 0);
  rt->shutdown();
  EXPECT_EQ(host.imbalance(), "");
}

// One actor's host answers every next_event inside the call, for ever, with an action for its worker;
// a second actor shares the loop. The flood must leave the loop to the second actor and to its own
// worker.
TEST(RunLoop, AnActorWhoseHostAnswersInsideEveryCallLeavesItsLoopToOthers) {
  HostContext flood({.migration_gate = false, .event_delivery = devkit::Delivery::Inline, .keep_replies = false});
  flood.set_event_source([id = std::uint64_t{0}]() mutable {
    return abi::encode_event(KESTRIX_EVENT_ACTION, ++id, abi::encode_action_payload("noSuchAction", {}).span());
  });
  HostContext calm({.migration_gate = false});
  End flood_end{.host = &flood}, calm_end{.host = &calm};
  const auto config = std::make_shared<const VelkorConfigJson>();
  runtime::CancellationToken flood_token, calm_token;
  auto rt = std::move(*runtime::Runtime::create({.loops = 2, .name = "fair"}));
  struct ShutDown {  // also when an assertion ends the test early: no task outlives what it uses
    runtime::Runtime& rt;
    ~ShutDown() { rt.shutdown(); }
  } shut_down{*rt};
  for (auto [host, end, token] : {std::tuple(&flood, &flood_end, &flood_token), std::tuple(&calm, &calm_end, &calm_token)}) {
    auto run_end = std::make_shared<RunEnd>(&on_end, end);
    ActorHostApi table = host->table();
    // Their first actions bring their VMs up in one devkit sidecar; the rest reach the router.
    start_run(rt->loop(1), HostCtx(table), RunArgs{DEV_SIDECAR_PATH, "run-test-fairness", config, *token}, run_end);
    run_end->setup_done(true);
  }
  ASSERT_TRUE(flood.wait_until([](const HostContext& h) { return h.ledger().replies > 1000; }))
      << "the flooding actor's worker answers its actions";

  std::chrono::nanoseconds slowest{0};
  int backlog = 0;
  for (std::uint64_t id = 1; id <= 50; ++id) {
    const auto asked = std::chrono::steady_clock::now();
    calm.push_event(2, id);
    ASSERT_TRUE(calm.wait_until([id](const HostContext& h) { return h.ledger().replies == static_cast<int>(id); }));
    slowest = std::max(slowest, std::chrono::steady_clock::now() - asked);
    const Ledger l = flood.ledger();
    backlog = std::max(backlog, l.next_event_calls - l.replies);
  }
  RecordProperty("slowest_reply_us", static_cast<int>(slowest.count() / 1000));
  RecordProperty("largest_backlog", backlog);
  EXPECT_LT(slowest, std::chrono::milliseconds(250)) << "the calm actor is answered while the flood goes on";
  EXPECT_LT(backlog, 10000) << "the flooding actor's worker keeps up with its run task";

  flood_token.cancel();
  calm_token.cancel();
  ASSERT_TRUE(flood.wait_until([&](const HostContext&) { return flood_end.calls.load() == 1; }));
  ASSERT_TRUE(calm.wait_until([&](const HostContext&) { return calm_end.calls.load() == 1; }));
  rt->shutdown();
  EXPECT_EQ(flood.imbalance(), "");
  EXPECT_EQ(calm.imbalance(), "");
}

TEST(RunLoop, ASetUpThatFailsCompletesWithTwoAndADiscardDuringSetUpWithThree) {
  struct Count {
    int calls = 0;
    int status = -1;
  } count;
  auto record = [](void* user, SendResult r) {
    auto* c = static_cast<Count*>(user);
    ++c->calls;
    c->status = r.status;
  };
  RunEnd failed(record, &count);
  failed.discard();  // a frame destroyed while the set-up unwinds
  failed.setup_done(false);
  EXPECT_EQ(count.calls, 1);
  EXPECT_EQ(count.status, 2);

  Count late;
  RunEnd discarded(record, &late);
  discarded.discard();  // the runtime was already shut down
  EXPECT_EQ(late.calls, 0);
  discarded.setup_done(true);
  discarded.finish(0);
  EXPECT_EQ(late.calls, 1);
  EXPECT_EQ(late.status, 3);
}

}  // namespace
}  // namespace velkor::plugin
