#include "support/thread_annotations.h"
#include "velkor-actor-plugin/persistence/session_events.h"

#include "runtime/semaphore.h"
#include "velkor-actor-plugin/persistence/gateway.h"

#include <boost/json/string.hpp>

#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

namespace velkor::plugin::persistence {

namespace bj = boost::json;
using runtime::Task;

namespace {

constexpr std::string_view kLastSeq = "SELECT MAX(seq) AS max_seq FROM velkor_session_events WHERE session_id = ?";
constexpr std::string_view kInsert =
    "INSERT INTO velkor_session_events (session_id, seq, event, created_at) VALUES (?, ?, ?, ?)";

// --- the insert locks ------------------------------------------------------------------------------

// The locks of the (storage, session) pairs with an insert in progress. Each entry counts its claims
// (inserts holding or waiting for its lock) and goes with the last one, so the map holds only pairs in
// use. Every step on the map is one short section under its mutex, never held across a wait.
class InsertLocks {
  using Key = std::pair<std::uintptr_t, std::string>;
  using KeyView = std::pair<std::uintptr_t, std::string_view>;
  struct Less {
    using is_transparent = void;
    static KeyView view(const Key& k) { return {k.first, k.second}; }
    static KeyView view(const KeyView& k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return view(a) < view(b);
    }
  };
  struct Entry {
    runtime::Semaphore lock{1};
    std::size_t claims = 0;
  };
  using Entries = std::map<Key, Entry, Less>;

 public:
  // A claim on one pair's lock; the pair's entry lives as long as any claim on it.
  class Claim {
   public:
    // The entry is not erased while this claim lives, and its semaphore never changes, so it is read
    // without the map's mutex.
    Claim(InsertLocks& locks, const void* storage, std::string_view session)
        : locks_(locks), it_(locks.claim(storage, session)), lock_(it_->second.lock) {}
    ~Claim() {
      MutexLock lock(locks_.mutex_);
      if (--it_->second.claims == 0) locks_.entries_.erase(it_);
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    runtime::Semaphore::Awaiter acquire() { return lock_.acquire(); }

   private:
    InsertLocks& locks_;
    Entries::iterator it_;
    runtime::Semaphore lock_;  // shares the entry's state
  };

  std::size_t size() const {
    MutexLock lock(mutex_);
    return entries_.size();
  }

 private:
  Entries::iterator claim(const void* storage, std::string_view session) {
    const KeyView key{reinterpret_cast<std::uintptr_t>(storage), session};
    MutexLock lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) it = entries_.try_emplace(Key{key.first, std::string(session)}).first;
    ++it->second.claims;
    return it;
  }

  mutable Mutex mutex_;
  Entries entries_ GUARDED_BY(mutex_);
};

// Process-wide, never destroyed: an insert may still be unwinding on a loop while statics go.
InsertLocks& insert_locks() {
  static auto* locks = new InsertLocks();
  return *locks;
}

// --- reading events ---------------------------------------------------------------------------------

// `key` of an object; nothing for any other value, or none.
const bj::value* field(const bj::value* v, std::string_view key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  return v->get_object().if_contains(key);
}

// The value when it is a JSON string.
const bj::string* text(const bj::value* v) { return v != nullptr && v->is_string() ? &v->get_string() : nullptr; }

void append_section(std::string& out, std::string_view heading, std::string_view body) {
  out += "\n";
  out += heading;
  out += "\n\n";
  out += body;
  out += "\n";
}

void append_tool_call(std::string& out, const bj::value& update) {
  const bj::string* title = text(field(&update, "title"));
  if (title == nullptr) title = text(field(&update, "kind"));
  out += "\n### Tool call: ";
  out += title != nullptr ? std::string_view(*title) : std::string_view("tool call");
  if (const bj::string* status = text(field(&update, "status"))) {
    out += " (";
    out += *status;
    out += ")";
  }
  out += "\n";
  const bj::value* content = field(&update, "content");
  if (content == nullptr || !content->is_array()) return;
  for (const bj::value& item : content->get_array()) {
    const bj::string* block = text(field(field(&item, "content"), "text"));
    if (block == nullptr) block = text(field(&item, "text"));
    if (block == nullptr) continue;
    out += "\n```\n";
    out += *block;
    out += "\n```\n";
  }
}

void append_event(std::string& out, const bj::value& event) {
  const bj::value* params = field(&event, "params");
  if (const bj::string* method = text(field(&event, "method")); method != nullptr && *method == "user_prompt") {
    if (const bj::string* prompt = text(field(params, "text"))) append_section(out, "## User", *prompt);
    return;
  }
  const bj::value* update = field(params, "update");
  const bj::string* kind = text(field(update, "sessionUpdate"));
  if (kind == nullptr) return;
  if (*kind == "agent_message_chunk" || *kind == "agent_thought_chunk") {
    const bj::string* chunk = text(field(field(update, "content"), "text"));
    if (chunk == nullptr) return;
    append_section(out, *kind == "agent_message_chunk" ? "## Assistant" : "## Assistant (thinking)", *chunk);
  } else if (*kind == "tool_call" || *kind == "tool_call_update") {
    append_tool_call(out, *update);
  }
}

}  // namespace

Task<Result<void>> insert_session_event(const HostCtx& ctx, std::string_view session_id, std::string event) {
  // Two inserts that overlapped would read the same highest seq and store the same next one.
  InsertLocks::Claim claim(insert_locks(), ctx.host_word(), session_id);
  const runtime::Semaphore::Permit turn = co_await claim.acquire();

  const abi::OwnedBuffer answer = CO_TRY(co_await submit_query(ctx, kLastSeq, sql_params(session_id)));
  const std::optional<cbor::View> row = CO_TRY(RowViews::of(answer.view())).front();
  std::int64_t seq = 0;
  // A session without events has a NULL there.
  if (const std::optional<cbor::View> last = row ? row_column(*row, "max_seq") : std::nullopt)
    if (const std::optional<std::int64_t> highest = view_i64(*last)) {
      // The largest seq has no next one: storing a repeat of it would put two events in one place.
      if (*highest == std::numeric_limits<std::int64_t>::max()) co_return fail("session event seq out of range");
      seq = *highest + 1;
    }
  CO_TRY(co_await submit_run(ctx, kInsert, sql_params(session_id, seq, event, now_ms())));
  co_return Result<void>();
}

std::size_t session_insert_locks_in_use() { return insert_locks().size(); }

std::string render_transcript_markdown(std::string_view session_id, const std::vector<bj::value>& events) {
  std::string out = "# Session transcript: ";
  out += session_id;
  out += "\n";
  for (const bj::value& event : events) append_event(out, event);
  return out;
}

}  // namespace velkor::plugin::persistence
