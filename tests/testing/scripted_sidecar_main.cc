// The scriptable sidecar as a process of its own, for tests that need a real child (to kill it, to see
// it exit, or to stand behind the built plug-in). It serves its standard input and output like the
// devkit sidecar (settings from the same environment variables), except as its arguments say:
//   --hold            every request but authentication is left unanswered
//   --exit-after N    it exits, without answering, when request N+1 arrives
//   --record FILE     every frame it receives is appended to FILE as one line of hex, before it is
//                     answered
//   --unready N       the first N VMs it creates never report ready
//   --decoys          each creation's answer is followed by events that are not the new VM's ready
//                     event (another VM's, one under the session's scope, the VM's own in every other
//                     state); the ready event, when it comes, follows them under a scope whose
//                     connection and session ids are not the VM's
//   --reject-create   every creation is rejected
//   --reject-tools    every registration of host toolkits after the first is rejected
//   --bridge-call     a creation is answered only once the JS-bridge call it makes under the new
//                     session's scope has been answered
//   --project         the configure answer projects two commands of one name and one agent
//   --calls FILE      once a VM is being configured, makes the JS-bridge calls of FILE one after the
//                     other (each when the one before has been answered); a line is
//                     "SCOPE OPERATION ARGS": SCOPE is vm, session, connection (the VM's own ids),
//                     foreign (a session of nobody's) or other-vm (the VM's connection and session with
//                     a VM id of nobody's), ARGS the rest of the line, sent as it is. The OPERATION
//                     host_callback makes a host callback request instead: ARGS is its callback key,
//                     then its input
//   --acp             answers the ACP side as one agent would: every creation starts the session
//                     "s1" of agent type "mock", its state reads, JSON-RPC requests and closes
//                     succeed. A session/prompt says "Hello" in two agent_message_chunk notifications
//                     ("Hel", "lo", each a session/update event under the request's scope) and is
//                     answered {"jsonrpc":"2.0","id":0,"result":{"stopReason":"end_turn"}}; any other
//                     JSON-RPC request {"jsonrpc":"2.0","id":1,"result":{}}
//   --acp-callbacks FILE
//                     with --acp: what the agent does while it serves a JSON-RPC request. Each line
//                     (blank ones and those beginning with "#" aside) is "METHOD ACTION ARGS", METHOD
//                     the request's method ("session/prompt", ...):
//                       METHOD answer TEXT
//                         the request is answered with the response text TEXT instead
//                       METHOD rejected CODE MESSAGE
//                         the request is refused: RejectedResponse {CODE, MESSAGE}
//                       METHOD envelope HEX NAMESPACE
//                         the answer is an envelope of NAMESPACE (the rest of the line, blanks
//                         included) holding the bytes HEX (none for an empty "-")
//                       METHOD disposed
//                         the answer is VmDisposedResponse {the request's VM}
//                       METHOD chunks N SIZE
//                         the agent says N agent_message_chunk notifications of SIZE bytes each
//                         (testing/scripted_chunks.h), in place of a prompt's "Hel" and "lo": their
//                         frames are encoded once for each scope and session and go out in one
//                         write, so that a flood costs the sidecar next to nothing
//                       METHOD permission SCOPE SESSION PERMISSION_ID PARAMS
//                         an AcpPermissionCallback {SESSION, PERMISSION_ID, PARAMS}
//                       METHOD host SCOPE SESSION REQUEST
//                         an AcpHostRequestCallback {SESSION, REQUEST}
//                       METHOD raw SCOPE NAMESPACE HEX
//                         an envelope of NAMESPACE holding the bytes HEX (none for an empty "-")
//                     SCOPE as for --calls (the request's own ids); a SESSION of "" is the empty
//                     text; PARAMS and REQUEST are the rest of the line, sent as they are. When a
//                     request of METHOD comes (its notifications sent), its callbacks go out in the
//                     file's order, each once the one before has been answered (a raw one is not
//                     waited for), and the request is answered after the last answer. Of the
//                     lines that answer (answer, rejected, envelope, disposed) the requests of one
//                     METHOD take one each, in the file's order, and the last one also every request
//                     after
//   --programs FILE   runs guest programs (testing/scripted_programs.h): each non-empty line
//                     "NAME: STEPS" defines the program of command NAME. The options above that
//                     choose how requests are answered at all (--hold, --exit-after, --bridge-call) do
//                     not apply with it; the others do
// Tests start it through a generated wrapper script, since a sidecar is started without arguments.

