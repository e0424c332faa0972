/*
 * Reads framed requests and answers from one descriptor on the thread that calls `run`, and writes
 * responses, events and requests of its own to another. Work that may wait for the client leaves
 * that thread, because the answers it waits for are read there: file calls on plug-in mounts and
 * fetches go to the worker pool, process requests and boots to a lane, one thread per VM. Requests
 * to the client are entered in `waiting_` under `calls_mutex_` before they are written, and
 * `take_answer` matches answers to them by request id. `lanes_` and `retired_` have no lock, as
 * just the reading thread touches them. Output from any thread goes through `write`, whose mutex
 * keeps frames whole.
 */
#include "devkit/sidecar/server.h"

#include "acp-protocol/messages.h"
#include "codec/bare.h"
#include "codec/json.h"
#include "devkit/sidecar/frame_io.h"
#include "devkit/sidecar/vm_fetch.h"
#include "devkit/sidecar/vm_processes.h"
#include "support/utf8.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <type_traits>
#include <utility>

namespace velkor::devkit {

using namespace velkor::sidecar;

namespace {

// What one file a program writes may hold: its base64 must fit a JS-bridge call's frame, with room for
// the call's other fields.
std::size_t max_file_bytes(std::size_t max_frame_bytes) {
  // Base64 turns 3 bytes into 4 characters, so a limit of 1 MiB leaves 983040 characters, which
  // hold 737280 bytes. Dividing before multiplying counts whole groups of four and cannot
  // overflow. A limit of 64 KiB or less gives 0.
  constexpr std::size_t kRoom = std::size_t{64} * 1024;
  return max_frame_bytes > kRoom ? (max_frame_bytes - kRoom) / 4 * 3 : 0;
}

// The most of a program's output that one event carries: all of what one read gives, unless the frame
// limit is small.
std::size_t max_output_bytes(std::size_t max_frame_bytes) {
  // At a limit of exactly 128 KiB both branches give 64 KiB, so the size does not jump there. The
  // lower bound of 1 keeps a tiny limit from giving pieces of no bytes.
  constexpr std::size_t kPiece = std::size_t{64} * 1024;
  return max_frame_bytes > 2 * kPiece ? kPiece : std::max<std::size_t>(max_frame_bytes / 2, 1);
}

// The longest line of an agent that an event or an answer can carry in a frame, with room for the
// rest of it.
std::size_t max_agent_line_bytes(std::size_t max_frame_bytes) {
  // The threshold of twice the room keeps the subtraction from underflowing and leaves at least
  // half the frame for the line: 128 KiB gives 64 KiB by halving, 192 KiB gives 128 KiB by
  // subtracting.
  constexpr std::size_t kRoom = std::size_t{64} * 1024;
  return max_frame_bytes > 2 * kRoom ? max_frame_bytes - kRoom : max_frame_bytes / 2;
}

// Events, responses and callbacks of the agent protocol all travel in this envelope; `serve_acp`
// takes requests by the same namespace.
template <class Message>
ExtEnvelope acp_envelope(const Message& message) {
  return {.namespace_ = std::string(acp::acp_namespace), .payload = bare::encode(message)};
}

// The time a tool run's request names; a command invocation's answer does not depend on it.
constexpr std::uint64_t kToolRunTimeoutMs = 30'000;

void complain(const std::string& line) { std::fprintf(stderr, "velkor-dev-sidecar: %s\n", line.c_str()); }

// The errno word for a frame that cannot go out: EFBIG for one over the limit.
std::string errno_of(const ProtocolCodecError& e) {
  return std::holds_alternative<codec_error::FrameTooLarge>(e.variant()) ? "EFBIG" : "EIO";
}

// The types listed here are served in order on the VM's lane. A process request left out of the
// list would fall through to `core_` in `serve_request`.
bool is_process_request(const RequestPayload& payload) {
  return std::visit(
      []<typename T>(const T&) {
        return std::is_same_v<T, ExecuteRequest> || std::is_same_v<T, WriteStdinRequest> ||
               std::is_same_v<T, CloseStdinRequest> || std::is_same_v<T, KillProcessRequest> ||
               std::is_same_v<T, ResizePtyRequest> || std::is_same_v<T, GetProcessSnapshotRequest>;
      },
      payload.value);
}

}  // namespace

// Binds an agent's requests to the scope of one VM, so that the agents need not know the ownership
// their callbacks are sent under. It keeps a plain reference to the server, which must outlive it.
class SidecarServer::LaneClient final : public AgentClient {
 public:
  LaneClient(SidecarServer& server, VmOwnership scope) : server_(server), scope_(std::move(scope)) {}

