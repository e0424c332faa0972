// The transport against the scriptable sidecar: correlation, limits, closing, events and the
// sidecar's own requests.

#include "testing/eventually.h"
#include "sidecar-client/transport.h"

#include "runtime/block_on.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "support/log.h"
#include "testing/scripted_sidecar.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace velkor::sidecar_client::test {
namespace {

using namespace velkor::sidecar;
using runtime::Task;
using velkor::testing::ScriptedSidecar;
using Reaction = ScriptedSidecar::Reaction;

// The scripted sidecar hands out this same connection id on authentication, so the scope fits both
// before and after `authenticate`.
const OwnershipScope kConnection{Connection{"connection-1"}};

// The request most tests send: its size is set to the byte through `n`, and `fill` gives large
// requests differing contents.
RequestPayload ext(std::size_t n, std::uint8_t fill = 7) {
  Bytes b;
  b.resize(n);
  std::memset(b.data(), fill, n);
  return RequestPayload{ExtEnvelope{"test", std::move(b)}};
}
// Folds the three possible outcomes into one string, so that a comparison which fails shows the
// transport error or the unexpected rejection code directly.
std::string rejection_code(const TransportResult<ResponsePayload>& r) {
  if (!r) return "failed: " + r.error().text();
  if (const auto* rej = std::get_if<RejectedResponse>(&r->value)) return rej->code;
  return "not rejected";
}
using velkor::testing::eventually;

// The transport lives on loop 0 and talks over a socket pair to a scripted sidecar in the same
// process. Requests start on loop 1 by default, so each one crosses between loops. The test thread
// drives both sides and has to poll or join before it looks at results.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = std::move(*runtime::Runtime::create({.loops = 2, .name = "transport"}));
    int fds[2];
    // A stream socket keeps no message boundaries, so frames may arrive in pieces or joined
    // together, and the length prefix alone separates them.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    transport_fd_ = fds[0];
    sidecar_fd_ = fds[1];
    sidecar_ = std::make_unique<ScriptedSidecar>(fds[1]);
    transport_ = runtime::block_on(rt_->loop(0), SidecarTransport::over_socket(rt_->loop(0), fds[0])).value();
    ASSERT_TRUE(transport_);
  }
  void TearDown() override {
    // The transport is let go first, while its loops still run. The sidecar goes last, so its end
    // of the socket is still there while the runtime shuts down.
    transport_.reset();
    rt_->shutdown();
    sidecar_.reset();
  }

  // Runs one request to its end on the actor loop.
  TransportResult<ResponsePayload> request(RequestPayload payload, OwnershipScope scope = kConnection,
                                           std::optional<std::uint64_t> limit = std::nullopt) {
    // Without a limit of its own, a request is held only to the limit of the transport.
    auto joined = runtime::block_on(rt_->loop(1), transport_->request_wire_with_frame_limit(scope, std::move(payload), limit));
    return std::move(joined.value());
  }
  // Starts one request on the actor loop; its outcome arrives in `out`.
  runtime::JoinHandle<TransportResult<ResponsePayload>> start(RequestPayload payload) {
    // Requests started one after another get rising ids in that order, beginning with 1 on a new
    // transport. Several tests use this to name the request they release.
    return runtime::spawn(rt_->loop(1), transport_->request_wire(kConnection, std::move(payload)));
  }
  // Blocks the test thread until the request has finished. The loop given must be free to run:
  // joining on a blocked loop would wait for as long as the block lasts.
  static TransportResult<ResponsePayload> outcome(runtime::JoinHandle<TransportResult<ResponsePayload>>& h,
                                                  const runtime::LoopRef& loop) {
    auto joined = runtime::block_on(loop, [](runtime::JoinHandle<TransportResult<ResponsePayload>>& h) -> Task<TransportResult<ResponsePayload>> {
      auto j = co_await h.join();
      co_return std::move(j.value());
    }(h));
    return std::move(joined.value());
  }
  // Returns once everything queued on the loop before this call has run.
  void run_on(std::size_t loop) {
    runtime::block_on(rt_->loop(loop), []() -> Task<void> { co_return; }());
  }
  // Does the client's part of the handshake: it takes over the frame limit and the connection id
  // from the answer. Because it overwrites the limit, tests that want a small one set it
  // afterwards. It also uses up one request id and adds one frame to what the sidecar has
  // received.
  void authenticate() {
    auto r = request(RequestPayload{AuthenticateRequest{"velkor-client", "hostlink-guest", 7, 1}});
    ASSERT_TRUE(r && std::holds_alternative<AuthenticatedResponse>(r->value));
    const auto& a = std::get<AuthenticatedResponse>(r->value);
    transport_->set_max_frame_bytes(a.max_frame_bytes);
    transport_->set_connection_id(a.connection_id);
  }

  std::unique_ptr<runtime::Runtime> rt_;
  // Kept only so that a test can set socket options on either end; the fixture itself never closes
  // these numbers.
  int transport_fd_ = -1, sidecar_fd_ = -1;
  std::unique_ptr<ScriptedSidecar> sidecar_;
  std::shared_ptr<SidecarTransport> transport_;
};