#include "acp-protocol/messages.h"
#include "codec/bare.h"
#include "codec/json.h"
#include "sidecar-protocol/wire.h"
#include "testing/scripted_chunks.h"
#include "testing/scripted_programs.h"
#include "testing/scripted_sidecar.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <optional>
#include <sstream>
#include <string>
#include <vector>
#include <string_view>

namespace {

using namespace velkor::sidecar;
using velkor::testing::ScriptedPrograms;
using velkor::Bytes;
using velkor::testing::ScriptedSidecar;

struct Options {
  bool hold = false;
  long exit_after = -1;
  const char* record = nullptr;
  long unready = 0;
  bool decoys = false;
  bool reject_create = false;
  bool reject_tools = false;
  bool bridge_call = false;
  bool project = false;
  const char* calls = nullptr;
  const char* programs = nullptr;
  bool acp = false;
  const char* acp_callbacks = nullptr;
};

struct Call {
  std::string scope, operation, args;
};

std::vector<Call> read_calls(const char* path) {
  std::vector<Call> out;
  if (path == nullptr) return out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    Call c;
    words >> c.scope >> c.operation;
    std::getline(words >> std::ws, c.args);
    if (!c.operation.empty()) out.push_back(std::move(c));
  }
  return out;
}

OwnershipScope call_scope(const std::string& scope, const VmOwnership& vm) {
  if (scope == "session") return OwnershipScope{Session{vm.connection_id, vm.session_id}};
  if (scope == "connection") return OwnershipScope{Connection{vm.connection_id}};
  if (scope == "foreign") return OwnershipScope{Session{vm.connection_id, "session-of-nobody"}};
  if (scope == "other-vm") return OwnershipScope{VmOwnership{vm.connection_id, vm.session_id, vm.vm_id + "-other"}};
  return OwnershipScope{vm};
}

Options read_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--hold") o.hold = true;
    else if (arg == "--exit-after" && has_value) o.exit_after = std::atol(argv[++i]);
    else if (arg == "--record" && has_value) o.record = argv[++i];
    else if (arg == "--unready" && has_value) o.unready = std::atol(argv[++i]);
    else if (arg == "--decoys") o.decoys = true;
    else if (arg == "--reject-create") o.reject_create = true;
    else if (arg == "--reject-tools") o.reject_tools = true;
    else if (arg == "--bridge-call") o.bridge_call = true;
    else if (arg == "--project") o.project = true;
    else if (arg == "--acp") o.acp = true;
    else if (arg == "--calls" && has_value) o.calls = argv[++i];
    else if (arg == "--programs" && has_value) o.programs = argv[++i];
    else if (arg == "--acp-callbacks" && has_value) o.acp_callbacks = argv[++i];
  }
  return o;
}

EventPayload lifecycle(VmLifecycleState state) { return EventPayload{VmLifecycleEvent{state}}; }

ProtocolFrame event(OwnershipScope scope, EventPayload payload) {
  return ProtocolFrame{EventFrame{protocol_schema(), std::move(scope), std::move(payload)}};
}

