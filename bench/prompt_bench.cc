// Prompts and permission questions through the whole path, each against a baseline in the same run.
//
// Through the plug-in: the built plug-in loaded by the devkit host (loaded_actor.h), one actor whose
// VM runs in the scripted sidecar as a child process, answering as one agent (`--acp`); its session
// "s1" is made before anything is measured. The host's broadcast slot counts what it is handed and
// keeps the last payload of each kind; the host's thread waits for replies and permission questions
// alone, and its events reach the plug-in inside its calls.
//
// Prompt: sendPrompt ["s1", "go"], whose agent says 10,000 agent_message_chunk notifications of 100
// bytes each and then answers (the sidecar encodes their frames once and sends a prompt's in one
// write, so that the agent costs next to nothing and the item is the plug-in's path). An item lasts from the action to its reply, which comes once every
// notification has been broadcast as "sessionEvent" and stored as a row of velkor_session_events,
// after the prompt's own "user_prompt" row. The figure is events broadcast and stored per second.
// Against it: the same 10,001 rows with the same texts, each stored by insert_session_event's two
// statements (the session's highest seq, read as a host reads rows, then the insert), prepared once,
// on an in-memory SQLite opened as the devkit host opens its own, with the actor's schema; both
// tables grow from item to item. After each item, outside the time, both sides check the number of
// rows and the text of the last one; ours also the number of broadcasts, the last one's text and the
// reply's text (every chunk, in order). Goal: ours within 3 times the baseline's time per event
// ("ratio" on the baseline's row).
//
// Permission question: a prompt whose agent asks 101 questions, each an AcpPermissionCallback that
// the sidecar sends once the one before has been answered. A round trip: the question's
// "permissionRequest" broadcast seen by the host, respondPermission ["s1", id, "once"] through the
// exports (served while the prompt runs) and its reply, the callback's answer back at the sidecar,
// seen as the next question's broadcast. The time of an item covers 100 round trips, from the first
// question's broadcast to the 101st's; the prompt's start and end are not counted. Against it: two
// session requests through the same path, one after the other, each a respondPermission for a
// question nobody asked, which the client sends as the session request "request/permission"; each is
// answered by the agent, the client reads the session's state again as after every session request,
// and the reply comes. The sidecar records every frame it receives: at the end every question has
// been answered "once" and every unasked answer went out as a session request. Goal: a round trip
// within twice the time of the two session requests ("ratio" on the baseline's row).

#include "actor-plugin-abi/actor_abi.h"
#include "acp-protocol/messages.h"
#include "client/json_rpc.h"
#include "codec/bare.h"
#include "codec/cbor_view.h"
#include "codec/cbor_writer.h"
#include "codec/json.h"
#include "devkit/host/host_context.h"
#include "loaded_actor.h"
#include "testing/program_wrapper.h"
#include "testing/recorded_sidecar.h"
#include "testing/scripted_chunks.h"
#include "velkor-actor-plugin/persistence/schema.h"

#include <benchmark/benchmark.h>
#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velkor {
namespace {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kChunks = 10'000;
constexpr std::size_t kChunkBytes = 100;
constexpr std::size_t kQuestions = 101;  // per prompt; the round trips timed are one fewer
constexpr std::size_t kTimedTrips = kQuestions - 1;
constexpr std::string_view kSession = "s1";
constexpr std::string_view kPrompt = "go";
constexpr auto kItemLimit = 60s;

// --- what the host is handed ------------------------------------------------------------------------

void release(OwnedBuf buf) {
  if (buf.free != nullptr) buf.free(buf.data, buf.len, buf.cap);
}

// Replies by id, and the broadcasts of sessions, as the host's slots hand them over. The plug-in's
// threads write, the benchmark's thread waits; only replies and permission questions wake it.
struct Heard {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::uint64_t, devkit::Reply> replies;
  std::uint64_t session_events = 0;
  Bytes last_session_event;
  std::uint64_t permission_requests = 0;
  Bytes last_permission_request;

