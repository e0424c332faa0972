// The agent sessions of one VM: coding agents started in the VM's sandbox (vm_processes.h), each a
// program of the agents folder that speaks JSON-RPC on its standard input and output, one JSON object
// a line (agent_lines.h).
//
//   request                     answer
//   AcpCreateSessionRequest     AcpSessionCreatedResponse, once the agent has answered its handshake
//   AcpSessionRequest           AcpSessionRpcResponse: the agent's answer line as it came
//   AcpGetSessionStateRequest   AcpSessionStateResponse
//   AcpCloseSessionRequest      AcpSessionClosedResponse, once the agent has ended
//   any other                   AcpErrorResponse {"ENOSYS", "<variant> is not served here"}
//
// Creation. The type must be a plain name (1 to 64 letters, digits, "-", "_"), else {"EINVAL",
// "invalid agent type: T"}; the program is velkor-agent-T of the agents folder, else {"ENOENT", "no
// agent of type T"}. The sandbox shows the folder read-only at /opt/velkor/agents, and the agent runs
// there as any program of the VM does: the request's arguments, its env (plus
// VELKOR_AGENT_INSTRUCTIONS with the additional instructions, when there are some) and its working
// directory ({"EINVAL", ...} for client capabilities or MCP servers that are not JSON; a start the
// sandbox refuses is answered with its errno word and text). The handshake is `initialize`
// {protocolVersion, clientCapabilities}, then `session/new` {cwd, mcpServers}, each answered within
// `handshake_limit` or {"ETIMEDOUT", "agent did not answer METHOD within N s"}; an error answer gives
// {"EPROTO", "METHOD failed: MESSAGE"}, an exit {"EPIPE", "agent exited with code N before answering
// METHOD"}, a session id already live in the VM {"EEXIST", "session S exists"}. A failed creation
// stops its agent. The answer carries the session id, the agent's pid in the VM, and the modes,
// config options, agent capabilities and agent info it reported (as JSON texts; agent info absent
// when absent or null). Each agent has a process id "agent-N", N counting from 1 in each VM.
//
// Requests. A session request goes to the agent under an id of the sidecar's own, its params with
// "sessionId" added when they are an object without one ({"sessionId": S} when there are none). An
// unknown session is {"ENOENT", "no session S"}; one whose agent has ended or is being closed,
// {"EPIPE", ...}; params that are not JSON, {"EINVAL", ...}. The state is the handshake's, changed
// by the agent's "session/update" notifications of kinds "current_mode_update" (currentModeId) and
// "config_option_update" or "config_options_update" (configOptions), and by session/set_mode {modeId}
// and session/set_config_option {configId, value} that the agent answered with a result; once the
// agent has ended it is closed, with the exit code. A close ends the agent's input, sends SIGTERM,
// SIGKILL after `close_grace`, and is answered once the agent has ended (a session whose agent has
// ended already is closed at once); the session is forgotten then.
//
// Events go to the sink in the order the agent wrote them (on each of its outputs), each before any
// answer the agent wrote after it: AcpSessionNotificationEvent for each notification line (those that come before session/new
// is answered follow its answer, 16 MiB of them at most), AcpAgentStderrEvent for each chunk of its standard error (with an
// empty session id until the session is created), and AcpAgentExitedEvent for an exit nobody asked
// for (the code as a shell tells it, restart "never", 0, 0), after which the agent's waiting
// requests are answered {"EPIPE", "agent exited with code N before answering METHOD"}. Lines that are
// not JSON-RPC, answers to ids nobody waits for, and lines longer than `max_line_bytes` are dropped
// with a line on standard error.
//
// Requests of the agent to its client (a line with "method" and "id": a permission question, files,
// terminals) go to the client as they come, each as an AcpHostRequestCallback {the session's id (empty
// until the session is created, as for standard error), the line as the agent wrote it}, and nobody
// waits for their answers: a request that is never answered holds back neither the agent's other
// requests nor anything else. An answer's response text goes to the agent's input as one line (its
// line breaks, which JSON reads as white space, made blanks). When the agent ends, and with the
// VmAgents, the requests still unanswered are forgotten: an answer that comes later reaches nobody.
//
// Threads: `handle` is called from one thread (the sidecar's reader) and never waits on an agent;
// creations and closes wait on threads of their own; output, exits and the answers they make come from
// the sandbox's thread. The answers and events may come from any of those; so may the client's
// `ask` and `forget`, never under a lock of the VmAgents, which the replies it is given may take. The destructor kills every
// agent, answers what still waits ({"EPIPE", "the VM's agents are stopped"}) and joins its threads; it
// must run before the VmProcesses it was given goes.
#pragma once

#include "acp-protocol/messages.h"
#include "devkit/sidecar/vm_processes.h"
#include "sidecar-protocol/events.h"
#include "support/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace velkor::devkit {

struct AgentsOptions {
  std::string agents_dir;  // on the host; what the sandbox shows at /opt/velkor/agents
  std::size_t max_line_bytes = std::size_t{16} << 20;
  std::chrono::milliseconds handshake_limit = std::chrono::seconds(30);
  std::chrono::milliseconds close_grace = std::chrono::seconds(2);
};

// How an agent's requests reach the sidecar's client: a callback request of the sidecar's own, sent
// at once, and its answer later, or never.
class AgentClient {
 public:
  // The response text of an answer; called at most once, on any thread.
  using Reply = std::function<void(std::string response)>;

  // Sends `callback`; `reply` gets the answer's response text (an answer without one is the
  // client's own business: nothing comes). The id is for `forget`; 0 when the callback could not go
  // out, and then `reply` is never called.
  virtual std::int64_t ask(acp::AcpHostRequestCallback callback, Reply reply) = 0;
  // Lets go of `reply` of `id`, which is then never called unless it is running already.
  virtual void forget(std::int64_t id) = 0;

 protected:
  ~AgentClient() = default;
};

// The response text of the answer to an AcpHostRequestCallback, or why the answer holds none: it is
// no ExtEnvelope, of another namespace, no AcpCallbackResponse, the answer to a permission callback,
// or one without a response.
Result<std::string> host_request_response(const sidecar::SidecarResponsePayload& answer);

// The agents folder of VELKOR_DEV_SIDECAR_AGENTS, else "agents" beside the folder of this program's
// own folder (a build's bin/ and agents/).
std::string default_agents_dir();

class VmAgents {
 public:
  using Answer = std::function<void(acp::AcpResponse)>;
  using EventSink = std::function<void(acp::AcpEvent)>;

  // `vm` and `client` must outlive the object.
  VmAgents(VmProcesses& vm, EventSink sink, AgentClient& client, AgentsOptions options);
  VmAgents(const VmAgents&) = delete;
  VmAgents& operator=(const VmAgents&) = delete;
  ~VmAgents();

  // Answers `request` through `answer`, once.
  void handle(acp::AcpRequest request, Answer answer);

  struct State;
  struct Agent;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velkor::devkit