TEST_F(TransportTest, AnswersReachTheirRequestsInWhateverOrderTheyCome) {
  // `Hold` leaves every request unanswered until the test releases it by id, which lets the test
  // choose the order of the answers.
  sidecar_->set_script([](const RequestFrame&) { return Reaction::Hold; });
  std::vector<runtime::JoinHandle<TransportResult<ResponsePayload>>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(start(ext(1)));
  ASSERT_TRUE(eventually([&] { return sidecar_->held().size() == 3; }));
  EXPECT_EQ(sidecar_->held(), (std::vector<std::int64_t>{1, 2, 3}));
  for (std::int64_t id : {3, 1, 2}) sidecar_->release(id, ResponsePayload{RejectedResponse{"answer-" + std::to_string(id), ""}});
  // The code of each answer names the id it was sent for. Request i has id i + 1, so an answer
  // handed to the wrong waiter shows up as a wrong number.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rejection_code(outcome(waiting[i], rt_->loop(1))), "answer-" + std::to_string(i + 1));
}

TEST_F(TransportTest, TheRequestAfterFourThousandNinetySixWaitingOnesIsRefusedAtOnce) {
  sidecar_->set_script([](const RequestFrame&) { return Reaction::Hold; });
  std::vector<runtime::JoinHandle<TransportResult<ResponsePayload>>> waiting;
  for (std::size_t i = 0; i < kPendingLimit; ++i) waiting.push_back(start(ext(1)));
  // Once the sidecar has all of them, every request is surely registered and the table of waiting
  // requests is full.
  ASSERT_TRUE(sidecar_->wait_received(kPendingLimit));
  // The script still holds everything, so had this request been sent, the call would block. That
  // it returns shows the refusal is made on this side.
  EXPECT_EQ(request(ext(1)).error().text(),
            "sidecar error: sidecar pending request limit exceeded: at most 4096 requests can be in flight");
  // Released without a payload, the request gets the sidecar's default answer, which is a
  // rejection since no authentication has taken place.
  sidecar_->release(1);
  EXPECT_EQ(rejection_code(outcome(waiting[0], rt_->loop(1))), "unauthenticated");
  sidecar_->set_script({});
  EXPECT_EQ(rejection_code(request(ext(1))), "unauthenticated") << "room again once one has finished";
}

