// The scriptable sidecar's ACP callbacks (testing/scripted_acp.h, and --acp-callbacks of the process):
// sent as the sidecar's own requests of any scope, namespace and payload, their answers found by id;
// and the process's --acp agent raising the callbacks of its file while it holds a JSON-RPC request.
#include "devkit/child_exit.h"
#include "devkit/sidecar/frame_io.h"
#include "testing/scripted_acp.h"
#include "testing/scripted_sidecar.h"

#include "acp-protocol/messages.h"
#include "codec/bare.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

// Checks callbacks that the sidecar raises toward its client, first with the scripted objects in
// this process and then with the built sidecar as a child process. In both cases a Unix socket
// pair carries whole frames and ClientEnd plays the client: it reads requests, answers them under
// the same id and ownership, and gives up after a silence. The fixture adds the handshake that
// yields a VM's ownership, numbers the client's own requests, and turns each incoming frame into a
// short text, so that a test can assert the exact order of events, callbacks and answers.
extern char** environ;

namespace velkor::testing {
namespace {

using namespace velkor::sidecar;
using namespace velkor::acp;

// The client's end of a socket pair: frames written and read whole, a read giving up after 5 s.
class ClientEnd {
 public:
  // Takes over the descriptor and closes it at the end. The receive timeout turns a sidecar that
  // stays silent into a failed read, where the test would otherwise hang.
  explicit ClientEnd(int fd) : fd_(fd) {
    const timeval wait{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~ClientEnd() { ::close(fd_); }
  // A copy would close the same descriptor number twice, and by the second close that number may
  // belong to something else.
  ClientEnd(const ClientEnd&) = delete;
  ClientEnd& operator=(const ClientEnd&) = delete;

  // An ASSERT in a void helper returns from the helper only: the failure is recorded, but the
  // calling test goes on to its next line.
  void write(const ProtocolFrame& frame) {
    auto bytes = WireFrameCodec{}.encode(frame);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(devkit::write_all(fd_, bytes->span()));
  }
  // A failed read, a timeout included, and a read that brought no frame both come back as nullopt,
  // so callers cannot tell them apart.
  std::optional<ProtocolFrame> next() {
    auto frame = devkit::read_frame(fd_, kInitialMaxFrameBytes);
    if (!frame || !*frame) return std::nullopt;
    return std::move(**frame);
  }
  // The next frame, which must be a request of the sidecar's own.
  SidecarRequestFrame next_callback() {
    // On a wrong or absent frame the failure is recorded and an empty request returned, since an
    // ASSERT cannot be used in a function that returns a value.
    auto frame = next();
    EXPECT_TRUE(frame && std::holds_alternative<SidecarRequestFrame>(frame->value)) << "not a request of the sidecar's";
    return frame && std::holds_alternative<SidecarRequestFrame>(frame->value) ? std::get<SidecarRequestFrame>(frame->value)
                                                                             : SidecarRequestFrame{};
  }
  // Repeats the callback's id and ownership: the id is what the sidecar's side finds the answer
  // by, whatever order the answers are written in.
  void answer(const SidecarRequestFrame& callback, SidecarResponsePayload payload) {
    write(ProtocolFrame{SidecarResponseFrame{protocol_schema(), callback.request_id, callback.ownership, std::move(payload)}});
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

SidecarResponsePayload host_answer(std::string text) {
  return {callback_response_envelope(AcpCallbackResponse{AcpHostRequestCallbackResponse{std::move(text)}})};
}

// The reference points into `frame`, so the frame must outlive its use. The fallback is static for
// the same reason: a local one would be gone on return.
const ExtEnvelope& envelope_of(const SidecarRequestFrame& frame) {
  static const ExtEnvelope none;
  const auto* envelope = std::get_if<ExtEnvelope>(&frame.payload.value);
  EXPECT_NE(envelope, nullptr);
  return envelope != nullptr ? *envelope : none;
}

TEST(ScriptedCallbacks, ATestSendsCallbacksOfAnyKindAndFindsEachAnswerByItsId) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ScriptedSidecar sidecar(fds[1]);
  ClientEnd client(fds[0]);
  ScriptedAcp acp(sidecar, [](const AcpRequest&) { return std::nullopt; });
  const OwnershipScope vm{VmOwnership{"c", "s", "vm-1"}};
  const OwnershipScope connection{Connection{"c"}};

  const AcpCallback permission{AcpPermissionCallback{"s1", "p1", R"({"description":"Run ls?","x":1})"}};
  const AcpCallback host{AcpHostRequestCallback{"s1", R"({"jsonrpc":"2.0","id":1,"method":"fs/read"})"}};
  const std::int64_t asked = acp.send_callback(vm, permission);
  // The two bytes are an opaque payload under a foreign namespace. Building the view from a
  // literal stops at the first zero byte, so this form suits only payloads without one.
  const std::int64_t raw = send_raw_callback(sidecar, connection, "someone.else", Bytes(std::string_view("\x09\x01")));
  const std::int64_t requested = send_callback(sidecar, vm, host);
  // All three ways of sending draw on one counter of the sidecar, so the ids run 1, 2, 3 whichever
  // function sent the callback.
  EXPECT_EQ((std::vector{asked, raw, requested}), (std::vector<std::int64_t>{1, 2, 3}));

  // A braced list is evaluated from left to right, so got[0] is the first frame read and belongs
  // to id 1.
  const SidecarRequestFrame got[] = {client.next_callback(), client.next_callback(), client.next_callback()};
  EXPECT_EQ(got[0].request_id, asked);
  EXPECT_EQ(got[0].ownership, vm);
  EXPECT_EQ(envelope_of(got[0]), (ExtEnvelope{std::string(acp_namespace), bare::encode(permission)}));
  EXPECT_EQ(got[1].ownership, connection);
  EXPECT_EQ(envelope_of(got[1]), (ExtEnvelope{"someone.else", Bytes(std::string_view("\x09\x01"))}));
  EXPECT_EQ(callback_from(envelope_of(got[2])).value(), host);

  // Answered out of order; each answer is found by its callback's id.
  client.answer(got[2], host_answer(R"({"jsonrpc":"2.0","id":1,"result":null})"));
  client.answer(got[0], {callback_response_envelope(AcpCallbackResponse{AcpPermissionCallbackResponse{"p1", "always"}})});
  // The answer to id 3 was written before this one. The lookup for id 1 must pass over it and
  // still leave it to be found by the lookup for id 3 below.
  const auto first = acp.callback_answer(asked);
  ASSERT_TRUE(first);
  EXPECT_EQ(callback_response(*first), (AcpCallbackResponse{AcpPermissionCallbackResponse{"p1", "always"}}));
  const auto third = callback_answer(sidecar, requested);
  ASSERT_TRUE(third);
  EXPECT_EQ(callback_response(*third), (AcpCallbackResponse{AcpHostRequestCallbackResponse{R"({"jsonrpc":"2.0","id":1,"result":null})"}}));
  // An answer that is not an ACP one is handed over as it came.
  client.answer(got[1], {JsBridgeResultResponse{"x", std::nullopt, "no"}});
  const auto second = callback_answer(sidecar, raw);
  ASSERT_TRUE(second);
  // The payload is no extension envelope, so there is nothing to decode as an ACP response; the
  // comparison below shows that the payload itself arrived unchanged.
  EXPECT_EQ(callback_response(*second), std::nullopt);
  EXPECT_EQ(*second, (SidecarResponsePayload{JsBridgeResultResponse{"x", std::nullopt, "no"}}));
}

// The scriptable sidecar process over a socket pair, with --acp and a callbacks file.
class ScriptedProcess : public ::testing::Test {
 protected:
  // Writes the callbacks file, spawns the sidecar on one end of the pair and opens a connection, a
  // session and a VM on the other. Call it first in a test: the other helpers need client_ and
  // vm_, which are set here.
  void start(const std::string& script) {
    path_ = fmt::format("{}/velkor-acp-callbacks-{}", std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp", ::getpid());
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the child starts.
    std::ofstream(path_) << script;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client_.emplace(fds[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both ends were made close-on-exec, but the copies made by dup2 are not, so the child keeps
    // the socket only as its standard input and output. The parent closes its own copy after the
    // spawn; otherwise it would hold that end open after the child has gone.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::string program = SCRIPTED_SIDECAR_PATH, acp = "--acp", option = "--acp-callbacks";
    char* argv[] = {program.data(), acp.data(), option.data(), path_.data(), nullptr};
    ASSERT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);

    // Each answer supplies the scope of the next request: the connection id opens the session, and
    // both ids create the VM. The "c" here is only a placeholder scope, replaced by the id that
    // the sidecar returns.
    const auto authenticated = answer<AuthenticatedResponse>(
        OwnershipScope{Connection{"c"}}, {AuthenticateRequest{"velkor-client", "hostlink-guest", protocol_schema_version, 1}});
    const auto session = answer<SessionOpenedResponse>(OwnershipScope{Connection{authenticated.connection_id}}, {OpenSessionRequest{}});
    const auto vm = answer<VmCreatedResponse>(OwnershipScope{Session{authenticated.connection_id, session.session_id}},
                                              {CreateVmRequest{GuestRuntimeKind::Runtime0, "{}"}});
    vm_ = VmOwnership{authenticated.connection_id, session.session_id, vm.vm_id};
  }
  // The socket must be closed before the wait, or the child would never see the end of its input.
  // A pid_ still at -1 means that start returned before the spawn, so there is no child to wait
  // for.
  void TearDown() override {
    client_.reset();  // the end of its input ends it
    if (pid_ > 0) EXPECT_EQ(devkit::test::wait_for_exit(pid_), 0);
    std::remove(path_.c_str());
  }

  std::int64_t send(OwnershipScope scope, RequestPayload payload) {
    const std::int64_t id = next_id_++;
    client_->write(ProtocolFrame{RequestFrame{protocol_schema(), id, std::move(scope), std::move(payload)}});
    return id;
  }
  // The next frame, which must be the answer to `id`: its payload of type T.
  template <class T>
  T answer(OwnershipScope scope, RequestPayload payload) {
    const std::int64_t id = send(std::move(scope), std::move(payload));
    // Frames that are not responses are dropped here, callbacks included, so use this only while
    // no callback or event matters to the test. The loop ends at the first response, or when a
    // read brings nothing.
    for (auto frame = client_->next(); frame; frame = client_->next()) {
      const auto* r = std::get_if<ResponseFrame>(&frame->value);
      if (r == nullptr) continue;  // the VM's ready event
      EXPECT_EQ(r->request_id, id);
      EXPECT_TRUE(std::holds_alternative<T>(r->payload.value));
      if (std::holds_alternative<T>(r->payload.value)) return std::get<T>(r->payload.value);
      break;
    }
    ADD_FAILURE() << "no answer to " << id;
    return T{};
  }
  // Does not wait for the answer, so a second request can be sent while the first is still held;
  // the returned id tells their answers apart.
  std::int64_t session_request(std::string method) {
    return send(OwnershipScope{vm_}, {request_envelope({AcpSessionRequest{"s1", std::move(method), std::nullopt}})});
  }
  // What the next frame is: "event TEXT" for a notification, "callback NAMESPACE" for a callback
  // (kept in `callbacks_`), "answer ID TEXT" for an ACP session answer.
  std::string next() {
    auto frame = client_->next();
    if (!frame) return "nothing";
    if (const auto* e = std::get_if<EventFrame>(&frame->value)) {
      EXPECT_EQ(e->ownership, OwnershipScope{vm_});
      const auto event = event_from(std::get<ExtEnvelope>(e->payload.value));
      if (!event || !std::holds_alternative<AcpSessionNotificationEvent>(event->value)) return "another event";
      return "event " + std::get<AcpSessionNotificationEvent>(event->value).notification;
    }
    // Stored as a copy, because the frame is local to this call. Tests index callbacks_ by order
    // of arrival.
    if (const auto* c = std::get_if<SidecarRequestFrame>(&frame->value)) {
      callbacks_.push_back(*c);
      return "callback " + envelope_of(*c).namespace_;
    }
    // Any other frame must be a response carrying an envelope: std::get throws on anything else,
    // which the test framework reports as a failure.
    const auto& r = std::get<ResponseFrame>(frame->value);
    const auto response = response_from(std::get<ExtEnvelope>(r.payload.value));
    if (!response || !std::holds_alternative<AcpSessionRpcResponse>(response->value)) return "another answer";
    return fmt::format("answer {} {}", r.request_id, std::get<AcpSessionRpcResponse>(response->value).response);
  }

  std::string path_;
  std::optional<ClientEnd> client_;
  pid_t pid_ = -1;
  std::int64_t next_id_ = 1;
  VmOwnership vm_;
  std::vector<SidecarRequestFrame> callbacks_;
};

TEST_F(ScriptedProcess, TheAgentRaisesItsCallbacksWhileItHoldsTheRequestAndAnswersItAfterTheLast) {
  // A line of the file names the method, the kind and, for a callback, its scope and contents. The
  // raw payload is in hex, so 0901 arrives as the bytes 09 and 01, and "" stands for an empty
  // session id.
  start(R"(# a prompt that asks, then reads
session/prompt permission vm s1 p1 {"description":"Run ls?","x":1}
session/prompt raw connection someone.else 0901
session/prompt host session "" {"jsonrpc":"2.0","id":5,"method":"fs/read_text_file","params":{"path":"/x"}}
session/set_mode answer {"jsonrpc":"2.0","result":null}
)");
  AcpCreateSessionRequest creation;
  creation.agent_type = "mock";
  const auto created = response_from(answer<ExtEnvelope>(OwnershipScope{vm_}, {request_envelope({creation})}));
  ASSERT_TRUE(created && std::holds_alternative<AcpSessionCreatedResponse>(created->value));

  const std::int64_t prompt = session_request("session/prompt");
  // Plain concatenation, so the JSON braces stand as they are; the fmt::format expectations below
  // have to double theirs.
  auto chunk = [](std::string_view text) {
    return R"(event {"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":)"
           R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")" +
           std::string(text) + R"("}}}})";
  };
  EXPECT_EQ(next(), chunk("Hel"));
  EXPECT_EQ(next(), chunk("lo"));
  EXPECT_EQ(next(), "callback kestrix.velkor.acp");
  ASSERT_EQ(callbacks_.size(), 1u);
  EXPECT_EQ(callbacks_[0].ownership, OwnershipScope{vm_});
  EXPECT_EQ(callback_from(envelope_of(callbacks_[0])).value(),
            (AcpCallback{AcpPermissionCallback{"s1", "p1", R"({"description":"Run ls?","x":1})"}}));
  // A session/set_mode meanwhile is answered at once, with its text of the file.
  const std::int64_t mode = session_request("session/set_mode");
  // The handshake took ids 1 to 3, the session's creation 4 and the prompt 5, so this reads
  // "answer 6 ...". It arrives while the prompt is unanswered, which shows that a held request
  // does not block others.
  EXPECT_EQ(next(), fmt::format(R"(answer {} {{"jsonrpc":"2.0","result":null}})", mode));

