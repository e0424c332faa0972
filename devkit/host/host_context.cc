/*
 * Plays the host's side of the actor plug-in interface: it hands out a table of callbacks, runs
 * the plug-in's SQL on a SQLite database, feeds it events and records its replies, broadcasts and
 * logs. A request comes with a completion function, and `deliver` decides whether that runs at
 * once, on a delivery thread, on demand or at destruction. Buffers from the plug-in are released
 * through their own free function, while buffers given to it are tracked in a process-wide ledger.
 * Separate mutexes guard the records, the delivery queue, the database and the reply listener, and
 * completions run with none of them held.
 */
#include "devkit/host/host_context.h"

#include "codec/cbor_view.h"
#include "codec/cbor_writer.h"
#include "actor-plugin-abi/host_event.h"
#include "support/thread_annotations.h"

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

namespace velkor::devkit {

namespace {

// --- the host's own buffers --------------------------------------------------------------------

Mutex g_buffers_mutex;
std::unordered_map<std::uint8_t*, bool> g_live;  // pointer -> still owned by the plug-in
BufferLedger g_buffers;

// Called by the plug-in to release a buffer made by `host_buffer`. A pointer that is not in the
// table, such as one released before, is counted and left alone. The entry is erased before the
// memory is freed, all under one lock: otherwise malloc could give the same address to another
// thread, and its new entry would be the one erased.
void host_free(std::uint8_t* data, std::size_t, std::size_t) {
  MutexLock lock(g_buffers_mutex);
  auto it = g_live.find(data);
  if (it == g_live.end() || !it->second) {
    ++g_buffers.bad_frees;
    return;
  }
  it->second = false;
  g_live.erase(it);
  ++g_buffers.freed;
  std::free(data);
}

// A buffer of ours for the plug-in: always a real allocation, so that its release can be counted.
// The bytes' own allocation (malloc'd, as host_free expects) is handed over when there is one.
OwnedBuf host_buffer(Bytes bytes) {
  Bytes::Raw raw = bytes.release();
  // Empty bytes have no allocation, so one byte is allocated and passed with length 0 and capacity
  // 1.
  if (raw.capacity == 0) raw = {static_cast<std::uint8_t*>(std::malloc(1)), 0, 1};
  {
    MutexLock lock(g_buffers_mutex);
    g_live[raw.data] = true;
    // Counted before the buffer leaves this function, so the ledger cannot show its release ahead
    // of its handing over.
    ++g_buffers.given;
  }
  return OwnedBuf{raw.data, raw.size, raw.capacity, &host_free};
}

Bytes text_bytes(std::string_view s) { return Bytes(s); }

// A plug-in buffer's bytes, read where they lie until it is released.
std::span<const std::uint8_t> lent(const OwnedBuf& buf) {
  if (buf.cap == 0 || buf.len == 0) return {};
  return {buf.data, buf.len};
}

// Statements kept prepared per context; beyond this many distinct texts each call prepares its own.
constexpr std::size_t kMaxKeptStatements = 256;

// Threads per context that make the completions given to Delivery::Thread. More than one, so that
// completions of different calls may still overlap and arrive out of order, as a host's may.
constexpr std::size_t kDeliveryThreads = 2;

}  // namespace

BufferLedger host_buffers() {
  MutexLock lock(g_buffers_mutex);
  return g_buffers;
}

HostContext::HostContext(Options options) : options_(std::move(options)) {
  // SQLite can give back a handle even when opening fails, so it is closed here. The null `db_`
  // then makes later statements fail with "cannot open database" and leaves the rest of the
  // context usable.
  if (sqlite3_open(options_.database.c_str(), &db_) != SQLITE_OK) {
    sqlite3_close(db_);
    db_ = nullptr;
  }
}

// The order matters: delivery threads first, then leftover completions, then the database. The
// threads are swapped out and joined without the lock, because each needs that lock to see the
// stop flag and end.
HostContext::~HostContext() {
  // The delivery threads make every completion queued for them before they end.
  std::vector<std::thread> threads;
  {
    MutexLock lock(delivery_mutex_);
    delivery_stopping_ = true;
    threads.swap(delivery_threads_);
  }
  delivery_cv_.notify_all();
  for (auto& t : threads) t.join();
  // What was never completed is completed now: the plug-in must take it whatever became of the call.
  std::vector<Held> rest;
  std::optional<Pending> waiting;
  {
    MutexLock lock(mutex_);
    rest = std::move(never_);
    for (auto& h : held_) rest.push_back(std::move(h));
    held_.clear();
    waiting = std::exchange(waiting_event_, std::nullopt);
  }
  {
    MutexLock lock(delivery_mutex_);  // given after the last delivery thread had ended
    for (auto& h : deliveries_) rest.push_back(std::move(h));
    deliveries_.clear();
  }
  for (auto& h : rest) h.complete(h.user, SendResult{h.status, host_buffer(std::move(h.bytes))});
  if (waiting) waiting->complete(waiting->user, SendResult{1, host_buffer(text_bytes("host context closed"))});
  {
    MutexLock lock(db_mutex_);
    // Statements go before the connection, since sqlite3_close refuses to close one that still has
    // unfinalized statements.
    for (auto& [text, stmt] : statements_) sqlite3_finalize(stmt);
    statements_.clear();
  }
  if (db_ != nullptr) sqlite3_close(db_);
}

// The table carries a plain pointer to this context, so the context must outlive the plug-in's
// last call through it. Unused slots point at a counter instead of null, so a call to one shows up
// in `imbalance`.
ActorHostApi HostContext::table() {
  ActorHostApi api{};
  api.opaque = nullptr;
  api.ctx = this;
  api.retain = &on_retain;
  api.release = &on_release;
  api.sql_exec = &on_sql_exec;
  api.sql_query = &on_sql_query;
  api.sql_run = &on_sql_run;
  api.migration_gate = &on_migration_gate;
  for (auto& slot : api.unused) slot = reinterpret_cast<void*>(&on_unused);
  api.next_event = &on_next_event;
  api.reply_result = &on_reply_result;
  api.reply_error = &on_reply_error;
  api.worker_started = &on_worker_started;
  api.broadcast = &on_broadcast;
  api.log = &on_log;
  return api;
}

// Every change to the records that `wait_until` should notice ends here or in `notify_after`. The
// version moves under the mutex, so a waiter about to sleep cannot miss it.
void HostContext::changed() {
  {
    MutexLock lock(mutex_);
    ++version_;
  }
  cv_.notify_all();
}

void HostContext::notify_after(const std::function<void()>& change) {
  // The change runs with `mutex_` held, so a waiter sees it together with the new version.
  MutexLock lock(mutex_);
  change();
  ++version_;
  cv_.notify_all();
}

bool HostContext::wait_until(const std::function<bool(const HostContext&)>& condition, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::uint64_t seen;
    {
      MutexLock lock(mutex_);
      seen = version_;
    }
    // The condition reads the records under the same mutex, so it runs unlocked here; a change that
    // lands meanwhile moves the version on and the wait below returns at once.
    if (condition(*this)) return true;
    MutexLock lock(mutex_);
    // The version is compared again after a timeout, so a change that lands right at the limit
    // still gets its condition tested. The outer loop carries on with the same deadline.
    while (version_ == seen)
      if (cv_.wait_until(lock, until) == std::cv_status::timeout && version_ == seen) return false;
  }
}

