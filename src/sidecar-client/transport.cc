#include "sidecar-client/transport.h"

#include <atomic>

#include "runtime/asio_op.h"
#include "runtime/select.h"
#include "runtime/spawn.h"
#include "support/log.h"
#include "support/thread_annotations.h"
#include "support/utf8.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace velkor::sidecar_client {

using runtime::Task;
using namespace velkor::sidecar;

namespace {

constexpr std::string_view kLogTarget = "velkor_sidecar_client::transport";

TransportError closed_error() { return TransportError::sidecar("sidecar transport closed"); }

const std::string& connection_of(const OwnershipScope& scope) {
  return std::visit([](const auto& s) -> const std::string& { return s.connection_id; }, scope.value);
}

// An answer that does not fit the limit, as one of the same kind that carries the failure instead;
// none for a kind that cannot carry one.
std::optional<SidecarResponsePayload> failure_answer(const SidecarResponsePayload& answer, std::string error) {
  if (const auto* r = std::get_if<HostCallbackResultResponse>(&answer.value))
    return SidecarResponsePayload{HostCallbackResultResponse{r->invocation_id, std::nullopt, std::move(error)}};
  if (const auto* r = std::get_if<JsBridgeResultResponse>(&answer.value))
    return SidecarResponsePayload{JsBridgeResultResponse{r->call_id, std::nullopt, std::move(error)}};
  return std::nullopt;
}

}  // namespace

struct SidecarTransport::Link {
  Link(boost::asio::local::stream_protocol::socket s, std::unique_ptr<runtime::ChildProcess> c)
      : socket(std::move(s)), child(std::move(c)) {}
  boost::asio::local::stream_protocol::socket socket;
  std::unique_ptr<runtime::ChildProcess> child;  // destroying it kills the child and reaps it

  void shutdown(boost::asio::socket_base::shutdown_type what) {
    boost::system::error_code ignored;
    socket.shutdown(what, ignored);
  }
};

std::string_view callback_key(const SidecarRequestPayload& payload) {
  switch (payload.value.index()) {
    case 0: return "host_callback";
    case 1: return "js_bridge_call";
    default: return "ext";
  }
}

std::string resolve_sidecar_binary_path(std::optional<std::string> path) {
  if (path) return std::move(*path);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the plug-in never changes the environment
  if (const char* env = std::getenv("VELKOR_SIDECAR_BIN")) {
    const std::string_view value(env);
    if (utf8::is_valid(std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size())))
      return std::string(value);
  }
  return "velkor-native-sidecar";
}

namespace {
std::atomic<std::uint64_t> next_transport_serial{1};
}  // namespace

SidecarTransport::SidecarTransport(runtime::LoopRef loop, std::weak_ptr<Link> link)
    : loop_(std::move(loop)), link_(std::move(link)), serial_(next_transport_serial.fetch_add(1)) {}

std::shared_ptr<SidecarTransport> SidecarTransport::start_here(int fd, std::unique_ptr<runtime::ChildProcess> child) {
  runtime::Loop* loop = runtime::Loop::current();
  boost::asio::local::stream_protocol::socket socket(loop->context());
  if (child) socket = child->take_stdio();
  else socket.assign(boost::asio::local::stream_protocol(), fd);
  auto link = std::make_shared<Link>(std::move(socket), std::move(child));
  auto transport = std::shared_ptr<SidecarTransport>(new SidecarTransport(loop->shared_from_this(), link));
  auto [requests, request_rx] = runtime::channel<Bytes>(kRequestQueueCapacity);
  auto [responses, response_rx] = runtime::channel<Bytes>(kSidecarResponseQueueCapacity);
  transport->request_tx_ = std::move(requests);
  transport->sidecar_response_tx_ = std::move(responses);
  {
    MutexLock lock(transport->direct_mutex_);
    transport->direct_fd_ = ::fcntl(link->socket.native_handle(), F_DUPFD_CLOEXEC, 3);
  }
  const std::weak_ptr<SidecarTransport> weak = transport;
  runtime::spawn_here(run_writer(link, std::move(request_rx), std::move(response_rx), transport->write_turn_, weak)).detach();
  runtime::spawn_here(run_reader(std::move(link), weak)).detach();
  return transport;
}