  std::int64_t ask(acp::AcpHostRequestCallback callback, Reply reply) override {
    // The id returned is what `forget` takes. It is 0 when the request could not go out, and then
    // `reply` is not called; nor is it called when the input ends first, or for an unusable
    // answer.
    return server_.send_callback(scope_, acp::AcpCallback{std::move(callback)},
                                 [reply = std::move(reply)](std::int64_t id, const SidecarResponsePayload& answer) {
                                   auto response = host_request_response(answer);
                                   if (!response)
                                     return complain(fmt::format("the answer {} to an agent's request is unusable: {}; "
                                                                 "the agent gets nothing for it",
                                                                 id, response.error().text()));
                                   reply(std::move(*response));
                                 });
  }
  void forget(std::int64_t id) override { server_.forget_callback(id); }

 private:
  SidecarServer& server_;
  const VmOwnership scope_;
};

// One VM's thread with all it serves. `mutex` guards `requests`, `closing` and `farewell`; the
// fields above it are set by `open_lane` before the thread starts. The thread must be joined
// before a lane is destroyed, which `join_retired` sees to.
struct SidecarServer::VmLane {
  VmOwnership scope;
  Mount root;  // keeps the root's calls alive as long as the programs
  std::shared_ptr<VmProcesses> processes;
  std::unique_ptr<LaneClient> client;  // the agents' requests, under the VM's scope
  std::unique_ptr<VmAgents> agents;  // over `processes`, and gone before them
  std::vector<ProtocolFrame> greeting;  // the creation's frames, sent once the VM has booted

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<RequestFrame> requests;
  // Tells the lane to end once `requests` is empty, so what was queued before it is still served.
  bool closing = false;
  std::vector<ProtocolFrame> farewell;  // sent once the programs have gone
  // Atomic because the reading thread looks at it without the lane's mutex, to learn whether a
  // join would be short.
  std::atomic<bool> done = false;
  std::thread thread;
};

SidecarServer::~SidecarServer() = default;

// Members are initialized in the order the class declares them, so `core_` must stay declared
// after the members that read `settings`: it is moved from there. A worker count of 0 becomes 1,
// since queued jobs would otherwise wait for good.
SidecarServer::SidecarServer(int in_fd, int out_fd, SidecarSettings settings, std::size_t workers)
    : in_fd_(in_fd),
      out_fd_(out_fd),
      max_frame_bytes_(settings.max_frame_bytes),
      worker_count_(workers == 0 ? 1 : workers),
      agents_dir_(settings.agents_dir),
      core_(std::move(settings), this) {}

// Serves until the input ends or the output fails, then shuts down in a fixed order: callbacks and
// blocked calls are released first, then the workers are joined, then the lanes. Joining earlier
// could hang on a thread still waiting for an answer that nobody reads any more.
void SidecarServer::run() {
  for (std::size_t i = 0; i < worker_count_; ++i) workers_.emplace_back([this] { work(); });
  while (!output_failed_) {
    // Two levels of failure: no frame at all ends the loop, while a frame that holds an error is
    // reported and reading goes on with the next one.
    auto frame = read_frame(in_fd_, read_limit_);
    if (!frame) break;
    if (!*frame) {
      complain(frame->error().text());
      continue;
    }
    // Served from the frame itself: a request's or an answer's content is never copied on its way.
    if (auto* request = std::get_if<RequestFrame>(&(**frame).value)) serve_request(std::move(*request));
    else if (auto* answer = std::get_if<SidecarResponseFrame>(&(**frame).value)) take_answer(std::move(*answer));
  }
  std::vector<CallbackAnswer> unanswered;  // let go of outside the lock
  {
    std::lock_guard lock(calls_mutex_);
    input_ended_ = true;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      // An entry without `on_answer` belongs to a thread blocked in `call_pieces`, which holds an
      // iterator to it and erases it itself. Erasing it here would leave that iterator dangling.
      if (!it->second.on_answer) {
        ++it;
        continue;
      }
      unanswered.push_back(std::move(it->second.on_answer));
      it = waiting_.erase(it);
    }
  }
  answered_.notify_all();
  unanswered.clear();
  {
    std::lock_guard lock(jobs_mutex_);
    // Workers leave only when the queue is empty, so jobs already taken in are still carried out;
    // their JS-bridge calls now fail at once with EIO.
    closing_ = true;
  }
  jobs_changed_.notify_all();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
  for (auto& [id, lane] : lanes_) {
    {
      std::lock_guard lock(lane->mutex);
      // Unlike `dispose`, which lets the lane finish its queue, the end of input drops the
      // requests not yet begun.
      lane->requests.clear();  // nobody is left to answer
      lane->closing = true;
    }
    lane->changed.notify_all();
    retired_.push_back(std::move(lane));
  }
  lanes_.clear();
  // Waits for the lanes just closed and also for those of VMs disposed of earlier whose teardown
  // is still running.
  join_retired(true);
}

