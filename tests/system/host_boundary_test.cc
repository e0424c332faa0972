// The built plug-in, loaded the way a host loads it and driven through its ten exports.

#include "actor-plugin-abi/host_event.h"
#include "devkit/host/host_context.h"
#include "devkit/host/plugin_library.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velkor::devkit {
namespace {

// Drives the plug-in as a host would and checks what comes back over the boundary: statuses,
// replies, broadcasts, logs and SQL calls. A test goes from plugin_init through factory_new to
// run, feeds events in through a HostContext, and hears of the end through a completion callback
// that records the result and wakes the waiting test. The library is opened on first use and
// shared by the tests. The HostBoundary fixture keeps the handles, hosts and completion records of
// its runs and releases them in a fixed order; tests outside it release their own handles.
const PluginApi& plugin() {
  static auto lib = [] {
    auto l = PluginLibrary::open(VELKOR_PLUGIN_PATH);
    if (!l) {
      ADD_FAILURE() << l.error().text();
      // There is no function table to return without the library, so the whole test process stops
      // here.
      std::abort();
    }
    return std::move(*l);
  }();
  return lib->api();
}

// Takes over the buffer: the text is copied first, because the release below ends the life of the
// bytes. A buffer without capacity or length gives an empty string and its data pointer is not
// read.
std::string take_text(OwnedBuf b) {
  std::string s = b.cap && b.len ? std::string(reinterpret_cast<const char*>(b.data), b.len) : "";
  if (b.free) b.free(b.data, b.len, b.cap);
  return s;
}

// Passed to the plug-in as the user pointer of a run, so it must stay in place until the run has
// completed. The status starts at -1, which no test expects, so an unfinished run cannot pass for
// one that ended with 0.
struct RunEnd {
  std::atomic<int> calls{0};
  std::atomic<int> status{-1};
  HostContext* host = nullptr;
  static void on_end(void* user, SendResult r) {
    auto* self = static_cast<RunEnd*>(user);
    self->status = r.status;
    // Raised after the status is stored, so a waiter that sees the count above zero also reads the
    // final status. It is a count and not a flag so that a second completion shows up as 2.
    self->calls.fetch_add(1);
    if (r.buf.free) r.buf.free(r.buf.data, r.buf.len, r.buf.cap);
    // Comes after the count is raised, because the woken test looks at the count.
    self->host->notify();
  }
};

// One plug-in, one factory, and the runs a test makes; everything is let go in the host's order, and
// the host's books must balance at the end.
class HostBoundary : public ::testing::Test {
 protected:
  void SetUp() override {
    plugin_ = plugin().plugin_init(nullptr);
    ASSERT_NE(plugin_, nullptr);
    const std::string_view sidecar = DEV_SIDECAR_PATH;
    // The path goes over as pointer and length. The configuration is null with length 0, and no
    // error buffer is asked for.
    factory_ = plugin().factory_new(plugin_, nullptr, 0, reinterpret_cast<const std::uint8_t*>(sidecar.data()),
                                    sidecar.size(), nullptr);
    ASSERT_NE(factory_, nullptr);
  }
  // Runs even when an assertion in SetUp failed, so the factory may still be null here. Shutting
  // the plug-in down ends the runs that still wait, which is why the hosts are inspected only
  // after it.
  void TearDown() override {
    for (auto* i : instances_) plugin().instance_free(i);
    plugin().factory_free(factory_);
    // Null when the test has already shut the plug-in down itself; such a test must clear the
    // member, or the handle would be shut down twice.
    if (plugin_) plugin().plugin_shutdown(plugin_);
    for (auto& host : hosts_) {
      EXPECT_EQ(host->imbalance(), "");
      host.reset();  // completes whatever was held back: after the runtime is gone
    }
    // Checked after the hosts are gone, so a second completion set off by a late delivery would be
    // counted too.
    for (auto& end : ends_) EXPECT_EQ(end->calls.load(), 1) << "every run completes exactly once";
    // Read last, so that buffers released while held calls were being completed are included.
    auto buffers = host_buffers();
    EXPECT_EQ(buffers.bad_frees, 0);
    EXPECT_EQ(buffers.given, buffers.freed) << "every buffer the host handed over was released once";
  }