Task<TransportResult<std::shared_ptr<SidecarTransport>>> SidecarTransport::spawn(runtime::LoopRef loop,
                                                                                std::optional<std::string> program) {
  auto start = [](std::string path) -> Task<TransportResult<std::shared_ptr<SidecarTransport>>> {
    auto child = runtime::ChildProcess::spawn(path, {});
    if (!child)
      co_return std::unexpected(
          TransportError::sidecar(fmt::format("failed to spawn sidecar '{}': {}", path, child.error().root_cause())));
    co_return start_here(-1, std::move(*child));
  };
  auto joined = co_await runtime::spawn(loop, start(resolve_sidecar_binary_path(std::move(program)))).join();
  if (!joined.completed() || !joined.has_value())
    co_return std::unexpected(TransportError::sidecar("sidecar transport loop is gone"));
  co_return std::move(joined.value());
}

Task<std::shared_ptr<SidecarTransport>> SidecarTransport::over_socket(runtime::LoopRef loop, int fd) {
  auto start = [](int fd) -> Task<std::shared_ptr<SidecarTransport>> { co_return start_here(fd, nullptr); };
  auto joined = co_await runtime::spawn(loop, start(fd)).join();
  if (!joined.completed() || !joined.has_value()) co_return nullptr;
  co_return std::move(joined.value());
}

SidecarTransport::~SidecarTransport() {
  if (direct_fd_ >= 0) ::close(direct_fd_);  // the socket stays open on the loop until the tasks end
  // The writer ends with its queues; the reader once the socket is shut, which also kills the child.
  loop_->post([link = link_] {
    if (auto l = link.lock()) {
      l->child.reset();
      l->shutdown(boost::asio::socket_base::shutdown_both);
    }
  });
}

void SidecarTransport::set_connection_id(std::string id) {
  MutexLock lock(callbacks_mutex_);
  connection_id_ = std::move(id);
}

void SidecarTransport::register_wire_callback(std::string_view key, std::shared_ptr<const WireCallback> callback) {
  MutexLock lock(callbacks_mutex_);
  callbacks_.emplace(std::string(key), std::move(callback));  // an existing one stays
}

void SidecarTransport::kill_child() {
  // On the loop it belongs to: destroying the handle sends SIGKILL and reaps without waiting; a
  // second call finds no handle.
  loop_->post([link = link_] {
    if (auto l = link.lock()) l->child.reset();
  });
}

TransportResult<Bytes> SidecarTransport::encode_wire_frame(const ProtocolFrame& frame,
                                                           std::optional<std::uint64_t> limit) const {
  std::uint64_t max = max_frame_bytes();
  if (limit) max = std::min(max, *limit);
  auto bytes = WireFrameCodec{static_cast<std::size_t>(max)}.encode(frame);
  if (!bytes) return std::unexpected(TransportError::protocol(std::move(bytes.error())));
  return std::move(*bytes);
}

TransportResult<void> SidecarTransport::register_pending(std::int64_t id, runtime::OneShotSender<PendingAnswer> sender) {
  MutexLock lock(pending_mutex_);
  if (pending_.size() >= kPendingLimit)
    return std::unexpected(TransportError::sidecar(fmt::format(
        "sidecar pending request limit exceeded: at most {} requests can be in flight", kPendingLimit)));
  pending_.emplace(id, std::move(sender));
  return {};
}

void SidecarTransport::forget_pending(std::int64_t id) {
  runtime::OneShotSender<PendingAnswer> dropped;  // destroyed outside the lock
  MutexLock lock(pending_mutex_);
  if (auto it = pending_.find(id); it != pending_.end()) {
    dropped = std::move(it->second);
    pending_.erase(it);
  }
}

void SidecarTransport::fail_pending(std::int64_t id, TransportError error) {
  runtime::OneShotSender<PendingAnswer> sender;
  {
    MutexLock lock(pending_mutex_);
    const auto it = pending_.find(id);
    if (it == pending_.end()) return;
    sender = std::move(it->second);
    pending_.erase(it);
  }
  (void)sender.send(std::unexpected(std::move(error)));  // a requester that has gone: discarded
}

void SidecarTransport::fail_all_pending() {
  std::unordered_map<std::int64_t, runtime::OneShotSender<PendingAnswer>> dropped;
  MutexLock lock(pending_mutex_);
  dropped.swap(pending_);
}

