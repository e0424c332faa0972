#include "sidecar-client/wire_events.h"

#include <algorithm>
#include <type_traits>

namespace velkor::sidecar_client {

namespace {

const std::string* process_of(const sidecar::EventPayload& payload) {
  return std::visit(
      [](const auto& e) -> const std::string* {
        if constexpr (requires { e.process_id; }) return &e.process_id;
        else return nullptr;
      },
      payload.value);
}

// Under the subscriber's lock: what the next receive yields, if anything.
std::optional<WireEventItem> take(detail::Subscriber& s) {
  if (s.lost > 0) return EventsLost{std::exchange(s.lost, 0)};
  if (!s.queue.empty()) {
    SharedWireEvent e = std::move(s.queue.front());
    s.queue.pop_front();
    return e;
  }
  if (s.closed) return EventsClosed{};
  return std::nullopt;
}

}  // namespace

bool EventFilter::matches(const WireEvent& event) const {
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
  std::lock_guard lock(s_->mutex);
  return s_->lost > 0 || !s_->queue.empty() || s_->closed;
}

bool WireEvents::Awaiter::await_suspend(std::coroutine_handle<> h) {
  return runtime::park(
      h, s_->mutex, cell_, [&] { return s_->lost > 0 || !s_->queue.empty() || s_->closed; },
      [&](const std::shared_ptr<runtime::WakeCell>& cell) { s_->waiter = cell; });
}

WireEventItem WireEvents::Awaiter::await_resume() {
  std::lock_guard lock(s_->mutex);
  return *take(*s_);
}

WireEvents::Awaiter::~Awaiter() {
  if (cell_) runtime::unpark(s_->mutex, cell_, [&] {
    if (s_->waiter == cell_) s_->waiter.reset();
  });
}

std::optional<WireEventItem> WireEvents::try_recv() {
  std::lock_guard lock(s_->mutex);
  return take(*s_);
}

WireEvents EventHub::subscribe(EventFilter filter, std::size_t capacity) {
  auto s = std::make_shared<detail::Subscriber>(std::move(filter), std::max<std::size_t>(capacity, 1));
  std::lock_guard lock(mutex_);
  if (closed_) s->closed = true;
  else subscribers_.push_back(s);
  return WireEvents(std::move(s));
}

void EventHub::publish(WireEvent event) {
  std::vector<std::shared_ptr<runtime::WakeCell>> wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || subscribers_.empty()) return;
    const auto shared = std::make_shared<const WireEvent>(std::move(event));
    std::erase_if(subscribers_, [&](const std::weak_ptr<detail::Subscriber>& weak) {
      auto s = weak.lock();
      if (!s) return true;
      if (!s->filter.matches(*shared)) return false;
      std::lock_guard sl(s->mutex);
      if (s->queue.size() == s->capacity) {
        s->queue.pop_front();
        ++s->lost;
      }
      s->queue.push_back(shared);
      if (s->waiter) wake.push_back(std::move(s->waiter));
      return false;
    });
  }
  for (auto& cell : wake) runtime::WakeCell::wake(std::move(cell));
}

void EventHub::close() {
  std::vector<std::shared_ptr<runtime::WakeCell>> wake;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& weak : std::exchange(subscribers_, {})) {
      auto s = weak.lock();
      if (!s) continue;
      std::lock_guard sl(s->mutex);
      s->closed = true;
      if (s->waiter) wake.push_back(std::move(s->waiter));
    }
  }
  for (auto& cell : wake) runtime::WakeCell::wake(std::move(cell));
}

std::size_t EventHub::subscribers() {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(subscribers_.begin(), subscribers_.end(), [](const auto& w) { return !w.expired(); }));
}

}  // namespace velkor::sidecar_client