// Copies first and releases second; after this the caller's OwnedBuf points at released memory and
// must not be read.
Bytes HostContext::take(OwnedBuf buf) {
  Bytes copy(lent(buf));
  give_back(buf);
  return copy;
}

void HostContext::give_back(OwnedBuf buf) {
  // Runs before the lock is taken, so the plug-in's free function is not called under `mutex_`.
  if (buf.free != nullptr) buf.free(buf.data, buf.len, buf.cap);
  MutexLock lock(mutex_);
  ++ledger_.plugin_buffers;
}

// Must be called without `mutex_`: the Later and Never cases and `changed` take it, and an inline
// completion may call straight back into the context. Bytes that are queued or held become a host
// buffer only when their completion is made, so the ledger does not count them as given before
// then.
void HostContext::deliver(Delivery how, KestrixCompleteFn complete, void* user, std::int32_t status, Bytes bytes) {
  switch (how) {
    case Delivery::Inline: complete(user, SendResult{status, host_buffer(std::move(bytes))}); break;
    case Delivery::Thread: {
      {
        MutexLock lock(delivery_mutex_);
        deliveries_.push_back({complete, user, status, std::move(bytes)});
        // The first threaded delivery starts both threads. Once the destructor has set the stop
        // flag none are started, and what is still queued is completed by the destructor itself.
        while (!delivery_stopping_ && delivery_threads_.size() < kDeliveryThreads)
          delivery_threads_.emplace_back([this] { delivery_thread(); });
      }
      delivery_cv_.notify_one();
      break;
    }
    case Delivery::Later: {
      MutexLock lock(mutex_);
      held_.push_back({complete, user, status, std::move(bytes)});
      break;
    }
    case Delivery::Never: {
      MutexLock lock(mutex_);
      never_.push_back({complete, user, status, std::move(bytes)});
      break;
    }
  }
  changed();
}