  template <class Condition>
  bool wait(Condition condition) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kItemLimit, [&] { return condition(); });
  }
  // The reply to `id`, once it has come (and is taken); none after the limit.
  std::optional<devkit::Reply> reply(std::uint64_t id) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, kItemLimit, [&] { return replies.contains(id); })) return std::nullopt;
    auto node = replies.extract(id);
    return std::move(node.mapped());
  }
};
Heard heard;

void on_broadcast(void* /*devkit host*/, OwnedBuf name, OwnedBuf payload) {
  const std::string_view n(reinterpret_cast<const char*>(name.data), name.cap != 0 ? name.len : 0);
  const std::span<const std::uint8_t> p(payload.data, payload.cap != 0 ? payload.len : 0);
  bool wake = false;
  {
    const std::lock_guard lock(heard.mutex);
    if (n == "sessionEvent") {
      ++heard.session_events;
      heard.last_session_event = Bytes(p);
    } else if (n == "permissionRequest") {
      ++heard.permission_requests;
      heard.last_permission_request = Bytes(p);
      wake = true;
    }
  }
  release(name);
  release(payload);
  if (wake) heard.changed.notify_all();
}

// --- reading payloads -------------------------------------------------------------------------------

// The member `key` of a CBOR map, or none.
std::optional<cbor::View> member(const std::optional<cbor::View>& map, std::string_view key) {
  if (!map || map->kind() != cbor::View::Kind::Map) return std::nullopt;
  for (const auto [k, v] : map->entries())
    if (k.kind() == cbor::View::Kind::Text && k.string_equals(key)) return v;
  return std::nullopt;
}

// A broadcast's one event: [event].
std::optional<cbor::View> broadcast_event(const Bytes& payload) {
  auto item = cbor::View::first(payload.span());
  if (!item || item->kind() != cbor::View::Kind::Array || item->count() != 1) return std::nullopt;
  return *item->elements().begin();
}

std::optional<std::string> text_of(const std::optional<cbor::View>& v) {
  if (!v || v->kind() != cbor::View::Kind::Text) return std::nullopt;
  std::string scratch;
  return std::string(v->string(scratch));
}

// --- one actor behind the scripted sidecar ---------------------------------------------------------

Bytes text_args(std::initializer_list<std::string_view> texts) {
  Bytes out;
  cbor::Writer w(out);
  w.array(texts.size());
  for (const std::string_view t : texts) w.text(t);
  return out;
}

// The built plug-in behind the scripted sidecar `program`, with the session "s1" made.
struct Actor {
  bench::LoadedActor loaded;
  std::string error;

  explicit Actor(const std::string& program) : loaded(program, &on_broadcast) {
    loaded.host.set_reply_listener([](const devkit::Reply& r) {
      {
        const std::lock_guard lock(heard.mutex);
        heard.replies.insert_or_assign(r.id, r);
      }
      heard.changed.notify_all();
    });
    if (!loaded.error.empty()) {
      error = loaded.error;
      return;
    }
    // The event is handed over inside the plug-in's call, or by the thread that pushes it.
    loaded.host.set_event_delivery(devkit::Delivery::Inline);
    const auto created = call("createSession", text_args({"mock"}));
    if (!created || !created->ok) error = "createSession failed: " + (created ? created->error : std::string("no reply"));
    else if (created->payload.view() != "bs1") error = "another session than s1";  // the bare text "s1"
  }
  ~Actor() { loaded.host.set_reply_listener(nullptr); }
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;

  // Sends an action; its reply id.
  std::uint64_t send(std::string_view name, const Bytes& args) {
    const std::uint64_t id = loaded.next_id++;
    loaded.host.push_event(KESTRIX_EVENT_ACTION, id, abi::encode_action_payload(name, args.span()));
    return id;
  }
  std::optional<devkit::Reply> call(std::string_view name, const Bytes& args) { return heard.reply(send(name, args)); }
};

