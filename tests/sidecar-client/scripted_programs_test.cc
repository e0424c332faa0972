// The scripted sidecar's guest programs: what their steps send, in what order, and how the requests
// about processes are answered.

#include "testing/eventually.h"
#include "sidecar-client/transport.h"

#include "devkit/sidecar/frame_io.h"
#include "runtime/block_on.h"
#include "runtime/runtime.h"
#include "testing/scripted_programs.h"
#include "testing/scripted_sidecar.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace velkor::sidecar_client::test {
namespace {

using namespace velkor::sidecar;
using velkor::testing::ScriptedPrograms;
using velkor::testing::ScriptedSidecar;

const OwnershipScope kVm{VmOwnership{"connection-1", "session-1", "vm-1"}};

RequestPayload execute(std::string id, std::string command, std::vector<std::string> args = {},
                       std::optional<std::string> cwd = std::nullopt) {
  return RequestPayload{ExecuteRequest{
      .process_id = std::move(id), .command = std::move(command), .args = std::move(args), .cwd = std::move(cwd)}};
}
ResponsePayload started(std::string id, std::optional<std::uint32_t> pid) {
  return ResponsePayload{ProcessStartedResponse{std::move(id), pid}};
}
std::string describe(const EventPayload& payload) {
  if (const auto* o = std::get_if<ProcessOutputEvent>(&payload.value))
    return o->process_id + (o->channel == OutputChannel::Stdout ? " out " : " err ") + std::string(o->chunk.view());
  if (const auto* x = std::get_if<ProcessExitedEvent>(&payload.value))
    return x->process_id + " exit " + std::to_string(x->exit_code);
  return "another event";
}
using velkor::testing::eventually;

TEST(ScriptedProgramsOnTheWire, AProgramsEventsFollowItsStartAnswerInTheOrderOfItsSteps) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const timeval limit{.tv_sec = 20, .tv_usec = 0};  // a missing frame fails the read, not the run
  ASSERT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  ScriptedSidecar sidecar(fds[1]);
  ScriptedPrograms programs(sidecar);
  programs.define("greet",
                  R"(out hi\x20there\n ; err oops\; sorry\\;as ghost; argv; as self; request; exit 3; out after)");
  const ExecuteRequest e{.process_id = "p1", .command = "greet", .args = {"a b", "c"}, .env = {{"B", "2"}, {"A", "1"}},
                         .cwd = "/work"};
  const auto frame = WireFrameCodec{kInitialMaxFrameBytes}.encode(
      ProtocolFrame{RequestFrame{protocol_schema(), 1, kVm, RequestPayload{e}}});
  ASSERT_TRUE(frame && devkit::write_all(fds[0], frame->span()));

  std::vector<std::string> seen;
  for (int i = 0; i < 7; ++i) {
    const auto read = devkit::read_frame(fds[0], kInitialMaxFrameBytes);
    ASSERT_TRUE(read && *read) << "after " << ::testing::PrintToString(seen);
    if (const auto* answer = std::get_if<ResponseFrame>(&(*read)->value)) {
      EXPECT_EQ(answer->payload, started("p1", 4000));
      seen.push_back("started");
    } else if (const auto* event = std::get_if<EventFrame>(&(*read)->value)) {
      EXPECT_EQ(event->ownership, kVm) << "under the scope of its Execute";
      seen.push_back(describe(event->payload));
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"started", "p1 out hi there\n", "p1 err oops; sorry\\",
                                            "ghost out greet\na b\nc\n",
                                            "p1 out process_id=p1\ncwd=/work\nenv=A=1,B=2\n", "p1 exit 3",
                                            "p1 out after"}));
  ::close(fds[0]);
}

TEST(ScriptedProgramsDefinition, StepsItDoesNotUnderstandAreRefused) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ScriptedSidecar sidecar(fds[1]);
  ScriptedPrograms programs(sidecar);
  for (const char* steps : {"sing", "out \\q", "out \\x4", "exit", "exit 1 2", "flood 3", "flood 3 4 out",
                            "row 1 1 sleeping sh", "echo now", "as", "pid -1", "reject"})
    EXPECT_THROW(programs.define("bad", steps), std::invalid_argument) << steps;
  ::close(fds[0]);
}

class ScriptedProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = std::move(*runtime::Runtime::create({.loops = 2, .name = "programs"}));
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    sidecar_ = std::make_unique<ScriptedSidecar>(fds[1]);
    programs_ = std::make_unique<ScriptedPrograms>(*sidecar_);
    transport_ = runtime::block_on(rt_->loop(0), SidecarTransport::over_socket(rt_->loop(0), fds[0])).value();
    ASSERT_TRUE(transport_);
  }
  void TearDown() override {
    transport_.reset();
    rt_->shutdown();
    programs_.reset();
    sidecar_.reset();
  }

  ResponsePayload answer(RequestPayload payload) {
    auto r = runtime::block_on(rt_->loop(1), transport_->request_wire(kVm, std::move(payload))).value();
    if (!r) return ResponsePayload{RejectedResponse{"transport failed", r.error().text()}};
    return std::move(*r);
  }
  // The next `n` events (fewer when they do not come in time), described.
  static std::vector<std::string> next(WireEvents& events, std::size_t n) {
    std::vector<std::string> seen;
    eventually([&] {
      while (seen.size() < n) {
        auto item = events.try_recv();
        if (!item) return false;
        const auto* event = std::get_if<SharedWireEvent>(&*item);
        seen.push_back(event != nullptr ? describe((*event)->payload) : "not an event");
      }
      return true;
    });
    return seen;
  }

  std::unique_ptr<runtime::Runtime> rt_;
  std::unique_ptr<ScriptedSidecar> sidecar_;
  std::unique_ptr<ScriptedPrograms> programs_;
  std::shared_ptr<SidecarTransport> transport_;
};

TEST_F(ScriptedProgramsTest, EchoSendsBackEachStdinChunkUntilStdinIsClosed) {
  programs_->define("cat", "echo; out done; exit 0");
  auto events = transport_->subscribe_process_events("p1");
  EXPECT_EQ(answer(execute("p1", "cat", {"-u", "-"})), started("p1", 4000));
  EXPECT_EQ(answer(RequestPayload{WriteStdinRequest{"p1", Bytes("ab")}}),
            (ResponsePayload{StdinWrittenResponse{"p1", 2}}));
  EXPECT_EQ(answer(RequestPayload{WriteStdinRequest{"p1", Bytes("c d\n")}}),
            (ResponsePayload{StdinWrittenResponse{"p1", 4}}));
  EXPECT_EQ(answer(RequestPayload{CloseStdinRequest{"p1"}}), ResponsePayload{StdinClosedResponse{"p1"}});
  EXPECT_EQ(next(events, 4), (std::vector<std::string>{"p1 out ab", "p1 out c d\n", "p1 out done", "p1 exit 0"}));
  EXPECT_EQ(programs_->log(),
            (std::vector<std::string>{"execute p1 cat -u -", "stdin p1 ab", "stdin p1 c d\n", "close p1"}));
}

TEST_F(ScriptedProgramsTest, WaitKillExitsWith128PlusTheSignalsNumber) {
  programs_->define("sleeper", "out up; wait-kill; out never");
  const std::pair<std::string, int> cases[] = {
      {"SIGHUP", 129}, {"SIGINT", 130}, {"SIGKILL", 137}, {"SIGTERM", 143}, {"SIGWHAT", 128}};
  for (const auto& [signal, code] : cases) {
    const std::string id = "p-" + signal;
    auto events = transport_->subscribe_process_events(id);
    ASSERT_EQ(answer(execute(id, "sleeper")).value.index(), started(id, 0).value.index());
    ASSERT_EQ(next(events, 1), std::vector<std::string>{id + " out up"});
    EXPECT_EQ(answer(RequestPayload{KillProcessRequest{id, signal}}), ResponsePayload{ProcessKilledResponse{id}});
    EXPECT_EQ(next(events, 1), std::vector<std::string>{id + " exit " + std::to_string(code)});
  }
  EXPECT_EQ(answer(RequestPayload{KillProcessRequest{"nobody", "SIGTERM"}}),
            ResponsePayload{ProcessKilledResponse{"nobody"}});
  EXPECT_TRUE(programs_->wait_log([](const auto& log) { return log.back() == "kill nobody SIGTERM"; }));
}

