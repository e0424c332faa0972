// Agent sessions, each against a baseline doing the same work without the client, in the same run.
//
// Creation: `create_session("devkit")` through the VM client against the devkit sidecar, then
// `close_session`; an item ends once the sidecar has answered the close (the agent has ended). A VM of
// the pool "session_bench" is kept up for the whole run, so its sidecar and its sandbox stay. Against
// it: the same agent started by bubblewrap with the binds of a VM's sandbox (the agents folder
// read-only at /opt/velkor/agents), its handshake over pipes (`initialize`, then `session/new`, one
// JSON object a line, each answer awaited and parsed), then its input closed and its end waited for.
//
// Session request: "session/set_mode" {"modeId": "ask"} through the client to a live devkit agent
// (the sidecar relays it, and the client reads the session's state after the answer), against the same
// request line written to a bubblewrap-started agent's input and its answer line read and parsed.
//
// Notifications, with 1, 3 and 10 open event streams of one session: the in-process scripted sidecar
// writes 1000 event frames, each an agent_message_chunk "session/update" with a text of 100 or 8192
// bytes, and every stream reads them all; the figure is the time per notification. Against it: the
// same frames decoded (the frame, then the ACP event), the notification read as JSON-RPC, and one
// deep copy for each stream after the first. Both sides check the count and the last text.

#include "acp-protocol/messages.h"
#include "client/json_rpc.h"
#include "client/registry.h"
#include "client/sessions/acp_event_pump.h"
#include "client/sessions/sessions.h"
#include "client/velkor.h"
#include "client/vm_state.h"
#include "codec/bare.h"
#include "codec/json.h"
#include "devkit/sidecar/sandbox.h"
#include "devkit/sidecar/vm_processes.h"
#include "runtime/block_on.h"
#include "runtime/runtime.h"
#include "runtime/select.h"
#include "runtime/timer.h"
#include "sidecar-protocol/wire.h"
#include "testing/scripted_acp.h"
#include "testing/scripted_sidecar.h"

#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace velkor {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using runtime::Task;
using namespace std::chrono_literals;

// What the client sends as the client's capabilities, and so the baseline too.
constexpr std::string_view kClientCapabilities = R"({"fs":{"readTextFile":true,"writeTextFile":true},"terminal":true})";
constexpr auto kAnswerLimit = 30s;
// Session requests per item, on both sides; the client's are made in one task, so that handing the
// item to its loop and back is not counted per request.
constexpr int kRequestBatch = 16;

// --- the devkit sidecar through the client --------------------------------------------------------

config::VelkorConfig in_pool(std::string pool) {
  config::VelkorConfig c;
  c.sidecar = config::SharedSidecarPool{std::move(pool), std::nullopt};
  c.sidecar_binary_path = DEV_SIDECAR_PATH;
  return c;
}

// A VM of the devkit sidecar, kept for the run, with one devkit session that the request benchmark
// uses; made by the first benchmark that needs it, let go in main.
struct DevkitVm {
  std::unique_ptr<runtime::Runtime> rt = std::move(*runtime::Runtime::create({.loops = 2, .name = "session_bench"}));
  client::Velkor vm;
  std::string session;
  std::string error;  // why it is not there

  DevkitVm() {
    auto up = std::move(
        runtime::block_on(rt->loop(1), client::Velkor::create(in_pool("session_bench"), rt->transport_loop())).value());
    if (!up) {
      error = "the VM did not come up: " + up.error().text();
      return;
    }
    vm = std::move(*up);
    // Also brings the VM's sandbox up, before anything is measured.
    auto created = run(client::Sessions(vm).create_session("devkit", {}));
    if (created) session = std::move(*created);
    else error = "the devkit agent did not start: " + created.error().text();
  }
  ~DevkitVm() {
    if (vm) runtime::block_on(rt->loop(1), vm.shutdown());
    vm = client::Velkor();
    rt->shutdown();
  }
  template <class T>
  T run(Task<T> task) {
    return std::move(runtime::block_on(rt->loop(1), std::move(task)).value());
  }
};