// One actor at a time, made by the first benchmark that needs it, let go in main.
struct ActorSlot {
  std::string kind;
  std::unique_ptr<Actor> actor;
  std::string callbacks;  // the file of the sidecar's script
  std::unique_ptr<testing::RecordedSidecar> recorded;
  ~ActorSlot() { reset(); }
  void reset() {
    actor.reset();
    {
      const std::lock_guard lock(heard.mutex);
      heard.replies.clear();  // the next actor numbers its actions from 1 again
    }
    recorded.reset();
    if (!callbacks.empty()) std::remove(callbacks.c_str());
    callbacks.clear();
    kind.clear();
  }
};
ActorSlot& slot() {
  static ActorSlot s;
  return s;
}

std::string write_callbacks(const std::string& name, const std::string& text) {
  const std::string path = testing::temp_path(name + ".callbacks");
  std::ofstream(path) << text;
  return path;
}

// --- the prompt through the plug-in ----------------------------------------------------------------

// The row text the capture stores for chunk `n`, as the plug-in writes it.
std::string stored_chunk(std::size_t n) {
  const auto notification =
      client::read_json_rpc_notification(testing::scripted_chunk_notification(kSession, testing::scripted_chunk_text(n, kChunkBytes)));
  return notification ? json::write(client::notification_to_json(*notification)) : std::string();
}

std::string stored_prompt() {
  return json::write(bj::value(bj::object{{"method", "user_prompt"}, {"params", bj::object{{"text", kPrompt}}}}));
}

Actor& prompt_actor() {
  ActorSlot& s = slot();
  if (s.kind != "prompt") {
    s.reset();
    s.kind = "prompt";
    s.callbacks = write_callbacks("prompt-bench", fmt::format("session/prompt chunks {} {}\n", kChunks, kChunkBytes));
    const std::string program = testing::program_wrapper(
        "prompt-bench", fmt::format("exec {} --acp --acp-callbacks {}", SCRIPTED_SIDECAR_PATH, s.callbacks));
    s.actor = std::make_unique<Actor>(program);
  }
  return *s.actor;
}

// Every chunk's text, in order.
std::string prompt_text() {
  std::string text;
  text.reserve(kChunks * kChunkBytes);
  for (std::size_t n = 0; n < kChunks; ++n) text += testing::scripted_chunk_text(n, kChunkBytes);
  return text;
}

// Empty when the prompt's reply holds `expected`.
std::string check_prompt_reply(const devkit::Reply& reply, const std::string& expected) {
  if (!reply.ok) return "sendPrompt failed: " + reply.error;
  const auto text = text_of(member(cbor::View::first(reply.payload.span()).value_or(cbor::View::null()), "text"));
  if (!text) return "the reply holds no text";
  if (text->size() != expected.size()) return fmt::format("the reply's text is {} bytes", text->size());
  if (*text != expected) return "the reply's text is not every chunk in order";
  return {};
}

// Time per event of each side, for the baseline's ratio.
std::optional<double> prompt_seconds_per_event;
std::optional<double> permission_seconds_per_trip;