void HostContext::delivery_thread() {
  MutexLock lock(delivery_mutex_);
  for (;;) {
    // The stop flag is read only when the queue is empty, which is how everything queued gets
    // completed before the thread ends.
    if (deliveries_.empty()) {
      if (delivery_stopping_) return;
      delivery_cv_.wait(lock);
      continue;
    }
    Held h = std::move(deliveries_.front());
    deliveries_.pop_front();
    // Unlocked during the completion so that the other thread can take the next entry and the
    // callback can itself cause a delivery.
    lock.unlock();
    h.complete(h.user, SendResult{h.status, host_buffer(std::move(h.bytes))});
    lock.lock();
  }
}

void HostContext::complete_held() {
  std::vector<Held> held;
  {
    MutexLock lock(mutex_);
    // Swapped out under the lock and completed outside it. A call that one of these completions
    // causes to be held lands in the emptied list and waits for the next round.
    held.swap(held_);
  }
  for (auto& h : held) h.complete(h.user, SendResult{h.status, host_buffer(std::move(h.bytes))});
}

int HostContext::held_calls() const {
  MutexLock lock(mutex_);
  return static_cast<int>(held_.size());
}

void HostContext::on_retain(void* ctx) {
  auto& h = self(ctx);
  {
    MutexLock lock(h.mutex_);
    ++h.ledger_.retains;
  }
  h.changed();
}

void HostContext::on_release(void* ctx) {
  auto& h = self(ctx);
  {
    MutexLock lock(h.mutex_);
    ++h.ledger_.releases;
  }
  h.changed();
}

bool HostContext::on_migration_gate(void* ctx) { return self(ctx).options_.migration_gate; }

void HostContext::on_unused(void* ctx) {
  auto& h = self(ctx);
  MutexLock lock(h.mutex_);
  ++h.ledger_.unused_slot_calls;
}

