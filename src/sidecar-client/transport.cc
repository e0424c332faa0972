#include "sidecar-client/transport.h"

#include <atomic>

#include "runtime/asio_op.h"
#include "runtime/select.h"
#include "runtime/spawn.h"
#include "runtime/timer.h"
#include "runtime/yield.h"
#include "support/log.h"
#include "support/thread_annotations.h"
#include "support/utf8.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/epoll.h>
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

namespace {

// One descriptor's readiness for one kind of event (reading or writing), as an epoll set of its own:
// a loop that watches the set (`Watch`) wakes for that descriptor only while the set is armed, and
// each arming is good for one wake-up. Any thread may arm it.
class Readiness {
 public:
  Readiness(int fd, std::uint32_t event) : fd_(fd), event_(event), set_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (set_ < 0) return;
    epoll_event ev{};
    ev.events = EPOLLONESHOT;
    ev.data.fd = fd;
    if (::epoll_ctl(set_, EPOLL_CTL_ADD, fd, &ev) != 0) ::close(std::exchange(set_, -1));
  }
  ~Readiness() {
    if (set_ >= 0) ::close(set_);
  }
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  int set() const { return set_; }
  // The watcher wakes once the event is there: at once when it is already.
  void arm() const {
    if (set_ < 0) return;
    epoll_event ev{};
    ev.events = event_ | EPOLLONESHOT;
    ev.data.fd = fd_;
    (void)::epoll_ctl(set_, EPOLL_CTL_MOD, fd_, &ev);
  }

 private:
  const int fd_;
  const std::uint32_t event_;
  int set_;
};

// A loop's watch over a `Readiness`, through a descriptor of the set of its own. Loop thread.
class Watch {
 public:
  Watch(boost::asio::any_io_executor executor, const Readiness& readiness) : descriptor_(std::move(executor)) {
    if (readiness.set() < 0) return;
    if (const int set = ::fcntl(readiness.set(), F_DUPFD_CLOEXEC, 3); set >= 0) descriptor_.assign(set);
  }
  bool valid() const { return descriptor_.is_open(); }
  // Parks until the set is armed and its event there, or the wait is cancelled; the wake-up is then
  // taken out of the set.
  auto wait() {
    return runtime::async_io([this](auto handler) {
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      descriptor_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                             boost::asio::bind_cancellation_slot(
                                 slot, [this, handler = std::move(handler)](const boost::system::error_code& ec) mutable {
                                   epoll_event ev{};
                                   if (!ec) (void)::epoll_wait(descriptor_.native_handle(), &ev, 1, 0);
                                   handler(ec);
                                 }));
    });
  }
  // Ends the wait under way.
  void cancel() {
    boost::system::error_code ignored;
    descriptor_.cancel(ignored);
  }

 private:
  boost::asio::posix::stream_descriptor descriptor_;
};

}  // namespace

struct SidecarTransport::Link {
  Link(runtime::Loop& loop, int s, std::unique_ptr<runtime::ChildProcess> c, const Readiness& read_readiness)
      : fd(s),
        child(std::move(c)),
        readable(loop.context().get_executor(), read_readiness),
        write_readiness(s, EPOLLOUT),
        writable(loop.context().get_executor(), write_readiness) {}
  ~Link() {
    if (fd >= 0) ::close(fd);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  const int fd;
  std::unique_ptr<runtime::ChildProcess> child;  // destroying it kills the child and reaps it
  Watch readable;  // over the read turn's readiness, which requesters arm too
  Readiness write_readiness;
  Watch writable;

  void shutdown(int how) const { ::shutdown(fd, how); }

  // Writes all of `bytes`, waiting for room as needed; false when the socket refuses them.
  Task<bool> write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || !writable.valid()) co_return false;
      write_readiness.arm();
      if ((co_await writable.wait()).error) co_return false;
    }
    co_return true;
  }
};


// Who reads the socket: nobody (the reader watches it and takes the turn when bytes come), the
// reader, or one requester that reads its own answer (lent the turn: busy while it reads, idle while
// it waits). The read buffer and the frame being read belong to the holder alone; the turn, which
// hands them over, is taken and given under `mutex`.
// Who reads the socket: nobody (the reader waits for the socket to become readable and then takes
// the turn), the reader, or one requester that reads its own answer (lent the turn: busy while it
// reads, idle while it waits). The reader's readiness is armed once per wake-up: a reader that wakes
// while the turn is lent leaves the bytes to the requester and waits for the grace, and whoever gives
// the turn back arms the readiness again, which wakes the reader at once for bytes already there.
// The read buffer and the frame being read belong to the holder alone; the turn hands them over.
struct SidecarTransport::ReadTurn {
  enum class Holder : std::uint8_t { nobody, reader, lent_idle, lent_busy };
  // What a holder's read came to: nothing more to read now; more to read once the loop has run; the
  // end of the stream, a failed read or a frame over the limit, which ends the reader.
  enum class Drained : std::uint8_t { would_block, more, ended };
  // What the reader does on waking: read, leave the socket to the requester it is lent to, or end.
  enum class ReaderStep : std::uint8_t { read, leave, end };
  static constexpr std::size_t kReadBuffer = std::size_t{64} * 1024;

