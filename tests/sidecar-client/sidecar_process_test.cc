// Real sidecar processes: the devkit sidecar against hand-written bytes and through the transport,
// and the scriptable sidecar as a child that is killed or exits under the transport.

#include "sidecar-client/transport.h"

#include "runtime/block_on.h"
#include "runtime/child_process.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "sidecar-protocol/catalogue_testing.h"

#include <fmt/format.h>
#include "testing/program_wrapper.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <csignal>
#include <chrono>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace velkor::sidecar_client::test {
namespace {

using namespace velkor::sidecar;
using runtime::Task;
using velkor::catalogue_testing::wire;

// A program path for a sidecar that must be started with arguments: a generated shell script.
using velkor::testing::program_wrapper;

// Two loops keep the two sides apart: transports are spawned on loop 0, while `run` drives test
// coroutines on loop 1 unless told otherwise, so most awaits here cross from one loop to the
// other.
class SidecarProcess : public ::testing::Test {
 protected:
  void SetUp() override { rt_ = std::move(*runtime::Runtime::create({.loops = 2, .name = "process"})); }
  void TearDown() override { rt_->shutdown(); }
  // Blocks the test thread until the task has finished on the chosen loop, then unwraps the joined
  // result. References handed to the task stay valid for that reason: the caller cannot go on
  // before the task is done.
  template <class T>
  T run(Task<T> task, std::size_t on = 1) {
    auto joined = runtime::block_on(rt_->loop(on), std::move(task));
    return std::move(joined.value());
  }
  // A failed start is recorded with EXPECT, because ASSERT cannot be used in a function that
  // returns a value. The caller gets null in that case and has to check with ASSERT_TRUE before
  // using the transport.
  std::shared_ptr<SidecarTransport> spawn(std::string program) {
    auto t = run(SidecarTransport::spawn(rt_->loop(0), std::move(program)));
    EXPECT_TRUE(t) << t.error().text();
    return t ? *t : nullptr;
  }
  std::unique_ptr<runtime::Runtime> rt_;
};

// Frames as the wire carries them: the 4-byte big-endian length, then the frame.
Bytes framed(std::string_view notation) {
  const Bytes body = wire(notation);
  Bytes out;
  // The highest byte goes first: a body of 300 bytes (0x12C) gets the prefix 00 00 01 2C. The
  // length counts the body alone, without these four bytes.
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(body.size() >> shift));
  out.append(body.span());
  return out;
}

TEST_F(SidecarProcess, TheDevkitSidecarAnswersHandWrittenFrames) {
  // Strings carry their length in front: 0x15 is 21, the number of characters in the name that
  // follows. Every frame in this test repeats this schema right after its tag byte.
  constexpr std::string_view schema = "15 'velkor-native-sidecar' 07 00";
  auto frame = [&](std::string_view tag, std::string_view id, std::string_view rest) {
    return framed(std::string(tag) + " " + std::string(schema) + " " + std::string(id) + " " + std::string(rest));
  };
  // Request ids take eight bytes, lowest byte first. An answer repeats the id of its request,
  // while the event frame below carries none.
  const std::string id1 = "01 00 00 00 00 00 00 00", id2 = "02 00 00 00 00 00 00 00", id3 = "03 00 00 00 00 00 00 00",
                    id4 = "04 00 00 00 00 00 00 00";
  // The leading byte tells the kind of scope (00 connection, 01 session, 02 VM), and each kind
  // adds one more name to the one before it.
  const std::string conn = "00 0C 'connection-1'", sess = "01 0C 'connection-1' 09 'session-1'",
                    vm = "02 0C 'connection-1' 09 'session-1' 04 'vm-1'";
  struct Exchange {
    Bytes request;
    Bytes answer;
  };
  // All requests are written before any answer is read, so the later ones name 'connection-1',
  // 'session-1' and 'vm-1' in advance. That works only with a fresh sidecar process that gives out
  // exactly these names.
  const Exchange exchanges[] = {
      // AuthenticateRequest {"velkor-client", "hostlink-guest", 7, 1} -> AuthenticatedResponse
      {frame("00", id1, "00 00 00 0D 'velkor-client' 0E 'hostlink-guest' 07 00 01 00 00 00"),
       frame("01", id1, "00 00 00 09 'sidecar-1' 0C 'connection-1' 00 00 00 01")},
      // OpenSessionRequest {Shared{}, {}} -> SessionOpenedResponse
      {frame("00", id2, conn + " 01 00 00 00"), frame("01", id2, conn + " 01 09 'session-1' 0C 'connection-1'")},
      // CreateVmRequest {Runtime0, "{}"} -> the ready event under the VM, then VmCreatedResponse
      {frame("00", id3, sess + " 02 00 02 '{}'"),
       Bytes(framed("02 " + std::string(schema) + " " + vm + " 00 01").span()) },
      // DisposeVmRequest {Reason0} -> VmDisposedResponse
      {frame("00", id4, vm + " 03 00"), frame("01", id4, vm + " 03 04 'vm-1'")},
  };
  // Collects output until the expected number of bytes has come, so it need not wait for the child
  // to close its output. An early end or a read error returns what there is, and the comparison
  // then fails.
  auto io = [](Bytes request, std::size_t expect) -> Task<Bytes> {
    auto child = runtime::ChildProcess::spawn(DEV_SIDECAR_PATH, {});
    EXPECT_TRUE(child);
    (void)co_await (*child)->write_all(request.span());
    Bytes got;
    std::uint8_t buf[4096];
    while (got.size() < expect) {
      auto r = co_await (*child)->read_some(buf);
      if (r.error || r.bytes == 0) break;
      got.append(std::span(buf, r.bytes));
    }
    co_return got;
  };
  Bytes all_requests, all_answers;
  for (const auto& e : exchanges) {
    all_requests.append(e.request.span());
    all_answers.append(e.answer.span());
    // Creating the VM is the one exchange that brings two frames. The table holds only the event,
    // so the creation answer is added here, directly behind it, because the final comparison also
    // fixes the order.
    if (&e == &exchanges[2]) all_answers.append(frame("01", id3, sess + " 02 04 'vm-1'").span());
  }
  EXPECT_EQ(run(io(std::move(all_requests), all_answers.size())), all_answers);
}

