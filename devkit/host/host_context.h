// A stand-in for the actor host: one host context, the callback table bound to it, and a ledger.
//
// It serves what a real host serves and checks what a real host cannot: SQL from SQLite (in memory or
// a file) with CBOR parameters and rows typed as SQLite gives them, each statement text prepared once
// and kept, the parameters bound where the plug-in's buffer holds them; the event stream that tests feed;
// replies, broadcasts and log lines kept in order; and a ledger of retains, releases and buffers that
// a test checks when it ends. Each asynchronous call can be completed inline inside the slot, from
// one of the context's delivery threads (a fixed set, started with the first such completion and
// joined when the context goes, so a run of any length starts no more of them), later (when the test
// says so) or never (only when the context is destroyed, which a test does after shutting the
// plug-in down: a completion after the runtime is gone). The Nth SQL
// statement can be made to fail. The 29 slots the plug-in must never call record any call.
//
// All methods are thread-safe: the plug-in calls the slots from its loops while a test drives the
// context from its own thread. `wait_until` blocks the caller until a condition on the records holds.
#pragma once

#include "actor-plugin-abi/actor_abi.h"
#include "support/bytes.h"
#include "support/thread_annotations.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace velkor::devkit {

enum class Delivery { Inline, Thread, Later, Never };

// Replies, broadcasts and log lines carry one sequence number among them, in the order they came.
struct Reply {
  std::uint64_t id = 0;
  bool ok = false;
  Bytes payload;      // a result
  std::string error;  // an error text
  std::uint64_t seq = 0;
};

struct BroadcastRecord {
  std::string name;
  Bytes payload;
  std::uint64_t seq = 0;
};

struct LogRecord {
  std::uint32_t level = 0;
  std::string text;
  std::uint64_t seq = 0;
};

struct Ledger {
  int retains = 0;
  int releases = 0;
  int plugin_buffers = 0;  // received from the plug-in (each released by us, once)
  int unused_slot_calls = 0;
  int worker_started_calls = 0;
  std::vector<std::uint64_t> worker_started_args;
  int next_event_calls = 0;
  int replies = 0;  // kept or not
  int error_replies = 0;  // of them
  int sql_exec_calls = 0;
  int sql_statements = 0;
};

// Buffers this host hands out and their releases, across all contexts.
struct BufferLedger {
  int given = 0;
  int freed = 0;
  int bad_frees = 0;  // freed twice, or never given
};
BufferLedger host_buffers();

class HostContext {
 public:
  struct Options {
    std::string database = ":memory:";
    bool migration_gate = true;
    Delivery sql_delivery = Delivery::Inline;
    Delivery event_delivery = Delivery::Thread;
    int fail_statement = 0;  // 1-based: the Nth SQL call fails; 0: none
    bool keep_replies = true;  // false: count replies only (for floods)
  };
  explicit HostContext(Options options);
  ~HostContext();
  HostContext(const HostContext&) = delete;
  HostContext& operator=(const HostContext&) = delete;

  // The table for kestrix_actor_run; ctx is this context. The host may reuse it after the call.
  ActorHostApi table();

  // Events. A next_event call waiting for an event gets this one, delivered by `event_delivery`.
  void push_event(std::uint32_t kind, std::uint64_t reply_id, const Bytes& payload = {});
  void push_frame(Bytes frame);  // raw completion bytes, possibly shorter than an event
  // While set, a next_event call that finds no pushed event gets the source's next frame: an endless
  // stream (delivered by `event_delivery`; Inline answers inside every call). Empty: no source.
  void set_event_source(std::function<Bytes()> source);
  // From now on next_event fails (status 1), which ends the run loop.
  void end_events();
  void set_event_delivery(Delivery d);
  void set_sql_delivery(Delivery d);

  // Completes every call held back by Delivery::Later, on the caller's thread.
  void complete_held();
  int held_calls() const;

  std::vector<Reply> replies() const;
  std::vector<BroadcastRecord> broadcasts() const;
  std::vector<LogRecord> logs() const;
  // The records after the first `replies`, `broadcasts` and `logs` of each kind (those a reader has
  // seen), all read at one moment.
  struct Records {
    std::vector<Reply> replies;
    std::vector<BroadcastRecord> broadcasts;
    std::vector<LogRecord> logs;
  };
  Records since(std::size_t replies, std::size_t broadcasts, std::size_t logs) const;
  Ledger ledger() const;
  // The `nth` SQL statement from now (1: the next one) fails with "injected failure"; it replaces the
  // option `fail_statement`.
  void fail_statement_in(int nth);
  // Runs a query on the context's database directly (for tests): the first column of each row as text.
  std::vector<std::string> query_column(const std::string& sql);

  // Called with each reply as it comes (on the plug-in's thread, after it is recorded), until replaced;
  // empty: none. Once this returns, the listener it replaced is not running and will not run again.
  void set_reply_listener(std::function<void(const Reply&)> listener);

