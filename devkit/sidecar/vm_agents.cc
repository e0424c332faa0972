/*
 * Runs a VM's agents as guest programs and speaks JSON-RPC with them, one message per line, over
 * their input and output. A creation launches the program on a thread of its own and waits there
 * while the sandbox's callbacks take the agent through "initialize" and "session/new". After that,
 * session requests are written under ids made here and matched to the lines that answer them;
 * notifications go to the sink and the agent's own requests to the client. One mutex in the State
 * guards the agents. A stored answer is taken out under it before it is called, so it is given
 * once, whichever of reply, exit, timeout and stop comes first.
 */
#include "devkit/sidecar/vm_agents.h"

#include "codec/bare.h"
#include "codec/json.h"
#include "devkit/sidecar/agent_lines.h"
#include "support/thread_annotations.h"

#include <fmt/format.h>

#include <boost/json/object.hpp>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace velkor::devkit {

namespace bj = boost::json;
using namespace velkor::acp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxTypeBytes = 64;
// How long a close waits for an agent killed with SIGKILL to be reported gone.
constexpr auto kKillLimit = std::chrono::seconds(10);
// What the notifications of an agent's handshake hold until its session is created.
constexpr std::size_t kMaxHeldBytes = std::size_t{16} << 20;

AcpResponse error(std::string code, std::string message) {
  return AcpResponse{AcpErrorResponse{std::move(code), std::move(message)}};
}

// The type becomes part of a file name and of the program's path in the guest, so separators and
// dots must not pass: "my_agent-2" is accepted, "../x" and the empty string are not. The cast is
// needed because isalnum is undefined for negative char values.
bool plain_name(std::string_view type) {
  if (type.empty() || type.size() > kMaxTypeBytes) return false;
  for (const char c : type)
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-' && c != '_') return false;
  return true;
}

// The errno word a failure's text begins with; EIO for a text that begins with none.
std::string code_of(const Error& e) {
  const std::string text = e.text();
  std::size_t n = 0;
  while (n < text.size() && std::isupper(static_cast<unsigned char>(text[n])) != 0) ++n;
  // At least two capitals, the first an E, then the end, a space or a colon: "ENOENT: no file"
  // gives ENOENT, while "Error 5" has one capital before the "r" and gives EIO.
  if (n >= 2 && text[0] == 'E' && (n == text.size() || text[n] == ' ' || text[n] == ':')) return text.substr(0, n);
  return "EIO";
}

// Input and signals for an agent fail once it is ending; its exit then answers whatever waits, so
// such a failure needs nothing more.
void give(GuestProgram& program, std::string_view bytes) { [[maybe_unused]] auto written = program.write_stdin(bytes); }
void end_input(GuestProgram& program) { [[maybe_unused]] auto closed = program.close_stdin(); }
void send_signal(GuestProgram& program, int signo) { [[maybe_unused]] auto sent = program.signal(signo); }

void complain(const std::string& line) { std::fprintf(stderr, "velkor-dev-sidecar: %s\n", line.c_str()); }

std::string line_of(bj::object message) {
  std::string line = json::write(bj::value(std::move(message)));
  line.push_back('\n');
  return line;
}

std::string request_line(std::int64_t id, std::string_view method, bj::value params) {
  return line_of(bj::object{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
}

}  // namespace

// Unwraps the answer layer by layer (envelope, namespace, ACP response, host response, text) and
// fails at the first that does not fit, with a text naming that layer for the complaint.
Result<std::string> host_request_response(const sidecar::SidecarResponsePayload& answer) {
  const auto* envelope = std::get_if<sidecar::ExtEnvelope>(&answer.value);
  if (envelope == nullptr)
    return fail(fmt::format("it is a {}, not an extension envelope",
                            codec::variant_name<sidecar::SidecarResponsePayload>(answer.value.index())));
  if (envelope->namespace_ != acp_namespace) return fail(fmt::format("its namespace is {}", envelope->namespace_));
  auto response = bare::decode<AcpCallbackResponse>(envelope->payload.span());
  if (!response) return fail("it is no ACP callback answer: " + response.error().text());
  auto* host = std::get_if<AcpHostRequestCallbackResponse>(&response->value);
  if (host == nullptr) return fail("it answers a permission callback");
  if (!host->response) return fail("it holds no response text");
  // Moves the text out of the response decoded here; the caller's answer is left as it was.
  return std::move(*host->response);
}

// The variable wins when it is set and not empty. Otherwise the folder lies beside the one holding
// the executable: /opt/kit/bin/sidecar gives /opt/kit/agents.
std::string default_agents_dir() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the sidecar sets the environment
  if (const char* dir = std::getenv("VELKOR_DEV_SIDECAR_AGENTS"); dir != nullptr && *dir != '\0') return dir;
  // With an error code the lookup does not throw. When it fails, the path is empty and the result
  // is the relative "agents".
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "agents").string();
}

// One agent, from its start to its end. Its fields are under the State's mutex, but for `lines`,
// which only the sandbox's thread (its output) touches, and those fixed before its start.
struct VmAgents::Agent {
  // Goes from Initialize to NewSession to Live; Failed is reached only from the first two. A Live
  // agent that ends stays Live and is known by its `exit_code`.
  enum class Stage { Initialize, NewSession, Live, Failed };
  // A relayed request awaiting its answer. Method and params are kept because a successful answer
  // to a mode or option change is applied from what was asked (see `answered`).
  struct Pending {
    Answer answer;
    std::string method;
    bj::value params;
  };