  // Borrowed pointers only: the fixture's vectors own the host and the completion record, and
  // TearDown frees the instance.
  struct Run {
    HostContext* host;
    VelkorInstance* instance;
    RunEnd* end;
  };
  Run start(HostContext::Options options = {}) {
    // Held by unique_ptr, so the addresses given to the plug-in stay valid when later runs make
    // the vectors grow.
    hosts_.push_back(std::make_unique<HostContext>(options));
    ends_.push_back(std::make_unique<RunEnd>());
    // Must be set before run is called: a run on a plug-in already shut down completes before run
    // returns, and the completion uses this pointer.
    ends_.back()->host = hosts_.back().get();
    ActorHostApi table = hosts_.back()->table();
    VelkorInstance* instance = plugin().run(factory_, &table, &RunEnd::on_end, ends_.back().get());
    std::memset(&table, 0xAB, sizeof table);  // the host may reuse its table at once
    instances_.push_back(instance);
    return {hosts_.back().get(), instance, ends_.back().get()};
  }
  // The host answers every next_event inside the call: the run task never has to wait for an event.
  static void flood(const Run& run, std::uint32_t kind) {
    // The counter lives in the closure, so each flooded run numbers its own events 1, 2, 3 and so
    // on.
    run.host->set_event_source([kind, id = std::uint64_t{0}]() mutable { return abi::encode_event(kind, ++id); });
  }
  static bool ended(const Run& r) {
    return r.host->wait_until([&](const HostContext&) { return r.end->calls.load() > 0; });
  }
  // The match is copied out of the host's list while the predicate runs. When the wait fails the
  // result is empty, so callers assert on it before reading the reply.
  static std::optional<Reply> reply_for(const Run& r, std::uint64_t id) {
    std::optional<Reply> found;
    r.host->wait_until([&](const HostContext& h) {
      for (const auto& rep : h.replies())
        if (rep.id == id) found = rep;
      return found.has_value();
    });
    return found;
  }