void BM_PromptThroughPlugin(benchmark::State& state) {
  Actor& a = prompt_actor();
  if (!a.error.empty()) return state.SkipWithError(a.error.c_str());
  devkit::HostContext& host = a.loaded.host;
  const std::string whole_text = prompt_text();
  const std::string last_text = testing::scripted_chunk_text(kChunks - 1, kChunkBytes);
  const std::string last_row = stored_chunk(kChunks - 1);
  const Bytes args = text_args({kSession, kPrompt});
  auto rows = [&] {
    const auto counted = host.query_column("SELECT COUNT(*) FROM velkor_session_events");
    return counted.size() == 1 ? std::stoull(counted[0]) : 0;
  };
  std::uint64_t stored = rows();
  double seconds = 0;
  std::uint64_t events = 0;
  for (auto _ : state) {
    std::uint64_t broadcast_before = 0;
    {
      const std::lock_guard lock(heard.mutex);
      broadcast_before = heard.session_events;
    }
    const auto start = Clock::now();
    const auto reply = a.call("sendPrompt", args);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    state.PauseTiming();
    if (!reply) return state.SkipWithError("sendPrompt: no reply");
    if (const std::string error = check_prompt_reply(*reply, whole_text); !error.empty())
      return state.SkipWithError(error.c_str());
    {
      const std::lock_guard lock(heard.mutex);
      if (heard.session_events - broadcast_before != kChunks) return state.SkipWithError("a sessionEvent went missing");
      const auto event = member(broadcast_event(heard.last_session_event), "event");
      const auto text = text_of(member(member(member(member(event, "params"), "update"), "content"), "text"));
      if (text != last_text) return state.SkipWithError("the last sessionEvent is not the last chunk");
    }
    stored += kChunks + 1;
    if (rows() != stored) return state.SkipWithError("a row went missing");
    if (host.query_column("SELECT event FROM velkor_session_events ORDER BY seq DESC LIMIT 1") != std::vector{last_row})
      return state.SkipWithError("the last row is not the last chunk");
    events += kChunks;
    state.ResumeTiming();
  }
  if (host.query_column("SELECT COUNT(DISTINCT seq) FROM velkor_session_events") != std::vector{std::to_string(stored)})
    return state.SkipWithError("two rows share a seq");
  if (events > 0) prompt_seconds_per_event = seconds / static_cast<double>(events);
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(kChunks), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["per_event"] =
      benchmark::Counter(static_cast<double>(kChunks), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// --- the same rows on SQLite directly --------------------------------------------------------------

// An in-memory database with the actor's schema and the session's row, opened as the devkit host
// opens its own, and insert_session_event's statements prepared on it.
struct Direct {
  sqlite3* db = nullptr;
  sqlite3_stmt* last_seq = nullptr;
  sqlite3_stmt* insert = nullptr;
  std::string error;

  Direct() {
    if (sqlite3_open(":memory:", &db) != SQLITE_OK ||
        sqlite3_exec(db, plugin::kActorSchema, nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db,
                     "INSERT INTO velkor_sessions (session_id, agent_type, capabilities, agent_info, created_at) "
                     "VALUES ('s1', 'mock', '{\"loadSession\":false}', '{\"name\":\"mock\"}', 0)",
                     nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "SELECT MAX(seq) AS max_seq FROM velkor_session_events WHERE session_id = ?", -1, &last_seq,
                           nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "INSERT INTO velkor_session_events (session_id, seq, event, created_at) VALUES (?, ?, ?, ?)",
                           -1, &insert, nullptr) != SQLITE_OK)
      error = sqlite3_errmsg(db);
  }
  ~Direct() {
    sqlite3_finalize(last_seq);
    sqlite3_finalize(insert);
    sqlite3_close(db);
  }
  Direct(const Direct&) = delete;
  Direct& operator=(const Direct&) = delete;

  // The session's next seq, its row read as a host reads rows: every column by name and type.
  std::optional<std::int64_t> next_seq(std::string_view session) {
    sqlite3_bind_text(last_seq, 1, session.data(), static_cast<int>(session.size()), SQLITE_TRANSIENT);
    std::optional<std::int64_t> next = 0;
    for (int rc; (rc = sqlite3_step(last_seq)) != SQLITE_DONE;) {
      if (rc != SQLITE_ROW) {
        next.reset();
        break;
      }
      benchmark::DoNotOptimize(sqlite3_column_name(last_seq, 0));
      if (sqlite3_column_type(last_seq, 0) == SQLITE_INTEGER) next = sqlite3_column_int64(last_seq, 0) + 1;
    }
    sqlite3_reset(last_seq);
    return next;
  }
  bool store(std::string_view session, const std::string& event) {
    const auto seq = next_seq(session);
    if (!seq) return false;
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    sqlite3_bind_text(insert, 1, session.data(), static_cast<int>(session.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 2, *seq);
    sqlite3_bind_text(insert, 3, event.data(), static_cast<int>(event.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 4, now);
    const int rc = sqlite3_step(insert);
    sqlite3_reset(insert);
    return rc == SQLITE_DONE;
  }
  std::string text(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
      out.assign(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
    sqlite3_finalize(stmt);
    return out;
  }
};

void BM_PromptRowsOnSqlite(benchmark::State& state) {
  Direct d;
  if (!d.error.empty()) return state.SkipWithError(d.error.c_str());
  const std::string prompt = stored_prompt();
  std::vector<std::string> chunks;
  chunks.reserve(kChunks);
  for (std::size_t n = 0; n < kChunks; ++n) chunks.push_back(stored_chunk(n));
  std::uint64_t stored = 0;
  double seconds = 0;
  std::uint64_t events = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    bool ok = d.store(kSession, prompt);
    for (const std::string& chunk : chunks) ok = ok && d.store(kSession, chunk);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    state.PauseTiming();
    if (!ok) return state.SkipWithError(sqlite3_errmsg(d.db));
    stored += kChunks + 1;
    if (d.text("SELECT COUNT(*) FROM velkor_session_events") != std::to_string(stored))
      return state.SkipWithError("a row went missing");
    if (d.text("SELECT event FROM velkor_session_events ORDER BY seq DESC LIMIT 1") != chunks.back())
      return state.SkipWithError("the last row is not the last chunk");
    events += kChunks;
    state.ResumeTiming();
  }
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(kChunks), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["per_event"] =
      benchmark::Counter(static_cast<double>(kChunks), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  if (prompt_seconds_per_event && events > 0)
    state.counters["ratio"] = *prompt_seconds_per_event / (seconds / static_cast<double>(events));
}

// --- permission questions ----------------------------------------------------------------------------

std::string question_id(std::size_t n) { return fmt::format("q{}", n); }

Actor& permission_actor() {
  ActorSlot& s = slot();
  if (s.kind != "permission") {
    s.reset();
    s.kind = "permission";
    std::string script;
    for (std::size_t n = 0; n < kQuestions; ++n)
      script += fmt::format("session/prompt permission vm s1 {} {{\"description\":\"Run step {}?\"}}\n", question_id(n), n);
    s.callbacks = write_callbacks("permission-bench", script);
    s.recorded = std::make_unique<testing::RecordedSidecar>("permission-bench", "--acp --acp-callbacks " + s.callbacks);
    s.actor = std::make_unique<Actor>(s.recorded->path());
  }
  return *s.actor;
}

// The permission id of the last question broadcast; the caller holds `heard.mutex`.
std::optional<std::string> last_question_id() {
  return text_of(member(member(broadcast_event(heard.last_permission_request), "request"), "permissionId"));
}

// Waits for question `n` of a prompt whose first was broadcast as number `first`; empty when it came.
std::string wait_question(std::uint64_t first, std::size_t n) {
  std::unique_lock lock(heard.mutex);
  if (!heard.changed.wait_for(lock, kItemLimit, [&] { return heard.permission_requests >= first + n; }))
    return fmt::format("question {} did not come", n);
  if (heard.permission_requests != first + n || last_question_id() != question_id(n))
    return fmt::format("question {} is not the one broadcast", n);
  return {};
}

std::string answer(Actor& a, std::size_t n) {
  const auto reply = a.call("respondPermission", text_args({kSession, question_id(n), "once"}));
  if (!reply) return "respondPermission: no reply";
  return reply->ok ? std::string() : "respondPermission failed: " + reply->error;
}

std::size_t prompts_answered = 0;   // prompts whose every question was answered
std::size_t unasked_answers = 0;    // respondPermission calls for questions nobody asked

void BM_PermissionRoundTripThroughPlugin(benchmark::State& state) {
  Actor& a = permission_actor();
  if (!a.error.empty()) return state.SkipWithError(a.error.c_str());
  const Bytes prompt_args = text_args({kSession, kPrompt});
  double seconds = 0;
  std::uint64_t trips = 0;
  for (auto _ : state) {
    std::uint64_t first = 0;
    {
      const std::lock_guard lock(heard.mutex);
      first = heard.permission_requests + 1;
    }
    const std::uint64_t prompt = a.send("sendPrompt", prompt_args);
    if (const std::string error = wait_question(first, 0); !error.empty()) return state.SkipWithError(error.c_str());
    const auto start = Clock::now();
    for (std::size_t n = 0; n < kTimedTrips; ++n) {
      if (std::string error = answer(a, n); !error.empty()) return state.SkipWithError(error.c_str());
      if (std::string error = wait_question(first, n + 1); !error.empty()) return state.SkipWithError(error.c_str());
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(took);
    seconds += took;
    trips += kTimedTrips;
    if (std::string error = answer(a, kQuestions - 1); !error.empty()) return state.SkipWithError(error.c_str());
    const auto replied = heard.reply(prompt);
    if (!replied || !replied->ok) return state.SkipWithError("sendPrompt failed");
    if (text_of(member(cbor::View::first(replied->payload.span()).value_or(cbor::View::null()), "text")) != "Hello")
      return state.SkipWithError("the prompt's text is not Hello");
    ++prompts_answered;
  }
  if (trips > 0) permission_seconds_per_trip = seconds / static_cast<double>(trips);
  state.counters["per_round_trip"] = benchmark::Counter(static_cast<double>(kTimedTrips),
                                                        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_TwoSessionRequestsThroughPlugin(benchmark::State& state) {
  Actor& a = permission_actor();
  if (!a.error.empty()) return state.SkipWithError(a.error.c_str());
  double seconds = 0;
  std::uint64_t pairs = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < 2; ++i) {
      const auto reply = a.call("respondPermission", text_args({kSession, fmt::format("unasked-{}", unasked_answers++), "once"}));
      if (!reply || !reply->ok) return state.SkipWithError("respondPermission to a question nobody asked failed");
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    ++pairs;
  }
  state.counters["per_round_trip"] =
      benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  if (permission_seconds_per_trip && pairs > 0)
    state.counters["ratio"] = *permission_seconds_per_trip / (seconds / static_cast<double>(pairs));
}

// Empty when the sidecar received an answer "once" to every question asked, and a "request/permission"
// request for every answer to a question nobody asked.
std::string check_permission_frames() {
  const ActorSlot& s = slot();
  if (s.kind != "permission" || !s.recorded) return {};
  std::size_t once = 0, other = 0, requests = 0;
  for (const auto& frame : s.recorded->frames()) {
    if (const auto* answer = std::get_if<sidecar::SidecarResponseFrame>(&frame.value)) {
      const auto* envelope = std::get_if<sidecar::ExtEnvelope>(&answer->payload.value);
      if (envelope == nullptr) continue;
      const auto response = bare::decode<acp::AcpCallbackResponse>(envelope->payload.span());
      const auto* permission = response ? std::get_if<acp::AcpPermissionCallbackResponse>(&response->value) : nullptr;
      if (permission == nullptr) continue;
      ++(permission->reply == "once" && permission->permission_id.starts_with("q") ? once : other);
    } else if (const auto* request = std::get_if<sidecar::RequestFrame>(&frame.value)) {
      const auto* envelope = std::get_if<sidecar::ExtEnvelope>(&request->payload.value);
      if (envelope == nullptr) continue;
      const auto decoded = bare::decode<acp::AcpRequest>(envelope->payload.span());
      const auto* rpc = decoded ? std::get_if<acp::AcpSessionRequest>(&decoded->value) : nullptr;
      requests += rpc != nullptr && rpc->method == "request/permission";
    }
  }
  // A prompt cut short by a failed item leaves its questions partly answered: only whole ones count.
  if (other != 0 || once < prompts_answered * kQuestions)
    return fmt::format("{} questions were answered \"once\" and {} otherwise, for {} prompts", once, other, prompts_answered);
  if (requests != unasked_answers)
    return fmt::format("{} \"request/permission\" requests for {} unasked answers", requests, unasked_answers);
  return {};
}

BENCHMARK(BM_PromptThroughPlugin)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PromptRowsOnSqlite)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PermissionRoundTripThroughPlugin)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoSessionRequestsThroughPlugin)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velkor

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const std::string wrong = velkor::check_permission_frames();
  velkor::slot().reset();
  if (!wrong.empty()) {
    std::fprintf(stderr, "prompt_bench: %s\n", wrong.c_str());
    return 1;
  }
  return 0;
}