  // Fixed before its start.
  std::string agent_type;
  std::string process_id;
  std::string cwd;
  bj::value mcp_servers;

  // The limit 0 is a placeholder: `create` puts in a splitter with the real limit before the
  // launch, so before output can come.
  AgentLineSplitter lines{0};

  // Still null for a while after the launch, until `create` has the mutex again; the agent may
  // already run and speak by then, so code that uses the handle must check it.
  std::shared_ptr<GuestProgram> program;  // once its start has been sent
  std::string unsent;                     // what was written to it before that
  std::optional<std::uint32_t> pid;
  Stage stage = Stage::Initialize;
  Answer created;  // the creation's answer, until it is given
  // Of the current handshake step, not of the whole creation: `advance` sets it anew for
  // "session/new".
  Clock::time_point deadline;
  // One sequence for handshake and relayed requests, so ids never collide on the agent's input:
  // "initialize" takes 1, "session/new" 2, the first relayed request 3.
  std::int64_t next_id = 1;
  std::int64_t handshake_id = 0;  // of the handshake's request being answered
  std::string session_id;
  // The session's last known modes and options: taken from the "session/new" result, then kept
  // current by `notice` and `answered`, so that `state_of` can reply without asking the agent.
  std::optional<bj::value> modes;
  std::vector<bj::value> config_options;
  std::optional<std::string> agent_capabilities, agent_info;
  std::map<std::int64_t, Pending> pending;
  std::vector<AcpEvent> held;  // notifications before the session was created
  // Its requests to the client not yet answered, by a number of its own: the client's id for each
  // (0 until the client has given it).
  std::map<std::uint64_t, std::int64_t> asked;
  std::uint64_t next_ask = 1;
  std::size_t held_bytes = 0;
  bool stopping = false;        // its end is asked for: it tells nobody
  bool exited = false;          // reported gone, and all it said has been handled
  // Set when the exit starts being handled, `exited` only once the waiting requests have had their
  // answers. A close waits for `exited`, so that its own answer comes after theirs.
  std::optional<std::int32_t> exit_code;

  // Any stage but Initialize reads as "session/new", so it has to be called before the stage is
  // set to Failed.
  const char* handshake_method() const { return stage == Stage::Initialize ? "initialize" : "session/new"; }
  std::string name() const { return fmt::format("{} ({})", process_id, agent_type); }
};

// Held by shared pointer because the sandbox's callbacks and the worker threads keep it alive too.
// Callbacks that come after `stop` find `stopping` set and turn back. `vm` and `client` are
// references and not owned.
struct VmAgents::State : std::enable_shared_from_this<State> {
  State(VmProcesses& vm, EventSink sink, AgentClient& client, AgentsOptions options)
      : vm(vm), sink(std::move(sink)), client(client), options(std::move(options)) {}

  VmProcesses& vm;
  const EventSink sink;
  AgentClient& client;
  const AgentsOptions options;

  Mutex mutex;
  // Signalled when a creation is answered or its deadline moves, when an agent has gone and on
  // `stop`. Waiters check their condition again in a loop, so extra wake-ups do no harm.
  CondVar changed;
  bool stopping GUARDED_BY(mutex) = false;
  std::uint64_t next_process GUARDED_BY(mutex) = 1;
  std::vector<std::shared_ptr<Agent>> running GUARDED_BY(mutex);             // started, not yet ended
  // A live agent is in both collections. One that has exited leaves `running` but stays here, so
  // its state and exit code can still be asked for until the session is closed or another agent
  // takes its id.
  std::map<std::string, std::shared_ptr<Agent>> sessions GUARDED_BY(mutex);  // created, not yet closed
  // `done` is shared with the thread itself, because the Worker may move when the vector grows or
  // is cleaned up while the thread still runs.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers GUARDED_BY(mutex);

  // Runs `job` on a thread of its own, joined by the destructor (or, once done, by the next spawn).
  void spawn(std::function<void()> job) EXCLUDES(mutex);

  void create(AcpCreateSessionRequest request, Answer answer) EXCLUDES(mutex);
  void relay(const AcpSessionRequest& request, const Answer& answer) EXCLUDES(mutex);
  AcpResponse state_of(const std::string& session_id) EXCLUDES(mutex);
  void close(const std::string& session_id, const Answer& answer) EXCLUDES(mutex);
  void stop() EXCLUDES(mutex);

  // The sandbox's callbacks.
  void started(const std::shared_ptr<Agent>& agent, const Result<std::optional<pid_t>>& pid) EXCLUDES(mutex);
  void output(const std::shared_ptr<Agent>& agent, int channel, std::string_view bytes) EXCLUDES(mutex);
  void exited(const std::shared_ptr<Agent>& agent, int code) EXCLUDES(mutex);