  VelkorPlugin* plugin_ = nullptr;
  VelkorFactory* factory_ = nullptr;
  std::vector<std::unique_ptr<HostContext>> hosts_;
  std::vector<std::unique_ptr<RunEnd>> ends_;
  std::vector<VelkorInstance*> instances_;
};

TEST(Exports, IdentifyTheInterface) {
  EXPECT_EQ(plugin().abi_magic(), 0x4B53584142490001ull);
  EXPECT_EQ(plugin().abi_version(), 13u);
}

// A host may let go of the whole plug-in from inside a run completion, which arrives on one of the
// plug-in's own threads: that thread cannot wait for itself, and nothing may hang or leak.
TEST(Exports, ThePluginCanBeShutDownFromInsideARunCompletion) {
  // Lives on the test's stack and is used by a plug-in thread, so the test must not return before
  // the completion has finished with it.
  struct State {
    VelkorPlugin* plugin = nullptr;
    std::atomic<int> calls{0};
    std::atomic<bool> shut_down{false};
    std::atomic<bool> returned{false};  // the completion has left the host context alone
    HostContext* host = nullptr;
  } state;
  state.plugin = plugin().plugin_init(nullptr);
  ASSERT_NE(state.plugin, nullptr);
  VelkorFactory* factory = plugin().factory_new(state.plugin, nullptr, 0, nullptr, 0, nullptr);
  ASSERT_NE(factory, nullptr);
  auto host = std::make_unique<HostContext>(HostContext::Options{});
  state.host = host.get();
  ActorHostApi table = host->table();
  auto on_end = [](void* user, SendResult r) {
    auto* s = static_cast<State*>(user);
    s->calls.fetch_add(1);
    plugin().plugin_shutdown(s->plugin);
    s->shut_down = true;
    s->host->notify();
    // The last access to the state; once it is set the test is free to destroy both the state and
    // the host context.
    s->returned = true;
  };
  VelkorInstance* instance = plugin().run(factory, &table, on_end, &state);
  // With no more events the run ends, and that makes the completion that shuts the plug-in down.
  host->end_events();
  // Waits for shut_down and not for the count, which is raised before plugin_shutdown is even
  // entered.
  ASSERT_TRUE(host->wait_until([&](const HostContext&) { return state.shut_down.load(); }));
  EXPECT_EQ(state.calls.load(), 1);
  // Both handles are still released by the test after the plug-in itself has gone.
  plugin().instance_free(instance);
  plugin().factory_free(factory);
  // The books are waited for and not read once: the shutdown came from one of the plug-in's own
  // threads, which may still be letting go of things after the completion.
  ASSERT_TRUE(host->wait_until([](const HostContext& h) { return h.imbalance().empty(); }));
  while (!state.returned.load()) std::this_thread::yield();  // before the host context goes
}

TEST(Exports, FactoriesRefuseANullPluginAndEveryMalformedDocument) {
  OwnedBuf error{};
  EXPECT_EQ(plugin().factory_new(nullptr, nullptr, 0, nullptr, 0, &error), nullptr);
  EXPECT_EQ(take_text(error), "null plugin handle");
  // The error buffer is optional, and a refusal without one must still return null.
  EXPECT_EQ(plugin().factory_new(nullptr, nullptr, 0, nullptr, 0, nullptr), nullptr);

  VelkorPlugin* p = plugin().plugin_init(nullptr);
  ASSERT_NE(p, nullptr);
  struct Case {
    std::string config;
    bool accepted;
  };
  // Empty text, white space (Unicode spaces included), an empty object and an empty array all
  // count as no configuration. A repeated key passes inside an agentConfigs entry but is refused
  // for limits at the top level. Port 65536 is one more than 16 bits can hold.
  const Case cases[] = {
      {"", true},
      {"  \n\t ", true},
      {"\u00a0\u3000\u2029", true},
      {"{}", true},
      {" [] ", true},
      {R"({"limits": {}, "sidecar": {"pool": "p", "authToken": "t"}, "agentConfigs": [{"a": 1, "a": 2}]})", true},
      {"not json", false},
      {"42", false},
      {"null", false},
      {"\"text\"", false},
      {"{", false},
      {"{} {}", false},
      {" [1, 2] ", false},
      {R"({"a":1})", false},
      {R"({"limits": null, "limits": {}})", false},
      {R"({"software": null})", false},
      {R"({"software": [{"version": "1"}]})", false},
      {R"({"mounts": [{}]})", false},
      {R"({"loopbackExemptPorts": [65536]})", false},
      {R"({"sidecar": {"pool": "p", "size": 1}})", false},
      {R"({"sidecar": {"authToken": ""}})", false},
      {R"({"permissions": {"fs": "Allow"}})", false},
      {R"({"rootFilesystem": {"lowers": [{"kind": "other"}]}})", false},
      {R"({"limits": {"resources": {"cpuCount": -1}}})", false},
      {"[[],[],null,[],null,[],null,null,[],null,null,null,null]", false},
  };
  for (const auto& c : cases) {
    OwnedBuf err{};
    VelkorFactory* f = plugin().factory_new(p, reinterpret_cast<const std::uint8_t*>(c.config.data()), c.config.size(),
                                            nullptr, 0, &err);
    // Refusals share one message, so the configuration is printed to tell the cases apart. Taking
    // the text also releases the error buffer.
    EXPECT_EQ(f != nullptr, c.accepted) << c.config;
    if (f) plugin().factory_free(f);
    else EXPECT_EQ(take_text(err), "parse config_json: velkor config JSON parse error") << c.config;
  }
  plugin().plugin_shutdown(p);
  // The functions that stop or free do nothing with null.
  plugin().plugin_shutdown(nullptr);
  plugin().factory_free(nullptr);
  plugin().cancel(nullptr);
  plugin().grace_deadline(nullptr);
  plugin().instance_free(nullptr);
}

// The route's own 400 answer (an event without a request record), as the interface fixes it:
// A3 66 "status" 19 01 90 67 "headers" A0 64 "body" 40.
Bytes http_400() {
  Bytes b;
  // 0xA3 opens a map of three pairs and 0x66 a text of six bytes, the length of "status".
  for (std::uint8_t c : {0xA3, 0x66}) b.push_back(c);
  b.append(std::string_view("status"));
  // 0x19 announces a two-byte integer, and 0x0190 is 256 + 144 = 400. 0x67 then opens the seven
  // bytes of "headers".
  for (std::uint8_t c : {0x19, 0x01, 0x90, 0x67}) b.push_back(c);
  b.append(std::string_view("headers"));
  for (std::uint8_t c : {0xA0, 0x64}) b.push_back(c);
  b.append(std::string_view("body"));
  b.push_back(0x40);
  return b;
}

TEST_F(HostBoundary, EveryEventKindIsAnsweredRefusedOrIgnored) {
  auto run = start();
  struct Case {
    std::uint32_t kind;
    // None means that no reply may arrive at all, whereas Empty means a successful reply without
    // payload.
    enum { Empty, Error, Http400, None } answer;
    std::string error = {};
  };
  const Case cases[] = {
      {0, Case::Error, "malformed action event payload"},
      {1, Case::Http400},
      {2, Case::Empty},
      {3, Case::Empty},
      {4, Case::None},
      {5, Case::Error, "event not supported by velkor actor"},
      {6, Case::Error, "event not supported by velkor actor"},
      {7, Case::Empty},
      {8, Case::Empty},
      {9, Case::Empty},
      {10, Case::Empty},
      {11, Case::None},
      {4000000000u, Case::None},
  };
  // Ids are raised before use, so kind 0 gets 101, kind 11 gets 112, the unknown kind 113 and the
  // closing event 114.
  std::uint64_t id = 100;
  // Starts at 1 for the closing event. Ten of the thirteen cases are answered, so eleven replies
  // are awaited.
  std::size_t answered = 1;
  for (const auto& c : cases) {
    run.host->push_event(c.kind, ++id);
    if (c.answer != Case::None) ++answered;
  }
  // The run loop answers in order and at once; jobs for the worker are answered by the worker, later.
  // Once this last event is answered, the loop has passed every event before it.
  run.host->push_event(2, ++id);
  ASSERT_TRUE(reply_for(run, id));
  ASSERT_TRUE(run.host->wait_until([&](const HostContext& h) { return h.replies().size() == answered; }));
  // A copy, so the pointers taken into it below stay valid.
  auto replies = run.host->replies();
  // Starts again from the same base, so the second pass gives each case the id it was pushed with.
  id = 100;
  for (const auto& c : cases) {
    ++id;
    const Reply* r = nullptr;
    for (const auto& rep : replies)
      if (rep.id == id) r = &rep;
    if (c.answer == Case::None) {
      EXPECT_EQ(r, nullptr) << "kind " << c.kind;
      continue;
    }
    ASSERT_NE(r, nullptr) << "kind " << c.kind;
    EXPECT_EQ(r->ok, c.answer != Case::Error) << "kind " << c.kind;
    if (c.answer == Case::Error) EXPECT_EQ(r->error, c.error);
    if (c.answer == Case::Empty) EXPECT_TRUE(r->payload.empty()) << "kind " << c.kind;
    if (c.answer == Case::Http400) EXPECT_EQ(r->payload, http_400());
  }
  EXPECT_EQ(run.host->ledger().worker_started_calls, 1);
  EXPECT_EQ(run.host->ledger().worker_started_args, (std::vector<std::uint64_t>{1, 1, 0}));
  plugin().cancel(run.instance);
  ASSERT_TRUE(ended(run));
  EXPECT_EQ(run.end->status.load(), 0);
}

TEST_F(HostBoundary, TheSchemaIsSubmittedOnlyWhenTheGateSaysYes) {
  const std::string tables = "SELECT name FROM sqlite_master WHERE name LIKE 'velkor_%' OR name LIKE 'idx_%' ORDER BY name";
  auto yes = start({.migration_gate = true});
  auto no = start({.migration_gate = false});
  auto failing = start({.migration_gate = true, .fail_statement = 1});
  // The first event is read only once the schema step is over, so its reply makes the database
  // queries below free of a race.
  for (auto* r : {&yes, &no, &failing}) {
    r->host->push_event(2, 1);
    ASSERT_TRUE(reply_for(*r, 1)) << "the run goes on whatever became of the schema";
  }
  EXPECT_EQ(yes.host->query_column(tables),
            (std::vector<std::string>{"idx_fs_entries_parent", "idx_preview_tokens_expires_at", "idx_session_events_session_seq",
                                      "velkor_fs_entries", "velkor_preview_tokens", "velkor_session_events", "velkor_sessions"}));
  // The whole schema goes over in a single call.
  EXPECT_EQ(yes.host->ledger().sql_exec_calls, 1);
  EXPECT_TRUE(no.host->query_column(tables).empty());
  EXPECT_EQ(no.host->ledger().sql_exec_calls, 0);
  // A failed statement leaves none of the tables or indexes behind, not even those before it.
  EXPECT_TRUE(failing.host->query_column(tables).empty());
  for (auto* r : {&yes, &no, &failing}) r->host->end_events();
  for (auto* r : {&yes, &no, &failing}) {
    ASSERT_TRUE(ended(*r));
    EXPECT_EQ(r->end->status.load(), 0);
  }
}

TEST_F(HostBoundary, ACancelDuringTheSchemaSubmissionStillWaitsForIt) {
  auto run = start({.migration_gate = true, .sql_delivery = Delivery::Later});
  // The submission is now in the host's hands and unanswered, so the cancel surely falls inside
  // the schema step.
  ASSERT_TRUE(run.host->wait_until([](const HostContext& h) { return h.held_calls() == 1; }));
  plugin().cancel(run.instance);
  EXPECT_EQ(run.end->calls.load(), 0);
  EXPECT_EQ(run.host->ledger().next_event_calls, 0) << "no event is read before the schema step ends";
  run.host->complete_held();
  ASSERT_TRUE(ended(run));
  EXPECT_EQ(run.end->status.load(), 0);
  // The worker is still reported as started, although the cancel came first.
  EXPECT_EQ(run.host->ledger().worker_started_calls, 1);
}

TEST_F(HostBoundary, CompletionsArriveInlineFromOtherThreadsOrLate) {
  for (Delivery d : {Delivery::Inline, Delivery::Thread, Delivery::Later}) {
    auto run = start({.sql_delivery = d, .event_delivery = d});
    if (d == Delivery::Later) {
      ASSERT_TRUE(run.host->wait_until([](const HostContext& h) { return h.held_calls() == 1; }));
      run.host->complete_held();  // the schema
    }
    run.host->push_event(3, 7);
    // With late delivery two calls are held in turn, the schema and then the event, and the run
    // stands still until each is completed by hand.
    if (d == Delivery::Later) {
      ASSERT_TRUE(run.host->wait_until([](const HostContext& h) { return h.held_calls() == 1; }));
      run.host->complete_held();
    }
    ASSERT_TRUE(reply_for(run, 7)) << static_cast<int>(d);
    plugin().cancel(run.instance);
    ASSERT_TRUE(ended(run));
    EXPECT_EQ(run.end->status.load(), 0);
  }
}

TEST_F(HostBoundary, ACancelledWaitForAnEventLeavesItsLateCompletionHarmless) {
  auto run = start({.event_delivery = Delivery::Never});
  // Waiting for the request first makes sure that the event pushed next goes to that call.
  ASSERT_TRUE(run.host->wait_until([](const HostContext& h) { return h.ledger().next_event_calls == 1; }));
  run.host->push_event(2, 1);  // taken by the outstanding call, which is never completed
  plugin().cancel(run.instance);
  ASSERT_TRUE(ended(run));
  EXPECT_EQ(run.end->status.load(), 0);
  EXPECT_TRUE(run.host->replies().empty()) << "the abandoned event gets no answer";
  // TearDown completes the held call after the plug-in is shut down.
}

TEST_F(HostBoundary, GraceDeadlineAbortsTheRunWithStatusThree) {
  auto run = start({.event_delivery = Delivery::Never});
  ASSERT_TRUE(run.host->wait_until([](const HostContext& h) { return h.ledger().next_event_calls == 1; }));
  plugin().grace_deadline(run.instance);
  ASSERT_TRUE(ended(run));
  EXPECT_EQ(run.end->status.load(), 3);
  // TearDown's count shows that neither this nor the cancel after it brings a second completion.
  plugin().grace_deadline(run.instance);  // again: nothing more happens
  plugin().cancel(run.instance);
}

TEST_F(HostBoundary, AfterTheGraceDeadlineTheRunTaskCallsTheHostNoMore) {
  struct Seen {
    HostContext* host;
    Ledger at_return;
  };
  std::vector<Seen> seen;
  // Repeated because the deadline falls at a different point of the run's loop each time, and a
  // single round could miss a late call.
  for (int round = 0; round < 100; ++round) {
    // The flood has no end, so the replies are counted in the ledger but not kept.
    auto run = start({.migration_gate = false, .event_delivery = Delivery::Inline, .keep_replies = false});
    flood(run, 2);  // answered by the run task itself
    ASSERT_TRUE(run.host->wait_until([](const HostContext& h) { return h.ledger().replies > 20; }));
    plugin().grace_deadline(run.instance);
    // Taken as soon as the call returns: anything the run task did afterwards would raise the
    // counters above this copy.
    seen.push_back({run.host, run.host->ledger()});
    EXPECT_EQ(run.end->calls.load(), 1) << "the completion has been made when the grace deadline returns";
    EXPECT_EQ(run.end->status.load(), 3);
  }
  // Shut down before comparing, so that the plug-in has had its chance to make a stray call. The
  // exchange clears the member, and TearDown skips its own shutdown.
  plugin().plugin_shutdown(std::exchange(plugin_, nullptr));
  for (const auto& s : seen) {
    const Ledger now = s.host->ledger();
    EXPECT_EQ(now.next_event_calls, s.at_return.next_event_calls);
    EXPECT_EQ(now.replies, s.at_return.replies);
    EXPECT_EQ(now.retains, s.at_return.retains);
  }
}

TEST_F(HostBoundary, AGraceDeadlineAfterACancelStillEndsAWaitingRunAtOnce) {
  // The run waits for its schema submission, which a cancel does not cut short.
  auto run = start({.sql_delivery = Delivery::Never});
  ASSERT_TRUE(run.host->wait_until([](const HostContext& h) { return h.ledger().sql_exec_calls == 1; }));
  plugin().cancel(run.instance);
  plugin().grace_deadline(run.instance);
  // Read without waiting, since the completion must have been made before grace_deadline returns.
  EXPECT_EQ(run.end->calls.load(), 1);
  EXPECT_EQ(run.end->status.load(), 3);
}

TEST_F(HostBoundary, AfterACancelTheRunTaskAsksForNoFurtherEvent) {
  for (int round = 0; round < 50; ++round) {
    auto run = start({.migration_gate = false, .event_delivery = Delivery::Inline, .keep_replies = false});
    flood(run, 2);
    ASSERT_TRUE(run.host->wait_until([](const HostContext& h) { return h.ledger().replies > 20; }));
    plugin().cancel(run.instance);
    // Read after cancel has returned, so a request already under way is included and any later one
    // would make the numbers differ.
    const int asked = run.host->ledger().next_event_calls;
    ASSERT_TRUE(ended(run));
    EXPECT_EQ(run.end->status.load(), 0);
    EXPECT_EQ(run.host->ledger().next_event_calls, asked);
  }
}

// Every event's completion comes from the host's delivery threads: many times more actions than a
// process can have threads, at most a few unanswered at a time, each answered in full.
TEST_F(HostBoundary, FiftyThousandActionsFromTheHostsDeliveryThreadsAreAllAnswered) {
  constexpr int kActions = 50'000;
  // Before a push the loop waits for more than pushed - 16 replies. At pushed = 16 that is at
  // least one, leaving 15 unanswered, and the push makes it 16 again.
  constexpr int kWindow = 16;
  auto run = start({.event_delivery = Delivery::Thread, .keep_replies = false});
  std::atomic<int> wrong{0};
  // Judges each reply as it arrives, since none are kept. It holds a reference to the counter
  // above and must be removed before the test ends.
  run.host->set_reply_listener([&](const Reply& r) {
    const bool no_mounts = r.ok && r.payload.size() == 1 && r.payload.data()[0] == 0x80;  // CBOR []
    if (!no_mounts) wrong.fetch_add(1);
  });
  const Bytes action = abi::encode_action_payload("listMounts", {});
  for (int pushed = 0; pushed < kActions; ++pushed) {
    if (pushed >= kWindow)
      ASSERT_TRUE(run.host->wait_until([&](const HostContext& h) { return h.ledger().replies > pushed - kWindow; }))
          << "no reply after " << pushed << " actions";
    run.host->push_event(KESTRIX_EVENT_ACTION, static_cast<std::uint64_t>(pushed) + 1, action);
  }
  ASSERT_TRUE(run.host->wait_until([&](const HostContext& h) { return h.ledger().replies == kActions; },
                                   std::chrono::seconds(60)));
  run.host->set_reply_listener({});
  EXPECT_EQ(wrong.load(), 0);
  plugin().cancel(run.instance);
  ASSERT_TRUE(ended(run));
  EXPECT_EQ(run.end->status.load(), 0);
}

TEST_F(HostBoundary, UnknownNamesAreAnsweredNotImplementedWithoutALogLine) {
  auto run = start();
  // Near misses of the kind a loose lookup would let through: wrong case, a trailing space, an
  // extra or missing letter, and the empty name.
  const std::string names[] = {"Stat", "stat ", "stats", "", "abcdefghijklmno", "ScheduleCron", "listCronJob"};
  std::uint64_t id = 0;
  for (const auto& name : names) {
    // Arguments that cannot be decoded: the expected error names the action, so the name has to be
    // judged before its arguments are.
    const std::uint8_t not_cbor[] = {0xff, 0x1c};
    run.host->push_event(KESTRIX_EVENT_ACTION, ++id, abi::encode_action_payload(name, not_cbor));
  }
  id = 0;
  for (const auto& name : names) {
    auto r = reply_for(run, ++id);
    ASSERT_TRUE(r) << name;
    EXPECT_FALSE(r->ok);
    // The name is repeated exactly as sent, so "stat " keeps its trailing space.
    EXPECT_EQ(r->error, "velkor action not implemented yet: " + name);
  }
  EXPECT_TRUE(run.host->logs().empty());
}

// The VM's life as the clients see it: "vmBooted" before the first action's reply, "vmShutdown" with
// the reason at sleep, destroy and the run's end, a new VM for the action after a sleep.
TEST_F(HostBoundary, TheFirstActionBringsTheVmUpAndSleepDestroyAndTheEndTakeItDown) {
  auto run = start();
  const auto action = [&](std::uint64_t id) {
    // An action that does not exist is enough to bring the VM up, so the test needs no working
    // action.
    run.host->push_event(KESTRIX_EVENT_ACTION, id, abi::encode_action_payload("noSuchAction", {}));
    return reply_for(run, id);
  };
  ASSERT_TRUE(action(1));
  ASSERT_TRUE(action(2));
  run.host->push_event(KESTRIX_EVENT_SLEEP, 3, {});
  ASSERT_TRUE(reply_for(run, 3));
  run.host->push_event(KESTRIX_EVENT_SLEEP, 4, {});  // no VM: nothing to take down
  ASSERT_TRUE(reply_for(run, 4));
  ASSERT_TRUE(action(5));
  run.host->push_event(KESTRIX_EVENT_DESTROY, 6, {});
  ASSERT_TRUE(reply_for(run, 6));
  ASSERT_TRUE(action(7));
  run.host->end_events();
  ASSERT_TRUE(ended(run));

  // Everything in the order it came: each broadcast or reply as "name" or "#id".
  std::vector<std::pair<std::uint64_t, std::string>> seen;
  // Replies and broadcasts share one sequence, which allows the two lists to be merged into a
  // single order by sorting.
  for (const auto& r : run.host->replies()) seen.emplace_back(r.seq, "#" + std::to_string(r.id));
  for (const auto& b : run.host->broadcasts()) {
    // The reason is whatever follows the first ten bytes of the payload. The offset is fixed, so
    // it has to follow any change in how the reason is encoded.
    const std::string name = b.name == "vmShutdown" ? b.name + ":" + std::string(b.payload.view().substr(10)) : b.name;
    seen.emplace_back(b.seq, name);
  }
  std::sort(seen.begin(), seen.end());
  std::vector<std::string> order;
  for (auto& [_, what] : seen) order.push_back(what);
  // The second sleep, #4, adds no broadcast because no VM was up. Each shutdown comes before the
  // reply to the event that caused it, and the end of the events gives the reason "error".
  EXPECT_EQ(order, (std::vector<std::string>{"vmBooted", "#1", "#2", "vmShutdown:sleep", "#3", "#4", "vmBooted", "#5",
                                             "vmShutdown:destroy", "#6", "vmBooted", "#7", "vmShutdown:error"}));
  // In CBOR, 0x81 is an array of one item and 0xA0 an empty map.
  EXPECT_EQ(run.host->broadcasts().front().payload, Bytes(std::string_view("\x81\xa0")));
  EXPECT_TRUE(run.host->logs().empty());
}

TEST(Exports, AFailedBringUpIsLoggedAndRepliedAndTheNextActionTriesAgain) {
  VelkorPlugin* p = plugin().plugin_init(nullptr);
  ASSERT_NE(p, nullptr);
  const std::string_view missing = "/nonexistent/velkor-sidecar";
  // The factory is made although the program does not exist; the path is first tried when an
  // action needs the VM.
  VelkorFactory* f =
      plugin().factory_new(p, nullptr, 0, reinterpret_cast<const std::uint8_t*>(missing.data()), missing.size(), nullptr);
  ASSERT_NE(f, nullptr);
  {
    // Declared in an inner scope that also holds the shutdown, so the host and the completion
    // record outlive the run.
    HostContext host({});
    RunEnd end;
    end.host = &host;
    ActorHostApi table = host.table();
    VelkorInstance* instance = plugin().run(f, &table, &RunEnd::on_end, &end);
    const std::string want =
        "velkor vm bring-up failed: sidecar error: failed to spawn sidecar '/nonexistent/velkor-sidecar': No such file or directory";
    for (std::uint64_t id = 1; id <= 2; ++id) {
      host.push_event(KESTRIX_EVENT_ACTION, id, abi::encode_action_payload("noSuchAction", {}));
      // Ids start at 1, so the number of replies equals the id once the current action is
      // answered. Waiting here keeps the two attempts apart.
      ASSERT_TRUE(host.wait_until([&](const HostContext& h) { return h.replies().size() == id; }));
      EXPECT_EQ(host.replies().back().error, want);
    }
    const auto logs = host.logs();
    // One line for each action shows that the second one tried again and did not reuse the first
    // failure.
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0].level, 3u);
    EXPECT_EQ(logs[0].text, want);
    EXPECT_TRUE(host.broadcasts().empty());
    host.end_events();
    ASSERT_TRUE(host.wait_until([&](const HostContext&) { return end.calls.load() > 0; }));
    plugin().instance_free(instance);
    plugin().factory_free(f);
    plugin().plugin_shutdown(p);
    EXPECT_EQ(host.imbalance(), "");
  }
}