// The frames of one creation under --unready and --decoys: the core's ready event (first, before the
// answer) goes; decoys and a ready event under foreign ids may follow the answer.
void rewrite_creation(const RequestFrame& request, std::vector<ProtocolFrame>& out, bool ready, bool decoys) {
  const auto& session = std::get<Session>(request.ownership.value);
  std::string vm_id;
  for (const auto& f : out)
    if (const auto* r = std::get_if<ResponseFrame>(&f.value))
      if (const auto* created = std::get_if<VmCreatedResponse>(&r->payload.value)) vm_id = created->vm_id;
  std::erase_if(out, [](const ProtocolFrame& f) { return std::holds_alternative<EventFrame>(f.value); });
  if (vm_id.empty()) return;  // not created: nothing to announce
  const OwnershipScope own{VmOwnership{session.connection_id, session.session_id, vm_id}};
  if (decoys) {
    out.push_back(event(OwnershipScope{VmOwnership{session.connection_id, session.session_id, vm_id + "-other"}},
                        lifecycle(VmLifecycleState::Ready)));
    out.push_back(event(OwnershipScope{session}, lifecycle(VmLifecycleState::Ready)));
    for (auto state : {VmLifecycleState::State0, VmLifecycleState::State2, VmLifecycleState::State3,
                       VmLifecycleState::State4})
      out.push_back(event(own, lifecycle(state)));
  }
  if (!ready) return;
  if (!decoys) {
    out.insert(out.begin(), event(own, lifecycle(VmLifecycleState::Ready)));
    return;
  }
  out.push_back(event(OwnershipScope{VmOwnership{"another-connection", "another-session", vm_id}},
                      lifecycle(VmLifecycleState::Ready)));
}

void project(std::vector<ProtocolFrame>& out) {
  for (auto& f : out)
    if (auto* r = std::get_if<ResponseFrame>(&f.value))
      if (auto* configured = std::get_if<VmConfiguredResponse>(&r->payload.value)) {
        configured->projected_commands = {{"tool", "/opt/a/tool"}, {"other", "/opt/other"}, {"tool", "/opt/b/tool"}};
        configured->agents = {{"agent-1", "/opt/agent/acp.js", "/opt/agent/adapter.js"}};
      }
}

// What --acp-callbacks says of the JSON-RPC requests of one method.
struct AcpCallbackLine {
  std::string scope;  // as for --calls
  ExtEnvelope envelope;
  bool waited = true;  // a raw one is not
};
// One answer to a JSON-RPC request, of the request's scope and the request.
using AcpAnswer = std::function<ResponsePayload(const OwnershipScope&, const velkor::acp::AcpSessionRequest&)>;
struct AcpMethodScript {
  std::vector<AcpAnswer> answers;  // in turn; the last stays
  std::size_t chunks = 0;  // a flood of this many chunks, with --acp-callbacks "chunks"
  std::size_t chunk_bytes = 0;
  std::vector<AcpCallbackLine> callbacks;
  std::atomic<std::size_t> answered{0};  // requests answered so far (the reading and the main thread answer)
};
using AcpScript = std::map<std::string, AcpMethodScript>;  // by method

ResponsePayload acp_payload(const velkor::acp::AcpResponse& answer) {
  return ResponsePayload{
      ExtEnvelope{.namespace_ = std::string(velkor::acp::acp_namespace), .payload = velkor::bare::encode(answer)}};
}

std::optional<Bytes> bytes_of_hex(std::string_view hex) {
  if (hex == "-") return Bytes();
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned byte = 0;
    const auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, byte, 16);
    if (ec != std::errc{} || end != hex.data() + i + 2) return std::nullopt;
    out.push_back(static_cast<char>(byte));
  }
  return Bytes(std::string_view(out));
}