  // Wakes `wait_until` callers, for conditions on state kept outside the context (a run's end).
  void notify() { changed(); }
  // Makes `change` to such state and wakes the callers, all under the context's lock, so that a caller
  // that saw the change and then took the lock once (`quiesce`) may destroy what `change` touched,
  // and the context, without racing the notifier.
  void notify_after(const std::function<void()>& change);
  void quiesce() const { MutexLock lock(mutex_); }

  // Blocks until `condition` holds (checked whenever the records change) or `limit` passes.
  bool wait_until(const std::function<bool(const HostContext&)>& condition,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Why the ledger is out of balance, or "" when it is not: retains equal releases, every plug-in
  // buffer was taken, no unused slot was called.
  std::string imbalance() const;

 private:
  struct Held {
    KestrixCompleteFn complete;
    void* user;
    std::int32_t status;
    Bytes bytes;
  };
  struct Pending {
    KestrixCompleteFn complete;
    void* user;
  };

  static HostContext& self(void* ctx) { return *static_cast<HostContext*>(ctx); }
  static void on_retain(void* ctx);
  static void on_release(void* ctx);
  static void on_sql_exec(void* ctx, KestrixCompleteFn complete, void* user, OwnedBuf sql);
  static void on_sql_query(void* ctx, KestrixCompleteFn complete, void* user, OwnedBuf sql, OwnedBuf params);
  static void on_sql_run(void* ctx, KestrixCompleteFn complete, void* user, OwnedBuf sql, OwnedBuf params);
  static bool on_migration_gate(void* ctx);
  static void on_unused(void* ctx);
  static void on_next_event(void* ctx, KestrixCompleteFn complete, void* user);
  static void on_reply_result(void* ctx, std::uint64_t id, OwnedBuf payload);
  static void on_reply_error(void* ctx, std::uint64_t id, OwnedBuf text);
  static void on_worker_started(void* ctx, std::uint64_t a, std::uint64_t b, std::uint64_t c);
  static void on_broadcast(void* ctx, OwnedBuf name, OwnedBuf payload);
  static void on_log(void* ctx, std::uint32_t level, const std::uint8_t* text, std::size_t len);

  Bytes take(OwnedBuf buf);  // copies a plug-in buffer and releases it
  void give_back(OwnedBuf buf);  // releases a plug-in buffer read in place
  void sql(bool query, KestrixCompleteFn complete, void* user, OwnedBuf sql, OwnedBuf params);
  // Runs one statement with the CBOR parameter array `params`: for a query, `rows` gets the rows.
  // Gives the failure, or "" for none.
  std::string run_statement(bool query, const std::string& text, std::span<const std::uint8_t> params, Bytes& rows);
  // Hands a completion over by `how`; `inside_slot` says whether the plug-in's slot call is on the stack.
  void deliver(Delivery how, KestrixCompleteFn complete, void* user, std::int32_t status, Bytes bytes);
  void delivery_thread();  // completes what is queued for the delivery threads until the context goes
  void changed();
  // Keeps or counts a reply, then hands it to the listener; a result's `payload`, when given, is
  // taken into it, or released unread when the reply is only counted.
  void record(Reply reply, const OwnedBuf* payload = nullptr);

  Options options_;
  std::atomic<int> fail_at_{options_.fail_statement};  // the statement number that fails; 0: none
  sqlite3* db_ = nullptr;
  mutable Mutex mutex_;
  CondVar cv_;
  std::uint64_t version_ GUARDED_BY(mutex_) = 0;  // moves on with every change of the records
  Ledger ledger_ GUARDED_BY(mutex_);
  std::deque<Bytes> events_ GUARDED_BY(mutex_);
  bool events_ended_ GUARDED_BY(mutex_) = false;
  std::optional<Pending> waiting_event_ GUARDED_BY(mutex_);
  std::function<Bytes()> source_ GUARDED_BY(mutex_);
  std::vector<Held> held_ GUARDED_BY(mutex_);
  std::vector<Held> never_ GUARDED_BY(mutex_);
  // Completions for the delivery threads, taken in the order given by whichever thread is free.
  Mutex delivery_mutex_;
  CondVar delivery_cv_;
  std::deque<Held> deliveries_ GUARDED_BY(delivery_mutex_);
  bool delivery_stopping_ GUARDED_BY(delivery_mutex_) = false;
  std::vector<std::thread> delivery_threads_ GUARDED_BY(delivery_mutex_);
  std::vector<Reply> replies_ GUARDED_BY(mutex_);
  std::vector<BroadcastRecord> broadcasts_ GUARDED_BY(mutex_);
  std::vector<LogRecord> logs_ GUARDED_BY(mutex_);
  std::uint64_t seq_ GUARDED_BY(mutex_) = 0;  // of the last reply, broadcast or log line
  Mutex listener_mutex_;  // held while the listener runs
  std::function<void(const Reply&)> reply_listener_ GUARDED_BY(listener_mutex_);
  Mutex db_mutex_;
  // The statements of sql_query and sql_run, prepared once per SQL text (up to a bound) and kept
  // reset, their bindings cleared, between calls.
  std::unordered_map<std::string, sqlite3_stmt*> statements_ GUARDED_BY(db_mutex_);
};

}  // namespace velkor::devkit