TEST_F(TransportTest, FramesAreLimitedBothWaysBeforeAndAfterTheNegotiatedLimit) {
  // Outgoing: the payload limit excludes the 4-byte prefix; a payload of exactly the limit passes.
  const Bytes probe = *transport_->encode_wire_frame(
      ProtocolFrame{RequestFrame{protocol_schema(), 1, kConnection, ext(100)}}, std::nullopt);
  // The size of the encoded frame includes the prefix, the limit does not. The probe's id may
  // differ from that of the real requests, because ids have a fixed width and do not change the
  // size.
  const std::uint64_t exact = probe.size() - 4;
  EXPECT_EQ(transport_->max_frame_bytes(), 16u << 20);
  EXPECT_EQ(rejection_code(request(ext(100), kConnection, exact)), "unauthenticated");
  // One byte less than needed: the error names the payload size and the limit, both without the
  // prefix.
  auto too_big = request(ext(100), kConnection, exact - 1);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().debug(), fmt::format("Protocol(FrameTooLarge {{ size: {}, max: {} }})", exact, exact - 1));
  const std::size_t seen = sidecar_->received().size();

  authenticate();
  transport_->set_max_frame_bytes(exact);
  EXPECT_EQ(rejection_code(request(ext(100), kConnection, exact + 50)), "unsupported") << "the smaller limit wins";
  // One more byte of content makes the payload `exact` + 1, just over the transport's limit.
  EXPECT_FALSE(request(ext(101)));
  // The two new frames are the authentication and the request of 100 bytes. The refused request
  // adds nothing.
  EXPECT_EQ(sidecar_->received().size(), seen + 2) << "a frame that does not fit is never sent";

  // Incoming: the same limit; a frame above it ends the reader, and with it every waiting request.
  sidecar_->set_script([](const RequestFrame&) { return Reaction::Hold; });
  auto waiting = start(ext(1));
  ASSERT_TRUE(eventually([&] { return sidecar_->held().size() == 1; }));
  // Set up before the bad frame is sent, so that the warning cannot come before the capture.
  log::Capture capture;
  const std::uint64_t limit = transport_->max_frame_bytes();
  // Only the two low bytes are filled in, which is enough for the small limit set above. With a
  // limit of 300, the length 301 would be written 00 00 01 2D. No body follows: the reader has to
  // refuse the frame on its length alone.
  const std::uint8_t oversized[4] = {0, 0, static_cast<std::uint8_t>((limit + 1) >> 8), static_cast<std::uint8_t>(limit + 1)};
  sidecar_->send_raw(oversized);
  EXPECT_EQ(outcome(waiting, rt_->loop(1)).error().text(), "sidecar error: sidecar transport disconnected");
  ASSERT_FALSE(capture.events().empty());
  EXPECT_EQ(capture.events()[0].message, "sidecar frame exceeds negotiated limit");
  EXPECT_EQ(capture.events()[0].fields,
            (std::vector<std::pair<std::string, std::string>>{{"size", std::to_string(limit + 1)}, {"max", std::to_string(limit)}}));
  // Closed for good: no later request waits for ever.
  EXPECT_TRUE(transport_->closed());
  EXPECT_EQ(request(ext(1)).error().text(), "sidecar error: sidecar transport closed");
}

TEST_F(TransportTest, AFrameOfExactlyTheLimitIsReadAndAnUndecodableOneSkipped) {
  authenticate();
  // Comes after `authenticate`, which would otherwise put the negotiated limit back.
  transport_->set_max_frame_bytes(64);
  auto events = transport_->subscribe_wire_events();
  // An event frame padded to exactly 64 bytes of payload.
  auto event_of = [](std::size_t detail_len) {
    return ProtocolFrame{EventFrame{protocol_schema(), kConnection,
                                    EventPayload{DetailEvent{"d", {{"x", std::string(detail_len, 'x')}}}}}};
  };
  std::size_t len = 0;
  // Lengthens the text one character at a time until the payload is 64 bytes. The codec used for
  // measuring has a far larger limit, so it never refuses a candidate. If no length fits, `len`
  // ends at 64 and the assertion below stops the test.
  for (; len < 64; ++len)
    if (WireFrameCodec{1u << 20}.encode(event_of(len))->size() - 4 == 64) break;
  ASSERT_LT(len, 64u);
  // The prefix says one byte and one byte follows, so the framing stays intact. The reader can
  // drop the content and still find the start of the next frame.
  const std::uint8_t zero_id[] = {0, 0, 0, 1, 0xff};  // one byte of garbage: does not decode
  sidecar_->send_raw(zero_id);
  sidecar_->send(event_of(len));
  // Waits for the event, which lies behind the garbage in the stream. Receiving it proves both
  // that the bad frame was skipped and that 64 bytes under a limit of 64 are accepted.
  auto got = runtime::block_on(rt_->loop(1), [](WireEvents& e) -> Task<WireEventItem> { co_return co_await e.recv(); }(events));
  ASSERT_TRUE(std::holds_alternative<SharedWireEvent>(got.value()));
  EXPECT_FALSE(transport_->closed());
}