// Reads the script of --acp-callbacks; false, with the reason on standard error, when a line is malformed.
bool read_acp_script(const char* path, AcpScript& script) {
  namespace acp = velkor::acp;
  std::ifstream in(path);
  if (!in) {
    std::cerr << "scripted-sidecar: cannot read " << path << "\n";
    return false;
  }
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string method, action;
    words >> method >> action;
    if (method.empty() || method[0] == '#') continue;
    auto word = [&] {
      std::string w;
      words >> w;
      return w == "\"\"" ? std::string() : w;
    };
    auto rest = [&] {
      std::string r;
      std::getline(words >> std::ws, r);
      return r;
    };
    AcpMethodScript& of = script[method];
    auto envelope = [](const acp::AcpCallback& callback) {
      return ExtEnvelope{.namespace_ = std::string(acp::acp_namespace), .payload = velkor::bare::encode(callback)};
    };
    if (action == "answer") {
      of.answers.emplace_back([text = rest()](const OwnershipScope&, const acp::AcpSessionRequest& request) {
        return acp_payload({acp::AcpSessionRpcResponse{request.session_id, text}});
      });
    } else if (action == "rejected") {
      std::string code = word();
      of.answers.emplace_back([code, message = rest()](const OwnershipScope&, const acp::AcpSessionRequest&) {
        return velkor::devkit::rejected(code, message);
      });
    } else if (action == "envelope") {
      auto bytes = bytes_of_hex(word());
      if (!bytes) {
        std::cerr << "scripted-sidecar: expected hex digits, got: " << line << "\n";
        return false;
      }
      std::string ns;
      if (words.peek() == ' ') words.get();  // the one blank before the namespace; the rest is the namespace
      std::getline(words, ns);
      of.answers.emplace_back([payload = std::move(*bytes), ns](const OwnershipScope&, const acp::AcpSessionRequest&) {
        return ResponsePayload{ExtEnvelope{.namespace_ = ns, .payload = payload}};
      });
    } else if (action == "disposed") {
      of.answers.emplace_back([](const OwnershipScope& scope, const acp::AcpSessionRequest&) {
        const auto* vm = std::get_if<VmOwnership>(&scope.value);
        return ResponsePayload{VmDisposedResponse{vm != nullptr ? vm->vm_id : std::string()}};
      });
    } else if (action == "chunks") {
      if (!(words >> of.chunks >> of.chunk_bytes) || of.chunks == 0 || of.chunk_bytes < 7) {
        std::cerr << "scripted-sidecar: expected METHOD chunks N SIZE (N > 0, SIZE >= 7), got: " << line << "\n";
        return false;
      }
    } else if (action == "permission") {
      std::string scope = word(), session = word(), permission = word();
      of.callbacks.push_back({std::move(scope), envelope({acp::AcpPermissionCallback{session, permission, rest()}})});
    } else if (action == "host") {
      std::string scope = word(), session = word();
      of.callbacks.push_back({std::move(scope), envelope({acp::AcpHostRequestCallback{session, rest()}})});
    } else if (action == "raw") {
      std::string scope = word(), ns = word();
      auto bytes = bytes_of_hex(word());
      if (!bytes) {
        std::cerr << "scripted-sidecar: expected hex digits, got: " << line << "\n";
        return false;
      }
      of.callbacks.push_back({std::move(scope), ExtEnvelope{.namespace_ = ns, .payload = std::move(*bytes)}, false});
    } else {
      std::cerr << "scripted-sidecar: expected METHOD answer|rejected|envelope|disposed|permission|host|raw ..., got: "
                << line << "\n";
      return false;
    }
  }
  return true;
}

// The answer of the --acp agent to its JSON-RPC request `request`, made under `scope`.
ResponsePayload rpc_answer(const OwnershipScope& scope, const velkor::acp::AcpSessionRequest& request, AcpScript& script) {
  namespace acp = velkor::acp;
  const auto it = script.find(request.method);
  if (it != script.end() && !it->second.answers.empty()) {
    const auto& answers = it->second.answers;
    return answers[std::min(it->second.answered++, answers.size() - 1)](scope, request);
  }
  std::string text = request.method == "session/prompt" ? R"({"jsonrpc":"2.0","id":0,"result":{"stopReason":"end_turn"}})"
                                                        : R"({"jsonrpc":"2.0","id":1,"result":{}})";
  return acp_payload({acp::AcpSessionRpcResponse{request.session_id, std::move(text)}});
}

// The JSON-RPC requests of the --acp agent whose callbacks are going out, by the id of the callback
// each waits for: started on the reading thread, carried on by the main thread.
class CallbackRuns {
 public:
  CallbackRuns(ScriptedSidecar& sidecar, AcpScript& script) : sidecar_(sidecar), script_(script) {}

  // The frames that go out first for a request with callbacks.
  std::vector<ProtocolFrame> start(RequestFrame request, velkor::acp::AcpSessionRequest rpc,
                                   const std::vector<AcpCallbackLine>& callbacks) {
    std::lock_guard lock(mutex_);
    return go_on(Run{std::move(request), std::move(rpc), &callbacks});
  }
  // The frames that go out once the sidecar's request `id` has been answered; none when no request
  // waits for that answer.
  std::optional<std::vector<ProtocolFrame>> answered(std::int64_t id) {
    std::lock_guard lock(mutex_);
    const auto it = runs_.find(id);
    if (it == runs_.end()) return std::nullopt;
    Run run = std::move(it->second);
    runs_.erase(it);
    return go_on(std::move(run));
  }

