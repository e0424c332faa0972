// The velkor-dev-sidecar program over a socket pair, the test in the plug-in's place: `start` brings a
// VM up (a JS-bridge root, one mount kept in memory), and the fixture answers the program's JS-bridge
// calls from an in-memory filesystem of its own while it waits for answers. It keeps the programs'
// output, the ACP events in the order they came, where each answer came among them, and the ACP
// callbacks the program sends (which the test answers, or not); with `capture_stderr_` set before
// `start`, the program's standard error goes to a file of the test's.
#pragma once

#include "devkit/child_exit.h"
#include "devkit/sidecar/frame_io.h"
#include "devkit/sidecar/memory_fs.h"

#include "acp-protocol/messages.h"
#include "codec/bare.h"
#include "codec/json.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace velkor::devkit::test {

inline std::string testing_temp_path(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  return fmt::format("{}/velkor-{}-{}", tmp != nullptr ? tmp : "/tmp", name, ::getpid());
}

inline constexpr const char* kRootMount = "actor-root";
inline const sidecar::VmOwnership kVm{"connection-1", "session-1", "vm-1"};

class DevSidecar : public ::testing::Test {
 protected:
  using ProtocolFrame = sidecar::ProtocolFrame;
  using ResponsePayload = sidecar::ResponsePayload;