std::optional<DevkitVm>& devkit_slot() {
  static std::optional<DevkitVm> held;
  return held;
}
DevkitVm& devkit_vm() {
  auto& held = devkit_slot();
  if (!held) held.emplace();
  return *held;
}

bool closing(const client::VelkorInner& vm, const std::string& session) {
  client::SessionsState* state = client::sessions_of(vm);
  if (state == nullptr) return false;
  MutexLock lock(state->closing_mutex);
  return state->closing_sessions.contains(session);
}

// Empty when the session came and went.
Task<std::string> create_and_close(client::Velkor vm) {
  const client::Sessions sessions(vm);
  auto created = co_await sessions.create_session("devkit", {});
  if (!created) co_return created.error().text();
  if (!created->starts_with("devkit-")) co_return "not a devkit session: " + *created;
  if (auto closed = sessions.close_session(*created); !closed) co_return closed.error().text();
  // The close goes on in a task of its own, which ends once the sidecar has answered it.
  const auto limit = std::chrono::steady_clock::now() + kAnswerLimit;
  while (closing(vm.inner(), *created)) {
    if (std::chrono::steady_clock::now() > limit) co_return "the close was not answered";
    co_await runtime::sleep_for(50us);
  }
  co_return std::string();
}

// `kRequestBatch` requests one after the other; empty when each was answered with a result.
Task<std::string> set_mode_batch(client::Velkor vm, std::string session) {
  for (int i = 0; i < kRequestBatch; ++i) {
    auto answer = co_await client::Sessions(vm).send_session_request(session, "session/set_mode", bj::object{{"modeId", "ask"}});
    if (!answer) co_return answer.error().text();
    if (answer->error) co_return "the agent refused: " + answer->error->message;
    if (!answer->result || !answer->result->is_object()) co_return "the answer holds no result";
  }
  co_return std::string();
}

void BM_CreateSessionThroughClient(benchmark::State& state) {
  DevkitVm& d = devkit_vm();
  if (!d.error.empty()) return state.SkipWithError(d.error.c_str());
  for (auto _ : state)
    if (const std::string error = d.run(create_and_close(d.vm)); !error.empty()) return state.SkipWithError(error.c_str());
  if (d.run([](client::Velkor vm) -> Task<std::size_t> { co_return client::Sessions(vm).list_sessions().size(); }(d.vm)) != 1)
    state.SkipWithError("sessions were left behind");
}