  client_->answer(callbacks_[0], {callback_response_envelope(AcpCallbackResponse{AcpPermissionCallbackResponse{"p1", "once"}})});
  // The raw one is not waited for: the host request follows it at once.
  EXPECT_EQ(next(), "callback someone.else");
  EXPECT_EQ(next(), "callback kestrix.velkor.acp");
  // Fatal, since the lines below index the second and third entries.
  ASSERT_EQ(callbacks_.size(), 3u);
  EXPECT_EQ(callbacks_[1].ownership, (OwnershipScope{Connection{vm_.connection_id}}));
  EXPECT_EQ(envelope_of(callbacks_[1]).payload, Bytes(std::string_view("\x09\x01")));
  EXPECT_EQ(callbacks_[2].ownership, (OwnershipScope{Session{vm_.connection_id, vm_.session_id}}));
  EXPECT_EQ(callback_from(envelope_of(callbacks_[2])).value(),
            (AcpCallback{AcpHostRequestCallback{
                "", R"({"jsonrpc":"2.0","id":5,"method":"fs/read_text_file","params":{"path":"/x"}})"}}));
  EXPECT_NE(callbacks_[0].request_id, callbacks_[2].request_id);

  client_->answer(callbacks_[2], host_answer(R"({"jsonrpc":"2.0","id":5,"result":{"content":""}})"));
  // The frame's id and the JSON-RPC id count separately: the prompt is frame 5 but JSON-RPC 0. The
  // next request is JSON-RPC 1, so the set_mode answered from the file between them used up no
  // number.
  EXPECT_EQ(next(), fmt::format(R"(answer {} {{"jsonrpc":"2.0","id":0,"result":{{"stopReason":"end_turn"}}}})", prompt));
  // Another method has neither callbacks nor a text of its own.
  const std::int64_t other = session_request("x/other");
  EXPECT_EQ(next(), fmt::format(R"(answer {} {{"jsonrpc":"2.0","id":1,"result":{{}}}})", other));
}

}  // namespace
}  // namespace velkor::testing
