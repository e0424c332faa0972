// The wire events of one transport, spread to every subscriber.
//
// The reader publishes each event frame's (ownership scope, payload) pair once; every subscriber gets
// its own reference to it (events are immutable once published) in the order published. A subscriber
// sees only what is published after it subscribed. One that falls more than its capacity behind
// (4096 by default) loses the oldest of its queued events, and its next `recv` reports how many it
// lost before it gets the next event. After `close` (the reader has ended) a subscriber receives what
// is still queued for it, then `Closed`.
//
// A subscription may carry a filter (by VM id, by process id): it then never sees the other events,
// and the others do not count against its capacity. That is an optimisation for subscribers that
// would skip them anyway; it changes nothing else. Subscribers filtered by process id are found by
// that id, so an event costs the same however many processes are followed.
//
// `publish` and `close` may be called from any thread and never wait. A `WireEvents` is used by one
// task at a time; destroying it unsubscribes.
#pragma once

#include "runtime/wake.h"
#include "sidecar-protocol/events.h"
#include "sidecar-protocol/protocol.h"
#include "support/thread_annotations.h"

#include <coroutine>
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace velkor::sidecar_client {

inline constexpr std::size_t kWireEventCapacity = 4096;
// A capacity that never drops anything: the queue holds whatever its reader has not taken yet.
inline constexpr std::size_t kUnboundedEvents = SIZE_MAX;

struct WireEvent {
  sidecar::OwnershipScope ownership;
  sidecar::EventPayload payload;
};
using SharedWireEvent = std::shared_ptr<const WireEvent>;

struct EventFilter {
  std::optional<std::string> vm_id;       // only events under the VM scope of this VM
  std::optional<std::string> process_id;  // only events whose payload names this process
  bool extensions_only = false;           // only extension envelopes
  bool matches(const WireEvent& event) const;
};

struct EventsLost {
  std::uint64_t count = 0;
};
struct EventsClosed {};
using WireEventItem = std::variant<SharedWireEvent, EventsLost, EventsClosed>;

namespace detail {
struct Subscriber {
  Subscriber(EventFilter f, std::size_t cap) : filter(std::move(f)), capacity(cap) {}
  const EventFilter filter;
  const std::size_t capacity;
  Mutex mutex;
  std::deque<SharedWireEvent> queue GUARDED_BY(mutex);
  std::uint64_t lost GUARDED_BY(mutex) = 0;
  bool closed GUARDED_BY(mutex) = false;
  std::shared_ptr<runtime::WakeCell> waiter GUARDED_BY(mutex);
  std::atomic<std::uint64_t> queued_total{0};  // events ever queued for it
};
}  // namespace detail

class WireEvents {
 public:
  WireEvents() = default;
  explicit WireEvents(std::shared_ptr<detail::Subscriber> s) : s_(std::move(s)) {}

  class Awaiter {
   public:
    explicit Awaiter(detail::Subscriber& s) : s_(&s) {}
    Awaiter(Awaiter&& o) noexcept : s_(o.s_) {}
    bool await_ready();
    bool await_suspend(std::coroutine_handle<> h);
    WireEventItem await_resume();
    ~Awaiter();

   private:
    detail::Subscriber* s_;
    std::shared_ptr<runtime::WakeCell> cell_;
  };
  // The next event, the count lost before it, or the end. The subscription must outlive the await.
  Awaiter recv() { return Awaiter(*s_); }
  // What is queued right now, without waiting; none when nothing is.
  std::optional<WireEventItem> try_recv();
  // How many events have ever been queued for this subscription: a position in its stream that a
  // reader has passed once it has received that many.
  std::shared_ptr<const std::atomic<std::uint64_t>> queued_total() const {
    return {s_, &s_->queued_total};
  }

 private:
  std::shared_ptr<detail::Subscriber> s_;
};

class EventHub {
 public:
  EventHub() = default;
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;
  // Subscribers outlive the hub: they then receive what they had, then the end.
  ~EventHub() { close(); }

  WireEvents subscribe(EventFilter filter = {}, std::size_t capacity = kWireEventCapacity);
  void publish(WireEvent event);
  void close();
  std::size_t subscribers();

 private:
  Mutex mutex_;
  bool closed_ GUARDED_BY(mutex_) = false;
  std::vector<std::weak_ptr<detail::Subscriber>> subscribers_ GUARDED_BY(mutex_);  // those not keyed by a process id
  std::unordered_map<std::string, std::vector<std::weak_ptr<detail::Subscriber>>> by_process_ GUARDED_BY(mutex_);
  std::size_t swept_at_ GUARDED_BY(mutex_) = 0;  // by_process_'s size after its last sweep of gone subscribers
};

}  // namespace velkor::sidecar_client