// Runs on the reading thread and must not wait for an answer from the client, which this same
// thread would have to read. What remains after the special cases is handled by `core_` on the
// spot.
void SidecarServer::serve_request(RequestFrame request) {
  if (is_process_request(request.payload)) return serve_process_request(request);
  if (const auto* envelope = std::get_if<ExtEnvelope>(&request.payload.value)) return serve_acp(request, *envelope);
  if (std::holds_alternative<CreateVmRequest>(request.payload.value)) return create_vm(request);
  if (std::holds_alternative<DisposeVmRequest>(request.payload.value)) return dispose(request);
  const bool guest_fs = std::holds_alternative<GuestFilesystemCallRequest>(request.payload.value);
  if (guest_fs || std::holds_alternative<VmFetchRequest>(request.payload.value)) {
    // Both need a live VM of an authenticated connection; a fetch needs none of its mounts, only its
    // network.
    auto mounts = core_.guest_mounts(request);
    if (!mounts) return send(answer_frame(request, ResponsePayload{std::move(mounts.error())}));
    // What only in-memory mounts serve is answered here, saving the hand-over to a worker.
    if (const auto* call = std::get_if<GuestFilesystemCallRequest>(&request.payload.value);
        call != nullptr && !guest_fs_waits_for_plugin(*call, *mounts))
      return send(answer_frame(request, serve_guest_fs(*call, *mounts)));
    // The lane is looked up here and not in the worker, because `lanes_` belongs to this thread. A
    // VM without a lane leaves the pointer empty, and the fetch is then told ECONNREFUSED.
    std::shared_ptr<VmProcesses> vm;
    if (!guest_fs)
      if (const auto lane = lanes_.find(std::get<VmOwnership>(request.ownership.value).vm_id); lane != lanes_.end())
        vm = lane->second->processes;
    {
      std::lock_guard lock(jobs_mutex_);
      jobs_.push_back({std::move(request), guest_fs ? std::move(*mounts) : MountTable{}, std::move(vm)});
    }
    jobs_changed_.notify_one();
    return;
  }
  for (ProtocolFrame& out : core_.handle(request)) {
    if (const auto* r = std::get_if<ResponseFrame>(&out.value)) {
      // Larger frames are accepted only once the connection is authenticated. The limit changes
      // before the answer goes out, so the client's next frame is already read under it.
      if (std::holds_alternative<AuthenticatedResponse>(r->payload.value)) read_limit_ = max_frame_bytes_;
      // The commands are in the VM before the registration is answered.
      if (std::holds_alternative<HostCallbacksRegisteredResponse>(r->payload.value)) add_tool_commands(request.ownership);
    }
    send(std::move(out));
  }
}