  void take_line(const std::shared_ptr<Agent>& agent, std::string_view line) EXCLUDES(mutex);
  // Hands the agent's request `ask` (its number `ticket`) to the client.
  void ask_client(const std::shared_ptr<Agent>& agent, std::uint64_t ticket, AcpHostRequestCallback request)
      EXCLUDES(mutex);
  // The client's answer to request `ticket` of the agent, unless it was forgotten.
  void reply(Agent& agent, std::uint64_t ticket, std::string response) EXCLUDES(mutex);
  // Forgets the agent's unanswered requests: the client's ids to let go of.
  std::vector<std::int64_t> forget_asked(Agent& agent) REQUIRES(mutex);
  // The handshake's next step once the agent has answered `message`; the answer to give, if any.
  std::optional<AcpResponse> advance(const std::shared_ptr<Agent>& agent, const AgentMessage& message,
                                     std::vector<AcpEvent>& events) REQUIRES(mutex);
  // Ends a creation that failed: its agent is stopped; the answer to give.
  AcpResponse fail_creation(Agent& agent, std::string code, std::string message) REQUIRES(mutex);
  void notice(Agent& agent, const AgentMessage& message) REQUIRES(mutex);
  void answered(Agent& agent, const Agent::Pending& request, const AgentMessage& message) REQUIRES(mutex);
  void send_events(std::vector<AcpEvent>& events) EXCLUDES(mutex);
  // Writes `line` to the agent's input, or keeps it until the agent's handle is there.
  void write_to(Agent& agent, const std::string& line) REQUIRES(mutex);
};

// --- threads ----------------------------------------------------------------------------------------