 private:
  struct Run {
    RequestFrame request;
    velkor::acp::AcpSessionRequest rpc;
    const std::vector<AcpCallbackLine>* callbacks;
    std::size_t next = 0;
  };

  // The callbacks up to the next one to wait for (the run filed under its id), or the answer.
  std::vector<ProtocolFrame> go_on(Run run) {
    std::vector<ProtocolFrame> out;
    const auto& vm = std::get<VmOwnership>(run.request.ownership.value);
    while (run.next < run.callbacks->size()) {
      const AcpCallbackLine& line = (*run.callbacks)[run.next++];
      const std::int64_t id = sidecar_.next_request_id();
      out.push_back(ProtocolFrame{SidecarRequestFrame{protocol_schema(), id, call_scope(line.scope, vm),
                                                      SidecarRequestPayload{line.envelope}}});
      if (line.waited) {
        runs_.emplace(id, std::move(run));
        return out;
      }
    }
    out.push_back(velkor::devkit::answer_frame(run.request, rpc_answer(run.request.ownership, run.rpc, script_)));
    return out;
  }

  ScriptedSidecar& sidecar_;
  AcpScript& script_;
  std::mutex mutex_;
  std::map<std::int64_t, Run> runs_;
};

// The bytes of the event frames of a flood of chunks, kept for the last scope and session asked for.
// Used on the sidecar's reading thread alone.
class Floods {
 public:
  std::span<const std::uint8_t> bytes(const OwnershipScope& scope, const std::string& session, std::size_t chunks,
                                      std::size_t chunk_bytes) {
    namespace acp = velkor::acp;
    if (!kept_ || kept_->scope != scope || kept_->session != session || kept_->chunks != chunks ||
        kept_->chunk_bytes != chunk_bytes) {
      kept_.emplace(Kept{scope, session, chunks, chunk_bytes, {}});
      for (std::size_t n = 0; n < chunks; ++n) {
        const acp::AcpEvent said{acp::AcpSessionNotificationEvent{
            session, velkor::testing::scripted_chunk_notification(session, velkor::testing::scripted_chunk_text(n, chunk_bytes))}};
        const auto frame = WireFrameCodec{}.encode(event(
            scope, EventPayload{ExtEnvelope{.namespace_ = std::string(acp::acp_namespace), .payload = velkor::bare::encode(said)}}));
        if (frame) kept_->bytes.append(frame->span());
      }
    }
    return kept_->bytes.span();
  }

 private:
  struct Kept {
    OwnershipScope scope;
    std::string session;
    std::size_t chunks, chunk_bytes;
    Bytes bytes;
  };
  std::optional<Kept> kept_;
};