// A VM without a lane is passed over silently. A failure is only reported on standard error, and
// the registration is still answered as `core_` decided.
void SidecarServer::add_tool_commands(const OwnershipScope& scope) {
  const auto* vm = std::get_if<VmOwnership>(&scope.value);
  const auto lane = vm != nullptr ? lanes_.find(vm->vm_id) : lanes_.end();
  if (lane == lanes_.end()) return;
  if (auto added = lane->second->processes->add_tool_commands(core_.tool_commands(scope)); !added)
    complain("a VM's tool commands cannot be put in its sandbox: " + added.error().text());
}

// Builds a lane from the bottom up, each part holding on to the one before: the root, the
// processes over its file system, the client, the agents over both. An empty `greeting` is for a
// VM whose creation has already been answered.
SidecarServer::VmLane& SidecarServer::open_lane(const VmOwnership& scope, const Mount& root,
                                                std::vector<ProtocolFrame> greeting) {
  auto& lane = lanes_[scope.vm_id];
  lane = std::make_unique<VmLane>();
  lane->scope = scope;
  lane->root = root;
  lane->greeting = std::move(greeting);
  VmOptions options{.read_only = root.read_only,
                    .max_file_bytes = max_file_bytes(max_frame_bytes_),
                    .max_output_bytes = max_output_bytes(max_frame_bytes_),
                    .agents_dir = agents_dir_,
                    .tool_relay = [this, scope](const tool::Run& run, const std::function<void(tool::Answer)>& done) {
                      relay_tool_run(scope, run, done);
                    },
                    .max_tool_run_bytes = max_frame_bytes_};
  lane->processes = std::make_shared<VmProcesses>(
      *lane->root.fs,
      [this, ownership = OwnershipScope{scope}](EventPayload event) {
        send(ProtocolFrame{EventFrame{protocol_schema(), ownership, std::move(event)}});
      },
      std::move(options));
  lane->client = std::make_unique<LaneClient>(*this, scope);
  lane->agents = std::make_unique<VmAgents>(
      *lane->processes,
      [this, ownership = OwnershipScope{scope}](const acp::AcpEvent& event) {
        send(ProtocolFrame{EventFrame{protocol_schema(), ownership, EventPayload{acp_envelope(event)}}});
      },
      *lane->client,
      AgentsOptions{.agents_dir = agents_dir_, .max_line_bytes = max_agent_line_bytes(max_frame_bytes_)});
  // Started last, so the thread sees a finished lane without locking. The raw pointer stays good
  // when the lane moves to `retired_`, as only the owning pointer moves and the lane itself stays
  // where it is.
  lane->thread = std::thread([this, raw = lane.get()] { serve_lane(*raw); });
  return *lane;
}

// A VM boots on its lane (its folders are JS-bridge calls, whose answers this thread reads), and the
// creation is answered once it has: a request under its scope can only come after that.
void SidecarServer::create_vm(const RequestFrame& request) {
  std::vector<ProtocolFrame> frames = core_.handle(request);
  // The creation's answer is the last frame, with anything else `core_` produced before it.
  const auto* answer = frames.empty() ? nullptr : std::get_if<ResponseFrame>(&frames.back().value);
  const auto* created = answer != nullptr ? std::get_if<VmCreatedResponse>(&answer->payload.value) : nullptr;
  const auto* session = std::get_if<Session>(&request.ownership.value);
  if (created == nullptr || session == nullptr) {
    for (ProtocolFrame& out : frames) send(std::move(out));
    return;
  }
  // The VM's id exists only in the answer, so its scope is put together from the session that
  // asked and the id just given.
  const VmOwnership scope{session->connection_id, session->session_id, created->vm_id};
  // A request with an empty payload, made only to ask `core_` for the mounts under the new scope.
  auto mounts = core_.guest_mounts(RequestFrame{request.schema, request.request_id, OwnershipScope{scope}, {}});
  const Mount* root = mounts ? &*std::ranges::find(*mounts, std::string("/"), &Mount::guest_path) : nullptr;
  if (root == nullptr) {
    for (ProtocolFrame& out : frames) send(std::move(out));
    return;
  }
  open_lane(scope, *root, std::move(frames));
}