TEST_F(SidecarProcess, TheDevkitSidecarSendsTheReadyEventBeforeTheCreationAnswer) {
  auto t = spawn(DEV_SIDECAR_PATH);
  ASSERT_TRUE(t);
  // The lambda captures nothing and takes the transport as a parameter, so the coroutine frame
  // holds its own reference across every suspension.
  auto flow = [](std::shared_ptr<SidecarTransport> t) -> Task<std::string> {
    // No connection id exists yet, so the first request goes out under an empty one. The id in the
    // answer is used for everything that follows.
    auto auth = co_await t->request_wire(OwnershipScope{Connection{""}}, RequestPayload{AuthenticateRequest{"velkor-client", "hostlink-guest", 7, 1}});
    if (!auth) co_return auth.error().text();
    const auto conn = std::get<AuthenticatedResponse>(auth->value).connection_id;
    t->set_connection_id(conn);
    auto session = co_await t->request_wire(OwnershipScope{Connection{conn}}, RequestPayload{OpenSessionRequest{}});
    const auto sid = std::get<SessionOpenedResponse>(session->value).session_id;
    auto events = t->subscribe_wire_events();  // before asking: the event may come first
    auto vm = co_await t->request_wire(OwnershipScope{Session{conn, sid}}, RequestPayload{CreateVmRequest{}});
    const auto vid = std::get<VmCreatedResponse>(vm->value).vm_id;
    // `try_recv` does not wait. The event must already be in the queue when the creation answer
    // resumes this coroutine, and that is the order under test.
    auto ready = events.try_recv();
    if (!ready || !std::holds_alternative<SharedWireEvent>(*ready)) co_return "no ready event before the answer";
    const auto& ev = *std::get<SharedWireEvent>(*ready);
    if (ev.ownership != OwnershipScope{VmOwnership{conn, sid, vid}}) co_return "the event is not under the VM";
    auto configured = co_await t->request_wire(OwnershipScope{VmOwnership{conn, sid, vid}}, RequestPayload{ConfigureVmRequest{}});
    auto disposed = co_await t->request_wire(OwnershipScope{VmOwnership{conn, sid, vid}}, RequestPayload{DisposeVmRequest{}});
    // The VM is gone by now. The sidecar's refusal arrives as an ordinary answer holding a
    // RejectedResponse, not as a transport error, so `unknown` itself has a value.
    auto unknown = co_await t->request_wire(OwnershipScope{VmOwnership{conn, sid, vid}}, RequestPayload{GetZombieTimerCountRequest{}});
    co_return fmt::format("{} {} {} {}", vid, configured->value.index(), disposed->value.index(),
                          std::holds_alternative<RejectedResponse>(unknown->value));
  };
  // The expected indexes are taken from freshly built payloads, so reordering the alternatives of
  // the variant does not break the test.
  EXPECT_EQ(run(flow(t)), fmt::format("vm-1 {} {} true", ResponsePayload{VmConfiguredResponse{}}.value.index(),
                                      ResponsePayload{VmDisposedResponse{}}.value.index()));
}