// The frames of the --acp agent for one ACP request: its notifications, then its answer or, for a
// JSON-RPC request with callbacks under a VM's scope, the first of those. None for a request of
// another kind. A flood of chunks is sent here and now, before what is handed back.
std::optional<std::vector<ProtocolFrame>> acp_frames(const RequestFrame& request, AcpScript& script,
                                                     CallbackRuns& runs, ScriptedSidecar& sidecar, Floods& floods) {
  namespace acp = velkor::acp;
  const auto* envelope = std::get_if<ExtEnvelope>(&request.payload.value);
  if (envelope == nullptr || envelope->namespace_ != acp::acp_namespace) return std::nullopt;
  auto decoded = velkor::bare::decode<acp::AcpRequest>(envelope->payload.span());
  if (!decoded) return std::vector{velkor::devkit::answer_frame(request, velkor::devkit::rejected("EINVAL", "not an ACP request"))};
  if (const auto* rpc = std::get_if<acp::AcpSessionRequest>(&decoded->value)) {
    std::vector<ProtocolFrame> out;
    const auto say = [&](std::string_view text) {
      const acp::AcpEvent said{acp::AcpSessionNotificationEvent{
          rpc->session_id, velkor::testing::scripted_chunk_notification(rpc->session_id, text)}};
      out.push_back(event(request.ownership, EventPayload{ExtEnvelope{.namespace_ = std::string(acp::acp_namespace),
                                                                      .payload = velkor::bare::encode(said)}}));
    };
    const auto it = script.find(rpc->method);
    if (it != script.end() && it->second.chunks > 0) {
      sidecar.send_raw(floods.bytes(request.ownership, rpc->session_id, it->second.chunks, it->second.chunk_bytes));
    } else if (rpc->method == "session/prompt") {
      for (const char* chunk : {"Hel", "lo"}) say(chunk);
    }
    if (it == script.end() || it->second.callbacks.empty() || !std::holds_alternative<VmOwnership>(request.ownership.value)) {
      out.push_back(velkor::devkit::answer_frame(request, rpc_answer(request.ownership, *rpc, script)));
      return out;
    }
    for (ProtocolFrame& frame : runs.start(request, *rpc, it->second.callbacks)) out.push_back(std::move(frame));
    return out;
  }
  const auto answer = std::visit(
      [](const auto& r) -> acp::AcpResponse {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, acp::AcpCreateSessionRequest>) {
          return {acp::AcpSessionCreatedResponse{"s1", 7, std::nullopt, {}, R"({"loadSession":false})", R"({"name":"mock"})"}};
        } else if constexpr (std::is_same_v<R, acp::AcpGetSessionStateRequest>) {
          return {acp::AcpSessionStateResponse{r.session_id, "mock", "agent-1", 7, false, std::nullopt, std::nullopt, {},
                                               R"({"loadSession":false})", R"({"name":"mock"})"}};
        } else if constexpr (std::is_same_v<R, acp::AcpCloseSessionRequest>) {
          return {acp::AcpSessionClosedResponse{r.session_id}};
        } else {
          return {acp::AcpErrorResponse{"ENOTSUP", "not served"}};
        }
      },
      decoded->value);
  return std::vector{velkor::devkit::answer_frame(request, acp_payload(answer))};
}

// Defines the programs of FILE; false, with the reason on standard error, when one is malformed.
bool define_programs(ScriptedPrograms& programs, const char* path) {
  std::ifstream in(path);
  if (!in) {
    std::cerr << "scripted-sidecar: cannot read " << path << "\n";
    return false;
  }
  for (std::string line; std::getline(in, line);) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    const auto colon = line.find(':');
    const auto name_start = line.find_first_not_of(" \t");
    const auto name_end = colon == std::string::npos ? colon : line.find_last_not_of(" \t", colon - 1);
    if (colon == std::string::npos || name_start >= colon || name_end == std::string::npos) {
      std::cerr << "scripted-sidecar: expected NAME: STEPS, got: " << line << "\n";
      return false;
    }
    try {
      programs.define(line.substr(name_start, name_end + 1 - name_start), line.substr(colon + 1));
    } catch (const std::invalid_argument& e) {
      std::cerr << "scripted-sidecar: " << e.what() << "\n";
      return false;
    }
  }
  return true;
}