TEST_F(TransportTest, AnAnswerThatDoesNotDecodeFailsItsRequestInsteadOfLeavingItWaiting) {
  sidecar_->set_script([](const RequestFrame&) { return Reaction::Hold; });
  auto waiting = start(ext(1));
  ASSERT_TRUE(eventually([&] { return sidecar_->held().size() == 1; }));
  // The answer to request 1, its message made invalid UTF-8.
  auto bytes = WireFrameCodec{1u << 20}
                   .encode(ProtocolFrame{ResponseFrame{protocol_schema(), sidecar_->held()[0], kConnection,
                                                       ResponsePayload{RejectedResponse{"code", "n\x01t"}}}})
                   .value();
  // The message is the last field, so the byte 1 is looked for in the final three bytes only; the
  // same value may also occur earlier in the frame. 0xff can never appear in UTF-8, and swapping
  // one byte for another leaves the length prefix correct.
  auto* at = std::find(bytes.data() + bytes.size() - 3, bytes.data() + bytes.size(), std::uint8_t{1});
  ASSERT_NE(at, bytes.data() + bytes.size());
  *at = 0xff;
  sidecar_->send_raw(bytes.span());
  const auto failed = outcome(waiting, rt_->loop(1));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("invalid utf-8"), std::string::npos) << failed.error().text();
  // The transport goes on; a later answer reaches its request.
  auto next = start(ext(1));
  // The first request still counts as held, since its answer went out through `send_raw` and not
  // `release`. The new one is therefore the second entry.
  ASSERT_TRUE(eventually([&] { return sidecar_->held().size() == 2; }));
  sidecar_->release(sidecar_->held()[1], ResponsePayload{RejectedResponse{"fine", ""}});
  EXPECT_EQ(rejection_code(outcome(next, rt_->loop(1))), "fine");
}

TEST_F(TransportTest, EverySubscriberGetsEveryLaterEventAndALaggingOneIsToldHowManyItLost) {
  auto detail = [](int i) { return EventPayload{DetailEvent{"n", {{"i", std::to_string(i)}}}}; };
  sidecar_->send_event(kConnection, detail(0));  // nobody listens yet: lost
  // The event above has been handled once an answer sent after it has come.
  EXPECT_EQ(rejection_code(request(ext(1))), "unauthenticated");
  // Three subscribers under the same load: one that reads along, one that never reads, and one
  // that wants a single VM's events.
  auto fast = transport_->subscribe_wire_events();
  auto slow = transport_->subscribe_wire_events();
  auto vm_only = transport_->subscribe_wire_events(EventFilter{.vm_id = "vm-2"});
  // Ten more than a subscriber's queue holds: 4106 numbered events, followed by one for the VM.
  const int sent = static_cast<int>(kWireEventCapacity) + 10;
  std::vector<std::string> fast_seen;
  auto reader = runtime::spawn(rt_->loop(1), [](WireEvents& e, int n, std::vector<std::string>& seen) -> Task<void> {
    while (static_cast<int>(seen.size()) < n) {
      auto item = co_await e.recv();
      // Any item that is not an event, such as a notice of loss, ends the reader early.
      // `fast_seen` is then too short and the size check fails.
      if (auto* ev = std::get_if<SharedWireEvent>(&item)) seen.push_back(std::get<DetailEvent>((*ev)->payload.value).detail.at("i"));
      else break;
    }
  }(fast, sent + 1, fast_seen));
  for (int i = 1; i <= sent; ++i) sidecar_->send_event(kConnection, detail(i));
  sidecar_->send_event(OwnershipScope{VmOwnership{"connection-1", "session-1", "vm-2"}}, detail(-1));
  // The reader writes into locals of this test by reference, so it has to be joined before they
  // are looked at or go away.
  runtime::block_on(rt_->loop(1), [](runtime::JoinHandle<void>& h) -> Task<void> { co_await h.join(); }(reader));
  ASSERT_EQ(fast_seen.size(), static_cast<std::size_t>(sent) + 1);
  EXPECT_EQ(fast_seen.front(), "1");
  EXPECT_EQ(fast_seen[sent - 1], std::to_string(sent));
  EXPECT_EQ(fast_seen.back(), "-1");
  // The slow one never read: 4107 came for its 4096 places; it lost the oldest 11 and says so first.
  auto vm_event = vm_only.try_recv();
  ASSERT_TRUE(vm_event && std::holds_alternative<SharedWireEvent>(*vm_event)) << "the filtered one has only its VM's";
  EXPECT_EQ(std::get<DetailEvent>(std::get<SharedWireEvent>(*vm_event)->payload.value).detail.at("i"), "-1");
  // Events that do not match the filter take no place in the queue: thousands went past, and this
  // subscriber still has neither a backlog nor a notice of loss.
  EXPECT_FALSE(vm_only.try_recv());
  auto first = slow.try_recv();
  ASSERT_TRUE(first && std::holds_alternative<EventsLost>(*first));
  EXPECT_EQ(std::get<EventsLost>(*first).count, 11u);
  // Numbers 1 to 11 are the lost ones, so reading goes on with 12.
  auto next = slow.try_recv();
  ASSERT_TRUE(next && std::holds_alternative<SharedWireEvent>(*next));
  EXPECT_EQ(std::get<DetailEvent>(std::get<SharedWireEvent>(*next)->payload.value).detail.at("i"), "12");
}