void HostContext::on_sql_exec(void* ctx, KestrixCompleteFn complete, void* user, OwnedBuf sql) {
  auto& h = self(ctx);
  const std::string text(h.take(sql).view());
  int n;
  {
    MutexLock lock(h.mutex_);
    ++h.ledger_.sql_exec_calls;
    // One call counts as one statement, however many its text contains. `sql` advances the same
    // counter, so `fail_statement_in` counts across all three SQL entry points.
    n = ++h.ledger_.sql_statements;
  }
  if (n == h.fail_at_.load()) return h.deliver(h.options_.sql_delivery, complete, user, 1, text_bytes("injected failure"));
  char* err = nullptr;
  int rc;
  {
    MutexLock lock(h.db_mutex_);
    rc = h.db_ ? sqlite3_exec(h.db_, text.c_str(), nullptr, nullptr, &err) : SQLITE_CANTOPEN;
  }
  // The fallback text is used when SQLite was not reached because the database is not open.
  std::string message = err ? err : "cannot open database";
  sqlite3_free(err);
  if (rc != SQLITE_OK) h.deliver(h.options_.sql_delivery, complete, user, 1, text_bytes(message));
  else h.deliver(h.options_.sql_delivery, complete, user, 0, Bytes());
}

void HostContext::on_sql_query(void* ctx, KestrixCompleteFn complete, void* user, OwnedBuf sql, OwnedBuf params) {
  self(ctx).sql(true, complete, user, sql, params);
}

void HostContext::on_sql_run(void* ctx, KestrixCompleteFn complete, void* user, OwnedBuf sql, OwnedBuf params) {
  self(ctx).sql(false, complete, user, sql, params);
}

void HostContext::sql(bool query, KestrixCompleteFn complete, void* user, OwnedBuf sql_buf, OwnedBuf params_buf) {
  const std::string text(take(sql_buf).view());
  int n;
  {
    MutexLock lock(mutex_);
    n = ++ledger_.sql_statements;
  }
  // The parameters are read where they lie and released before the completion.
  Bytes rows;
  // An injected failure skips the database entirely, but the parameters are still released and the
  // completion is still made.
  const std::string error = n == fail_at_.load() ? "injected failure" : run_statement(query, text, lent(params_buf), rows);
  give_back(params_buf);
  if (!error.empty()) return deliver(options_.sql_delivery, complete, user, 1, text_bytes(error));
  deliver(options_.sql_delivery, complete, user, 0, std::move(rows));
}