void SidecarServer::serve_process_request(const RequestFrame& request) {
  auto mounts = core_.guest_mounts(request);
  if (!mounts) return send(answer_frame(request, ResponsePayload{std::move(mounts.error())}));
  const auto& scope = std::get<VmOwnership>(request.ownership.value);
  // The lane is opened here on first use when the VM has none yet, as when its creation was
  // answered without one.
  auto found = lanes_.find(scope.vm_id);
  VmLane* lane = found != lanes_.end() ? found->second.get()
                                       : &open_lane(scope, *std::ranges::find(*mounts, std::string("/"), &Mount::guest_path), {});
  {
    std::lock_guard lock(lane->mutex);
    lane->requests.push_back(request);
  }
  lane->changed.notify_one();
}

void SidecarServer::serve_acp(const RequestFrame& request, const ExtEnvelope& envelope) {
  // The namespace is checked first, then the VM, and only then is the payload decoded, so a
  // malformed request for an unknown VM is answered with the VM's error.
  if (envelope.namespace_ != acp::acp_namespace)
    return send(answer_frame(
        request, rejected("unsupported", fmt::format("extension namespace {} is not served here", envelope.namespace_))));
  auto mounts = core_.guest_mounts(request);
  if (!mounts) return send(answer_frame(request, ResponsePayload{std::move(mounts.error())}));
  auto acp_request = bare::decode<acp::AcpRequest>(envelope.payload.span());
  if (!acp_request) return send(answer_frame(request, rejected("EINVAL", "invalid ACP request: " + acp_request.error().text())));
  const auto& scope = std::get<VmOwnership>(request.ownership.value);
  auto found = lanes_.find(scope.vm_id);
  VmLane* lane = found != lanes_.end() ? found->second.get()
                                       : &open_lane(scope, *std::ranges::find(*mounts, std::string("/"), &Mount::guest_path), {});
  // The answer needs the request's id and scope, not its payload.
  lane->agents->handle(std::move(*acp_request),
                       [this, to = RequestFrame{request.schema, request.request_id, request.ownership, {}}](const acp::AcpResponse& answer) {
                         send(answer_frame(to, ResponsePayload{acp_envelope(answer)}));
                       });
}

// The success answer is held back as the lane's farewell, so the client hears of the disposal only
// after the programs are gone. A refusal, or a VM without a lane, is answered at once.
void SidecarServer::dispose(const RequestFrame& request) {
  auto frames = core_.handle(request);
  const auto* scope = std::get_if<VmOwnership>(&request.ownership.value);
  const auto lane = scope != nullptr ? lanes_.find(scope->vm_id) : lanes_.end();
  const bool disposed = !frames.empty() && [&] {
    const auto* r = std::get_if<ResponseFrame>(&frames.back().value);
    return r != nullptr && std::holds_alternative<VmDisposedResponse>(r->payload.value);
  }();
  if (!disposed || lane == lanes_.end()) {
    for (ProtocolFrame& out : frames) send(std::move(out));
    return;
  }
  {
    std::lock_guard lock(lane->second->mutex);
    lane->second->closing = true;
    lane->second->farewell = std::move(frames);
  }
  lane->second->changed.notify_all();
  // From here new requests no longer find the lane, while its thread goes on with what was queued.
  // The reading thread does not wait for it, since the teardown may need answers that this thread
  // reads.
  retired_.push_back(std::move(lane->second));
  lanes_.erase(lane);
  join_retired(false);
}

void SidecarServer::serve_lane(VmLane& lane) {
  // The VM is there for its client once it has its folders.
  lane.processes->start();
  for (ProtocolFrame& out : lane.greeting) send(std::move(out));
  lane.greeting.clear();
  for (;;) {
    RequestFrame request;
    {
      std::unique_lock lock(lane.mutex);
      lane.changed.wait(lock, [&] { return lane.closing || !lane.requests.empty(); });
      // The wait ends with an empty queue only when the lane is closing; with requests left,
      // closing waits its turn.
      if (lane.requests.empty()) break;
      request = std::move(lane.requests.front());
      lane.requests.pop_front();
    }
    // A start is answered once its program runs, from the sandbox's thread; the next request goes on.
    lane.processes->handle(request.payload, [this, request](ResponsePayload answer) { send(answer_frame(request, std::move(answer))); });
  }
  lane.agents.reset();     // kills the agents, answers what waits for them
  lane.processes.reset();  // kills the programs, unmounts the tree (a fetch still connecting fails)
  std::vector<ProtocolFrame> farewell;
  {
    std::lock_guard lock(lane.mutex);
    farewell = std::move(lane.farewell);
  }
  for (ProtocolFrame& out : farewell) send(std::move(out));
  // Set after the last frame is sent, so that a join by the reading thread waits for little more
  // than the thread's return.
  lane.done = true;
}