void BM_SessionRequestThroughClient(benchmark::State& state) {
  DevkitVm& d = devkit_vm();
  if (!d.error.empty()) return state.SkipWithError(d.error.c_str());
  for (auto _ : state)
    if (const std::string error = d.run(set_mode_batch(d.vm, d.session)); !error.empty())
      return state.SkipWithError(error.c_str());
  state.counters["per_request"] = benchmark::Counter(kRequestBatch, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// --- the same agent, started by bubblewrap --------------------------------------------------------

// A root folder on disk for a sandbox with the binds of a VM's, and the files its /etc is made of.
struct AgentSandbox {
  fs::path root;
  fs::path etc;  // the files a VM's sandbox writes into its /etc
  std::vector<std::string> args;  // bubblewrap's, up to the program

  AgentSandbox() {
    std::string dir = (fs::temp_directory_path() / "velkor-session-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) return;
    const fs::path top = dir;
    ::chmod(dir.c_str(), 0755);
    root = top / "root";
    etc = top / "etc";
    for (const char* sub : {"usr", "proc", "dev", "etc", "opt", "workspace"}) fs::create_directories(root / sub);
    for (const char* link : {"bin", "lib", "lib64", "sbin"}) fs::create_symlink(fmt::format("usr/{}", link), root / link);
    fs::create_directories(etc);
    const std::pair<const char*, const char*> made[] = {
        {"passwd", "root:x:0:0:root:/root:/bin/sh\nuser:x:1000:1000:user:/root:/bin/sh\n"},
        {"group", "root:x:0:\nuser:x:1000:\n"},
        {"hosts", "127.0.0.1\tlocalhost\n"},
        {"hostname", "vm\n"},
        {"resolv.conf", "\n"},
        {"nsswitch.conf", "passwd: files\ngroup: files\nhosts: files\n"}};
    args = devkit::confinement_args();
    args.insert(args.end(), {"--bind", root.string(), "/", "--ro-bind", "/usr", "/usr", "--proc", "/proc", "--dev", "/dev",
                             "--size", std::to_string(64 << 20), "--tmpfs", "/dev/shm", "--perms", "0755", "--size",
                             std::to_string(1 << 20), "--tmpfs", "/etc"});
    for (const auto& [name, text] : made) {
      std::ofstream(etc / name) << text;
      args.insert(args.end(), {"--ro-bind", (etc / name).string(), fmt::format("/etc/{}", name)});
    }
    for (const char* name : {"ld.so.cache", "ld.so.conf", "ld.so.conf.d", "alternatives", "localtime", "protocols",
                             "services", "profile", "bash.bashrc", "inputrc", "terminfo", "mime.types", "shells", "python3"})
      args.insert(args.end(), {"--ro-bind-try", fmt::format("/etc/{}", name), fmt::format("/etc/{}", name)});
    args.insert(args.end(), {"--remount-ro", "/etc", "--perms", "0755", "--size", std::to_string(1 << 16), "--tmpfs", "/opt",
                             "--ro-bind", DEV_AGENTS_DIR, std::string(devkit::kAgentsPath), "--remount-ro", "/opt", "--chdir",
                             "/workspace", fmt::format("{}/velkor-agent-devkit", devkit::kAgentsPath)});
  }
  ~AgentSandbox() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root.parent_path(), ec);
  }
  AgentSandbox(const AgentSandbox&) = delete;
  AgentSandbox& operator=(const AgentSandbox&) = delete;
};
const AgentSandbox& agent_sandbox() {
  static AgentSandbox s;
  return s;
}

// One agent in a sandbox of its own, spoken to over two pipes.
class PipedAgent {
 public:
  explicit PipedAgent(const AgentSandbox& sandbox) {
    int in[2], out[2];
    if (sandbox.args.empty() || ::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    std::vector<char*> argv;
    argv.reserve(sandbox.args.size() + 1);
    for (const auto& a : sandbox.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (spawned != 0) pid_ = -1;
  }
  ~PipedAgent() { (void)finish(); }
  PipedAgent(const PipedAgent&) = delete;
  PipedAgent& operator=(const PipedAgent&) = delete;

  // One request line and the object of its answer line, or why there is none.
  Result<bj::object> call(std::string_view method, bj::object params) {
    const std::int64_t id = next_id_++;
    std::string line = json::write(bj::object{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
    line += '\n';
    if (!write_all(line)) return fail(fmt::format("{}: the agent's input is closed", method));
    auto answer = read_line();
    if (!answer) return fail(fmt::format("{}: {}", method, answer.error().text()));
    auto value = json::parse(*answer);
    if (!value || !value->is_object()) return fail(fmt::format("{}: the answer is not a JSON object", method));
    const bj::object& object = value->get_object();
    const bj::value* answered = object.if_contains("id");
    if (answered == nullptr || !answered->is_int64() || answered->get_int64() != id) return fail(fmt::format("{}: another id", method));
    const bj::value* result = object.if_contains("result");
    if (result == nullptr || !result->is_object()) return fail(fmt::format("{}: no result", method));
    return result->get_object();
  }

  // The handshake the sidecar makes; the session id.
  Result<std::string> handshake() {
    auto capabilities = json::parse(kClientCapabilities);
    if (!capabilities) return fail("the capabilities are not JSON");
    auto initialized = TRY(call("initialize", bj::object{{"protocolVersion", 1}, {"clientCapabilities", std::move(*capabilities)}}));
    if (!initialized.contains("agentCapabilities")) return fail("initialize: no agent capabilities");
    auto created = TRY(call("session/new", bj::object{{"cwd", "/workspace"}, {"mcpServers", bj::array()}}));
    const bj::value* session = created.if_contains("sessionId");
    if (session == nullptr || !session->is_string() || session->get_string().empty()) return fail("session/new: no session id");
    return std::string(session->get_string());
  }

  // The same exchange as a session request: the request line as the sidecar relays it, its answer line
  // read as the client reads it.
  Result<void> set_mode(const std::string& session) {
    const std::int64_t id = next_id_++;
    std::string line = json::write(bj::object{{"jsonrpc", "2.0"},
                                              {"id", id},
                                              {"method", "session/set_mode"},
                                              {"params", bj::object{{"modeId", "ask"}, {"sessionId", session}}}});
    line += '\n';
    if (!write_all(line)) return fail("the agent's input is closed");
    auto answer = TRY(read_line());
    auto response = client::read_json_rpc_response(answer);
    if (!response) return fail(response.error());
    if (response->error) return fail("the agent refused: " + response->error->message);
    if (response->id != client::JsonRpcId{id} || !response->result || !response->result->is_object())
      return fail("not the answer to the request");
    return {};
  }

  // Ends its input and waits for it (and its sandbox) to end; whether it ended with status 0.
  bool finish() {
    if (in_ >= 0) ::close(std::exchange(in_, -1));
    bool clean = false;
    if (pid_ > 0) {
      int status = 0;
      clean = ::waitpid(std::exchange(pid_, -1), &status, 0) > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (out_ >= 0) ::close(std::exchange(out_, -1));
    return clean;
  }

  bool started() const { return pid_ > 0; }

 private:
  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(in_, bytes.data(), bytes.size());
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  Result<std::string> read_line() {
    for (;;) {
      if (const auto end = buffer_.find('\n', scanned_); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buffer_.size();
      pollfd ready{out_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kAnswerLimit).count())) != 1)
        return fail("no answer in time");
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return fail("the agent ended");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::int64_t next_id_ = 1;
  std::string buffer_;
  std::size_t scanned_ = 0;
};

void BM_CreateSessionOverPipes(benchmark::State& state) {
  for (auto _ : state) {
    PipedAgent agent(agent_sandbox());
    if (!agent.started()) return state.SkipWithError("bubblewrap could not be started");
    auto session = agent.handshake();
    if (!session) return state.SkipWithError(session.error().text().c_str());
    if (!session->starts_with("devkit-")) return state.SkipWithError("not a devkit session");
    if (!agent.finish()) return state.SkipWithError("the agent did not end cleanly");
  }
}

void BM_SessionRequestOverPipes(benchmark::State& state) {
  PipedAgent agent(agent_sandbox());
  if (!agent.started()) return state.SkipWithError("bubblewrap could not be started");
  const auto session = agent.handshake();
  if (!session) return state.SkipWithError(session.error().text().c_str());
  for (auto _ : state)
    for (int i = 0; i < kRequestBatch; ++i)
      if (auto answered = agent.set_mode(*session); !answered) return state.SkipWithError(answered.error().text().c_str());
  state.counters["per_request"] = benchmark::Counter(kRequestBatch, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// --- notifications through the client -----------------------------------------------------------

constexpr std::size_t kNotifications = 1000;  // per item; fewer than a stream keeps, so none is lost
constexpr std::string_view kSession = "s1";

// A text of `bytes` bytes as an agent writes it: words and line breaks, numbered by `n` in front.
std::string agent_text(std::size_t n, std::size_t bytes) {
  std::string text = fmt::format("{:06} ", n);
  static constexpr std::string_view kWords[] = {"the ", "session ", "writes ", "a ", "file ", "and ", "reads ", "it\n"};
  for (std::size_t i = 0; text.size() < bytes; ++i) text += kWords[(i * 5 + n) % std::size(kWords)];
  text.resize(bytes);
  return text;
}

std::string notification_line(std::size_t n, std::size_t bytes) {
  return json::write(bj::object{
      {"jsonrpc", "2.0"},
      {"method", "session/update"},
      {"params", bj::object{{"sessionId", kSession},
                            {"update", bj::object{{"sessionUpdate", "agent_message_chunk"},
                                                  {"content", bj::object{{"type", "text"}, {"text", agent_text(n, bytes)}}}}}}}});
}

// The text an agent_message_chunk carries, or none.
const bj::string* text_of(const client::JsonRpcNotification& notification) {
  if (!notification.params) return nullptr;
  boost::system::error_code ec;
  const bj::value* text = notification.params->find_pointer("/update/content/text", ec);
  return text != nullptr ? text->if_string() : nullptr;
}

// One item's event frames as the sidecar writes them, one after the other, and where each begins.
struct Frames {
  Bytes bytes;
  std::vector<std::size_t> starts;
  std::string last_text;

  Frames(std::size_t text_bytes, const sidecar::OwnershipScope& scope) {
    for (std::size_t n = 0; n < kNotifications; ++n) {
      const acp::AcpEvent event{acp::AcpSessionNotificationEvent{std::string(kSession), notification_line(n, text_bytes)}};
      const sidecar::ProtocolFrame frame{sidecar::EventFrame{
          sidecar::protocol_schema(), scope,
          sidecar::EventPayload{sidecar::ExtEnvelope{std::string(acp::acp_namespace), bare::encode(event)}}}};
      auto encoded = sidecar::WireFrameCodec{}.encode(frame);
      if (!encoded) continue;
      starts.push_back(bytes.size());
      bytes.append(encoded->span());
    }
    last_text = agent_text(kNotifications - 1, text_bytes);
  }
  std::span<const std::uint8_t> frame(std::size_t i) const {
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : bytes.size();
    return bytes.span().subspan(starts[i], end - starts[i]);
  }
};

// The VM client over the scripted sidecar in this process (as tests/client/sessions_test.cc builds
// it), with its event pump and the live session "s1".
struct ScriptedSession {
  std::unique_ptr<runtime::Runtime> rt = std::move(*runtime::Runtime::create({.loops = 2, .name = "session_bench"}));
  std::unique_ptr<testing::ScriptedSidecar> sidecar;
  std::unique_ptr<testing::ScriptedAcp> acp;
  client::Velkor vm;
  std::string error;  // why there is no session

  ScriptedSession() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      error = "no socket pair";
      return;
    }
    sidecar = std::make_unique<testing::ScriptedSidecar>(fds[1]);
    acp = std::make_unique<testing::ScriptedAcp>(*sidecar, &answer);
    auto transport =
        runtime::block_on(rt->loop(0), sidecar_client::SidecarTransport::over_socket(rt->loop(0), fds[0])).value();
    auto inner = std::make_shared<client::VelkorInner>();
    inner->transport = std::move(transport);
    inner->connection_id = "connection-1";
    inner->session_id = "session-1";
    inner->vm_id = "vm-1";
    inner->families.emplace<client::SessionsState>("");
    vm = client::Velkor(std::move(inner));
    auto created = std::move(runtime::block_on(rt->loop(1), [](client::Velkor vm) -> Task<client::ClientResult<std::string>> {
                               client::spawn_acp_event_pump(vm.shared());
                               co_return co_await client::Sessions(vm).create_session("mock", {});
                             }(vm)).value());
    if (!created) error = created.error().text();
    else if (*created != kSession) error = "another session: " + *created;
  }
  ~ScriptedSession() {
    vm = client::Velkor();
    rt->shutdown();
    acp.reset();
    sidecar.reset();
  }
  ScriptedSession(const ScriptedSession&) = delete;
  ScriptedSession& operator=(const ScriptedSession&) = delete;

  static std::optional<sidecar::ResponsePayload> answer(const acp::AcpRequest& request) {
    const std::string modes = R"({"currentModeId":"ask","availableModes":[{"id":"ask"},{"id":"code"}]})";
    if (std::holds_alternative<acp::AcpCreateSessionRequest>(request.value))
      return testing::ScriptedAcp::respond({acp::AcpSessionCreatedResponse{.session_id = std::string(kSession),
                                                                           .pid = 7,
                                                                           .modes = modes,
                                                                           .config_options = {},
                                                                           .agent_capabilities = R"({"loadSession":false})",
                                                                           .agent_info = R"({"name":"mock","version":"1"})"}});
    if (const auto* read = std::get_if<acp::AcpGetSessionStateRequest>(&request.value))
      return testing::ScriptedAcp::respond({acp::AcpSessionStateResponse{.session_id = read->session_id,
                                                                         .agent_type = "mock",
                                                                         .process_id = "agent-1",
                                                                         .pid = 7,
                                                                         .closed = false,
                                                                         .exit_code = std::nullopt,
                                                                         .modes = modes,
                                                                         .config_options = {},
                                                                         .agent_capabilities = R"({"loadSession":false})",
                                                                         .agent_info = R"({"name":"mock","version":"1"})"}});
    return std::nullopt;
  }
};

std::optional<ScriptedSession>& scripted_slot() {
  static std::optional<ScriptedSession> s;
  return s;
}
ScriptedSession& scripted_session() {
  auto& s = scripted_slot();
  if (!s) s.emplace();
  return *s;
}

// Empty when `events` gave `count` notifications, the last with `last_text`.
Task<std::string> read_stream(client::SessionEvents* events, std::size_t count, const std::string* last_text) {
  std::optional<client::JsonRpcNotification> last;
  for (std::size_t i = 0; i < count; ++i) {
    last = co_await events->next();
    if (!last) co_return "a stream ended early";
  }
  const bj::string* text = last ? text_of(*last) : nullptr;
  if (text == nullptr || *text != *last_text) co_return "a stream's last notification is not the one sent last";
  co_return std::string();
}

Task<std::string> read_streams(std::vector<client::SessionEvents*> streams, std::size_t count, const std::string* last_text) {
  std::vector<Task<std::string>> readers;
  readers.reserve(streams.size());
  for (client::SessionEvents* events : streams) readers.push_back(read_stream(events, count, last_text));
  auto read = co_await runtime::timeout(kAnswerLimit, runtime::all_of(std::move(readers)));
  if (!read) co_return "the streams did not get every notification in time";
  for (std::string& error : *read)
    if (!error.empty()) co_return std::move(error);
  co_return std::string();
}

void BM_NotificationsThroughClient(benchmark::State& state) {
  ScriptedSession& s = scripted_session();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const Frames frames(static_cast<std::size_t>(state.range(0)), client::wire_vm_ownership("connection-1", "session-1", "vm-1"));
  const auto stream_count = static_cast<std::size_t>(state.range(1));
  std::vector<client::SessionEvents> streams;
  for (std::size_t i = 0; i < stream_count; ++i) {
    auto opened = std::move(runtime::block_on(s.rt->loop(1), [](client::Velkor vm) -> Task<client::ClientResult<client::SessionEvents>> {
                              co_return client::Sessions(vm).on_session_event(std::string(kSession));
                            }(s.vm)).value());
    if (!opened) return state.SkipWithError(opened.error().text().c_str());
    streams.push_back(std::move(*opened));
  }
  std::vector<client::SessionEvents*> readers;
  readers.reserve(streams.size());
  for (auto& events : streams) readers.push_back(&events);
  for (auto _ : state) {
    // The streams wait before the first frame goes out.
    auto reading = runtime::spawn(s.rt->loop(1), read_streams(readers, kNotifications, &frames.last_text));
    s.sidecar->send_raw(frames.bytes.span());
    auto joined = runtime::block_on(s.rt->loop(1), [](runtime::JoinHandle<std::string> h) -> Task<std::string> {
      auto ended = co_await h.join();
      co_return ended.has_value() ? std::move(ended.value()) : std::string("the readers did not finish");
    }(std::move(reading)));
    if (!joined.has_value() || !joined.value().empty())
      return state.SkipWithError(joined.has_value() ? joined.value().c_str() : "the readers did not finish");
  }
  // The streams go on the loop that reads them.
  runtime::block_on(s.rt->loop(1), [](std::vector<client::SessionEvents> gone) -> Task<void> { co_return; }(std::move(streams)));
  state.counters["per_notification"] =
      benchmark::Counter(kNotifications, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_NotificationsDecodedAndCopied(benchmark::State& state) {
  const Frames frames(static_cast<std::size_t>(state.range(0)), client::wire_vm_ownership("connection-1", "session-1", "vm-1"));
  const auto stream_count = static_cast<std::size_t>(state.range(1));
  if (frames.starts.size() != kNotifications) return state.SkipWithError("a frame did not encode");
  const sidecar::WireFrameCodec codec;
  for (auto _ : state) {
    std::vector<std::optional<client::JsonRpcNotification>> last(stream_count);
    std::size_t count = 0;
    for (std::size_t i = 0; i < frames.starts.size(); ++i) {
      auto frame = codec.decode(frames.frame(i));
      if (!frame) return state.SkipWithError("a frame did not decode");
      const auto* event = std::get_if<sidecar::EventFrame>(&frame->value);
      const auto* envelope = event ? std::get_if<sidecar::ExtEnvelope>(&event->payload.value) : nullptr;
      if (envelope == nullptr) return state.SkipWithError("not an extension event");
      auto decoded = acp::event_from(*envelope);
      const auto* notification = decoded ? std::get_if<acp::AcpSessionNotificationEvent>(&decoded->value) : nullptr;
      if (notification == nullptr || notification->session_id != kSession) return state.SkipWithError("not a notification of the session");
      auto read = client::read_json_rpc_notification(notification->notification);
      if (!read) return state.SkipWithError(read.error().text().c_str());
      for (std::size_t j = 1; j < stream_count; ++j) last[j] = client::JsonRpcNotification(*read);
      last[0] = std::move(*read);
      ++count;
    }
    if (count != kNotifications) return state.SkipWithError("notifications went missing");
    for (const auto& l : last) {
      const bj::string* text = l ? text_of(*l) : nullptr;
      if (text == nullptr || *text != frames.last_text) return state.SkipWithError("the last notification is not the one sent last");
    }
  }
  state.counters["per_notification"] =
      benchmark::Counter(kNotifications, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_NotificationsThroughClient)->ArgsProduct({{100, 8192}, {1, 3, 10}})->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NotificationsDecodedAndCopied)->ArgsProduct({{100, 8192}, {1, 3, 10}})->UseRealTime()->Unit(benchmark::kMicrosecond);

// Only where a VM's sandbox can be made here, and the devkit agent is in the agents folder.
std::string sandbox_missing() {
  if (auto ok = devkit::VmSandbox::available(devkit::default_launcher()); !ok) return ok.error().text();
  struct stat st{};
  const std::string agent = std::string(DEV_AGENTS_DIR) + "/velkor-agent-devkit";
  if (::stat(agent.c_str(), &st) != 0) return "the devkit agent is not at " + agent;
  return {};
}

void register_sandbox_benchmarks() {
  benchmark::RegisterBenchmark("BM_CreateSessionThroughClient", BM_CreateSessionThroughClient)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_CreateSessionOverPipes", BM_CreateSessionOverPipes)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_SessionRequestThroughClient", BM_SessionRequestThroughClient)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_SessionRequestOverPipes", BM_SessionRequestOverPipes)->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace
}  // namespace velkor

int main(int argc, char** argv) {
  if (const std::string missing = velkor::sandbox_missing(); missing.empty())
    velkor::register_sandbox_benchmarks();
  else
    std::fprintf(stderr, "session_bench: the devkit agent's benchmarks are skipped: %s\n", missing.c_str());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  velkor::scripted_slot().reset();
  velkor::devkit_slot().reset();
  return 0;
}