// Runs one statement and returns an empty text on success or the reason for failure. On success
// `rows` holds a CBOR array with one map per row for a query and stays empty for a run; on failure
// it may hold part of an answer, which the caller drops.
std::string HostContext::run_statement(bool query, const std::string& text, std::span<const std::uint8_t> params,
                                       Bytes& rows) {
  using Kind = cbor::View::Kind;
  auto top = cbor::View::first(params);
  if (!top) return "parameters: " + top.error().text();
  if (top->kind() != Kind::Array) return "parameters are not an array";

  // Held to the end, because kept statements, their bindings and the connection's error message
  // are shared by every call on this database.
  MutexLock lock(db_mutex_);
  if (db_ == nullptr) return "cannot open database";
  sqlite3_stmt* stmt = nullptr;
  bool kept = false;
  if (auto it = statements_.find(text); it != statements_.end()) {
    stmt = it->second;
    kept = true;
  } else {
    if (sqlite3_prepare_v2(db_, text.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return sqlite3_errmsg(db_);
    if (stmt != nullptr && statements_.size() < kMaxKeptStatements) {
      statements_.emplace(text, stmt);
      kept = true;
    }
  }
  // A kept statement is left reset with no bindings (those into the parameters go before they do);
  // any other is finalized.
  struct Done {
    sqlite3_stmt* stmt;
    bool kept;
    ~Done() {
      if (!kept) {
        sqlite3_finalize(stmt);
        return;
      }
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    }
  } done{stmt, kept};

  // Raised before use, as SQLite numbers its parameters from 1.
  int at = 0;
  for (const cbor::View v : top->elements()) {
    ++at;
    switch (v.kind()) {
      case Kind::Null: sqlite3_bind_null(stmt, at); break;
      case Kind::Bool: sqlite3_bind_int64(stmt, at, v.boolean() ? 1 : 0); break;
      case Kind::Integer: {
        // CBOR integers reach from -2^64 to 2^64 - 1, wider than SQLite's signed 64 bits, so the
        // test is made in 128 bits: 9223372036854775807 is bound and 9223372036854775808 is
        // refused.
        const __int128 value = v.integer().value();
        if (value < INT64_MIN || value > INT64_MAX) return "integer parameter out of range";
        sqlite3_bind_int64(stmt, at, static_cast<std::int64_t>(value));
        break;
      }
      case Kind::Float: sqlite3_bind_double(stmt, at, v.number()); break;
      case Kind::Text:
      case Kind::Bytes: {
        // A string in one piece is bound where it lies; one gathered from chunks is copied. An empty
        // byte string has no bytes to point at, which SQLite binds as NULL.
        std::string scratch;
        const std::string_view s = v.string(scratch);
        // `scratch` ends with this case, so a string gathered there must be copied by SQLite. One
        // that lies in the parameters outlives the statement's use of it.
        const auto destructor = s.data() == scratch.data() ? SQLITE_TRANSIENT : SQLITE_STATIC;
        if (v.kind() == Kind::Text) sqlite3_bind_text(stmt, at, s.data(), static_cast<int>(s.size()), destructor);
        else sqlite3_bind_blob(stmt, at, s.empty() ? nullptr : s.data(), static_cast<int>(s.size()), destructor);
        break;
      }
      default: return fmt::format("parameter {} has no SQL type", at);
    }
  }

  // The array's head takes one byte up to 23 rows; a longer answer gets its head in front at the end.
  if (query) rows.push_back(0x80);
  cbor::Writer rw(rows);
  std::uint64_t count = 0;
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return sqlite3_errmsg(db_);
    // A run still steps to the end, so that all of its work is done, and drops any rows it yields,
    // such as those of a RETURNING clause.
    if (!query) continue;
    ++count;
    const int cols = sqlite3_column_count(stmt);
    rw.map(static_cast<std::uint64_t>(cols));
    for (int c = 0; c < cols; ++c) {
      rw.text(sqlite3_column_name(stmt, c));
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_INTEGER: rw.signed_int(sqlite3_column_int64(stmt, c)); break;
        case SQLITE_FLOAT: rw.float64(sqlite3_column_double(stmt, c)); break;
        case SQLITE_TEXT:
          rw.text(std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)),
                                   static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
          break;
        case SQLITE_BLOB: {
          const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, c));
          rw.bytes(std::span<const std::uint8_t>(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
          break;
        }
        default: rw.null(); break;
      }
    }
  }
  // Counts below 24 fit in the head byte itself, so 3 rows turn the placeholder 0x80 into 0x83.
  // From 24 on the head is longer than one byte, so a new buffer gets the proper head followed by
  // the rows without the placeholder.
  if (query && count < 24) {
    rows.data()[0] = static_cast<std::uint8_t>(0x80 | count);
  } else if (query) {
    Bytes whole;
    cbor::Writer(whole).array(count);
    whole.reserve(whole.size() + rows.size() - 1);
    whole.append(rows.span().subspan(1));
    rows = std::move(whole);
  }
  return {};
}

// Answers from the queue first, then from the source, and reports the end only when there is
// neither, so frames queued before `end_events` are still delivered. Otherwise the request is
// parked in `waiting_event_`.
void HostContext::on_next_event(void* ctx, KestrixCompleteFn complete, void* user) {
  auto& h = self(ctx);
  MutexLock lock(h.mutex_);
  ++h.ledger_.next_event_calls;
  ++h.version_;
  if (!h.events_.empty() || h.source_) {
    Bytes frame;
    if (!h.events_.empty()) {
      frame = std::move(h.events_.front());
      h.events_.pop_front();
    } else {
      // The source is called with `mutex_` held, so its calls never overlap.
      frame = h.source_();
    }
    const Delivery how = h.options_.event_delivery;
    lock.unlock();
    return h.deliver(how, complete, user, 0, std::move(frame));
  }
  if (h.events_ended_) {
    lock.unlock();
    return h.deliver(Delivery::Inline, complete, user, 1, text_bytes("no more events"));
  }
  h.waiting_event_ = Pending{complete, user};
  lock.unlock();
  h.changed();
}