Task<TransportResult<ResponsePayload>> SidecarTransport::request_wire_with_frame_limit(OwnershipScope ownership,
                                                                                    RequestPayload payload,
                                                                                    std::optional<std::uint64_t> limit) {
  const auto self = shared_from_this();
  if (closed()) co_return std::unexpected(closed_error());
  const std::int64_t id = next_request_id_.fetch_add(1);
  auto bytes = encode_wire_frame(ProtocolFrame{RequestFrame{protocol_schema(), id, std::move(ownership), std::move(payload)}}, limit);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto [sender, answer] = runtime::oneshot<PendingAnswer>();
  if (auto registered = register_pending(id, std::move(sender)); !registered)
    co_return std::unexpected(std::move(registered.error()));
  struct Registration {
    SidecarTransport* transport;
    std::int64_t id;
    ~Registration() { transport->forget_pending(id); }
  } registration{this, id};
  // Closed between the first look and the registration: the sweep may have passed us by.
  if (closed()) co_return std::unexpected(closed_error());
  if (!write_directly(*bytes) && !co_await enqueue(request_tx_, std::move(*bytes)))
    co_return std::unexpected(closed_error());
  auto response = co_await answer.recv();
  if (!response) co_return std::unexpected(TransportError::sidecar("sidecar transport disconnected"));
  co_return std::move(*response);  // the answer, or why it could not be read
}

bool SidecarTransport::write_directly(Bytes& frame) {
  if (write_turn_->queued.load() != 0) return false;
  auto permit = write_turn_->turn.try_acquire(1);
  if (!permit) return false;
  MutexLock lock(direct_mutex_);
  if (direct_fd_ < 0 || write_turn_->queued.load() != 0) return false;
  const ssize_t n = ::send(direct_fd_, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n <= 0) return false;  // nothing written: the queue takes it (and the writer meets the error)
  write_turn_->request_written.store(true);
  if (static_cast<std::size_t>(n) < frame.size())
    runtime::spawn(loop_, write_rest(link_, std::move(frame), static_cast<std::size_t>(n), std::move(*permit))).detach();
  return true;
}

Task<bool> SidecarTransport::enqueue(runtime::Sender<Bytes> queue, Bytes frame) {
  write_turn_->queued.fetch_add(1);
  // Counted until the writer has it; a send refused, or abandoned while it waits for room, is not.
  struct Uncount {
    WriteTurn* turn;
    bool queued = false;
    ~Uncount() {
      if (!queued) turn->queued.fetch_sub(1);
    }
  } uncount{write_turn_.get()};
  if (auto refused = co_await queue.send(std::move(frame))) co_return false;
  uncount.queued = true;
  co_return true;
}

Task<void> SidecarTransport::write_rest(std::weak_ptr<Link> weak, Bytes frame, std::size_t offset,
                                        runtime::Semaphore::Permit permit) {
  auto link = weak.lock();
  if (!link) co_return;
  const std::size_t rest = frame.size() - offset;
  auto r = co_await runtime::async_io([&link, &frame, offset, rest](auto handler) {
    boost::asio::async_write(link->socket, boost::asio::buffer(frame.data() + offset, rest), std::move(handler));
  });
  // A frame cut short would put the stream out of step: nothing more may be written.
  if (r.error || r.bytes != rest) link->shutdown(boost::asio::socket_base::shutdown_both);
}

void SidecarTransport::handle_wire_frame(ProtocolFrame frame) {
  if (auto* response = std::get_if<ResponseFrame>(&frame.value)) {
    runtime::OneShotSender<PendingAnswer> sender;
    bool found = false;
    {
      MutexLock lock(pending_mutex_);
      if (auto it = pending_.find(response->request_id); it != pending_.end()) {
        sender = std::move(it->second);
        pending_.erase(it);
        found = true;
      }
    }
    if (!found) {
      VLOG_WARN(kLogTarget, "response for unknown request id", {"request_id", std::to_string(response->request_id)});
      return;
    }
    (void)sender.send(std::move(response->payload));  // a requester that has gone: discarded
  } else if (auto* event = std::get_if<EventFrame>(&frame.value)) {
    events_.publish(WireEvent{std::move(event->ownership), std::move(event->payload)});
  } else if (auto* request = std::get_if<SidecarRequestFrame>(&frame.value)) {
    dispatch_sidecar_request(std::move(*request));
  } else {
    VLOG_WARN(kLogTarget, "unexpected inbound frame on host transport");
  }
}

void SidecarTransport::dispatch_sidecar_request(SidecarRequestFrame frame) {
  const std::string key(callback_key(frame.payload));
  std::shared_ptr<const WireCallback> callback;
  std::optional<std::string> ours;
  {
    MutexLock lock(callbacks_mutex_);
    ours = connection_id_;
    if (auto it = callbacks_.find(key); it != callbacks_.end()) callback = it->second;
  }
  const std::string& theirs = connection_of(frame.ownership);
  if (!ours || *ours != theirs) {
    VLOG_WARN(kLogTarget, "sidecar request outside the authenticated connection", {"key", key},
              {"connection_id", theirs});
    return;
  }
  if (!callback) {
    VLOG_WARN(kLogTarget, "no callback registered for sidecar request", {"key", key});
    return;
  }
  runtime::spawn(loop_, serve_sidecar_request(std::move(frame), std::move(callback), key, weak_from_this())).detach();
}

