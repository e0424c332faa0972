// `SidecarTransport`: the framed connection to one sidecar process.
//
// Requests are numbered from 1 and matched to their answers by id; events go to every subscriber;
// the sidecar's own requests go to the callback registered for their kind, whose answer goes back
// with the same id and scope. Two tasks on the transport's loop (a loop that runs no actor) move the
// bytes: the writer, which alternates between the answers to the sidecar's requests and our requests
// while both wait, and the reader, which hands each frame to its addressee in arrival order.
//
// Threads: every operation may be called from any task on any loop, by many at once. The reader,
// the writer and the tasks that run callbacks live on the transport's loop. A request that finds the
// writer idle and nothing queued writes its frame to the socket itself, from the requester's thread,
// which saves the hop to the transport's loop; the socket is written by one party at a time, a frame
// whole before the next, so the stream is the same as if the writer had written it.
//
// Closing. When the reader or the writer ends (end of stream, a failed write, an oversized frame) the
// transport closes for good, before its child is reaped (so whoever sees the child gone finds the
// transport closed): the child is killed and reaped, every request still waiting fails with
// "sidecar transport disconnected", subscribers get the end of the stream after what they had, and
// every later request fails at once with "sidecar transport closed". Destroying the last reference
// does the same; the tasks keep only weak references.
//
// Sidecar requests are served only for the connection the transport authenticated
// (`set_connection_id`): one that comes before, or whose scope names another connection, is logged
// and gets no answer. An answer that does not fit the frame limit is not dropped in silence: a
// JS-bridge or host-callback answer becomes one of the same kind with the same id, no result and the
// codec's error text; any other kind is dropped with a warning.
#pragma once

#include "runtime/channel.h"
#include "runtime/child_process.h"
#include "runtime/loop.h"
#include "runtime/oneshot.h"
#include "runtime/semaphore.h"
#include "runtime/task.h"
#include "sidecar-client/error.h"
#include "sidecar-client/wire_events.h"
#include "sidecar-protocol/protocol.h"
#include "sidecar-protocol/requests.h"
#include "sidecar-protocol/responses.h"
#include "support/bytes.h"
#include "support/thread_annotations.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velkor::sidecar_client {

inline constexpr std::size_t kRequestQueueCapacity = 4096;
inline constexpr std::size_t kSidecarResponseQueueCapacity = 1024;
inline constexpr std::size_t kPendingLimit = 4096;

// A handler of the sidecar's requests of one kind: takes the payload and the request's scope, yields
// the answer or a failure (logged; the sidecar then gets no answer). Called from several tasks at once.
using WireCallback = std::function<runtime::Task<TransportResult<sidecar::SidecarResponsePayload>>(
    sidecar::SidecarRequestPayload, sidecar::OwnershipScope)>;

// The key of a sidecar request, by the kind of its payload: "host_callback", "js_bridge_call", "ext".
std::string_view callback_key(const sidecar::SidecarRequestPayload& payload);

// The program to start: `path` when given (even empty), else VELKOR_SIDECAR_BIN when set and valid
// UTF-8 (even empty), else "velkor-native-sidecar", looked up on the search path.
std::string resolve_sidecar_binary_path(std::optional<std::string> path);

class SidecarTransport : public std::enable_shared_from_this<SidecarTransport> {
 public:
  // Starts the program (resolved as above, no arguments) as a child with its standard input and
  // output on one socket, and the transport's tasks on `loop`. "failed to spawn sidecar '<path>': <os
  // error>" when it cannot be started. Nothing is sent yet: authenticating is the caller's first request.
  static runtime::Task<TransportResult<std::shared_ptr<SidecarTransport>>> spawn(runtime::LoopRef loop,
                                                                                std::optional<std::string> program);
  // The same over a connected stream socket (one end of a socketpair), taken over; no child.
  static runtime::Task<std::shared_ptr<SidecarTransport>> over_socket(runtime::LoopRef loop, int fd);

  ~SidecarTransport();
  SidecarTransport(const SidecarTransport&) = delete;
  SidecarTransport& operator=(const SidecarTransport&) = delete;

  // One request and its answer, whatever kind it is (a RejectedResponse included), without time
  // limit. The frame is encoded at the negotiated limit, or at `limit` when that is smaller.
  // Failures: a codec error (nothing registered or queued), "sidecar pending request limit exceeded:
  // at most 4096 requests can be in flight", "sidecar transport closed", "sidecar transport
  // disconnected". The registration goes on every way out, an abandoned await included.
  runtime::Task<TransportResult<sidecar::ResponsePayload>> request_wire_with_frame_limit(sidecar::OwnershipScope ownership,
                                                                                        sidecar::RequestPayload payload,
                                                                                        std::optional<std::uint64_t> limit);
  runtime::Task<TransportResult<sidecar::ResponsePayload>> request_wire(sidecar::OwnershipScope ownership,
                                                                       sidecar::RequestPayload payload) {
    return request_wire_with_frame_limit(std::move(ownership), std::move(payload), std::nullopt);
  }
  runtime::Task<TransportResult<sidecar::ResponsePayload>> request_wire_bounded(sidecar::OwnershipScope ownership,
                                                                               sidecar::RequestPayload payload,
                                                                               std::uint64_t limit) {
    return request_wire_with_frame_limit(std::move(ownership), std::move(payload), limit);
  }

  // The frame as bytes for the pipe, at the negotiated limit or the smaller `limit`.
  TransportResult<Bytes> encode_wire_frame(const sidecar::ProtocolFrame& frame, std::optional<std::uint64_t> limit) const;