TEST_F(HostBoundary, TheEndOfTheHostsEventsEndsTheRunNormally) {
  auto run = start();
  run.host->push_frame(Bytes(std::string_view("short")));  // fewer than 12 bytes: not an event
  // The short frame alone ends the run; end_events is never called here.
  ASSERT_TRUE(ended(run));
  EXPECT_EQ(run.end->status.load(), 0);
}

TEST_F(HostBoundary, FreeingTheInstanceLeavesTheRunGoing) {
  auto run = start();
  plugin().instance_free(run.instance);
  // start put the instance at the back of the list; left there, TearDown would free it a second
  // time.
  instances_.pop_back();
  run.host->push_event(7, 3);
  // Freeing gives up only the handle: the run still answers events and ends with status 0.
  ASSERT_TRUE(reply_for(run, 3));
  run.host->end_events();
  ASSERT_TRUE(ended(run));
  EXPECT_EQ(run.end->status.load(), 0);
}

TEST_F(HostBoundary, ShuttingThePluginDownEndsAHundredWaitingRuns) {
  std::vector<Run> runs;
  for (int i = 0; i < 100; ++i) runs.push_back(start({.event_delivery = Delivery::Never}));
  for (auto& r : runs)
    ASSERT_TRUE(r.host->wait_until([](const HostContext& h) { return h.ledger().next_event_calls == 1; }));
  plugin().plugin_shutdown(plugin_);
  plugin_ = nullptr;
  for (auto& r : runs) {
    // No wait is needed, because the shutdown returns only after the waiting runs have completed.
    EXPECT_EQ(r.end->calls.load(), 1);
    EXPECT_EQ(r.end->status.load(), 3);
  }
  // A run started on the factory of a plug-in that is gone ends at once with status 3.
  auto late = start();
  // The factory handle outlives its plug-in until TearDown, and a run on it completes before start
  // returns.
  EXPECT_EQ(late.end->calls.load(), 1);
  EXPECT_EQ(late.end->status.load(), 3);
}

}  // namespace
}  // namespace velkor::devkit
