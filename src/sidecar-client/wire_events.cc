/*
 * Fans each published event out to the queues of matching subscribers and lets one reader per
 * subscriber drain its queue, by polling or by awaiting. Publishing and closing lock the hub first
 * and a subscriber second, so code holding a subscriber's mutex must not take the hub's. Wake
 * cells are collected under those locks and woken after both are released. Polling and awaiting
 * both end in `take`, which decides the order of what a reader sees.
 */
#include "sidecar-client/wire_events.h"
#include "support/thread_annotations.h"

#include <algorithm>
#include <type_traits>

namespace velkor::sidecar_client {

namespace {

// Picks out at compile time the payloads with a `process_id` field, here process output and
// process exit; the rest give null. The pointer aims into `payload` and lives no longer than it.
const std::string* process_of(const sidecar::EventPayload& payload) {
  return std::visit(
      [](const auto& e) -> const std::string* {
        if constexpr (requires { e.process_id; }) return &e.process_id;
        else return nullptr;
      },
      payload.value);
}

// Under the subscriber's lock: what the next receive yields, if anything.
std::optional<WireEventItem> take(detail::Subscriber& s) REQUIRES(s.mutex) {
  // Losses come first because the dropped events were older than anything still queued.
  if (s.lost > 0) return EventsLost{std::exchange(s.lost, 0)};
  if (!s.queue.empty()) {
    SharedWireEvent e = std::move(s.queue.front());
    s.queue.pop_front();
    return e;
  }
  // `closed` is never reset, so a drained subscriber gets this on every later receive.
  if (s.closed) return EventsClosed{};
  return std::nullopt;
}

}  // namespace

// All set conditions must hold, and an empty filter accepts everything. Extension envelopes name
// no process, so `extensions_only` combined with `process_id` matches nothing.
bool EventFilter::matches(const WireEvent& event) const {
  if (extensions_only && !std::holds_alternative<sidecar::ExtEnvelope>(event.payload.value)) return false;
  if (vm_id) {
    const auto* vm = std::get_if<sidecar::VmOwnership>(&event.ownership.value);
    if (vm == nullptr || vm->vm_id != *vm_id) return false;
  }
  if (process_id) {
    const std::string* p = process_of(event.payload);
    if (p == nullptr || *p != *process_id) return false;
  }
  return true;
}

bool WireEvents::Awaiter::await_ready() {
  MutexLock lock(s_->mutex);
  return s_->lost > 0 || !s_->queue.empty() || s_->closed;
}

bool WireEvents::Awaiter::await_suspend(std::coroutine_handle<> h) {
  // Repeats the test of `await_ready`, whose lock is already released: an event may have arrived
  // in between.
  return runtime::park(
      h, s_->mutex, cell_, [&]() REQUIRES(s_->mutex) { return s_->lost > 0 || !s_->queue.empty() || s_->closed; },
      [&](const std::shared_ptr<runtime::WakeCell>& cell) REQUIRES(s_->mutex) { s_->waiter = cell; });
}

WireEventItem WireEvents::Awaiter::await_resume() {
  MutexLock lock(s_->mutex);
  // Dereferencing relies on one reader at a time: publishing and closing never undo readiness,
  // only `take` does.
  return *take(*s_);
}

WireEvents::Awaiter::~Awaiter() {
  if (cell_) runtime::unpark(s_->mutex, cell_, [&]() REQUIRES(s_->mutex) {
    if (s_->waiter == cell_) s_->waiter.reset();
  });
}

std::optional<WireEventItem> WireEvents::try_recv() {
  MutexLock lock(s_->mutex);
  return take(*s_);
}

WireEvents EventHub::subscribe(EventFilter filter, std::size_t capacity) {
  // With a capacity of 0, `publish` would pop from an empty queue. `filter` is moved from here, so
  // later code reads `s->filter`.
  auto s = std::make_shared<detail::Subscriber>(std::move(filter), std::max<std::size_t>(capacity, 1));
  MutexLock lock(mutex_);
  if (closed_) {
    MutexLock closing(s->mutex);
    s->closed = true;
  } else if (s->filter.process_id) {
    // Processes come and go; their ids do not come back. The keys of gone subscribers are swept
    // whenever the map has doubled since the last sweep, so it stays within twice the live ones.
    if (by_process_.size() >= 2 * swept_at_ + 64) {
      for (auto it = by_process_.begin(); it != by_process_.end();) {
        std::erase_if(it->second, [](const auto& weak) { return weak.expired(); });
        it = it->second.empty() ? by_process_.erase(it) : std::next(it);
      }
      swept_at_ = by_process_.size();
    }
    by_process_[*s->filter.process_id].push_back(s);
  } else {
    subscribers_.push_back(s);
  }
  return WireEvents(std::move(s));
}

void EventHub::publish(WireEvent event) {
  std::vector<std::shared_ptr<runtime::WakeCell>> wake;
  {
    MutexLock lock(mutex_);
    if (closed_ || (subscribers_.empty() && by_process_.empty())) return;
    const auto shared = std::make_shared<const WireEvent>(std::move(event));
    // Hands the event to `s` when it wants it; false when `s` is gone.
    const auto deliver = [&](const std::weak_ptr<detail::Subscriber>& weak) {
      auto s = weak.lock();
      if (!s) return false;
      // An unwanted event still returns true, since false would unsubscribe a live subscriber.
      if (!s->filter.matches(*shared)) return true;
      MutexLock sl(s->mutex);
      // With capacity 2 and A, B, C unread, C evicts A: the reader gets `EventsLost{1}`, then B,
      // then C, while `queued_total` is 3.
      if (s->queue.size() == s->capacity) {
        s->queue.pop_front();
        ++s->lost;
      }
      s->queue.push_back(shared);
      s->queued_total.fetch_add(1);
      // Moving leaves `waiter` null, so further events do not wake the same cell again.
      if (s->waiter) wake.push_back(std::move(s->waiter));
      return true;
    };
    std::erase_if(subscribers_, [&](const auto& weak) { return !deliver(weak); });
    // A subscriber sits in either the list or the map, so none gets an event twice.
    if (const std::string* process = process_of(shared->payload)) {
      if (const auto it = by_process_.find(*process); it != by_process_.end()) {
        std::erase_if(it->second, [&](const auto& weak) { return !deliver(weak); });
        if (it->second.empty()) by_process_.erase(it);
      }
    }
  }
  for (auto& cell : wake) runtime::WakeCell::wake(std::move(cell));
}

void EventHub::close() {
  std::vector<std::shared_ptr<runtime::WakeCell>> wake;
  {
    MutexLock lock(mutex_);
    closed_ = true;
    const auto end = [&](const std::weak_ptr<detail::Subscriber>& weak) {
      auto s = weak.lock();
      if (!s) return;
      MutexLock sl(s->mutex);
      s->closed = true;
      if (s->waiter) wake.push_back(std::move(s->waiter));
    };
    // Emptying both containers makes a repeated close, such as the destructor's, find nobody to
    // wake.
    for (auto& weak : std::exchange(subscribers_, {})) end(weak);
    for (auto& [_, list] : std::exchange(by_process_, {}))
      for (auto& weak : list) end(weak);
  }
  for (auto& cell : wake) runtime::WakeCell::wake(std::move(cell));
}

std::size_t EventHub::subscribers() {
  MutexLock lock(mutex_);
  // Gone subscribers linger until a publish or sweep removes them, so sizes alone would overcount.
  const auto live = [](const auto& list) {
    return static_cast<std::size_t>(std::count_if(list.begin(), list.end(), [](const auto& w) { return !w.expired(); }));
  };
  std::size_t n = live(subscribers_);
  for (const auto& [_, list] : by_process_) n += live(list);
  return n;
}

}  // namespace velkor::sidecar_client
