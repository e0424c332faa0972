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
#include "runtime/cancel.h"
#include "runtime/oneshot.h"
#include "support/bytes.h"
#include "support/result.h"
#include "support/thread_annotations.h"

#include <cstdint>
#include <memory>
#include <mutex>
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

// Reads a completion: status 0 gives the host's buffer, taken over to be read in place
// (`OwnedBuffer::take_for_reading`), any other status the host's text as a failure (invalid UTF-8
// replaced), its buffer released.
Result<abi::OwnedBuffer> decode_result(Completion completion);

using abi::HostEvent;

// Splits a next_event completion: none for a failure (its buffer released unread) or fewer than 12
// bytes.
std::optional<HostEvent> decode_event(std::optional<Completion> completion);

// Awaits one asynchronous slot call: the result bytes (in the host's buffer, which goes with the
// result) or the host's failure text.
class HostCall {
 public:
  explicit HostCall(runtime::OneShotReceiver<Completion> rx) : rx_(std::move(rx)) {}
  struct Awaiter {
    runtime::OneShotReceiver<Completion>::Awaiter inner;
    bool await_ready() { return inner.await_ready(); }
    bool await_suspend(std::coroutine_handle<> h) { return inner.await_suspend(h); }
    Result<abi::OwnedBuffer> await_resume() {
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

// Lets a host thread stop the slot calls of one holder for good: the run task's, at the grace
// deadline, which must leave no call of the run task behind it.
//
// Every slot call of a gated `HostCtx` passes the gate, one at a time. `shut` (any thread) waits for
// a call in progress, then refuses every later one, and releases the holder's count at the host if
// the holder has not released it yet; a copy made from a gated context after that holds nothing and
// makes no calls. `cancel_through` runs a cancellation so that it cannot fall between a gated call's
// check of the token and the call itself. A host that calls either from inside one of the holder's
// slot calls, on that thread, does not wait for itself.
class SlotGate {
 public:
  explicit SlotGate(const ActorHostApi& api) noexcept : api_(api) {}
  SlotGate(const SlotGate&) = delete;
  SlotGate& operator=(const SlotGate&) = delete;

  // Runs `call` unless the gate is shut; true when it ran. A `call` that touches the gate's own
  // members says it runs under the gate (`REQUIRES(gate->mutex_)` on the lambda); the analysis
  // cannot tie that name of the gate to `this`, so it does not check this function.
  template <class F>
  bool pass(F&& call) NO_THREAD_SAFETY_ANALYSIS {
    Entry entry(*this);
    if (shut_) return false;
    call();
    return true;
  }
  void shut() noexcept;
  bool is_shut();
  template <class F>
  void cancel_through(F&& cancel) {
    Entry entry(*this);
    cancel();
  }

 private:
  friend class HostCtx;
  // Holds the gate's lock unless this thread is inside one of its calls already, where an outer
  // Entry on this thread holds it: either way the gate is held while an Entry lives.
  class SCOPED_CAPABILITY Entry {
   public:
    explicit Entry(SlotGate& gate) ACQUIRE(gate.mutex_);
    ~Entry() RELEASE();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    SlotGate& gate_;
    const SlotGate* outer_;
    bool locked_;
  };
  ActorHostApi api_;
  Mutex mutex_;
  bool shut_ GUARDED_BY(mutex_) = false;
  bool holds_ GUARDED_BY(mutex_) = false;  // the gated holder's count at the host
};

// Each method names the host slot it calls. All of them may be called on any thread (one task uses
// one copy at a time); none of them waits: the waiting operations make the slot call at once and
// return an awaitable for its completion.
class HostCtx {
 public:
  // Copies the host's table and counts this copy at the host (`retain`).
  explicit HostCtx(const ActorHostApi& api) noexcept;
  // The same, for a holder whose calls pass `gate`.
  HostCtx(const ActorHostApi& api, std::shared_ptr<SlotGate> gate) noexcept;
  // A new holder (`retain`). The copy of a gated context is not gated itself; made after the gate
  // was shut, it holds nothing and calls nothing.
  HostCtx(const HostCtx& other) noexcept;
  HostCtx(HostCtx&& other) noexcept;
  HostCtx& operator=(const HostCtx&) = delete;
  HostCtx& operator=(HostCtx&&) = delete;
  // `release`, once per holder.
  ~HostCtx();

  // `sql_query` or `sql_run` with the SQL text and the CBOR parameter array.
  HostCall submit_sql(SqlSlot slot, std::string_view sql, Bytes params) const;
  // `sql_run`.
  HostCall db_run(std::string_view sql, Bytes params) const { return submit_sql(SqlSlot::Run, sql, std::move(params)); }
  // `sql_exec`, SQL text only.
  HostCall db_exec(std::string_view sql) const;
  // `next_event`; asks for nothing (the call gives none) once `unless` is cancelled.
  EventCall next_event(const runtime::CancellationToken* unless = nullptr) const;

  // `reply_result`.
  void reply_result(std::uint64_t reply_id, Bytes payload) const;
  // `reply_error`, with a copy of the text; writes nothing to the log.
  void reply_err(std::uint64_t reply_id, std::string_view text) const;
  // `broadcast`, with a copy of the name.
  void broadcast(std::string_view name, Bytes payload) const;
  // `log`; the text is lent for the call. Every line the plug-in writes to the host's log uses level 3.
  void log(std::string_view text, std::uint32_t level = 3) const;
  // `worker_started` with KESTRIX_WORKER_STARTED_A, _B, _C.
  void worker_started() const;
  // `migration_gate`; false when the call is refused.
  bool migration_gate() const;

  // The host's context word: the same for every copy made for one run, so it names the actor's storage.
  const void* host_word() const { return api_.ctx; }

 private:
  template <class F>
  bool call(F&& slot) const {
    if (!gate_) {
      slot();
      return true;
    }
    return gate_->pass(std::forward<F>(slot));
  }
  ActorHostApi api_;
  std::shared_ptr<SlotGate> gate_;  // set for the gated holder, and for copies made after it shut
  bool holds_ = false;              // false once moved from, and for a copy that holds nothing
};

}  // namespace velkor::plugin