void SidecarServer::join_retired(bool all) {
  std::erase_if(retired_, [all](std::unique_ptr<VmLane>& lane) {
    // Lanes still busy are left for a later call; `run` collects the rest at its end by passing
    // true.
    if (!all && !lane->done) return false;
    if (lane->thread.joinable()) lane->thread.join();
    return true;
  });
}

// The body of each worker. The job is moved out and the lock released before it is served, so a
// slow fetch or file call holds up one worker and not the queue.
void SidecarServer::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(jobs_mutex_);
      jobs_changed_.wait(lock, [&] { return closing_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    if (const auto* fetch = std::get_if<VmFetchRequest>(&job.request.payload.value)) {
      FetchLimits limits{.max_answer_bytes = max_frame_bytes_};
      // Only the VM's own ports: its sandbox's loopback.
      limits.connect = [vm = std::move(job.vm)](std::uint16_t port) -> Result<int> {
        if (!vm) return fail("ECONNREFUSED the VM has no network");
        return vm->connect(port);
      };
      send(answer_frame(job.request, fetch_from_vm(*fetch, limits)));
      continue;
    }
    const auto& call = std::get<GuestFilesystemCallRequest>(job.request.payload.value);
    GuestFsAnswer answer = answer_guest_fs(call, job.mounts);
    // The file's text goes beside the payload, and `send` splices it into the frame without first
    // copying it into the record.
    send(answer_frame(job.request, std::move(answer.payload)), answer.content ? &*answer.content : nullptr);
  }
}

// Two kinds of waiter: one with `on_answer` is removed and called on this thread, one without is
// blocked in `call_pieces`, so its result is stored and it is woken.
void SidecarServer::take_answer(SidecarResponseFrame frame) {
  CallbackAnswer callback;
  {
    std::lock_guard lock(calls_mutex_);
    const auto it = waiting_.find(frame.request_id);
    // An entry that already has its answer is one whose thread has not woken yet; a second answer
    // must not replace the first.
    if (it == waiting_.end() || it->second.answer) {
      complain(fmt::format("nothing waits for the answer {}; ignored", frame.request_id));
      return;
    }
    if (it->second.on_answer) {
      callback = std::move(it->second.on_answer);
      waiting_.erase(it);
    } else {
      auto* result = std::get_if<JsBridgeResultResponse>(&frame.payload.value);
      // For request 7 the result must name "js-bridge-call-7". On a mismatch the entry stays, so
      // the call goes on waiting for a proper answer.
      if (result == nullptr || result->call_id != it->second.call_id) {
        complain(fmt::format("the answer {} is not the JS-bridge result of call {}; ignored", frame.request_id,
                             it->second.call_id));
        return;
      }
      it->second.answer = std::move(*result);
    }
  }
  // An ACP callback's answer is taken outside the lock: what it leads to may ask for more.
  if (callback) return callback(frame.request_id, frame.payload);
  // All blocked calls share one condition variable, so each is woken to check its own entry;
  // waking just one could pick the wrong thread.
  answered_.notify_all();
}

std::int64_t SidecarServer::send_callback(const VmOwnership& scope, const acp::AcpCallback& callback,
                                         CallbackAnswer on_answer) {
  return send_request(scope, SidecarRequestPayload{acp_envelope(callback)}, std::move(on_answer), "an agent's request");
}