  // The frame payload limit both ways: 16 MiB until the authentication answer sets it.
  std::uint64_t max_frame_bytes() const { return max_frame_bytes_.load(); }
  void set_max_frame_bytes(std::uint64_t limit) { max_frame_bytes_.store(limit); }
  // The connection the authentication answer named; sidecar requests are served for it alone.
  void set_connection_id(std::string id);

  WireEvents subscribe_wire_events(EventFilter filter = {}) { return events_.subscribe(std::move(filter)); }
  // The extension events of one VM, none lost: for the task that delivers them to the VM's sessions.
  WireEvents subscribe_vm_extension_events(std::string vm_id) {
    return events_.subscribe(EventFilter{.vm_id = std::move(vm_id), .extensions_only = true}, kUnboundedEvents);
  }
  // The events of one wire process id, none lost: for the task that follows that process, made
  // before its start request goes out.
  WireEvents subscribe_process_events(std::string process_id) {
    return events_.subscribe(EventFilter{.process_id = std::move(process_id)}, kUnboundedEvents);
  }
  // The first callback registered under a key stays; later ones are dropped.
  void register_wire_callback(std::string_view key, std::shared_ptr<const WireCallback> callback);

  // Sends SIGKILL to the child, once; the reader then sees the end of its stream.
  void kill_child();
  bool closed() const { return closed_.load(); }
  const runtime::LoopRef& loop() const { return loop_; }
  // Unique among the transports of this process, never reused: what the process-wide registries
  // key their entries by, beside the ids the sidecar handed out (two sidecars may hand out the same).
  std::uint64_t serial() const { return serial_; }

 private:
  // The socket and the child, which belong to the transport's loop: owned by the reader and the
  // writer, so they go when both have ended, or when the loop closes, never after it.
  struct Link;
  SidecarTransport(runtime::LoopRef loop, std::weak_ptr<Link> link);
  static std::shared_ptr<SidecarTransport> start_here(int fd, std::unique_ptr<runtime::ChildProcess> child);

  // A request's answer, or why it has none.
  using PendingAnswer = TransportResult<sidecar::ResponsePayload>;
  TransportResult<void> register_pending(std::int64_t id, runtime::OneShotSender<PendingAnswer> sender);
  void forget_pending(std::int64_t id);
  void handle_wire_frame(sidecar::ProtocolFrame frame);
  // A response frame that did not decode, whose request id could still be read: its request fails.
  void fail_pending(std::int64_t id, TransportError error);
  void dispatch_sidecar_request(sidecar::SidecarRequestFrame frame);
  // The reader or the writer has ended: close for good (see above). Loop thread.
  void shut_down(bool reader_ended);
  void fail_all_pending();

  static runtime::Task<void> run_reader(std::shared_ptr<Link> link, std::weak_ptr<SidecarTransport> transport);
  // Who may write to the socket now: one permit, held by the writer for each frame, or by a request
  // that writes its own; and how many frames are queued for the writer or being written by it.
  struct WriteTurn {
    runtime::Semaphore turn{1};
    std::atomic<std::size_t> queued{0};
    std::atomic<bool> request_written{false};  // a request wrote itself since the writer last wrote
  };
  // Writes the frame to the socket at once when nobody else writes and nothing is queued; false when
  // it could not (the frame then goes through the queue). What did not fit goes out next, from the
  // transport's loop, before anything else.
  bool write_directly(Bytes& frame);
  runtime::Task<bool> enqueue(runtime::Sender<Bytes> queue, Bytes frame);

  static runtime::Task<void> run_writer(std::shared_ptr<Link> link, runtime::Receiver<Bytes> requests,
                                        runtime::Receiver<Bytes> responses, std::shared_ptr<WriteTurn> turn,
                                        std::weak_ptr<SidecarTransport> transport);
  // Writes `frame` from `offset` on: what a request's own send left over.
  static runtime::Task<void> write_rest(std::weak_ptr<Link> link, Bytes frame, std::size_t offset,
                                        runtime::Semaphore::Permit permit);
  static runtime::Task<void> serve_sidecar_request(sidecar::SidecarRequestFrame frame,
                                                   std::shared_ptr<const WireCallback> callback, std::string key,
                                                   std::weak_ptr<SidecarTransport> transport);

  const runtime::LoopRef loop_;
  const std::weak_ptr<Link> link_;
  const std::uint64_t serial_;

  Mutex pending_mutex_;
  std::unordered_map<std::int64_t, runtime::OneShotSender<PendingAnswer>> pending_ GUARDED_BY(pending_mutex_);

  Mutex callbacks_mutex_;
  std::map<std::string, std::shared_ptr<const WireCallback>, std::less<>> callbacks_ GUARDED_BY(callbacks_mutex_);
  std::optional<std::string> connection_id_ GUARDED_BY(callbacks_mutex_);

  EventHub events_;
  const std::shared_ptr<WriteTurn> write_turn_ = std::make_shared<WriteTurn>();
  Mutex direct_mutex_;
  int direct_fd_ GUARDED_BY(direct_mutex_) = -1;  // our own descriptor of the socket, for requests that write themselves; -1 once closed
  runtime::Sender<Bytes> request_tx_;
  runtime::Sender<Bytes> sidecar_response_tx_;
  std::atomic<std::int64_t> next_request_id_{1};
  std::atomic<std::uint64_t> max_frame_bytes_{sidecar::kInitialMaxFrameBytes};
  std::atomic<bool> closed_{false};
};

}  // namespace velkor::sidecar_client
