// The plug-in's copy of one run's host callback table, and the only way anything talks to the host.
//
// Every task that may call the host holds its own `HostCtx`. Making one from the host's table, or
// copying one, counts one more holder at the host (`retain`); destroying one counts one less
// (`release`), so the host sees as many releases as retains. A copy is used by one task at a time;
// copies share nothing on our side, and the host accepts concurrent slot calls from several threads.
//
// Waiting operations (`submit_sql`, `db_run`, `db_exec`, `next_event`) make the slot call at once,
// when they are called, and return an awaitable for the completion. The completion may arrive on any
// host thread, before the slot call has returned or long after the waiting task was aborted or the
// runtime shut down: it goes through a one-shot channel, and a completion nobody waits for any more is
// dropped with its buffer released. The awaitable holds only that channel, not the `HostCtx`.
#pragma once

#include "actor-plugin-abi/actor_abi.h"
#include "actor-plugin-abi/host_event.h"
#include "actor-plugin-abi/owned_buffer.h"
#include "runtime/oneshot.h"
#include "support/bytes.h"
#include "support/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::plugin {

// One completion of an asynchronous host call.
struct Completion {
  std::int32_t status = 0;
  abi::OwnedBuffer buffer;
};

// The status of a completion that can no longer arrive (its sender vanished unsent).
inline constexpr std::int32_t kStatusNeverCompleted = 4;

// The completion function handed to every asynchronous slot; `user` is the one-shot sender that
// `HostCtx` allocated for that call, freed here.
void host_complete(void* user, SendResult result) noexcept;

// Reads a completion: status 0 gives the bytes, any other status the host's text as a failure
// (invalid UTF-8 replaced).
Result<Bytes> decode_result(Completion completion);

using abi::HostEvent;

// Splits a next_event completion: none for a failure (its buffer released unread) or fewer than 12
// bytes.
std::optional<HostEvent> decode_event(std::optional<Completion> completion);

// Awaits one asynchronous slot call: the result bytes or the host's failure text.
class HostCall {
 public:
  explicit HostCall(runtime::OneShotReceiver<Completion> rx) : rx_(std::move(rx)) {}
  struct Awaiter {
    runtime::OneShotReceiver<Completion>::Awaiter inner;
    bool await_ready() { return inner.await_ready(); }
    bool await_suspend(std::coroutine_handle<> h) { return inner.await_suspend(h); }
    Result<Bytes> await_resume() {
      auto c = inner.await_resume();
      return decode_result(c ? std::move(*c) : Completion{kStatusNeverCompleted, {}});
    }
  };
  Awaiter operator co_await() && { return Awaiter{rx_.recv()}; }

 private:
  runtime::OneShotReceiver<Completion> rx_;
};

// Awaits a next_event call.
class EventCall {
 public:
  explicit EventCall(runtime::OneShotReceiver<Completion> rx) : rx_(std::move(rx)) {}
  struct Awaiter {
    runtime::OneShotReceiver<Completion>::Awaiter inner;
    bool await_ready() { return inner.await_ready(); }
    bool await_suspend(std::coroutine_handle<> h) { return inner.await_suspend(h); }
    std::optional<HostEvent> await_resume() { return decode_event(inner.await_resume()); }
  };
  Awaiter operator co_await() && { return Awaiter{rx_.recv()}; }

 private:
  runtime::OneShotReceiver<Completion> rx_;
};

enum class SqlSlot { Query, Run };

class HostCtx {
 public:
  // Copies the host's table and counts this copy at the host.
  explicit HostCtx(const ActorHostApi& api) noexcept;
  HostCtx(const HostCtx& other) noexcept;
  HostCtx(HostCtx&& other) noexcept;
  HostCtx& operator=(const HostCtx&) = delete;
  HostCtx& operator=(HostCtx&&) = delete;
  ~HostCtx();

  HostCall submit_sql(SqlSlot slot, std::string_view sql, Bytes params) const;
  HostCall db_run(std::string_view sql, Bytes params) const { return submit_sql(SqlSlot::Run, sql, std::move(params)); }
  HostCall db_exec(std::string_view sql) const;
  EventCall next_event() const;

  void reply_result(std::uint64_t reply_id, Bytes payload) const;
  void reply_err(std::uint64_t reply_id, std::string_view text) const;
  void broadcast(std::string_view name, Bytes payload) const;
  // Every line the plug-in writes to the host's log uses level 3.
  void log(std::string_view text, std::uint32_t level = 3) const;
  void worker_started() const;
  bool migration_gate() const;

 private:
  ActorHostApi api_;
  bool holds_ = false;  // false once moved from
};

}  // namespace velkor::plugin