// Returns the request's id, or 0 when it did not go out; in that case `on_answer` has been dropped
// uncalled. No issued id may therefore be 0. The answer is taken on the reading thread, so
// `on_answer` can run before this returns.
std::int64_t SidecarServer::send_request(const VmOwnership& scope, SidecarRequestPayload payload, CallbackAnswer on_answer,
                                        std::string_view what) {
  std::int64_t id = 0;
  {
    std::lock_guard lock(calls_mutex_);
    if (input_ended_) return 0;  // nobody is left to answer
    id = next_request_id_++;
    waiting_.emplace(id, Waiting{{}, std::nullopt, std::move(on_answer)});  // before it goes out
  }
  // The id is known only now, so the caller leaves this field empty: request 12 becomes
  // "tool-run-12".
  if (auto* call = std::get_if<HostCallbackRequest>(&payload.value)) call->invocation_id = fmt::format("tool-run-{}", id);
  const ProtocolFrame frame{SidecarRequestFrame{protocol_schema(), id, OwnershipScope{scope}, std::move(payload)}};
  auto bytes = WireFrameCodec{max_frame_bytes_}.encode(frame);
  if (!bytes) {
    forget_callback(id);
    complain(fmt::format("{} cannot go to the client: {}", what, bytes.error().text()));
    return 0;
  }
  if (!write(bytes->span())) {
    forget_callback(id);
    return 0;
  }
  return id;
}

// Turns a guest's tool run into a host callback. `done` gets the answer, or a failure when the run
// cannot be sent; if the input ends while the run is waiting, `done` is let go of uncalled.
void SidecarServer::relay_tool_run(const VmOwnership& scope, const tool::Run& run, const std::function<void(tool::Answer)>& done) {
  // The input the plug-in reads as a command: texts as UTF-8, whatever bytes the guest gave.
  boost::json::array args;
  args.reserve(run.args.size());
  for (const std::string& arg : run.args) args.emplace_back(utf8::lossy(arg));
  const std::string command = utf8::lossy(run.command);
  // A run of `build` with the argument `-v` in /src gives
  // {"type":"command","command":"build","args":["-v"],"cwd":"/src"}.
  const boost::json::object input{
      {"type", "command"}, {"command", command}, {"args", std::move(args)}, {"cwd", utf8::lossy(run.cwd)}};
  HostCallbackRequest request{"", command, json::write(input), kToolRunTimeoutMs};
  auto on_answer = [done](std::int64_t, const SidecarResponsePayload& payload) {
    const auto* answer = std::get_if<HostCallbackResultResponse>(&payload.value);
    // Equal means both or neither are present; either way it cannot be told whether the run
    // succeeded.
    if (answer == nullptr || answer->result.has_value() == answer->error.has_value())
      return done(tool::Answer{false, "the host's answer holds neither a result nor an error alone"});
    if (answer->result) return done(tool::Answer{true, *answer->result});
    done(tool::Answer{false, *answer->error});
  };
  if (send_request(scope, SidecarRequestPayload{std::move(request)}, std::move(on_answer), "a tool run") == 0)
    done(tool::Answer{false, "EIO the run cannot go to the host"});
}

void SidecarServer::forget_callback(std::int64_t id) {
  // Declared before the lock, so it is destroyed after the lock is released: what the callback
  // holds may take locks of its own as it goes. An id already answered, or 0, finds no entry and
  // changes nothing.
  CallbackAnswer forgotten;  // let go of outside the lock
  std::lock_guard lock(calls_mutex_);
  const auto it = waiting_.find(id);
  if (it == waiting_.end() || !it->second.on_answer) return;
  forgotten = std::move(it->second.on_answer);
  waiting_.erase(it);
}

Result<std::optional<std::string>> SidecarServer::call_text(const VmOwnership& scope, std::string_view mount_id,
                                                            std::string_view operation, std::string args) {
  // A view into `args` is enough, since `call_pieces` does not return before it is done with the
  // pieces.
  const std::string_view piece = args;
  return call_pieces(scope, mount_id, operation, std::span(&piece, 1));
}