void VmAgents::State::spawn(std::function<void()> job) {
  // Threads found done are collected here and joined after the mutex is released, so that joining
  // never holds up other users of the State.
  std::vector<std::thread> finished;
  MutexLock lock(mutex);
  // `stop` sets the flag under this mutex before it takes the workers, so no thread can be added
  // behind its back and be left without a join.
  if (stopping) return;
  std::erase_if(workers, [&](Worker& w) {
    // The flag is the thread's last act, so joining such a thread takes next to no time.
    if (!*w.done) return false;
    finished.push_back(std::move(w.thread));
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers.push_back({std::thread([job = std::move(job), done] {
                       job();
                       *done = true;
                     }),
                     done});
  lock.unlock();
  for (std::thread& t : finished) t.join();
}

VmAgents::VmAgents(VmProcesses& vm, EventSink sink, AgentClient& client, AgentsOptions options)
    : state_(std::make_shared<State>(vm, std::move(sink), client, std::move(options))) {}

VmAgents::~VmAgents() { state_->stop(); }

// Marks everything as stopping and takes agents and waiting answers out under the lock, then kills
// and answers without it, and at last joins the threads. Creations still waiting are not answered
// here but by their own threads.
void VmAgents::State::stop() {
  std::vector<std::shared_ptr<Agent>> agents;
  std::vector<Answer> waiting;
  std::vector<std::int64_t> forgotten;
  std::vector<Worker> threads;
  {
    MutexLock lock(mutex);
    // From here on `exited` and `take_line` return early, so the pending requests have to be
    // answered below: no exit will do it any more.
    stopping = true;
    agents = std::move(running);
    for (const auto& agent : agents) {
      agent->stopping = true;
      for (auto& [id, request] : agent->pending) waiting.push_back(std::move(request.answer));
      agent->pending.clear();
      std::ranges::copy(forget_asked(*agent), std::back_inserter(forgotten));
    }
    sessions.clear();
  }
  // Wakes the creations and closes, whose wait loops end on `stopping`; without it they would
  // sleep until their deadlines and hold up the joins below.
  changed.notify_all();
  for (const std::int64_t id : forgotten) client.forget(id);
  // An agent without a handle is skipped: its creation's thread checks `stopping` once it has the
  // handle and kills the agent itself.
  for (const auto& agent : agents)
    if (agent->program) send_signal(*agent->program, SIGKILL);
  for (const Answer& answer : waiting) answer(error("EPIPE", "the VM's agents are stopped"));
  {
    MutexLock lock(mutex);
    // Taken out before the joins because those threads need the mutex to finish; joining with it
    // held would deadlock.
    threads = std::move(workers);
  }
  for (Worker& w : threads) w.thread.join();  // a creation waiting gives its answer as it goes
}

// Creating and closing wait for the agent, so each gets a thread; relaying and reading the state
// do not wait for it and run on the caller's. The lambdas hold the State, not this object.
void VmAgents::handle(AcpRequest request, Answer answer) {
  const std::shared_ptr<State> state = state_;
  if (auto* create = std::get_if<AcpCreateSessionRequest>(&request.value)) {
    state->spawn([state, create = std::move(*create), answer = std::move(answer)]() mutable {
      state->create(std::move(create), std::move(answer));
    });
  } else if (const auto* rpc = std::get_if<AcpSessionRequest>(&request.value)) {
    state->relay(*rpc, answer);
  } else if (const auto* get = std::get_if<AcpGetSessionStateRequest>(&request.value)) {
    answer(state->state_of(get->session_id));
  } else if (auto* close = std::get_if<AcpCloseSessionRequest>(&request.value)) {
    state->spawn([state, id = std::move(close->session_id), answer = std::move(answer)] { state->close(id, answer); });
  } else {
    answer(error("ENOSYS", fmt::format("{} is not served here", codec::variant_name<AcpRequest>(request.value.index()))));
  }
}

// --- creation ---------------------------------------------------------------------------------------

void VmAgents::State::create(AcpCreateSessionRequest request, Answer answer) {
  // What can be refused without starting a program is checked first, so a bad type or unreadable
  // JSON costs no process. The reference stays good to the end: args and env are moved out of the
  // request, the type is not.
  const std::string& type = request.agent_type;
  if (!plain_name(type)) return answer(error("EINVAL", fmt::format("invalid agent type: {}", type)));
  const std::string program = fmt::format("velkor-agent-{}", type);
  struct stat st{};
  // The check looks in the folder as this process sees it, while the program is started by its
  // path in the guest. stat follows links, so a link to a regular file counts as one; a folder of
  // that name does not.
  if (::stat((std::filesystem::path(options.agents_dir) / program).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return answer(error("ENOENT", fmt::format("no agent of type {}", type)));
  auto capabilities = json::parse(request.client_capabilities);
  if (!capabilities) return answer(error("EINVAL", "client capabilities are not JSON: " + capabilities.error().text()));
  auto servers = json::parse(request.mcp_servers);
  if (!servers) return answer(error("EINVAL", "MCP servers are not JSON: " + servers.error().text()));

  ProgramSetup setup;
  setup.program = fmt::format("{}/{}", kAgentsPath, program);
  setup.args = std::move(request.args);
  setup.env = std::move(request.env);
  // Replaces a variable of the same name from the request.
  if (request.additional_instructions) setup.env["VELKOR_AGENT_INSTRUCTIONS"] = *request.additional_instructions;
  if (!request.cwd.empty()) setup.cwd = request.cwd;

  auto agent = std::make_shared<Agent>();
  agent->agent_type = type;
  agent->cwd = request.cwd;
  agent->mcp_servers = std::move(*servers);
  agent->lines = AgentLineSplitter(options.max_line_bytes);
  {
    MutexLock lock(mutex);
    if (stopping) return answer(error("EPIPE", "the VM's agents are stopped"));
    // The agent must be complete and listed in `running` before the launch, since its callbacks
    // may come on another thread before `launch` has returned.
    agent->process_id = fmt::format("agent-{}", next_process++);
    agent->created = std::move(answer);
    agent->handshake_id = agent->next_id++;
    // Counted from before the launch, so the time the program takes to start is part of the limit
    // for "initialize".
    agent->deadline = Clock::now() + options.handshake_limit;
    running.push_back(agent);
  }
  const std::shared_ptr<State> self = shared_from_this();
  ProgramCallbacks callbacks{
      [self, agent](int channel, std::string_view bytes) { self->output(agent, channel, bytes); },
      [self, agent](int code) { self->exited(agent, code); }};
  auto launched = vm.launch(std::move(setup), std::move(callbacks),
                            [self, agent](Result<std::optional<pid_t>> pid) { self->started(agent, pid); });
  const std::string initialize = request_line(
      agent->handshake_id, "initialize",
      bj::object{{"protocolVersion", request.protocol_version}, {"clientCapabilities", std::move(*capabilities)}});

  MutexLock lock(mutex);
  if (!launched) {
    std::erase(running, agent);
    Answer created = std::exchange(agent->created, nullptr);
    lock.unlock();
    if (created) created(error(code_of(launched.error()), launched.error().text()));
    return;
  }
  agent->program = *launched;
  // Its input waits for its start. What it was made to answer before now (it need not wait for the
  // initialize to say something) comes after that.
  give(*agent->program, initialize);
  if (!agent->unsent.empty()) give(*agent->program, std::exchange(agent->unsent, {}));
  // Whoever gave the agent up or closed it while it had no handle could not end it, so that is
  // done here.
  if (agent->stopping || stopping) {
    end_input(*agent->program);
    send_signal(*agent->program, SIGKILL);
  }
  // The loop ends when the answer has been taken by someone else, on `stop` or at the deadline.
  // The deadline is read anew on each turn because `advance` moves it: with a limit of 30 s and
  // "initialize" answered after 20 s, "session/new" has until 50 s.
  while (agent->created && !stopping) {
    if (Clock::now() < agent->deadline) {
      changed.wait_until(lock, agent->deadline);
      continue;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options.handshake_limit).count();
    // Read before `fail_creation` sets the stage to Failed, after which a timed-out "initialize"
    // would be named "session/new".
    const std::string method = agent->handshake_method();
    // With the answer taken under the lock, a handshake line that comes late finds none and is
    // dropped with a complaint.
    Answer created = std::exchange(agent->created, nullptr);
    AcpResponse timeout = fail_creation(*agent, "ETIMEDOUT", fmt::format("agent did not answer {} within {} s", method, seconds));
    lock.unlock();
    created(std::move(timeout));
    return;
  }
  if (!agent->created) return;
  // Only `stop` ends the loop with the answer still here, and it leaves that answer to this
  // thread.
  Answer created = std::exchange(agent->created, nullptr);
  lock.unlock();
  created(error("EPIPE", "the VM's agents are stopped"));
}

void VmAgents::State::write_to(Agent& agent, const std::string& line) {
  if (agent.program) give(*agent.program, line);
  else agent.unsent += line;
}

// Only builds the answer: the caller has to take `created` out and call it once the lock is
// released. The agent stays in `running` until its exit is reported; if it has no handle yet,
// `create` kills it later.
AcpResponse VmAgents::State::fail_creation(Agent& agent, std::string code, std::string message) {
  agent.stage = Agent::Stage::Failed;
  agent.stopping = true;
  agent.held.clear();
  if (agent.program) {
    end_input(*agent.program);
    send_signal(*agent.program, SIGKILL);
  }
  return error(std::move(code), std::move(message));
}

void VmAgents::State::started(const std::shared_ptr<Agent>& agent, const Result<std::optional<pid_t>>& pid) {
  MutexLock lock(mutex);
  if (stopping) return;
  if (pid) {
    // A start may succeed without a pid; the field then stays empty, and so does the pid in the
    // responses.
    if (*pid) agent->pid = static_cast<std::uint32_t>(**pid);
    return;
  }
  // Refused in the sandbox: it never ran, and no exit comes.
  std::erase(running, agent);
  agent->exited = true;
  agent->stage = Agent::Stage::Failed;
  // Taking the answer is what ends the wait in `create`. It may be gone already, for instance
  // after a timeout, hence the check before the call.
  Answer created = std::exchange(agent->created, nullptr);
  lock.unlock();
  changed.notify_all();
  if (created) created(error(code_of(pid.error()), pid.error().text()));
}

// Returns nothing after "initialize", which keeps the creation waiting, and the creation's final
// answer, good or bad, after "session/new" or an error. The caller gives that answer and sends
// `events` once the lock is released.
std::optional<AcpResponse> VmAgents::State::advance(const std::shared_ptr<Agent>& owner, const AgentMessage& message,
                                                     std::vector<AcpEvent>& events) {
  Agent& agent = *owner;
  const std::string method = agent.handshake_method();
  if (const auto text = message.error_text()) return fail_creation(agent, "EPROTO", fmt::format("{} failed: {}", method, *text));
  // Null for a result that is no object. "initialize" puts up with that and goes on without
  // capabilities; "session/new" fails, as there is no session id to read.
  const bj::object* result = message.result()->if_object();
  if (agent.stage == Agent::Stage::Initialize) {
    if (result != nullptr) {
      if (const auto* caps = result->if_contains("agentCapabilities")) agent.agent_capabilities = json::write(*caps);
      if (const auto* info = result->if_contains("agentInfo"); info != nullptr && !info->is_null())
        agent.agent_info = json::write(*info);
    }
    agent.stage = Agent::Stage::NewSession;
    // A fresh id for the new step, so a repeated answer to "initialize" (id 1) is not taken for
    // the answer to "session/new" (id 2).
    agent.handshake_id = agent.next_id++;
    agent.deadline = Clock::now() + options.handshake_limit;
    // Lets the creation's thread pick up the new deadline.
    changed.notify_all();
    // An agent that has ended meanwhile is answered by its exit.
    write_to(agent, request_line(agent.handshake_id, "session/new",
                                 bj::object{{"cwd", agent.cwd}, {"mcpServers", agent.mcp_servers}}));
    return std::nullopt;
  }
  const bj::value* id = result != nullptr ? result->if_contains("sessionId") : nullptr;
  if (id == nullptr || !id->is_string() || id->get_string().empty())
    return fail_creation(agent, "EPROTO", "session/new failed: its answer holds no session id");
  const std::string session(id->get_string());
  // The id of a living agent's session is refused, but one whose agent has exited may be used
  // again: the new agent then takes over its entry below.
  if (const auto it = sessions.find(session); it != sessions.end() && !it->second->exit_code)
    return fail_creation(agent, "EEXIST", fmt::format("session {} exists", session));
  agent.session_id = session;
  agent.stage = Agent::Stage::Live;
  if (const auto* modes = result->if_contains("modes"); modes != nullptr && !modes->is_null()) agent.modes = *modes;
  if (const auto* options = result->if_contains("configOptions"); options != nullptr && options->is_array())
    agent.config_options.assign(options->get_array().begin(), options->get_array().end());
  sessions[session] = owner;
  // Held notifications were stored without a session id, as there was none; they get it now. They
  // hold no other kind of event, so the `std::get` cannot throw.
  for (AcpEvent& held : agent.held) {
    std::get<AcpSessionNotificationEvent>(held.value).session_id = session;
    events.push_back(std::move(held));
  }
  agent.held.clear();
  AcpSessionCreatedResponse created{session, agent.pid, std::nullopt, {}, agent.agent_capabilities, agent.agent_info};
  if (agent.modes) created.modes = json::write(*agent.modes);
  for (const auto& option : agent.config_options) created.config_options.push_back(json::write(option));
  return AcpResponse{std::move(created)};
}

// --- what an agent says -----------------------------------------------------------------------------

void VmAgents::State::output(const std::shared_ptr<Agent>& agent, int channel, std::string_view bytes) {
  // Channel 1 is the agent's standard error and is passed on as it comes, not split into lines;
  // before the session exists its session id is empty. Other output is protocol and goes through
  // the splitter.
  if (channel == 1) {
    std::optional<AcpEvent> event;
    {
      MutexLock lock(mutex);
      if (stopping) return;
      // Built under the lock because the session id is set by the handshake; sent after it, so the
      // sink never runs with the mutex held.
      event = AcpEvent{AcpAgentStderrEvent{agent->session_id, agent->agent_type, agent->process_id, Bytes(bytes)}};
    }
    return sink(std::move(*event));
  }
  // Called without the lock: the splitter belongs to this thread, and `take_line` locks for
  // itself, line by line.
  agent->lines.feed(
      bytes, [&](std::string_view line) { take_line(agent, line); },
      [&](std::size_t length) {
        complain(fmt::format("{} wrote a line of {} bytes, more than a frame carries; dropped", agent->name(), length));
      });
}

void VmAgents::State::send_events(std::vector<AcpEvent>& events) {
  for (AcpEvent& event : events) sink(std::move(event));
  events.clear();
}

void VmAgents::State::take_line(const std::shared_ptr<Agent>& agent, std::string_view line) {
  // The line is parsed only to decide where it goes; what is forwarded is the agent's own text.
  // Decisions are made under the lock, and client, sink and answers are called after it.
  AgentMessage message = read_agent_message(line);
  std::vector<AcpEvent> events;
  std::optional<AcpResponse> response;
  Answer answer;
  {
    MutexLock lock(mutex);
    if (stopping) return;
    switch (message.kind) {
      case AgentMessage::Kind::Invalid:
        lock.unlock();
        return complain(fmt::format("{} wrote a line that is no JSON-RPC message ({} bytes: {}); dropped", agent->name(),
                                    line.size(), message.why));
      case AgentMessage::Kind::Request: {
        const std::uint64_t ticket = agent->next_ask++;
        // Entered with id 0 before the client is asked, since the answer may come on another
        // thread before `ask` has returned and `reply` must find the ticket.
        agent->asked.emplace(ticket, 0);
        AcpHostRequestCallback request{agent->session_id, std::string(line)};
        lock.unlock();
        return ask_client(agent, ticket, std::move(request));
      }
      case AgentMessage::Kind::Notification:
        // Done for notifications before the session too; modes or options in the "session/new"
        // result then replace what was noted.
        notice(*agent, message);
        if (agent->stage == Agent::Stage::Failed) return;
        if (agent->stage != Agent::Stage::Live) {
          // The limit is on the sum of the held lines. A line that would pass it is dropped alone:
          // with 1000 bytes left, one of 2000 is lost and a later one of 500 is still kept.
          if (agent->held_bytes + line.size() > kMaxHeldBytes) {
            lock.unlock();
            return complain(fmt::format("{} said more than {} bytes before its session was made; dropped", agent->name(),
                                        kMaxHeldBytes));
          }
          agent->held_bytes += line.size();
          agent->held.push_back(AcpEvent{AcpSessionNotificationEvent{"", std::string(line)}});
          return;
        }
        events.push_back(AcpEvent{AcpSessionNotificationEvent{agent->session_id, std::string(line)}});
        break;
      case AgentMessage::Kind::Answer: {
        const std::optional<std::int64_t> id = message.integer_id();
        // `created` is checked as well because the id stays set after the creation is over; a late
        // answer then falls through to the complaint below.
        if (id && agent->created && *id == agent->handshake_id) {
          response = advance(agent, message, events);
          // After "initialize" there is no response yet, and `created` must stay in place for the
          // next step.
          if (response) answer = std::exchange(agent->created, nullptr);
          break;
        }
        const auto pending = id ? agent->pending.find(*id) : agent->pending.end();
        if (pending == agent->pending.end()) {
          lock.unlock();
          return complain(fmt::format("{} answered the id {}, which no request waits for; dropped", agent->name(),
                                      json::write(message.id)));
        }
        // The known state changes before the answer goes out, so a client that sets a mode, gets
        // its answer and then asks for the state sees the new mode.
        answered(*agent, pending->second, message);
        answer = std::move(pending->second.answer);
        agent->pending.erase(pending);
        // The whole line goes back, so an error the agent answered with reaches the client as
        // well. The id in it is the one made here.
        response = AcpResponse{AcpSessionRpcResponse{agent->session_id, std::string(line)}};
        break;
      }
    }
  }
  if (answer && response) {
    changed.notify_all();  // a creation answered here: its thread need wait no more
    answer(std::move(*response));
  }
  // After the answer, so that a client hears of a new session before it gets the session's held
  // notifications.
  send_events(events);
}

void VmAgents::State::ask_client(const std::shared_ptr<Agent>& agent, std::uint64_t ticket,
                                 AcpHostRequestCallback request) {
  // Weak, so that a request the client never answers does not keep the State alive; an answer that
  // comes after it has gone does nothing.
  const std::weak_ptr<State> weak = weak_from_this();
  const std::int64_t id = client.ask(std::move(request), [weak, agent, ticket](std::string response) {
    if (const auto self = weak.lock()) self->reply(*agent, ticket, std::move(response));
  });
  // The client's id is known only now, which is why the ticket ties request and answer together.
  // If the ticket is still there, the id is stored so that the request can be forgotten later.
  MutexLock lock(mutex);
  const auto it = agent->asked.find(ticket);
  if (it != agent->asked.end()) {
    if (id != 0) it->second = id;
    else agent->asked.erase(it);  // it never went out; the client has said why
    return;
  }
  // Answered already, or forgotten with its agent before its id was known.
  lock.unlock();
  if (id != 0) client.forget(id);
}

void VmAgents::State::reply(Agent& agent, std::uint64_t ticket, std::string response) {
  MutexLock lock(mutex);
  // Erasing the ticket claims the answer: a second one, or one that comes after the agent's
  // requests were forgotten, finds nothing and is not written.
  if (stopping || agent.asked.erase(ticket) == 0) return;
  // A message ends at its newline, so one inside the response would cut it in two. In JSON a raw
  // newline can only stand between tokens, where a space means the same.
  std::ranges::replace(response, '\n', ' ');
  response.push_back('\n');
  write_to(agent, response);
}

std::vector<std::int64_t> VmAgents::State::forget_asked(Agent& agent) {
  std::vector<std::int64_t> ids;
  // Requests whose id is still 0 are left out: `ask_client` finds their ticket gone when `ask`
  // returns and lets go of the id itself.
  for (const auto& [ticket, id] : agent.asked)
    if (id != 0) ids.push_back(id);
  agent.asked.clear();
  return ids;
}

namespace {

void set_mode(std::optional<bj::value>& modes, const bj::value& id) {
  if (!id.is_string()) return;
  // Starts an object when nothing usable is known; otherwise the other members stay and only the
  // current mode changes.
  if (!modes || !modes->is_object()) modes = bj::object{};
  modes->get_object()["currentModeId"] = id;
}

}  // namespace

// Notes mode and option changes for `state_of`. An update of another shape is ignored here without
// a complaint; `take_line` still passes it on.
void VmAgents::State::notice(Agent& agent, const AgentMessage& message) {
  if (message.method != "session/update" || message.params() == nullptr || !message.params()->is_object()) return;
  const bj::value* update = message.params()->get_object().if_contains("update");
  const bj::object* u = update != nullptr ? update->if_object() : nullptr;
  const bj::value* kind = u != nullptr ? u->if_contains("sessionUpdate") : nullptr;
  if (kind == nullptr || !kind->is_string()) return;
  if (kind->get_string() == "current_mode_update") {
    if (const auto* id = u->if_contains("currentModeId")) set_mode(agent.modes, *id);
  } else if (kind->get_string() == "config_option_update" || kind->get_string() == "config_options_update") {
    // The update carries the full list and replaces the old one, unlike a set request, which
    // changes one option (see `answered`).
    if (const auto* options = u->if_contains("configOptions"); options != nullptr && options->is_array())
      agent.config_options.assign(options->get_array().begin(), options->get_array().end());
  }
}

void VmAgents::State::answered(Agent& agent, const Agent::Pending& request, const AgentMessage& message) {
  // Only a success changes the state: an error answer has no result, and the old mode or option
  // stays.
  if (message.result() == nullptr || !request.params.is_object()) return;
  const bj::object& params = request.params.get_object();
  if (request.method == "session/set_mode") {
    if (const auto* id = params.if_contains("modeId")) set_mode(agent.modes, *id);
  } else if (request.method == "session/set_config_option") {
    const bj::value* id = params.if_contains("configId");
    const bj::value* value = params.if_contains("value");
    if (id == nullptr || value == nullptr) return;
    // For {"configId": "model", "value": "b"} the option whose "id" is "model" gets "currentValue"
    // "b". If no option has that id, nothing changes.
    for (bj::value& option : agent.config_options)
      if (auto* o = option.if_object(); o != nullptr && o->contains("id") && o->at("id") == *id) (*o)["currentValue"] = *value;
  }
}

void VmAgents::State::exited(const std::shared_ptr<Agent>& agent, int code) {
  std::vector<AcpEvent> events;
  std::vector<std::pair<Answer, std::string>> waiting;  // with the method each waits for
  std::vector<std::int64_t> forgotten;
  Answer created;
  std::string handshake;
  // Read without the lock, as the splitter is used only on the sandbox's thread, which makes this
  // call. Bytes left in it are a last line that never got its newline.
  const std::size_t unfinished = agent->lines.unfinished();
  {
    MutexLock lock(mutex);
    // `stop` has already answered the pending requests and forgotten the callbacks, and waiters
    // end on `stopping`, so nothing is left to do.
    if (stopping) return;
    std::erase(running, agent);
    agent->exit_code = code;
    forgotten = forget_asked(*agent);
    if (agent->created) {
      handshake = agent->handshake_method();
      created = std::exchange(agent->created, nullptr);
      agent->stage = Agent::Stage::Failed;
    }
    // An agent that was told to end, by a close or a failed creation, is not announced, nor is one
    // that never had a session.
    if (agent->stage == Agent::Stage::Live && !agent->stopping)
      events.push_back(AcpEvent{AcpAgentExitedEvent{agent->session_id, agent->agent_type, agent->process_id, code, "never", 0, 0}});
    for (auto& [id, request] : agent->pending) waiting.emplace_back(std::move(request.answer), request.method);
    agent->pending.clear();
  }
  for (const std::int64_t id : forgotten) client.forget(id);
  if (unfinished > 0) complain(fmt::format("{} ended in the middle of a line of {} bytes; dropped", agent->name(), unfinished));
  if (created) created(error("EPIPE", fmt::format("agent exited with code {} before answering {}", code, handshake)));
  send_events(events);
  for (auto& [answer, method] : waiting)
    answer(error("EPIPE", fmt::format("agent exited with code {} before answering {}", code, method)));
  {
    MutexLock lock(mutex);
    // Set last, after the answers above, because it releases a waiting close.
    agent->exited = true;
  }
  changed.notify_all();
}

// --- requests ---------------------------------------------------------------------------------------

void VmAgents::State::relay(const AcpSessionRequest& request, const Answer& answer) {
  std::optional<bj::value> params;
  if (request.params) {
    auto parsed = json::parse(*request.params);
    if (!parsed) return answer(error("EINVAL", fmt::format("params of {} are not JSON: {}", request.method, parsed.error().text())));
    params = std::move(*parsed);
  }
  // Missing params become an empty object, and an object without a "sessionId" gets the request's.
  // One that has its own keeps it, and params that are no object go out unchanged.
  if (!params) params = bj::object{};
  if (auto* object = params->if_object(); object != nullptr && !object->contains("sessionId"))
    (*object)["sessionId"] = request.session_id;

  MutexLock lock(mutex);
  const auto it = sessions.find(request.session_id);
  if (it == sessions.end()) {
    lock.unlock();
    return answer(error("ENOENT", fmt::format("no session {}", request.session_id)));
  }
  Agent& agent = *it->second;
  // The session is still listed after its agent has exited or while it is closing, so these cases
  // get EPIPE and a text of their own, apart from the ENOENT of an unknown session.
  if (agent.exit_code || agent.stopping) {
    lock.unlock();
    return answer(error("EPIPE", agent.stopping ? fmt::format("session {} is closing", request.session_id)
                                                : fmt::format("the agent of session {} has exited", request.session_id)));
  }
  const std::int64_t id = agent.next_id++;
  const std::string line = request_line(id, request.method, *params);
  // Entered under the same lock as the write, which `take_line` needs too, so the answer cannot be
  // handled before its entry is there. The line is built first because the params are moved away
  // here.
  agent.pending[id] = Agent::Pending{answer, request.method, std::move(*params)};
  // A session can be live before `create` has stored the handle; the line then waits in `unsent`
  // and goes out after the handshake's first request.
  if (!agent.program) return write_to(agent, line);
  // A refused write means the agent is ending: its exit answers the request.
  give(*agent.program, line);
}

// Answers from what is known here, without asking the agent, and so also for one that has exited,
// with its exit code, until the session is closed.
AcpResponse VmAgents::State::state_of(const std::string& session_id) {
  MutexLock lock(mutex);
  const auto it = sessions.find(session_id);
  if (it == sessions.end()) return error("ENOENT", fmt::format("no session {}", session_id));
  const Agent& agent = *it->second;
  AcpSessionStateResponse state{session_id, agent.agent_type, agent.process_id, agent.pid, agent.exit_code.has_value(),
                                agent.exit_code, std::nullopt, {}, agent.agent_capabilities, agent.agent_info};
  if (agent.modes) state.modes = json::write(*agent.modes);
  for (const auto& option : agent.config_options) state.config_options.push_back(json::write(option));
  return AcpResponse{std::move(state)};
}

void VmAgents::State::close(const std::string& session_id, const Answer& answer) {
  MutexLock lock(mutex);
  const auto it = sessions.find(session_id);
  if (it == sessions.end()) {
    lock.unlock();
    return answer(error("ENOENT", fmt::format("no session {}", session_id)));
  }
  // A shared pointer of its own, since the lock is released while waiting and the map's entry may
  // be removed or replaced meanwhile.
  const std::shared_ptr<Agent> agent = it->second;
  // Until it has gone: its input ends, then SIGTERM, then SIGKILL after the grace. An agent whose
  // handle is not there yet is killed by its creation's thread when it comes.
  std::shared_ptr<GuestProgram> program;
  if (!agent->exit_code) {
    // From now on new requests are refused and the exit is not announced; requests already waiting
    // are answered by the exit.
    agent->stopping = true;
    program = agent->program;
  }
  lock.unlock();
  if (program) {
    end_input(*program);
    send_signal(*program, SIGTERM);
  }
  lock.lock();
  // The end of the wait is fixed once, so wake-ups meant for other agents do not lengthen the
  // grace.
  for (const auto grace = Clock::now() + options.close_grace; !agent->exited && !stopping && Clock::now() < grace;)
    changed.wait_until(lock, grace);
  if (!agent->exited && !stopping) {
    lock.unlock();
    if (program) send_signal(*program, SIGKILL);
    lock.lock();
    // Bounded, so that the close is answered even if the agent's end is never reported.
    for (const auto limit = Clock::now() + kKillLimit; !agent->exited && !stopping && Clock::now() < limit;)
      changed.wait_until(lock, limit);
  }
  // Removes the entry only if it is still this agent's: once its exit code was set, a new agent
  // may have taken the same session id, and another close may have removed the entry.
  if (const auto found = sessions.find(session_id); found != sessions.end() && found->second == agent) sessions.erase(found);
  lock.unlock();
  answer(AcpResponse{AcpSessionClosedResponse{session_id}});
}

}  // namespace velkor::devkit