// Sidecar requests: a callback per kind, answered with the request's id and scope.
struct Calls {
  // Atomic because callbacks count on a runtime loop while the test thread reads the number.
  std::atomic<int> count{0};
};
// Builds one callback that serves all kinds of request. `result_size` pads the result so that a
// test can push an answer over the frame limit. `calls` is captured by reference and must outlive
// every invocation.
std::shared_ptr<const WireCallback> echo_callback(Calls& calls, std::size_t result_size = 0) {
  return std::make_shared<const WireCallback>(
      [&calls, result_size](SidecarRequestPayload payload, OwnershipScope) -> Task<TransportResult<SidecarResponsePayload>> {
        // Counted before anything else, so calls that end in an error are included.
        ++calls.count;
        if (auto* js = std::get_if<JsBridgeCallRequest>(&payload.value))
          co_return SidecarResponsePayload{JsBridgeResultResponse{js->call_id, std::string(result_size, 'r') + js->args, std::nullopt}};
        if (auto* host = std::get_if<HostCallbackRequest>(&payload.value)) {
          // The key "fail" makes the callback return an error instead of a response.
          if (host->callback_key == "fail") co_return std::unexpected(TransportError::sidecar("the callback refused"));
          co_return SidecarResponsePayload{HostCallbackResultResponse{host->invocation_id, std::string(result_size, 'h'), std::nullopt}};
        }
        co_return SidecarResponsePayload{ExtEnvelope{"answer", Bytes(std::string_view(std::string(result_size, 'e')))}};
      });
}
ProtocolFrame sidecar_request(std::int64_t id, OwnershipScope scope, SidecarRequestPayload payload) {
  return ProtocolFrame{SidecarRequestFrame{protocol_schema(), id, std::move(scope), std::move(payload)}};
}
// The result points into `frames`, so a caller that reads the answer must keep that vector. The
// polling checks only compare the pointer with null.
const SidecarResponseFrame* answer_to(const std::vector<ProtocolFrame>& frames, std::int64_t id) {
  for (const auto& f : frames)
    if (const auto* r = std::get_if<SidecarResponseFrame>(&f.value); r != nullptr && r->request_id == id) return r;
  return nullptr;
}
bool logged(const log::Capture& capture, std::string_view message) {
  for (const auto& e : capture.events())
    if (e.message == message) return true;
  return false;
}

TEST_F(TransportTest, SidecarRequestsAreAnsweredWithTheirIdAndScopeOnlyForTheAuthenticatedConnection) {
  log::Capture capture;
  Calls calls;
  transport_->register_wire_callback("js_bridge_call", echo_callback(calls));
  // Were the second registration to win, the result would be "rrrrr{}" instead of the "{}"
  // expected below.
  transport_->register_wire_callback("js_bridge_call", echo_callback(calls, 5));  // the first stays
  transport_->register_wire_callback("host_callback", echo_callback(calls));
  const OwnershipScope vm{VmOwnership{"connection-1", "session-1", "vm-1"}};
  const SidecarRequestPayload js{JsBridgeCallRequest{"call-1", "m", "readFile", "{}"}};

  // Frames are read in order, so this one is handled before the authentication answer behind it,
  // while no connection id is set.
  sidecar_->send(sidecar_request(7, vm, js));  // before authentication: served for nobody
  authenticate();
  ASSERT_EQ(sidecar_->connection_id(), "connection-1");
  sidecar_->send(sidecar_request(8, OwnershipScope{Connection{"connection-2"}}, js));  // another connection
  // The negative id has to come back unchanged in the answer.
  sidecar_->send(sidecar_request(-9, vm, js));
  sidecar_->send(sidecar_request(10, vm, SidecarRequestPayload{ExtEnvelope{"x", {}}}));  // no callback for "ext"
  // This one does reach its callback, which returns an error: nothing is sent back and the failure
  // is only logged.
  sidecar_->send(sidecar_request(11, vm, SidecarRequestPayload{HostCallbackRequest{"inv-1", "fail", "{}", 0}}));
  ASSERT_TRUE(eventually([&] { return answer_to(sidecar_->received(), -9) != nullptr; }));
  const auto received = sidecar_->received();
  const auto* answer = answer_to(received, -9);
  EXPECT_EQ(answer->ownership, vm);
  EXPECT_EQ(answer->payload, (SidecarResponsePayload{JsBridgeResultResponse{"call-1", "{}", std::nullopt}}));
  // The log entry belongs to request 11, sent after the one just answered, so it may come a little
  // later and has to be polled for.
  ASSERT_TRUE(eventually([&] { return logged(capture, "sidecar callback failed"); }));
  // Nothing else is ever answered: the next answer the sidecar gets is to a request sent after them.
  sidecar_->send(sidecar_request(12, vm, js));
  ASSERT_TRUE(eventually([&] { return answer_to(sidecar_->received(), 12) != nullptr; }));
  const auto all = sidecar_->received();
  for (std::int64_t id : {7, 8, 10, 11}) EXPECT_EQ(answer_to(all, id), nullptr) << id;
  // The three calls are -9, 11 and 12. Requests 7 and 8 failed the connection check, and 10 found
  // no callback.
  EXPECT_EQ(calls.count.load(), 3) << "the refused ones never reached a callback";
  EXPECT_TRUE(logged(capture, "sidecar request outside the authenticated connection"));
  EXPECT_TRUE(logged(capture, "no callback registered for sidecar request"));
  for (const auto& e : capture.events())
    if (e.message == "sidecar callback failed")
      EXPECT_EQ(e.fields, (std::vector<std::pair<std::string, std::string>>{
                              {"error", "Sidecar(\"the callback refused\")"}, {"key", "host_callback"}}));
}