Task<void> SidecarTransport::serve_sidecar_request(SidecarRequestFrame frame, std::shared_ptr<const WireCallback> callback,
                                                   std::string key, std::weak_ptr<SidecarTransport> weak) {
  auto answer = co_await (*callback)(std::move(frame.payload), frame.ownership);
  if (!answer) {
    VLOG_WARN(kLogTarget, "sidecar callback failed", {"error", answer.error().debug()}, {"key", key});
    co_return;
  }
  const auto transport = weak.lock();
  if (!transport) co_return;
  // The answer moves into its frame, which keeps it for the failure's answer: its content is not copied.
  ProtocolFrame out{SidecarResponseFrame{protocol_schema(), frame.request_id, frame.ownership, std::move(*answer)}};
  auto bytes = transport->encode_wire_frame(out, std::nullopt);
  if (!bytes) {
    // Too large (or otherwise not encodable): tell the guest's call rather than leave it waiting.
    auto& payload = std::get<SidecarResponseFrame>(out.value).payload;
    auto instead = failure_answer(payload, bytes.error().protocol_error() ? bytes.error().protocol_error()->text()
                                                                          : bytes.error().text());
    if (instead) {
      payload = std::move(*instead);
      bytes = transport->encode_wire_frame(out, std::nullopt);
    }
    if (!instead || !bytes) {
      VLOG_WARN(kLogTarget, "sidecar answer cannot be sent", {"error", bytes.error().debug()}, {"key", key});
      co_return;
    }
  }
  (void)co_await transport->enqueue(transport->sidecar_response_tx_, std::move(*bytes));  // closed: discarded
}