void HostContext::push_frame(Bytes frame) {
  MutexLock lock(mutex_);
  // A request is parked only when the queue is empty, so handing the frame straight to it does not
  // overtake an older one.
  if (waiting_event_) {
    // Cleared under the lock, so the parked request is completed once even if several threads try
    // to answer it.
    Pending p = *std::exchange(waiting_event_, std::nullopt);
    const Delivery how = options_.event_delivery;
    lock.unlock();
    return deliver(how, p.complete, p.user, 0, std::move(frame));
  }
  events_.push_back(std::move(frame));
}

void HostContext::push_event(std::uint32_t kind, std::uint64_t reply_id, const Bytes& payload) {
  push_frame(abi::encode_event(kind, reply_id, payload.span()));
}

void HostContext::set_event_source(std::function<Bytes()> source) {
  MutexLock lock(mutex_);
  source_ = std::move(source);
  // A parked request gets the new source's first frame at once. Clearing the source with an empty
  // function leaves it parked.
  if (!waiting_event_ || !source_) return;
  Pending p = *std::exchange(waiting_event_, std::nullopt);
  Bytes frame = source_();
  const Delivery how = options_.event_delivery;
  lock.unlock();
  deliver(how, p.complete, p.user, 0, std::move(frame));
}

void HostContext::end_events() {
  MutexLock lock(mutex_);
  events_ended_ = true;
  if (waiting_event_) {
    Pending p = *std::exchange(waiting_event_, std::nullopt);
    lock.unlock();
    // Inline whatever the event delivery is set to, so the end is not held back as an event may
    // be.
    deliver(Delivery::Inline, p.complete, p.user, 1, text_bytes("no more events"));
  }
}

void HostContext::set_event_delivery(Delivery d) {
  MutexLock lock(mutex_);
  options_.event_delivery = d;
}

void HostContext::set_sql_delivery(Delivery d) {
  MutexLock lock(mutex_);
  options_.sql_delivery = d;
}

void HostContext::set_reply_listener(std::function<void(const Reply&)> listener) {
  // `record` calls the listener under this same mutex, so once this returns, the previous listener
  // is neither running on another thread nor called again.
  MutexLock lock(listener_mutex_);
  reply_listener_ = std::move(listener);
}

// `payload` is null when the reply carries no buffer still to be released, as for errors, whose
// text has already been taken. Here `mutex_` is taken inside `listener_mutex_`, so no code may
// take them in the opposite order.
void HostContext::record(Reply reply, const OwnedBuf* payload) {
  std::optional<Reply> heard;  // a copy only while someone listens
  {
    MutexLock lock(listener_mutex_);
    // A payload that is neither kept nor heard is released unread: a count needs no copy of it.
    if (payload != nullptr) {
      if (options_.keep_replies || reply_listener_) reply.payload = take(*payload);
      else give_back(*payload);
    }
    if (reply_listener_) heard = reply;
  }
  {
    MutexLock lock(mutex_);
    ++ledger_.replies;
    if (!reply.ok) ++ledger_.error_replies;
    if (options_.keep_replies) {
      reply.seq = ++seq_;
      replies_.push_back(std::move(reply));
    }
  }
  // The reply is recorded and announced before the listener hears it, and the listener runs
  // without `mutex_`, so it can read the records.
  changed();
  if (!heard) return;
  MutexLock lock(listener_mutex_);
  // Tested again because the listener may have been replaced or removed since the copy was made.
  if (reply_listener_) reply_listener_(*heard);
}

void HostContext::on_reply_result(void* ctx, std::uint64_t id, OwnedBuf payload) {
  auto& h = self(ctx);
  h.record({id, true, {}, {}, 0}, &payload);
}