  // Starts the program with `env` added to ours and brings the VM up. A read that gets nothing for
  // `patience` fails instead of hanging the test.
  void start(std::vector<std::string> env = {}, std::chrono::seconds patience = std::chrono::seconds(5)) {
    using namespace velkor::sidecar;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    fd_ = fds[0];
    const timeval wait{static_cast<time_t>(patience.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (capture_stderr_) {
      stderr_path_ = testing_temp_path("dev-sidecar-stderr");
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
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

  // What the program wrote on its standard error (with `capture_stderr_`).
  std::string sidecar_stderr() const {
    std::ifstream in(stderr_path_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Closing its input ends the program, with status 0.
  void TearDown() override {
    if (!stderr_path_.empty()) std::remove(stderr_path_.c_str());
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (pid_ <= 0) return;
    const std::optional<int> status = exit_status();
    EXPECT_EQ(status, 0);
    if (!status) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Ends the program as TearDown does and forgets what it said, for another `start`.
  void restart() {
    TearDown();
    answers_.clear();
    answered_after_.clear();
    acp_events_.clear();
    output_.clear();
    callbacks_.clear();
    answer_order_.clear();
    events_ = 0;
    calls_.clear();
    call_ids_.clear();
  }

  std::int64_t send(sidecar::OwnershipScope scope, sidecar::RequestPayload payload) {
    const std::int64_t id = next_id_++;
    write(ProtocolFrame{sidecar::RequestFrame{sidecar::protocol_schema(), id, std::move(scope), std::move(payload)}});
    return id;
  }
  std::int64_t guest(sidecar::GuestFilesystemCallRequest call) { return send(sidecar::OwnershipScope{kVm}, {std::move(call)}); }
  // An ACP request under the VM's scope.
  std::int64_t acp(const acp::AcpRequest& request) {
    return send(sidecar::OwnershipScope{kVm}, {acp::request_envelope(request)});
  }
  void write(const ProtocolFrame& frame) {
    auto bytes = sidecar::WireFrameCodec{}.encode(frame);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(write_all(fd_, bytes->span()));
  }
  // The next frame; none at the end of the program's output (or when nothing comes for a while).
  std::optional<ProtocolFrame> next() {
    auto frame = read_frame(fd_, sidecar::kInitialMaxFrameBytes);
    if (!frame || !*frame) return std::nullopt;
    return std::move(**frame);
  }

  // Reads until the answer to request `id` (or takes it from those that came before), serving the
  // JS-bridge calls and keeping the programs' output and the ACP events.
  ResponsePayload answer_to(std::int64_t id) {
    for (;;) {
      if (auto it = answers_.find(id); it != answers_.end()) {
        ResponsePayload payload = std::move(it->second);
        answers_.erase(it);
        return payload;
      }
      if (!take_one()) return ResponsePayload{sidecar::RejectedResponse{"test", "no answer"}};
    }
  }
  // The ACP answer to request `id`; an AcpErrorResponse {"test", ...} for any other answer.
  acp::AcpResponse acp_answer(std::int64_t id) {
    const ResponsePayload payload = answer_to(id);
    if (const auto* r = std::get_if<sidecar::RejectedResponse>(&payload.value))
      return {acp::AcpErrorResponse{"test", fmt::format("rejected [{}] {}", r->code, r->message)}};
    const auto* envelope = std::get_if<sidecar::ExtEnvelope>(&payload.value);
    if (envelope == nullptr) return {acp::AcpErrorResponse{"test", "not an envelope"}};
    auto response = acp::response_from(*envelope);
    if (!response) return {acp::AcpErrorResponse{"test", response.error().text()}};
    return std::move(*response);
  }
  // Reads until the programs' output holds `text`.
  bool heard(std::string_view text) {
    while (output_.find(text) == std::string::npos)
      if (!take_one()) return false;
    return true;
  }
  // Reads until `n` ACP callbacks have come in all.
  bool until_callbacks(std::size_t n) {
    while (callbacks_.size() < n)
      if (!take_one()) return false;
    return true;
  }
  // Answers the ACP callback `id` (under the VM's scope) with `payload`.
  void answer_callback(std::int64_t id, sidecar::SidecarResponsePayload payload) {
    write(ProtocolFrame{sidecar::SidecarResponseFrame{sidecar::protocol_schema(), id, sidecar::OwnershipScope{kVm},
                                                      std::move(payload)}});
  }
  // ... with the AcpHostRequestCallbackResponse of `response`.
  void answer_callback(std::int64_t id, std::optional<std::string> response) {
    answer_callback(id, sidecar::SidecarResponsePayload{acp::callback_response_envelope(
                            acp::AcpCallbackResponse{acp::AcpHostRequestCallbackResponse{std::move(response)}})});
  }

  // Reads until `done` holds for the ACP events.
  template <class F>
  bool until_events(F done) {
    while (!done(acp_events_))
      if (!take_one()) return false;
    return true;
  }
  bool take_one() {
    using namespace velkor::sidecar;
    std::optional<ProtocolFrame> frame = next();
    if (!frame) return false;
    if (const auto* call = std::get_if<SidecarRequestFrame>(&frame->value)) {
      serve(*call);
    } else if (const auto* r = std::get_if<ResponseFrame>(&frame->value)) {
      answered_after_[r->request_id] = acp_events_.size();
      answer_order_.push_back(r->request_id);
      answers_.emplace(r->request_id, r->payload);
    } else if (const auto* e = std::get_if<EventFrame>(&frame->value)) {
      if (const auto* out = std::get_if<ProcessOutputEvent>(&e->payload.value)) {
        output_ += out->chunk.view();
      } else if (const auto* envelope = std::get_if<ExtEnvelope>(&e->payload.value)) {
        EXPECT_EQ(e->ownership, OwnershipScope{kVm});
        auto event = acp::event_from(*envelope);
        EXPECT_TRUE(event) << event.error().text();
        if (event) acp_events_.push_back(std::move(*event));
      } else {
        ++events_;
      }
    }
    return true;
  }

  // Checks one JS-bridge call, writes it down as "operation args", and answers it from `bridge_`.
  void serve(const sidecar::SidecarRequestFrame& frame) {
    using namespace velkor::sidecar;
    EXPECT_EQ(frame.ownership, OwnershipScope{kVm});
    if (const auto* envelope = std::get_if<ExtEnvelope>(&frame.payload.value)) {
      auto callback = acp::callback_from(*envelope);
      EXPECT_TRUE(callback) << callback.error().text();
      if (callback) callbacks_.push_back({frame.request_id, std::move(*callback)});
      return;
    }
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

  struct Callback {
    std::int64_t id;
    acp::AcpCallback callback;
  };

  bool capture_stderr_ = false;
  std::string stderr_path_;
  int fd_ = -1;
  pid_t pid_ = -1;
  std::int64_t next_id_ = 1;
  MemoryFs bridge_;
  std::map<std::int64_t, ResponsePayload> answers_;
  std::map<std::int64_t, std::size_t> answered_after_;  // how many ACP events came before each answer
  std::vector<acp::AcpEvent> acp_events_;
  std::string output_;
  std::vector<Callback> callbacks_;        // the ACP callbacks, in the order they came
  std::vector<std::int64_t> answer_order_;  // the ids of the answers, in the order they came
  int events_ = 0;
  std::vector<std::string> calls_;
  std::set<std::string> call_ids_;
};

}  // namespace velkor::devkit::test