Task<void> SidecarTransport::run_reader(std::shared_ptr<Link> link, std::weak_ptr<SidecarTransport> weak) {
  auto read_exactly = [&link](std::uint8_t* at, std::size_t n) {
    return runtime::async_io(
        [&link, at, n](auto handler) { boost::asio::async_read(link->socket, boost::asio::buffer(at, n), std::move(handler)); });
  };
  auto read_some = [&link](std::uint8_t* at, std::size_t n) {
    return runtime::async_io(
        [&link, at, n](auto handler) { link->socket.async_read_some(boost::asio::buffer(at, n), std::move(handler)); });
  };
  // Frames are read a buffer at a time and decoded where they lie; one that does not fit the buffer
  // gets a buffer of its own for the rest. Small frames, the common kind, cost no read of their own.
  // Neither buffer is zero-filled: every byte is read before it is looked at.
  constexpr std::size_t kReadBuffer = std::size_t{64} * 1024;
  Bytes buffer = Bytes::with_capacity(kReadBuffer);
  buffer.extend(kReadBuffer);
  std::size_t begin = 0, end = 0;
  // At least `n` unread bytes in the buffer (n fits it), reading as needed; false at the end.
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): awaited at once, in this frame, which outlives it
  auto have = [&](std::size_t n) -> Task<bool> {
    if (end - begin >= n) co_return true;
    if (kReadBuffer - begin < n) {
      std::memmove(buffer.data(), buffer.data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    while (end - begin < n) {
      const auto r = co_await read_some(buffer.data() + end, kReadBuffer - end);
      if (r.error || r.bytes == 0) co_return false;
      end += r.bytes;
    }
    co_return true;
  };
  // However the reader ends, the transport is closed: at the end of the stream, and also when its
  // frame goes with a loop that stops first (a plug-in shutting its runtime down), so that the VMs of
  // other plug-ins on this connection see it closed and replace themselves.
  struct Ending {
    std::weak_ptr<SidecarTransport> weak;
    void now() {
      if (auto transport = std::exchange(weak, {}).lock()) transport->shut_down(true);
    }
    ~Ending() { now(); }
  } ending{weak};
  for (;;) {
    if (!co_await have(4)) break;
    const std::uint8_t* prefix = buffer.data() + begin;
    const std::size_t length = (std::size_t{prefix[0]} << 24) | (std::size_t{prefix[1]} << 16) |
                               (std::size_t{prefix[2]} << 8) | prefix[3];
    auto transport = weak.lock();
    if (!transport) break;
    const std::uint64_t limit = transport->max_frame_bytes();
    if (length > limit) {
      VLOG_WARN(kLogTarget, "sidecar frame exceeds negotiated limit", {"size", std::to_string(length)},
                {"max", std::to_string(limit)});
      break;
    }
    const std::size_t total = length + 4;
    Bytes own;  // a frame larger than the buffer
    std::span<const std::uint8_t> frame;
    if (total <= kReadBuffer) {
      if (!co_await have(total)) break;
      frame = std::span<const std::uint8_t>(buffer.data() + begin, total);
      begin += total;
    } else {
      own = Bytes::with_capacity(total);
      own.extend(total);
      const std::size_t present = end - begin;
      std::memcpy(own.data(), buffer.data() + begin, present);
      begin = end = 0;
      if (auto r = co_await read_exactly(own.data() + present, total - present); r.error || r.bytes != total - present) break;
      frame = own.span();
    }
    auto decoded = WireFrameCodec{static_cast<std::size_t>(limit)}.decode(frame);
    if (begin == end) begin = end = 0;
    if (!decoded) {
      VLOG_WARN(kLogTarget, "failed to decode sidecar frame", {"error", decoded.error().debug()});
      // Skipped; but a response whose request id still reads fails its request rather than leave it
      // waiting for an answer that has come and gone.
      if (const auto id = response_request_id(frame)) transport->fail_pending(*id, TransportError::protocol(std::move(decoded.error())));
      continue;
    }
    transport->handle_wire_frame(std::move(*decoded));
  }
  // Closed before the child is reaped: whoever sees the sidecar gone (the supervisor that killed
  // it) finds the transport closed, and the next action brings a new sidecar up instead of failing
  // on this one.
  ending.now();
  link->child.reset();
  link->shutdown(boost::asio::socket_base::shutdown_receive);
}

Task<void> SidecarTransport::run_writer(std::shared_ptr<Link> link, runtime::Receiver<Bytes> requests,
                                        runtime::Receiver<Bytes> responses, std::shared_ptr<WriteTurn> turn,
                                        std::weak_ptr<SidecarTransport> weak) {
  // Index 0: answers to the sidecar's requests; 1: our requests. A frame taken early waits in `ready`,
  // so that when both queues have one the preferred queue's goes first.
  std::optional<Bytes> ready[2];
  bool open[2] = {true, true};
  runtime::Receiver<Bytes>* queues[2] = {&responses, &requests};
  int last = 1;  // at the start it is as if the last frame had been a request
  auto poll = [&](int preferred) {
    for (int q : {preferred, 1 - preferred})
      if (!ready[q] && open[q]) ready[q] = queues[q]->try_recv();
  };
  for (;;) {
    poll(1 - last);
    if (!ready[0] && !ready[1]) {
      if (!open[0] && !open[1]) break;
      if (open[0] && open[1]) {
        auto next = co_await runtime::first_of(queues[0]->recv(), queues[1]->recv());
        const int q = static_cast<int>(next.index());
        auto item = q == 0 ? std::move(std::get<0>(next)) : std::move(std::get<1>(next));
        if (item) ready[q] = std::move(*item);
        else open[q] = false;
      } else {
        const int q = open[0] ? 0 : 1;
        if (auto item = co_await queues[q]->recv()) ready[q] = std::move(*item);
        else open[q] = false;
      }
      continue;
    }
    // A frame is ready: take the turn (a request may be writing its own), then choose, since more may
    // have come meanwhile.
    auto permit = co_await turn->turn.acquire(1);
    if (turn->request_written.exchange(false)) last = 1;
    const int preferred = 1 - last;
    poll(preferred);
    const int q = ready[preferred] ? preferred : 1 - preferred;
    Bytes frame = std::move(*ready[q]);
    ready[q].reset();
    auto r = co_await runtime::async_io([&link, &frame](auto handler) {
      boost::asio::async_write(link->socket, boost::asio::buffer(frame.data(), frame.size()), std::move(handler));
    });
    turn->queued.fetch_sub(1);
    if (r.error || r.bytes != frame.size()) break;
    last = q;
  }
  responses.close();
  requests.close();
  link->shutdown(boost::asio::socket_base::shutdown_send);
  if (auto transport = weak.lock()) transport->shut_down(false);
}

void SidecarTransport::shut_down(bool reader_ended) {
  closed_.store(true);
  {
    MutexLock lock(direct_mutex_);
    if (direct_fd_ >= 0) ::close(std::exchange(direct_fd_, -1));
  }
  kill_child();
  fail_all_pending();
  if (reader_ended) {
    events_.close();
  } else if (auto link = link_.lock()) {
    // The reader ends at the end of the stream, which killing the child (or this) brings.
    link->shutdown(boost::asio::socket_base::shutdown_both);
  }
}

}  // namespace velkor::sidecar_client