TEST_F(TransportTest, AnAnswerTooLargeForTheLimitTellsTheGuestInsteadOfLeavingItWaiting) {
  log::Capture capture;
  Calls calls;
  transport_->register_wire_callback("js_bridge_call", echo_callback(calls, 600));
  transport_->register_wire_callback("host_callback", echo_callback(calls, 600));
  transport_->register_wire_callback("ext", echo_callback(calls, 600));
  authenticate();
  // Each callback gives back at least 600 bytes, so no answer fits. The limit is set after
  // `authenticate` so that it stays at 512, while the replacement answers carrying only an error
  // are small enough.
  transport_->set_max_frame_bytes(512);
  const OwnershipScope vm{VmOwnership{"connection-1", "session-1", "vm-1"}};
  sidecar_->send(sidecar_request(1, vm, SidecarRequestPayload{JsBridgeCallRequest{"call-1", "m", "readFile", "{}"}}));
  sidecar_->send(sidecar_request(2, vm, SidecarRequestPayload{HostCallbackRequest{"inv-1", "k", "{}", 0}}));
  sidecar_->send(sidecar_request(3, vm, SidecarRequestPayload{ExtEnvelope{"x", {}}}));
  sidecar_->send(sidecar_request(4, vm, SidecarRequestPayload{JsBridgeCallRequest{"call-2", "m", "stat", "{}"}}));
  // Answer 3 is not waited for, as it must never come. Request 4 was sent after it and stands in
  // as the sign that the transport has moved past it.
  ASSERT_TRUE(eventually([&] {
    const auto frames = sidecar_->received();
    return answer_to(frames, 1) && answer_to(frames, 2) && answer_to(frames, 4);
  }));
  const auto frames = sidecar_->received();
  const auto& js = std::get<JsBridgeResultResponse>(answer_to(frames, 1)->payload.value);
  EXPECT_EQ(js.call_id, "call-1");
  // The result is left out and the error takes its place, under the call id the guest is waiting
  // for.
  EXPECT_EQ(js.result, std::nullopt);
  ASSERT_TRUE(js.error);
  EXPECT_TRUE(js.error->starts_with("protocol frame is ")) << *js.error;
  EXPECT_TRUE(js.error->ends_with(" bytes, limit is 512")) << *js.error;
  const auto& host = std::get<HostCallbackResultResponse>(answer_to(frames, 2)->payload.value);
  EXPECT_EQ(host.invocation_id, "inv-1");
  ASSERT_TRUE(host.error);
  EXPECT_TRUE(host.error->ends_with(" bytes, limit is 512")) << *host.error;
  EXPECT_EQ(answer_to(frames, 3), nullptr) << "a kind without an error field is dropped";
  EXPECT_TRUE(logged(capture, "sidecar answer cannot be sent"));
}