void append_hex_line(int fd, std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string line;
  line.reserve(bytes.size() * 2 + 1);
  for (const std::uint8_t b : bytes) {
    line += kDigits[b >> 4];
    line += kDigits[b & 15];
  }
  line += '\n';
  (void)!::write(fd, line.data(), line.size());  // O_APPEND: one line per write
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = read_options(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  ScriptedSidecar sidecar(::dup(STDIN_FILENO), velkor::devkit::SidecarSettings::from_env(), /*start_paused=*/true);
  if (options.record != nullptr) {
    const int fd = ::open(options.record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) sidecar.set_recorder([fd](std::span<const std::uint8_t> bytes) { append_hex_line(fd, bytes); });
  }
  std::unique_ptr<ScriptedPrograms> programs;
  if (options.programs != nullptr) {
    programs = std::make_unique<ScriptedPrograms>(sidecar);
    if (!define_programs(*programs, options.programs)) return 2;
  }
  AcpScript acp_script;
  if (options.acp_callbacks != nullptr && !read_acp_script(options.acp_callbacks, acp_script)) return 2;
  CallbackRuns runs(sidecar, acp_script);
  Floods floods;
  std::atomic<long> seen{0};
  const ScriptedSidecar::Script script = [&](const RequestFrame& request) {
    if (options.exit_after >= 0 && ++seen > options.exit_after) std::_Exit(0);
    const bool creation = std::holds_alternative<CreateVmRequest>(request.payload.value);
    if (options.hold && !std::holds_alternative<AuthenticateRequest>(request.payload.value))
      return ScriptedSidecar::Reaction::Hold;
    if (creation && options.bridge_call) {
      const std::int64_t id = sidecar.next_request_id();
      const std::string call = "call-" + std::to_string(id);
      sidecar.send(ProtocolFrame{SidecarRequestFrame{
          protocol_schema(), id, request.ownership,
          SidecarRequestPayload{JsBridgeCallRequest{call, "root", "readdir", R"({"path":"/"})"}}}});
      return ScriptedSidecar::Reaction::Hold;
    }
    return ScriptedSidecar::Reaction::Answer;
  };
  if (!programs) sidecar.set_script(script);  // the programs answer for themselves
  long creations = 0;
  long registrations = 0;
  const ScriptedSidecar::Rewrite rewrite = [&](const RequestFrame& request, std::vector<ProtocolFrame>& out) {
    if (std::holds_alternative<RegisterHostCallbacksRequest>(request.payload.value) && options.reject_tools &&
        ++registrations > 1) {
      out = {velkor::devkit::answer_frame(request, velkor::devkit::rejected("EPERM", "no more toolkits here"))};
      return;
    }
    if (std::holds_alternative<CreateVmRequest>(request.payload.value)) {
      if (options.reject_create) {
        out = {velkor::devkit::answer_frame(request, velkor::devkit::rejected("unavailable", "no room for another VM"))};
        return;
      }
      const bool ready = ++creations > options.unready;
      if (options.decoys || !ready) rewrite_creation(request, out, ready, options.decoys);
    }
    if (options.project) project(out);
    if (options.acp)
      if (auto frames = acp_frames(request, acp_script, runs, sidecar, floods)) out = std::move(*frames);
  };
  if (programs) programs->set_fallback_rewrite(rewrite);
  else sidecar.set_rewrite(rewrite);
  sidecar.resume_reading();
  // A held creation waits for the answer to its JS-bridge call; the calls of --calls go one by one,
  // for each VM being configured.
  const std::vector<Call> calls = read_calls(options.calls);
  std::optional<VmOwnership> calling;  // the VM the calls are made for
  std::size_t next = 0;
  std::int64_t last_call = 0;  // the id of the call made last
  const auto call_next = [&] {
    if (!calling || next == calls.size()) return;
    const Call& c = calls[next];
    const std::int64_t id = last_call = sidecar.next_request_id();
    ++next;
    SidecarRequestPayload payload{JsBridgeCallRequest{"call-" + std::to_string(id), "root", c.operation, c.args}};
    if (c.operation == "host_callback") {
      const std::size_t space = std::min(c.args.find(' '), c.args.size());
      payload = SidecarRequestPayload{HostCallbackRequest{"invocation-" + std::to_string(id), c.args.substr(0, space),
                                                          c.args.substr(std::min(space + 1, c.args.size())), 1000}};
    }
    sidecar.send(ProtocolFrame{SidecarRequestFrame{protocol_schema(), id, call_scope(c.scope, *calling), std::move(payload)}});
  };
  for (std::size_t read = 0; sidecar.wait_received(read + 1, std::chrono::hours(1));) {
    const auto frames = sidecar.received_from(read);
    for (const ProtocolFrame& received : frames) {
      ++read;
      const auto& frame = received.value;
      if (const auto* answer = std::get_if<SidecarResponseFrame>(&frame)) {
        if (options.bridge_call)
          for (const auto id : sidecar.held()) sidecar.release(id);
        if (auto next_frames = runs.answered(answer->request_id)) {
          for (const ProtocolFrame& f : *next_frames) sidecar.send(f);
        } else if (answer->request_id == last_call) {
          call_next();
        }
      } else if (const auto* request = std::get_if<RequestFrame>(&frame)) {
        if (std::holds_alternative<ConfigureVmRequest>(request->payload.value) && !calls.empty()) {
          calling = std::get<VmOwnership>(request->ownership.value);
          next = 0;
          call_next();
        }
      }
    }
  }
  return 0;
}
