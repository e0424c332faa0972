#include "velkor-actor-plugin/host_ctx.h"

#include "support/utf8.h"

#include <bit>
#include <cstring>

namespace velkor::plugin {

namespace {

using Sender = runtime::OneShotSender<Completion>;

// A fresh one-shot channel; the sender goes to the host as the user pointer, once the slot is called.
struct CallSetup {
  std::unique_ptr<Sender> sender;
  runtime::OneShotReceiver<Completion> receiver;
};
CallSetup make_call() {
  auto [tx, rx] = runtime::oneshot<Completion>();
  return {std::make_unique<Sender>(std::move(tx)), std::move(rx)};
}

abi::OwnedBuffer text_buf(std::string_view s) { return abi::OwnedBuffer::from_bytes(Bytes(s)); }

thread_local const SlotGate* t_inside_gate = nullptr;

}  // namespace

// The lock is taken only by the outermost Entry of a thread, which the analysis cannot follow.
SlotGate::Entry::Entry(SlotGate& gate) NO_THREAD_SAFETY_ANALYSIS : gate_(gate),
                                                                   outer_(t_inside_gate),
                                                                   locked_(t_inside_gate != &gate) {
  if (locked_) gate_.mutex_.lock();
  t_inside_gate = &gate_;
}

SlotGate::Entry::~Entry() NO_THREAD_SAFETY_ANALYSIS {
  t_inside_gate = outer_;
  if (locked_) gate_.mutex_.unlock();
}

void SlotGate::shut() noexcept {
  Entry entry(*this);
  shut_ = true;
  if (std::exchange(holds_, false)) api_.release(api_.ctx);
}

bool SlotGate::is_shut() {
  Entry entry(*this);
  return shut_;
}

void host_complete(void* user, SendResult result) noexcept {
  auto* sender = static_cast<Sender*>(user);
  Completion c{result.status, abi::OwnedBuffer(result.buf)};
  // A receiver that is gone hands the completion back; it is destroyed here, releasing its buffer.
  try {
    (void)sender->send(std::move(c));
  } catch (...) {
  }
  delete sender;
}

Result<abi::OwnedBuffer> decode_result(Completion completion) {
  abi::OwnedBuffer bytes = std::move(completion.buffer).take_for_reading();
  if (completion.status == 0) return bytes;
  return fail(utf8::lossy(bytes.view()));
}

std::optional<HostEvent> decode_event(std::optional<Completion> completion) {
  if (!completion || completion->status != 0) return std::nullopt;  // the buffer goes unread
  // The payload is read where the host put it: the buffer is released with its last slice.
  auto bytes = std::make_shared<const abi::OwnedBuffer>(std::move(completion->buffer).take_for_reading());
  const std::span<const std::uint8_t> view = bytes->view();
  return abi::decode_event(SharedBytes::viewing(std::move(bytes), view));
}

HostCtx::HostCtx(const ActorHostApi& api) noexcept : api_(api), holds_(true) { api_.retain(api_.ctx); }

HostCtx::HostCtx(const ActorHostApi& api, std::shared_ptr<SlotGate> gate) noexcept : api_(api), gate_(std::move(gate)) {
  holds_ = gate_->pass([&]() REQUIRES(gate_->mutex_) {
    api_.retain(api_.ctx);
    gate_->holds_ = true;
  });
}

HostCtx::HostCtx(const HostCtx& other) noexcept : api_(other.api_) {
  if (!other.holds_ && !other.gate_) return;
  if (other.call([&] { api_.retain(api_.ctx); })) holds_ = true;
  else gate_ = other.gate_;  // shut: this copy stays silent
}

HostCtx::HostCtx(HostCtx&& other) noexcept
    : api_(other.api_), gate_(std::move(other.gate_)), holds_(std::exchange(other.holds_, false)) {}

HostCtx::~HostCtx() {
  if (!holds_) return;
  if (!gate_) {
    api_.release(api_.ctx);
    return;
  }
  // The gated holder's count goes back once: here, or by the gate when it shuts first.
  gate_->pass([&]() REQUIRES(gate_->mutex_) {
    if (std::exchange(gate_->holds_, false)) api_.release(api_.ctx);
  });
}

HostCall HostCtx::submit_sql(SqlSlot slot, std::string_view sql, Bytes params) const {
  abi::OwnedBuffer text = text_buf(sql);
  abi::OwnedBuffer args = abi::OwnedBuffer::from_bytes(std::move(params));
  CallSetup setup = make_call();
  auto fn = slot == SqlSlot::Query ? api_.sql_query : api_.sql_run;
  call([&] { fn(api_.ctx, &host_complete, setup.sender.release(), std::move(text).release(), std::move(args).release()); });
  return HostCall(std::move(setup.receiver));
}

HostCall HostCtx::db_exec(std::string_view sql) const {
  abi::OwnedBuffer text = text_buf(sql);
  CallSetup setup = make_call();
  call([&] { api_.sql_exec(api_.ctx, &host_complete, setup.sender.release(), std::move(text).release()); });
  return HostCall(std::move(setup.receiver));
}

EventCall HostCtx::next_event(const runtime::CancellationToken* unless) const {
  CallSetup setup = make_call();
  call([&] {
    if (unless != nullptr && unless->is_cancelled()) return;
    api_.next_event(api_.ctx, &host_complete, setup.sender.release());
  });
  return EventCall(std::move(setup.receiver));
}

void HostCtx::reply_result(std::uint64_t reply_id, Bytes payload) const {
  abi::OwnedBuffer buf = abi::OwnedBuffer::from_bytes(std::move(payload));
  call([&] { api_.reply_result(api_.ctx, reply_id, std::move(buf).release()); });
}

void HostCtx::reply_err(std::uint64_t reply_id, std::string_view text) const {
  abi::OwnedBuffer buf = text_buf(text);
  call([&] { api_.reply_error(api_.ctx, reply_id, std::move(buf).release()); });
}

void HostCtx::broadcast(std::string_view name, Bytes payload) const {
  abi::OwnedBuffer n = text_buf(name);
  abi::OwnedBuffer p = abi::OwnedBuffer::from_bytes(std::move(payload));
  call([&] { api_.broadcast(api_.ctx, std::move(n).release(), std::move(p).release()); });
}

void HostCtx::log(std::string_view text, std::uint32_t level) const {
  call([&] { api_.log(api_.ctx, level, reinterpret_cast<const std::uint8_t*>(text.data()), text.size()); });
}

void HostCtx::worker_started() const {
  call([&] {
    api_.worker_started(api_.ctx, KESTRIX_WORKER_STARTED_A, KESTRIX_WORKER_STARTED_B, KESTRIX_WORKER_STARTED_C);
  });
}

bool HostCtx::migration_gate() const {
  bool open = false;
  call([&] { open = api_.migration_gate(api_.ctx); });
  return open;
}

}  // namespace velkor::plugin