TEST_F(SidecarProcess, AProgramThatCannotStartIsAFailureAndLeavesNothingRunning) {
  auto t = run(SidecarTransport::spawn(rt_->loop(0), std::string("/nonexistent/velkor-sidecar")));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "sidecar error: failed to spawn sidecar '/nonexistent/velkor-sidecar': No such file or directory");
  // A failed start must leave no task behind on the loop that was to host the transport.
  EXPECT_EQ(rt_->loop(0)->task_count(), 0u);
}

TEST_F(SidecarProcess, KillingTheSidecarFailsEveryWaitingRequest) {
  // `exec` replaces the shell with the sidecar under the same pid. Without it the kill would hit
  // the shell, and the sidecar could live on with the transport's pipes or sockets still open.
  auto t = spawn(program_wrapper("hold", std::string("exec ") + SCRIPTED_SIDECAR_PATH + " --hold"));
  ASSERT_TRUE(t);
  std::vector<runtime::JoinHandle<TransportResult<ResponsePayload>>> waiting;
  for (int i = 0; i < 5; ++i)
    waiting.push_back(runtime::spawn(rt_->loop(1), t->request_wire(OwnershipScope{Connection{"c"}}, RequestPayload{GetZombieTimerCountRequest{}})));
  // This empty task is queued on loop 1 behind the five requests, so its end shows that the loop
  // has got past starting them.
  run([]() -> Task<int> { co_return 0; }());  // every request has registered by now
  t->kill_child();
  t->kill_child();  // once is enough
  for (auto& w : waiting) {
    // The handle is passed by reference and joined on loop 1. The reference holds because `run`
    // does not return before the join is done.
    auto r = run([](runtime::JoinHandle<TransportResult<ResponsePayload>>& h) -> Task<TransportResult<ResponsePayload>> {
      auto j = co_await h.join();
      co_return std::move(j.value());
    }(w));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "sidecar error: sidecar transport disconnected");
  }
  EXPECT_TRUE(t->closed());
}

// A supervisor that kills the sidecar and sees it reaped must find the transport closed by then:
// the plug-in's next action takes that as the sign to bring a new sidecar up, and fails on the old
// one otherwise.
TEST_F(SidecarProcess, ASidecarSeenReapedHasItsTransportClosed) {
  // The test's own pid is part of the name, so test processes running at the same time do not
  // share the file.
  const std::string pid_file = ::testing::TempDir() + fmt::format("velkor-sidecar-pid-{}", ::getpid());
  for (int round = 0; round < 20; ++round) {
    // A file left from the round before would hand the loop below the pid of a sidecar that is
    // already dead.
    std::remove(pid_file.c_str());
    // The shell writes its own pid and then becomes the sidecar through `exec`, so the number in
    // the file is the sidecar's.
    auto t = spawn(program_wrapper("pid-hold", fmt::format("echo $$ > {}\nexec {} --hold", pid_file, SCRIPTED_SIDECAR_PATH)));
    ASSERT_TRUE(t);
    pid_t pid = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pid == 0 && std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(pid_file);
      // The file may be missing, or created but still empty. In both cases the extraction fails,
      // and the pid goes back to 0 so that polling continues.
      if (!(in >> pid)) pid = 0;
    }
    ASSERT_GT(pid, 0);
    // The signal goes straight to the process rather than through `kill_child`, so the transport
    // has to notice the death by itself.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // A zombie still answers signal 0; once reaped the pid is gone.
    while (::kill(pid, 0) == 0) {
    }
    // Checked once, without polling: closing has to happen before the reaping that ended the loop
    // above. The race is narrow, hence the many rounds.
    EXPECT_TRUE(t->closed()) << "round " << round;
  }
  std::remove(pid_file.c_str());
}

// An unhandled SIGPIPE would end the whole test program, so merely getting through the loops is
// part of the check.
TEST_F(SidecarProcess, WritingToASidecarThatHasExitedRaisesNoSignal) {
  for (int round = 0; round < 20; ++round) {
    auto t = spawn(program_wrapper("exit", "exit 0"));
    ASSERT_TRUE(t);
    for (int i = 0; i < 3; ++i) {
      auto r = run(t->request_wire(OwnershipScope{Connection{"c"}}, RequestPayload{GetZombieTimerCountRequest{}}));
      ASSERT_FALSE(r);
      const std::string text = r.error().text();
      // The outcome depends on timing. A request already waiting when the sidecar's exit is
      // noticed fails as disconnected, and one made after that is refused as closed.
      EXPECT_TRUE(text == "sidecar error: sidecar transport closed" || text == "sidecar error: sidecar transport disconnected")
          << text;
    }
  }
}

}  // namespace
}  // namespace velkor::sidecar_client::test
