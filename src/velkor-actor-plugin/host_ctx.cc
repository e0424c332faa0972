#include "velkor-actor-plugin/host_ctx.h"

#include "support/utf8.h"

#include <bit>
#include <cstring>

namespace velkor::plugin {

namespace {

using Sender = runtime::OneShotSender<Completion>;

// A fresh one-shot channel: the sender goes to the host as the user pointer.
std::pair<void*, runtime::OneShotReceiver<Completion>> make_call() {
  auto [tx, rx] = runtime::oneshot<Completion>();
  return {new Sender(std::move(tx)), std::move(rx)};
}

OwnedBuf text_buf(std::string_view s) { return abi::OwnedBuffer::from_bytes(Bytes(s)).release(); }

}  // namespace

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

Result<Bytes> decode_result(Completion completion) {
  Bytes bytes = std::move(completion.buffer).into_bytes();
  if (completion.status == 0) return bytes;
  return fail(utf8::lossy(bytes.span()));
}

std::optional<HostEvent> decode_event(std::optional<Completion> completion) {
  if (!completion || completion->status != 0) return std::nullopt;  // the buffer goes unread
  const Bytes bytes = std::move(completion->buffer).into_bytes();
  return abi::decode_event(bytes.span());
}

HostCtx::HostCtx(const ActorHostApi& api) noexcept : api_(api), holds_(true) { api_.retain(api_.ctx); }

HostCtx::HostCtx(const HostCtx& other) noexcept : api_(other.api_), holds_(other.holds_) {
  if (holds_) api_.retain(api_.ctx);
}

HostCtx::HostCtx(HostCtx&& other) noexcept : api_(other.api_), holds_(std::exchange(other.holds_, false)) {}

HostCtx::~HostCtx() {
  if (holds_) api_.release(api_.ctx);
}

HostCall HostCtx::submit_sql(SqlSlot slot, std::string_view sql, Bytes params) const {
  auto [user, rx] = make_call();
  auto fn = slot == SqlSlot::Query ? api_.sql_query : api_.sql_run;
  fn(api_.ctx, &host_complete, user, text_buf(sql), abi::OwnedBuffer::from_bytes(std::move(params)).release());
  return HostCall(std::move(rx));
}

HostCall HostCtx::db_exec(std::string_view sql) const {
  auto [user, rx] = make_call();
  api_.sql_exec(api_.ctx, &host_complete, user, text_buf(sql));
  return HostCall(std::move(rx));
}

EventCall HostCtx::next_event() const {
  auto [user, rx] = make_call();
  api_.next_event(api_.ctx, &host_complete, user);
  return EventCall(std::move(rx));
}

void HostCtx::reply_result(std::uint64_t reply_id, Bytes payload) const {
  api_.reply_result(api_.ctx, reply_id, abi::OwnedBuffer::from_bytes(std::move(payload)).release());
}

void HostCtx::reply_err(std::uint64_t reply_id, std::string_view text) const {
  api_.reply_error(api_.ctx, reply_id, text_buf(text));
}

void HostCtx::broadcast(std::string_view name, Bytes payload) const {
  api_.broadcast(api_.ctx, text_buf(name), abi::OwnedBuffer::from_bytes(std::move(payload)).release());
}

void HostCtx::log(std::string_view text, std::uint32_t level) const {
  api_.log(api_.ctx, level, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

void HostCtx::worker_started() const { api_.worker_started(api_.ctx, 1, 1, 0); }

bool HostCtx::migration_gate() const { return api_.migration_gate(api_.ctx); }

}  // namespace velkor::plugin