  // The turn in one word, changed by compare-and-swap, so that nobody waits for a lock to learn it:
  // the holder (two bits), whether the reading has ended, and the number of the last lend.
  static constexpr std::uint64_t kHolderBits = 3, kEnded = 4, kLendShift = 3;
  std::atomic<std::uint64_t> word{0};
  static Holder holder_of(std::uint64_t w) { return static_cast<Holder>(w & kHolderBits); }
  static std::uint64_t with_holder(std::uint64_t w, Holder h) { return (w & ~kHolderBits) | static_cast<std::uint64_t>(h); }
  static bool lent(std::uint64_t w, std::uint64_t lend) {
    return w >> kLendShift == lend && (holder_of(w) == Holder::lent_idle || holder_of(w) == Holder::lent_busy);
  }

  // When the socket has bytes for the reader (the reader's watch is on its loop).
  const Readiness readiness;

  // The holder's. Frames are read a buffer at a time and decoded where they lie; one that does not
  // fit the buffer gets a buffer of its own, filled as its bytes come. Neither is zero-filled.
  Bytes buffer;
  std::size_t begin = 0, end = 0;
  Bytes large;
  std::size_t large_total = 0;

  explicit ReadTurn(int fd) : readiness(fd, EPOLLIN) {
    buffer = Bytes::with_capacity(kReadBuffer);
    buffer.extend(kReadBuffer);
  }

  // One read from `fd` (non-blocking) and every frame it completes handed over, by the holder.
  Drained drain(int fd, SidecarTransport& transport);

  // A requester takes the turn when nobody holds it, idle until it reads; the lend's number, or none.
  std::optional<std::uint64_t> lend() {
    std::uint64_t w = word.load();
    for (;;) {
      if (holder_of(w) != Holder::nobody || (w & kEnded) != 0) return std::nullopt;
      const std::uint64_t lend = (w >> kLendShift) + 1;
      if (word.compare_exchange_weak(w, (lend << kLendShift) | static_cast<std::uint64_t>(Holder::lent_idle))) return lend;
    }
  }
  // The lent requester between two reads: true while the lend is still its own.
  bool lent_to(std::uint64_t lend, Holder now) {
    std::uint64_t w = word.load();
    for (;;) {
      if (!lent(w, lend)) return false;
      if (word.compare_exchange_weak(w, with_holder(w, now))) return true;
    }
  }
  // The lent requester is done with the turn (`ended` when its read met the end); also when its task
  // goes without reading on. Whatever it left unread wakes the reader.
  void give_back(std::uint64_t lend, bool ended) {
    std::uint64_t w = word.load();
    for (;;) {
      if (!lent(w, lend)) return;
      if (word.compare_exchange_weak(w, with_holder(w, Holder::nobody) | (ended ? kEnded : 0))) break;
    }
    readiness.arm();
  }
  void mark_ended() { word.fetch_or(kEnded); }

  // The reader has woken: it reads when nobody holds the turn, or when the requester it is lent to
  // has let the socket lie for the grace (the lend is taken back: that requester waits for its answer
  // as any other); otherwise it leaves the socket to that requester.
  ReaderStep reader_wakes(bool grace_over) {
    std::uint64_t w = word.load();
    for (;;) {
      if ((w & kEnded) != 0) return ReaderStep::end;
      const Holder h = holder_of(w);
      if (h != Holder::nobody && (h != Holder::lent_idle || !grace_over)) return ReaderStep::leave;
      if (word.compare_exchange_weak(w, with_holder(w, Holder::reader))) return ReaderStep::read;
    }
  }
  // The reader is done; it arms the readiness itself once it waits.
  void reader_done(bool ended) {
    std::uint64_t w = word.load();
    while (!word.compare_exchange_weak(w, with_holder(w, Holder::nobody) | (ended ? kEnded : 0))) {
    }
  }
};