TEST_F(ScriptedProgramsTest, AnExecuteMayBeRefusedOrAnsweredOtherwiseThanByDefault) {
  programs_->define("refused", R"(out x; reject EACCES not\x20 allowed)");
  programs_->define("confused", "out x; unexpected");
  programs_->define("fixed", "nopid; pid 77");
  programs_->define("pidless", "pid 77; nopid");
  programs_->define("plain", "");
  const std::pair<std::string, ResponsePayload> cases[] = {
      {"missing", ResponsePayload{RejectedResponse{"ENOENT", "no such program: missing"}}},
      {"refused", ResponsePayload{RejectedResponse{"EACCES", "not  allowed"}}},
      {"confused", ResponsePayload{StdinClosedResponse{"p"}}},
      {"fixed", started("p", 77)},
      {"pidless", started("p", std::nullopt)},
      {"plain", started("p", 4005)},  // every Execute before it counts
  };
  for (const auto& [command, expected] : cases) EXPECT_EQ(answer(execute("p", command)), expected) << command;
}

TEST_F(ScriptedProgramsTest, TheSnapshotListsStartedProcessesThenScriptedRowsThenAddedOnes) {
  programs_->define("brief", "exit 5; exit 6");
  programs_->define("lasting", "row 7 1 stopped /bin/sh -c true; out ready; wait-close");
  auto brief = transport_->subscribe_process_events("brief-1");
  auto lasting = transport_->subscribe_process_events("lasting-1");
  ASSERT_EQ(answer(execute("brief-1", "brief", {"x"})), started("brief-1", 4000));
  ASSERT_EQ(answer(execute("lasting-1", "lasting", {}, "/srv")), started("lasting-1", 4001));
  ASSERT_EQ(next(brief, 2), (std::vector<std::string>{"brief-1 exit 5", "brief-1 exit 6"}));
  ASSERT_EQ(next(lasting, 1), std::vector<std::string>{"lasting-1 out ready"});
  const ProcessSnapshotEntry cycle{"cycle", 9, 9, 9, 9, "other", "loop", {}, "/", ProcessSnapshotStatus::Running, {}};
  programs_->add_snapshot_rows({cycle, cycle});

  using enum ProcessSnapshotStatus;
  EXPECT_EQ(answer(RequestPayload{GetProcessSnapshotRequest{}}),
            (ResponsePayload{ProcessSnapshotResponse{{
                {"brief-1", 4000, 1, 4000, 4000, "scripted", "brief", {"x"}, "", Exited, 5},
                {"lasting-1", 4001, 1, 4001, 4001, "scripted", "lasting", {}, "/srv", Running, {}},
                {"guest-7", 7, 1, 7, 7, "scripted", "/bin/sh -c true", {}, "/", Stopped, {}},
                cycle,
                cycle,
            }}}));
}

TEST_F(ScriptedProgramsTest, AFloodSendsItsCountOfChunksOfItsSize) {
  programs_->define("noisy", "flood 60 1000 err; flood 2 0; exit 0");
  auto events = transport_->subscribe_process_events("p1");
  ASSERT_EQ(answer(execute("p1", "noisy")), started("p1", 4000));
  std::vector<std::string> expected;
  for (int j = 0; j < 60; ++j) expected.push_back("p1 err " + std::string(1000, static_cast<char>('a' + j % 26)));
  expected.insert(expected.end(), {"p1 out ", "p1 out ", "p1 exit 0"});
  EXPECT_EQ(next(events, expected.size()), expected);
}

}  // namespace
}  // namespace velkor::sidecar_client::test