void HostContext::on_reply_error(void* ctx, std::uint64_t id, OwnedBuf text) {
  auto& h = self(ctx);
  h.record({id, false, {}, std::string(h.take(text).view()), 0});
}

void HostContext::on_worker_started(void* ctx, std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  auto& h = self(ctx);
  {
    MutexLock lock(h.mutex_);
    ++h.ledger_.worker_started_calls;
    h.ledger_.worker_started_args = {a, b, c};
  }
  h.changed();
}

void HostContext::on_broadcast(void* ctx, OwnedBuf name, OwnedBuf payload) {
  auto& h = self(ctx);
  // Both buffers are taken before the lock, since `take` needs `mutex_` itself.
  Bytes n = h.take(name);
  Bytes p = h.take(payload);
  {
    MutexLock lock(h.mutex_);
    // `seq_` is shared by kept replies, broadcasts and logs, so their numbers give one order
    // across all three lists.
    h.broadcasts_.push_back({std::string(n.view()), std::move(p), ++h.seq_});
  }
  h.changed();
}

void HostContext::on_log(void* ctx, std::uint32_t level, const std::uint8_t* text, std::size_t len) {
  auto& h = self(ctx);
  {
    MutexLock lock(h.mutex_);
    // The text is only borrowed for the call: it is copied, and there is no buffer to give back.
    h.logs_.push_back({level, std::string(reinterpret_cast<const char*>(text), len), ++h.seq_});
  }
  h.changed();
}

std::vector<Reply> HostContext::replies() const {
  MutexLock lock(mutex_);
  return replies_;
}

std::vector<BroadcastRecord> HostContext::broadcasts() const {
  MutexLock lock(mutex_);
  return broadcasts_;
}

std::vector<LogRecord> HostContext::logs() const {
  MutexLock lock(mutex_);
  return logs_;
}

// Returns what was added after the given counts, all read under one lock so that the three lists
// belong to the same moment. A count beyond the end gives an empty list: from 7 of 5 records is
// none.
HostContext::Records HostContext::since(std::size_t replies, std::size_t broadcasts, std::size_t logs) const {
  MutexLock lock(mutex_);
  auto tail = [](const auto& all, std::size_t from) {
    return std::vector(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
  };
  return {tail(replies_, replies), tail(broadcasts_, broadcasts), tail(logs_, logs)};
}

Ledger HostContext::ledger() const {
  MutexLock lock(mutex_);
  return ledger_;
}

// Counted from the statements already run: after 5 of them, 1 sets the mark to 6 and the next one
// fails. The counter only rises, so a mark fires once, and 0 names a statement already past and
// fails nothing.
void HostContext::fail_statement_in(int nth) {
  MutexLock lock(mutex_);
  fail_at_.store(ledger_.sql_statements + nth);
}

// Reads the first column of each row as text, outside the statement count and so untouched by
// injected failures. A NULL comes out as an empty text, and a statement that cannot be prepared
// gives the same empty list as one without rows.
std::vector<std::string> HostContext::query_column(const std::string& sql) {
  std::vector<std::string> out;
  MutexLock lock(db_mutex_);
  sqlite3_stmt* stmt = nullptr;
  if (db_ == nullptr || sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return out;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* t = sqlite3_column_text(stmt, 0);
    out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
  }
  sqlite3_finalize(stmt);
  return out;
}

// Empty when retains match releases and no unused slot was called; 2 retains and 1 release give "2
// retains but 1 releases; ".
std::string HostContext::imbalance() const {
  MutexLock lock(mutex_);
  std::string why;
  if (ledger_.retains != ledger_.releases)
    why += fmt::format("{} retains but {} releases; ", ledger_.retains, ledger_.releases);
  if (ledger_.unused_slot_calls != 0) why += fmt::format("{} calls of unused slots; ", ledger_.unused_slot_calls);
  return why;
}

}  // namespace velkor::devkit