TEST_F(TransportTest, WhileBothQueuesWaitTheWriterAlternatesAnswersAndRequestsBeginningWithAnAnswer) {
  Calls calls;
  transport_->register_wire_callback("js_bridge_call", echo_callback(calls));
  authenticate();
  // Frames from the handshake are already in the list; counting and ordering start behind them.
  const std::size_t before = sidecar_->received().size();
  // Small socket buffers, so that the writer is still inside the first large request when the rest come.
  const int small = 4096;
  // Set on both ends, because what the writer can get rid of depends on its send buffer and on the
  // receiver's buffer together.
  ASSERT_EQ(::setsockopt(transport_fd_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(::setsockopt(sidecar_fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  // The sidecar stops reading after one more frame: this first request.
  sidecar_->pause_after(1);
  auto first = start(ext(1));
  ASSERT_TRUE(sidecar_->wait_received(before + 1));
  // Large requests fill the socket: the writer stays inside the first one while the rest queue up.
  constexpr int kRequests = 8;
  std::vector<runtime::JoinHandle<TransportResult<ResponsePayload>>> waiting;
  // Each request carries 512 KiB, far more than both buffers take, so the writer cannot finish
  // even the first while the sidecar is not reading.
  for (int i = 0; i < kRequests; ++i) waiting.push_back(start(ext(512 << 10, static_cast<std::uint8_t>(i))));
  run_on(1);  // every request is queued
  const OwnershipScope vm{VmOwnership{"connection-1", "session-1", "vm-1"}};
  for (int i = 0; i < kRequests; ++i)
    sidecar_->send(sidecar_request(100 + i, vm, SidecarRequestPayload{JsBridgeCallRequest{"c", "m", "op", "{}"}}));
  // The count shows that every callback has been entered, but not yet that its answer is in the
  // queue; the step on loop 0 below sees to that.
  ASSERT_TRUE(eventually([&] { return calls.count.load() == kRequests; }));
  run_on(0);  // every answer is queued
  sidecar_->resume_reading();
  // One small request, eight large ones and eight answers: 17 new frames.
  ASSERT_TRUE(sidecar_->wait_received(before + 1 + 2 * kRequests));
  std::string order;
  const auto frames = sidecar_->received();
  for (std::size_t i = before; i < frames.size(); ++i)
    order += std::holds_alternative<SidecarResponseFrame>(frames[i].value) ? 'A' : 'R';
  // The small request, the large one the writer was inside, then answers and requests in turn.
  EXPECT_EQ(order, "RRARARARARARARARA");
}

TEST(EventHub, SubscribersOutlivingTheHubSeeTheEnd) {
  WireEvents events;
  {
    // The hub is destroyed at the end of this block while the subscription lives on outside it.
    EventHub hub;
    events = hub.subscribe();
    hub.publish(WireEvent{kConnection, EventPayload{VmLifecycleEvent{}}});
  }
  // What was published before the end is still delivered, and only then does the subscriber see
  // the close.
  auto first = events.try_recv();
  ASSERT_TRUE(first && std::holds_alternative<SharedWireEvent>(*first));
  auto end = events.try_recv();
  ASSERT_TRUE(end);
  EXPECT_TRUE(std::holds_alternative<EventsClosed>(*end));
}

TEST_F(TransportTest, ASidecarThatClosesItsOutputMidFrameFailsTheWaitingRequests) {
  sidecar_->set_script([](const RequestFrame&) { return Reaction::Hold; });
  auto waiting = start(ext(1));
  ASSERT_TRUE(eventually([&] { return sidecar_->held().size() == 1; }));
  const Bytes frame = *WireFrameCodec{}.encode(ProtocolFrame{EventFrame{protocol_schema(), kConnection, EventPayload{VmLifecycleEvent{}}}});
  // Half a frame leaves the reader waiting for the rest. The end of the stream must then count as
  // a disconnect, not as a frame.
  sidecar_->send_raw(frame.span().first(frame.size() / 2));
  sidecar_->close_output();
  EXPECT_EQ(outcome(waiting, rt_->loop(1)).error().text(), "sidecar error: sidecar transport disconnected");
  // The earlier request was waiting when the connection broke and failed as disconnected; a new
  // one is turned away as closed without being sent.
  EXPECT_EQ(request(ext(1)).error().text(), "sidecar error: sidecar transport closed");
}

// A request alone in waiting reads its own answer on its loop; what that reading must keep of the
// reader's guarantees.
TEST_F(TransportTest, AnAnswerOfAnySizeComesWholeAndNeverBeforeTheEventsSentAheadOfIt) {
  sidecar_->set_script([](const RequestFrame&) { return Reaction::Hold; });
  auto events = transport_->subscribe_wire_events();
  // Within the read buffer, across its end, and far larger than it.
  const std::size_t sizes[] = {10, (std::size_t{64} << 10) - 200, (std::size_t{64} << 10) + 10, std::size_t{3} << 20};
  // Follows the ids the transport gives out: this test sends nothing else, so the first round's
  // request is number 1.
  std::int64_t id = 0;
  for (const std::size_t size : sizes) {
    auto waiting = start(ext(1));
    ++id;
    // Each round releases its request, so exactly one is held again here.
    ASSERT_TRUE(eventually([&] { return sidecar_->held().size() == 1; })) << size;
    sidecar_->send_event(kConnection, EventPayload{DetailEvent{"before", {{"size", std::to_string(size)}}}});
    Bytes content;
    content.resize(size);
    // Neighbouring bytes differ and the pattern repeats only every 256 bytes, so most lost,
    // doubled or shifted pieces show up. For size 10 it begins 10, 17, 24.
    for (std::size_t i = 0; i < size; ++i) content.data()[i] = static_cast<std::uint8_t>(i * 7 + size);
    sidecar_->release(id, ResponsePayload{ExtEnvelope{"answer", content}});
    const auto answer = outcome(waiting, rt_->loop(1));
    ASSERT_TRUE(answer) << size << ": " << answer.error().text();
    const auto* envelope = std::get_if<ExtEnvelope>(&answer->value);
    ASSERT_NE(envelope, nullptr) << size;
    EXPECT_EQ(envelope->payload.size(), size);
    // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of content.
    EXPECT_TRUE(envelope->payload == content) << size << ": the content differs";
    // The event came first, so it is there by now.
    auto event = events.try_recv();
    // Taken without waiting: if the answer could overtake the event, the queue might still be
    // empty here.
    ASSERT_TRUE(event && std::holds_alternative<SharedWireEvent>(*event)) << size;
    EXPECT_EQ(std::get<DetailEvent>(std::get<SharedWireEvent>(*event)->payload.value).detail.at("size"), std::to_string(size));
  }
}

TEST_F(TransportTest, ARequesterWhoseLoopIsBlockedHoldsUpNoOtherTraffic) {
  sidecar_->set_script([](const RequestFrame&) { return Reaction::Hold; });
  auto events = transport_->subscribe_wire_events();
  auto waiting = start(ext(1));
  ASSERT_TRUE(eventually([&] { return sidecar_->held().size() == 1; }));
  // A host blocking inside a call on the requester's loop.
  std::promise<void> gate;
  std::atomic<bool> blocked{false};
  // `wait` blocks the thread of loop 1 itself rather than suspending the coroutine, so nothing
  // else on that loop can run until the gate opens.
  runtime::spawn(rt_->loop(1), [](std::shared_future<void> opened, std::atomic<bool>& blocked) -> Task<void> {
    blocked = true;
    opened.wait();
    co_return;
  }(gate.get_future().share(), blocked)).detach();
  // Without this check the traffic below could pass before the loop is really blocked, and the
  // test would prove nothing.
  ASSERT_TRUE(eventually([&] { return blocked.load(); }));
  // An event, and the answer of a request from the transport's own loop, come meanwhile.
  sidecar_->send_event(kConnection, EventPayload{DetailEvent{"meanwhile", {}}});
  // Started on loop 0, since loop 1 cannot run anything now. With it two requests are waiting, and
  // the first one's requester cannot read.
  auto other = runtime::spawn(rt_->loop(0), transport_->request_wire(kConnection, ext(1)));
  ASSERT_TRUE(eventually([&] { return sidecar_->held().size() == 2; }));
  sidecar_->release(2, ResponsePayload{RejectedResponse{"other", ""}});
  // Waiting is done on loop 0 as well; a task given to loop 1 would not start before the gate
  // opens.
  auto got = runtime::block_on(rt_->loop(0), [](WireEvents& e) -> Task<WireEventItem> { co_return co_await e.recv(); }(events));
  EXPECT_TRUE(std::holds_alternative<SharedWireEvent>(got.value()));
  EXPECT_EQ(rejection_code(outcome(other, rt_->loop(0))), "other");
  sidecar_->release(1, ResponsePayload{RejectedResponse{"first", ""}});
  // The first answer is sent while its requester is still blocked. The gate has to open before the
  // last `outcome`, which joins on loop 1 and would otherwise never return.
  gate.set_value();
  EXPECT_EQ(rejection_code(outcome(waiting, rt_->loop(1))), "first");
}

}  // namespace
}  // namespace velkor::sidecar_client::test
