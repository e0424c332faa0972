// The velkor-dev-sidecar program over a socket pair, the test in the plug-in's place: it brings a VM up
// (a JS-bridge root, one mount kept in memory), sends guest filesystem requests and fetches, and
// answers the program's JS-bridge calls from an in-memory filesystem of its own.
#include "devkit/child_exit.h"
#include "devkit/sidecar/frame_io.h"
#include "devkit/sidecar/memory_fs.h"

#include "codec/json.h"
#include "devkit/answer_text.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

extern char** environ;

namespace velkor::devkit::test {
namespace {

namespace bj = boost::json;
using namespace velkor::sidecar;
using Op = GuestFilesystemOperation;

constexpr const char* kRootMount = "actor-root";
const VmOwnership kVm{"connection-1", "session-1", "vm-1"};

class DevSidecar : public ::testing::Test {
 protected:
  // Starts the program with `env` added to ours and brings the VM up.
  void start(std::vector<std::string> env = {}) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    fd_ = fds[0];
    const timeval patience{5, 0};  // a read that gets nothing fails instead of hanging the test
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    char program[] = DEV_SIDECAR_PATH;
    char* argv[] = {program, nullptr};
    const int spawned = ::posix_spawn(&pid_, program, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    ASSERT_EQ(spawned, 0);

    const OwnershipScope connection{Connection{"connection-1"}};
    ASSERT_EQ(answer_to(send(connection,
                             {AuthenticateRequest{"velkor-client", "hostlink-guest", protocol_schema_version, 1}}))
                  .value.index(),
              0u);
    ASSERT_EQ(answer_to(send(connection, {OpenSessionRequest{}})).value.index(), 1u);
    const std::string config = fmt::format(
        R"({{"nativeRoot":{{"plugin":{{"id":"js_bridge","config":{{"mountId":"{}"}}}},"readOnly":false}}}})", kRootMount);
    const std::int64_t create = send(OwnershipScope{Session{"connection-1", "session-1"}},
                                     {CreateVmRequest{GuestRuntimeKind::Runtime0, config}});
    ASSERT_EQ(answer_to(create), (ResponsePayload{VmCreatedResponse{"vm-1"}}));
    ASSERT_EQ(events_, 1) << "the ready event comes before the answer";
    // The VM boots with its standard folders, made in its root; its sandbox then only looks at the root.
    std::vector<std::string> calls = take_calls();
    ASSERT_GE(calls.size(), 4u);
    std::vector<std::string> made;
    for (const char* folder : {"/workspace", "/root", "/home", "/tmp"})
      made.push_back(fmt::format(R"(mkdir {{"path":"{}","recursive":true}})", folder));
    ASSERT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 4), made);
    for (std::size_t i = 4; i < calls.size(); ++i) EXPECT_EQ(calls[i], R"(lstat {"path":"/"})");
    ConfigureVmRequest configure;
    configure.mounts = {{"/data", false, {"memory", "{}"}}};
    ASSERT_EQ(answer_to(send(OwnershipScope{kVm}, {configure})).value.index(), 5u);
  }

  // Closing its input ends the program, with status 0.
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    if (pid_ <= 0) return;
    const std::optional<int> status = exit_status();
    EXPECT_EQ(status, 0);
    if (!status) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::int64_t send(OwnershipScope scope, RequestPayload payload) {
    const std::int64_t id = next_id_++;
    write(ProtocolFrame{RequestFrame{protocol_schema(), id, std::move(scope), std::move(payload)}});
    return id;
  }
  std::int64_t guest(GuestFilesystemCallRequest call) { return send(OwnershipScope{kVm}, {std::move(call)}); }
  void write(const ProtocolFrame& frame) {
    auto bytes = WireFrameCodec{}.encode(frame);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(write_all(fd_, bytes->span()));
  }
  // The next frame; none at the end of the program's output (or when nothing comes for 5 s).
  std::optional<ProtocolFrame> next() {
    auto frame = read_frame(fd_, kInitialMaxFrameBytes);
    if (!frame || !*frame) return std::nullopt;
    return std::move(**frame);
  }