SidecarTransport::ReadTurn::Drained SidecarTransport::ReadTurn::drain(int fd, SidecarTransport& transport) {
  const std::uint64_t limit = transport.max_frame_bytes();
  bool read = false;  // one read per call; what it filled to the brim says there is more
  bool full = false;
  for (;;) {
    if (large_total != 0) {
      const std::size_t have = large.size();
      if (have == large_total) {
        const Bytes frame = std::move(large);
        large = Bytes();
        large_total = 0;
        transport.handle_frame_bytes(frame.span(), limit);
        continue;
      }
      if (read) return full ? Drained::more : Drained::would_block;
      const std::size_t want = large_total - have;
      std::uint8_t* at = large.extend(want);  // within the capacity reserved for the frame
      const ssize_t n = ::recv(fd, at, want, MSG_DONTWAIT);
      large.resize(have + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Drained::would_block : Drained::ended;
      if (n == 0) return Drained::ended;
      read = true;
      full = static_cast<std::size_t>(n) == want;
      continue;
    }
    std::size_t need = 4;
    while (end - begin >= 4) {
      const std::uint8_t* prefix = buffer.data() + begin;
      const std::size_t length = (std::size_t{prefix[0]} << 24) | (std::size_t{prefix[1]} << 16) |
                                 (std::size_t{prefix[2]} << 8) | prefix[3];
      if (length > limit) {
        VLOG_WARN(kLogTarget, "sidecar frame exceeds negotiated limit", {"size", std::to_string(length)},
                  {"max", std::to_string(limit)});
        return Drained::ended;
      }
      const std::size_t total = length + 4;
      if (total > kReadBuffer) {
        large = Bytes::with_capacity(total);
        large.append(std::span<const std::uint8_t>(buffer.data() + begin, end - begin));
        begin = end = 0;
        large_total = total;
        break;
      }
      if (end - begin < total) {
        need = total;
        break;
      }
      transport.handle_frame_bytes(std::span<const std::uint8_t>(buffer.data() + begin, total), limit);
      begin += total;
    }
    if (large_total != 0) continue;
    if (begin == end) begin = end = 0;
    if (read) return full ? Drained::more : Drained::would_block;
    if (begin > 0 && kReadBuffer - begin < need) {
      std::memmove(buffer.data(), buffer.data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    const std::size_t room = kReadBuffer - end;
    const ssize_t n = ::recv(fd, buffer.data() + end, room, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Drained::would_block : Drained::ended;
    if (n == 0) return Drained::ended;
    end += static_cast<std::size_t>(n);
    read = true;
    full = static_cast<std::size_t>(n) == room;
  }
}

namespace {

// Waits until the socket has bytes to read (or has ended) or the one-shot's value has come, whichever
// is first, through one cell. Not ready at once: the caller has just read what there was.
template <class T>
class ReadableOrAnswer {
 public:
  ReadableOrAnswer(typename runtime::OneShotReceiver<T>::Awaiter answer,
                   boost::asio::posix::stream_descriptor& readable)
      : answer_(std::move(answer)), readable_(readable) {}
  ReadableOrAnswer(ReadableOrAnswer&& o) noexcept : answer_(std::move(o.answer_)), readable_(o.readable_) {}
  bool await_ready() { return answer_.await_ready(); }
  bool await_suspend(std::coroutine_handle<> h) {
    if (!answer_.await_suspend(h)) return false;
    waiting_ = true;
    readable_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                         [cell = answer_.cell()](const boost::system::error_code&) { cell->resume(); });
    return true;
  }
  void await_resume() const {}
  // The wait goes before the one-shot's awaiter, which disarms the cell.
  ~ReadableOrAnswer() {
    if (waiting_) {
      boost::system::error_code ignored;
      readable_.cancel(ignored);
    }
  }

 private:
  typename runtime::OneShotReceiver<T>::Awaiter answer_;
  boost::asio::posix::stream_descriptor& readable_;
  bool waiting_ = false;
};

}  // namespace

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

SidecarTransport::SidecarTransport(runtime::LoopRef loop, int fd)
    : loop_(std::move(loop)), serial_(next_transport_serial.fetch_add(1)), read_turn_(std::make_shared<ReadTurn>(fd)) {}

std::shared_ptr<SidecarTransport> SidecarTransport::start_here(int fd, std::unique_ptr<runtime::ChildProcess> child) {
  runtime::Loop* loop = runtime::Loop::current();
  if (child) fd = child->take_stdio().release();
  auto transport = std::shared_ptr<SidecarTransport>(new SidecarTransport(loop->shared_from_this(), fd));
  auto link = std::make_shared<Link>(*loop, fd, std::move(child), transport->read_turn_->readiness);
  transport->link_ = link;
  auto [requests, request_rx] = runtime::channel<Bytes>(kRequestQueueCapacity);
  auto [responses, response_rx] = runtime::channel<Bytes>(kSidecarResponseQueueCapacity);
  transport->request_tx_ = std::move(requests);
  transport->sidecar_response_tx_ = std::move(responses);
  {
    MutexLock lock(transport->direct_mutex_);
    if (const int direct = ::fcntl(link->fd, F_DUPFD_CLOEXEC, 3); direct >= 0)
      transport->direct_ = std::make_shared<const OwnedFd>(direct);
  }
  const std::weak_ptr<SidecarTransport> weak = transport;
  runtime::spawn_here(run_writer(link, std::move(request_rx), std::move(response_rx), transport->write_turn_, weak)).detach();
  runtime::spawn_here(run_reader(std::move(link), transport->read_turn_, weak)).detach();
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
  // The writer ends with its queues; the reader once the socket is shut, which also kills the child.
  loop_->post([link = link_] {
    if (auto l = link.lock()) {
      l->child.reset();
      l->shutdown(SHUT_RDWR);
    }
  });
}

SidecarTransport::OwnedFd::~OwnedFd() {
  if (fd >= 0) ::close(fd);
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
  auto response = co_await await_answer(std::move(answer));
  if (!response) co_return std::unexpected(TransportError::sidecar("sidecar transport disconnected"));
  co_return std::move(*response);  // the answer, or why it could not be read
}

bool SidecarTransport::alone_waiting() {
  MutexLock lock(pending_mutex_);
  return pending_.size() == 1;
}

Task<std::optional<SidecarTransport::PendingAnswer>> SidecarTransport::await_answer(
    runtime::OneShotReceiver<PendingAnswer> answer) {
  // On the transport's own loop the reader is no farther than the requester.
  if (loop_->is_current() || !alone_waiting()) co_return co_await answer.recv();
  std::shared_ptr<const OwnedFd> direct;
  {
    MutexLock lock(direct_mutex_);
    direct = direct_;
  }
  if (!direct) co_return co_await answer.recv();
  const int fd = direct->fd;
  const auto lend = read_turn_->lend();
  if (!lend) co_return co_await answer.recv();
  // The descriptor joins this loop's set for the time of the lend, and leaves it open.
  struct Registered {
    boost::asio::posix::stream_descriptor descriptor;
    ~Registered() {
      if (descriptor.is_open()) (void)descriptor.release();
    }
  } registered{boost::asio::posix::stream_descriptor(runtime::Loop::current()->context())};
  boost::system::error_code assigned;
  registered.descriptor.assign(fd, assigned);
  if (assigned) {
    read_turn_->give_back(*lend, false);
    co_return co_await answer.recv();
  }
  auto& readable = registered.descriptor;
  struct GiveBack {
    ReadTurn* turn;
    std::uint64_t lend;
    bool ended = false;
    ~GiveBack() { turn->give_back(lend, ended); }
  };
  using Holder = ReadTurn::Holder;
  using Drained = ReadTurn::Drained;
  {
    GiveBack give_back{read_turn_.get(), *lend};
    // Nothing read yet: the answer cannot have come before the descriptor joined this loop's set,
    // which reports bytes already there at once.
    Drained step = Drained::would_block;
    for (;;) {
      if (step == Drained::more) co_await runtime::yield_now();
      else co_await ReadableOrAnswer<PendingAnswer>(answer.recv(), readable);
      if (answer.closed()) co_return answer.try_recv();  // also when closing failed it
      if (!read_turn_->lent_to(*lend, Holder::lent_busy)) break;  // the reader took the turn back
      step = read_turn_->drain(fd, *this);
      if (step == Drained::ended) {
        give_back.ended = true;
        break;
      }
      if (answer.closed()) co_return answer.try_recv();
      if (!read_turn_->lent_to(*lend, Holder::lent_idle)) break;
    }
    if (give_back.ended) end_reading_from_elsewhere();
  }
  co_return co_await answer.recv();
}

void SidecarTransport::end_reading_from_elsewhere() {
  read_turn_->mark_ended();
  nudge_reader();
}

void SidecarTransport::nudge_reader() {
  loop_->post([link = link_] {
    if (auto l = link.lock()) l->readable.cancel();
  });
}

void SidecarTransport::handle_frame_bytes(std::span<const std::uint8_t> frame, std::uint64_t limit) {
  auto decoded = WireFrameCodec{static_cast<std::size_t>(limit)}.decode(frame);
  if (!decoded) {
    VLOG_WARN(kLogTarget, "failed to decode sidecar frame", {"error", decoded.error().debug()});
    // Skipped; but a response whose request id still reads fails its request rather than leave it
    // waiting for an answer that has come and gone.
    if (const auto id = response_request_id(frame)) fail_pending(*id, TransportError::protocol(std::move(decoded.error())));
    return;
  }
  handle_wire_frame(std::move(*decoded));
}

bool SidecarTransport::write_directly(Bytes& frame) {
  if (write_turn_->queued.load() != 0) return false;
  auto permit = write_turn_->turn.try_acquire(1);
  if (!permit) return false;
  MutexLock lock(direct_mutex_);
  if (!direct_ || write_turn_->queued.load() != 0) return false;
  const ssize_t n = ::send(direct_->fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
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
  // A frame cut short would put the stream out of step: nothing more may be written.
  if (!co_await link->write_all(frame.span().subspan(offset))) link->shutdown(SHUT_RDWR);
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
  auto encode = [&](SidecarResponsePayload payload) {
    return transport->encode_wire_frame(
        ProtocolFrame{SidecarResponseFrame{protocol_schema(), frame.request_id, frame.ownership, std::move(payload)}},
        std::nullopt);
  };
  auto bytes = encode(*answer);
  if (!bytes) {
    // Too large (or otherwise not encodable): tell the guest's call rather than leave it waiting.
    auto instead = failure_answer(*answer, bytes.error().protocol_error() ? bytes.error().protocol_error()->text()
                                                                          : bytes.error().text());
    if (instead) bytes = encode(std::move(*instead));
    if (!instead || !bytes) {
      VLOG_WARN(kLogTarget, "sidecar answer cannot be sent", {"error", bytes.error().debug()}, {"key", key});
      co_return;
    }
  }
  (void)co_await transport->enqueue(transport->sidecar_response_tx_, std::move(*bytes));  // closed: discarded
}

Task<void> SidecarTransport::run_reader(std::shared_ptr<Link> link, std::shared_ptr<ReadTurn> turn,
                                        std::weak_ptr<SidecarTransport> weak) {
  using Drained = ReadTurn::Drained;
  // However the reader ends, the transport is closed: at the end of the stream, and also when its
  // frame goes with a loop that stops first (a plug-in shutting its runtime down), so that the VMs of
  // other plug-ins on this connection see it closed and replace themselves.
  struct Ending {
    std::weak_ptr<SidecarTransport> weak;
    ~Ending() {
      if (auto transport = weak.lock()) transport->shut_down(true);
    }
  } ending{weak};
  bool grace_over = false;  // the lent requester has let the socket lie for the grace
  for (;;) {
    const auto what = turn->reader_wakes(grace_over);
    grace_over = false;
    if (what == ReadTurn::ReaderStep::end) break;
    if (what == ReadTurn::ReaderStep::leave) {
      // Lent: the requester reads what comes, and arms the readiness when it gives the turn back;
      // unless it has let the socket lie for the grace.
      auto woken = co_await runtime::first_of(link->readable.wait(), runtime::sleep_for(kLentReadGrace));
      grace_over = woken.index() == 1;
      continue;
    }
    auto transport = weak.lock();
    const Drained step = transport ? turn->drain(link->fd, *transport) : Drained::ended;
    transport.reset();
    turn->reader_done(step == Drained::ended);
    if (step == Drained::ended) break;
    if (step == Drained::more) {
      co_await runtime::yield_now();
    } else {
      turn->readiness.arm();
      co_await link->readable.wait();
    }
  }
  link->child.reset();
  link->shutdown(SHUT_RD);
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
    const bool written = co_await link->write_all(frame.span());
    turn->queued.fetch_sub(1);
    if (!written) break;
    last = q;
  }
  responses.close();
  requests.close();
  link->shutdown(SHUT_WR);
  if (auto transport = weak.lock()) transport->shut_down(false);
}

void SidecarTransport::shut_down(bool reader_ended) {
  closed_.store(true);
  {
    std::shared_ptr<const OwnedFd> direct;  // closed outside the lock, unless a requester still reads
    MutexLock lock(direct_mutex_);
    direct = std::move(direct_);
  }
  kill_child();
  fail_all_pending();
  if (reader_ended) {
    events_.close();
  } else if (auto link = link_.lock()) {
    // The reader ends at the end of the stream, which killing the child (or this) brings.
    link->shutdown(SHUT_RDWR);
  }
}

}  // namespace velkor::sidecar_client