// Blocks the calling thread until the answer comes or the input ends, so it must not be called on
// the reading thread. An error in the answer becomes the failure; an answer with neither error nor
// result gives an empty optional.
Result<std::optional<std::string>> SidecarServer::call_pieces(const VmOwnership& scope, std::string_view mount_id,
                                                              std::string_view operation,
                                                              std::span<const std::string_view> args) {
  std::int64_t id = 0;
  std::string call_id;
  {
    std::lock_guard lock(calls_mutex_);
    if (input_ended_) return fail(fmt::format("EIO the input has ended: no answer to the JS-bridge call {}", operation));
    id = next_request_id_++;
    call_id = fmt::format("js-bridge-call-{}", id);
    waiting_.emplace(id, Waiting{call_id, std::nullopt});  // before it goes out: the answer may come at once
  }
  auto forget = [&] {
    std::lock_guard lock(calls_mutex_);
    waiting_.erase(id);
  };
  // The arguments' text is left empty in the record and written from its pieces into the frame.
  const ProtocolFrame frame{SidecarRequestFrame{
      protocol_schema(), id, OwnershipScope{scope},
      SidecarRequestPayload{JsBridgeCallRequest{call_id, std::string(mount_id), std::string(operation), {}}}}};
  // The splice names the field by its address, so this must refer into `frame` itself and not to a
  // copy.
  const auto& call = std::get<JsBridgeCallRequest>(std::get<SidecarRequestFrame>(frame.value).payload.value);
  auto bytes = WireFrameCodec{max_frame_bytes_}.encode(frame, bare::Splice{&call.args, args});
  if (!bytes) {
    forget();
    return fail(errno_of(bytes.error()) + " " + bytes.error().text());
  }
  if (!write(bytes->span())) {
    forget();
    return fail(fmt::format("EIO the output has failed: the JS-bridge call {} cannot go out", operation));
  }
  std::optional<JsBridgeResultResponse> answer;
  {
    std::unique_lock lock(calls_mutex_);
    // The iterator is held across the wait, during which the lock is released. That works because
    // `run`, `forget_callback` and `take_answer` erase only entries that have an `on_answer`, and
    // this one has none.
    const auto it = waiting_.find(id);
    answered_.wait(lock, [&] { return it->second.answer.has_value() || input_ended_; });
    answer = std::move(it->second.answer);
    waiting_.erase(it);
  }
  // The answer is looked at before the end of input, so one that arrived just before the input
  // ended still counts.
  if (!answer) return fail(fmt::format("EIO the input ended before the answer to the JS-bridge call {}", operation));
  if (answer->error) return fail(std::move(*answer->error));
  return std::move(answer->result);
}

void SidecarServer::send(ProtocolFrame frame, const FileText* content) {
  const WireFrameCodec codec{max_frame_bytes_};
  // Set only when the frame is a file result with its content field present; otherwise the frame
  // is encoded as it is and `content` is not used.
  const std::string* hole = nullptr;
  if (const auto* response = std::get_if<ResponseFrame>(&frame.value); response != nullptr && content != nullptr)
    if (const auto* result = std::get_if<GuestFilesystemResultResponse>(&response->payload.value);
        result != nullptr && result->content.has_value())
      hole = &*result->content;
  const std::string_view piece = content != nullptr ? content->view() : std::string_view();
  auto bytes = hole != nullptr ? codec.encode(frame, bare::Splice{hole, std::span(&piece, 1)}) : codec.encode(frame);
  if (!bytes) {
    // A response that does not fit is replaced by a rejection with the same request id, so the
    // client is not left waiting. Nobody waits for an event, so it is only reported.
    auto* response = std::get_if<ResponseFrame>(&frame.value);
    if (response == nullptr) return complain(bytes.error().text());
    response->payload = ResponsePayload{RejectedResponse{errno_of(bytes.error()), bytes.error().text()}};
    bytes = codec.encode(frame);
    if (!bytes) return complain(bytes.error().text());
  }
  write(bytes->span());
}

bool SidecarServer::write(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(write_mutex_);
  if (output_failed_) return false;
  if (write_all(out_fd_, bytes)) return true;
  // The first failure is final, as part of a frame may already be out and anything after it would
  // be misread. Where the input is no socket, `run` sees the flag after the next frame it reads.
  output_failed_ = true;
  ::shutdown(in_fd_, SHUT_RD);  // wakes the reader where the input is a socket
  return false;
}

}  // namespace velkor::devkit