  // Reads until the answer to request `id` (or takes it from those that came before), serving the
  // JS-bridge calls and keeping the programs' output.
  ResponsePayload answer_to(std::int64_t id) {
    for (;;) {
      if (auto it = answers_.find(id); it != answers_.end()) {
        ResponsePayload payload = std::move(it->second);
        answers_.erase(it);
        return payload;
      }
      if (!take_one()) return ResponsePayload{RejectedResponse{"test", "no answer"}};
    }
  }
  // Reads until the programs' output holds `text`.
  bool heard(std::string_view text) {
    while (output_.find(text) == std::string::npos)
      if (!take_one()) return false;
    return true;
  }
  bool take_one() {
    std::optional<ProtocolFrame> frame = next();
    if (!frame) return false;
    if (const auto* call = std::get_if<SidecarRequestFrame>(&frame->value)) {
      serve(*call);
    } else if (const auto* r = std::get_if<ResponseFrame>(&frame->value)) {
      answers_.emplace(r->request_id, r->payload);
    } else if (const auto* e = std::get_if<EventFrame>(&frame->value)) {
      if (const auto* out = std::get_if<ProcessOutputEvent>(&e->payload.value)) output_ += out->chunk.view();
      else ++events_;
    }
    return true;
  }

  // Checks one JS-bridge call, writes it down as "operation args", and answers it from `bridge_`.
  void serve(const SidecarRequestFrame& frame) {
    EXPECT_EQ(frame.ownership, OwnershipScope{kVm});
    const auto& call = std::get<JsBridgeCallRequest>(frame.payload.value);
    EXPECT_EQ(call.mount_id, kRootMount);
    EXPECT_TRUE(call_ids_.insert(call.call_id).second) << "call id used twice: " << call.call_id;
    calls_.push_back(call.operation + " " + call.args);
    const FsOutcome outcome = bridge_.call(call.operation, json::parse(call.args).value().as_object());
    JsBridgeResultResponse answer{call.call_id, std::nullopt, std::nullopt};
    if (!outcome) answer.error = outcome.error().text();
    else if (*outcome) answer.result = json::write(**outcome);
    write(ProtocolFrame{SidecarResponseFrame{protocol_schema(), frame.request_id, frame.ownership, {answer}}});
  }

  // Waits for the program to end and gives its exit status (none when it is still running after 5 s).
  std::optional<int> exit_status() { return wait_for_exit(pid_); }

  std::vector<std::string> take_calls() { return std::exchange(calls_, {}); }

  int fd_ = -1;
  pid_t pid_ = -1;
  std::int64_t next_id_ = 1;
  MemoryFs bridge_;
  std::map<std::int64_t, ResponsePayload> answers_;
  std::string output_;
  int events_ = 0;
  std::vector<std::string> calls_;
  std::set<std::string> call_ids_;
};

TEST_F(DevSidecar, TheRootsRequestsBecomeJsBridgeCallsAndTheMountsDoNot) {
  start();
  struct Case {
    GuestFilesystemCallRequest request;
    std::vector<std::string> calls;
    std::string answer;
  };
  const Case cases[] = {
      {{.operation = Op::CreateDir, .path = "/d"}, {R"(mkdir {"path":"/d","recursive":false})"}, "ok"},
      {{.operation = Op::WriteFile, .path = "/d/f", .content = "hi"},
       {R"(writeFile {"content":"aGk=","path":"/d/f"})"},
       "ok"},
      {{.operation = Op::ReadFile, .path = "/d/f"}, {R"(readFile {"path":"/d/f"})"}, "content aGk= Base64"},
      {{.operation = Op::Exists, .path = "/d/f"}, {R"(exists {"path":"/d/f"})"}, "exists true"},
      {{.operation = Op::Stat, .path = "/d/f"}, {R"(stat {"path":"/d/f"})"}, "stat mode 33188 size 2 nlink 1 file"},
      {{.operation = Op::Lstat, .path = "/d"}, {R"(lstat {"path":"/d"})"}, "stat mode 16877 size 0 nlink 2 dir"},
      {{.operation = Op::ReadDir, .path = "/"},
       {R"(readDir {"path":"/"})"},
       "entries d /d F 0, home /home F 0, root /root F 0, tmp /tmp F 0, workspace /workspace F 0"},
      {{.operation = Op::ReadDirRecursive, .path = "/d"},
       {R"(readDirWithTypes {"path":"/d"})", R"(stat {"path":"/d/f"})"},
       "entries f /d/f F 2"},
      {{.operation = Op::Move, .path = "/d/f", .destination_path = "/d/g"},
       {R"(rename {"newPath":"/d/g","oldPath":"/d/f"})"},
       "ok"},
      {{.operation = Op::Remove, .path = "/d", .recursive = true},
       {R"(lstat {"path":"/d"})", R"(readDirWithTypes {"path":"/d"})", R"(removeFile {"path":"/d/g"})",
        R"(removeDir {"path":"/d"})"},
       "ok"},
      {{.operation = Op::ReadFile, .path = "/d/g"},
       {R"(readFile {"path":"/d/g"})"},
       "[ENOENT] ENOENT: no such file or directory: /d/g"},
      {{.operation = Op::WriteFile, .path = "/data/x", .content = "aGk=", .encoding = ContentEncoding::Base64},
       {},
       "ok"},
      {{.operation = Op::ReadDirRecursive, .path = "/data"}, {}, "entries x /data/x F 2"},
      {{.operation = Op::Move, .path = "/data/x", .destination_path = "/x"},
       {},
       "[EXDEV] EXDEV: cannot move across mounts: /data/x -> /x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answer_text(answer_to(guest(c.request))), c.answer)
        << codec::enum_name(c.request.operation) << " " << c.request.path;
    EXPECT_EQ(take_calls(), c.calls) << codec::enum_name(c.request.operation) << " " << c.request.path;
  }
}

TEST_F(DevSidecar, ARequestWaitingForTheBridgeHoldsUpNoOther) {
  start();
  ASSERT_TRUE(bridge_.call("writeFile", json::parse(R"({"path":"/f","content":"aGk="})").value().as_object()));
  const std::int64_t slow = guest({.operation = Op::ReadFile, .path = "/f"});
  const std::int64_t quick = guest({.operation = Op::Exists, .path = "/f"});
  std::optional<SidecarRequestFrame> read_call, exists_call;
  for (int i = 0; i < 2; ++i) {
    std::optional<ProtocolFrame> frame = next();
    ASSERT_TRUE(frame && std::holds_alternative<SidecarRequestFrame>(frame->value));
    const auto& call = std::get<SidecarRequestFrame>(frame->value);
    (std::get<JsBridgeCallRequest>(call.payload.value).operation == "readFile" ? read_call : exists_call) = call;
  }
  ASSERT_TRUE(read_call && exists_call);
  // An answer nobody waits for, and one that is not the waiting call's, are passed over.
  write(ProtocolFrame{SidecarResponseFrame{protocol_schema(), 999, OwnershipScope{kVm},
                                           {JsBridgeResultResponse{"nobody's", "false", std::nullopt}}}});
  write(ProtocolFrame{SidecarResponseFrame{protocol_schema(), exists_call->request_id, OwnershipScope{kVm},
                                           {JsBridgeResultResponse{"another call's", "false", std::nullopt}}}});
  serve(*exists_call);
  std::optional<ProtocolFrame> frame = next();
  ASSERT_TRUE(frame && std::holds_alternative<ResponseFrame>(frame->value));
  EXPECT_EQ(std::get<ResponseFrame>(frame->value).request_id, quick);
  EXPECT_EQ(answer_text(std::get<ResponseFrame>(frame->value).payload), "exists true");
  serve(*read_call);
  frame = next();
  ASSERT_TRUE(frame && std::holds_alternative<ResponseFrame>(frame->value));
  EXPECT_EQ(std::get<ResponseFrame>(frame->value).request_id, slow);
  EXPECT_EQ(answer_text(std::get<ResponseFrame>(frame->value).payload), "content aGk= Base64");
}

TEST_F(DevSidecar, TheEndOfInputFailsTheWaitingCallAndEndsTheProgram) {
  start();
  const std::int64_t id = guest({.operation = Op::Stat, .path = "/"});
  std::optional<ProtocolFrame> frame = next();
  ASSERT_TRUE(frame && std::holds_alternative<SidecarRequestFrame>(frame->value));
  ::shutdown(fd_, SHUT_WR);
  frame = next();
  ASSERT_TRUE(frame && std::holds_alternative<ResponseFrame>(frame->value));
  EXPECT_EQ(std::get<ResponseFrame>(frame->value).request_id, id);
  EXPECT_EQ(answer_text(std::get<ResponseFrame>(frame->value).payload),
            "[EIO] EIO: the input ended before the answer to the JS-bridge call stat");
  EXPECT_EQ(exit_status(), 0);
}

TEST_F(DevSidecar, WhatExceedsTheAnnouncedFrameLimitIsRefusedWithEfbig) {
  start({"VELKOR_DEV_SIDECAR_MAX_FRAME_BYTES=4096"});
  const std::string text(3060, 'x');  // fits a request frame of 4096 bytes; its 4080 bytes of base64 do not
  EXPECT_EQ(answer_text(answer_to(guest({.operation = Op::WriteFile, .path = "/data/big", .content = text}))), "ok");
  const std::string answer = answer_text(answer_to(guest({.operation = Op::ReadFile, .path = "/data/big"})));
  EXPECT_TRUE(answer.starts_with("[EFBIG] protocol frame is ")) << answer;
  const std::string call = answer_text(answer_to(guest({.operation = Op::WriteFile, .path = "/big", .content = text})));
  EXPECT_TRUE(call.starts_with("[EFBIG] EFBIG: protocol frame is ")) << call;
  EXPECT_EQ(take_calls(), std::vector<std::string>{});
}

TEST_F(DevSidecar, AFetchReachesTheVmsOwnPortOnAWorkerAndHoldsUpNoOtherRequest) {
  start();
  // A server in the VM that answers once it is told to, after saying it has a request.
  const std::string script =
      "import socket, sys\ns = socket.socket()\ns.bind(('127.0.0.1', 38124))\ns.listen()\nprint('listening', flush=True)\n"
      "c, _ = s.accept()\nc.recv(65536)\nprint('got', flush=True)\nsys.stdin.readline()\n"
      "c.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\nhi')\nc.close()";
  ExecuteRequest server;
  server.process_id = "server";
  server.command = "python3";
  server.args = {"-c", script};
  const ResponsePayload started = answer_to(send(OwnershipScope{kVm}, {server}));
  if (const auto* r = std::get_if<RejectedResponse>(&started.value); r && (r->code == "ENOSYS" || r->code == "ENOENT"))
    GTEST_SKIP() << r->message;
  ASSERT_TRUE(std::holds_alternative<ProcessStartedResponse>(started.value)) << answer_text(started);
  ASSERT_TRUE(heard("listening\n"));

  const VmFetchRequest fetch{.port = 38124, .method = "GET", .path = "/", .headers_json = "{}"};
  const std::int64_t fetched = send(OwnershipScope{kVm}, {fetch});
  ASSERT_TRUE(heard("got\n"));
  // Under a VM the sidecar does not know, nothing is fetched.
  EXPECT_EQ(answer_text(answer_to(send(OwnershipScope{VmOwnership{"connection-1", "session-1", "vm-9"}}, {fetch}))),
            "[not_found] no such VM");
  EXPECT_EQ(answer_text(answer_to(guest({.operation = Op::Exists, .path = "/data"}))), "exists true");
  EXPECT_FALSE(answers_.contains(fetched));
  answer_to(send(OwnershipScope{kVm}, {WriteStdinRequest{"server", Bytes(std::string_view("go\n"))}}));
  EXPECT_EQ(answer_to(fetched),
            (ResponsePayload{VmFetchResponse{
                R"({"status":200,"statusText":"OK","headers":[["Content-Length","2"]],"body":"aGk="})"}}));
  // A port the VM does not serve is refused, whatever this host has there.
  const VmFetchRequest closed{.port = 38125, .method = "GET", .path = "/", .headers_json = "{}"};
  EXPECT_TRUE(answer_text(answer_to(send(OwnershipScope{kVm}, {closed}))).starts_with("[ECONNREFUSED]"));
}

}  // namespace
}  // namespace velkor::devkit::test
