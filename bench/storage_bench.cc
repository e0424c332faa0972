// The actor's SQL storage, driven through the plug-in and the devkit host's SQLite, against SQLite
// driven directly, in the same run.
//
// Files: writeFile and readFile of 4 KiB and 1 MiB through the filesystem handler, against the same
// base64 text bound to the same table (the actor's schema, in memory) by one prepared UPDATE, and read
// back by one prepared SELECT into a string of its own. The handler's write overwrites a file, as the
// baseline's UPDATE does; each side copies the text once where the other does.
//
// Listing: readDir of a directory of 10 files, in a table of 100 rows and in one of 100,000 (the rest
// in another directory). A listing that reads only the directory's own rows takes the same time in both.
//
// Events: insert_session_event into one growing session, against the same INSERT looped through one
// prepared statement.
//
// A second baseline (the *Statements rows) runs every statement the handler runs for a call, directly.
//
// The plug-in's side runs in batches, one task per batch on an actor loop, so that handing the batch
// to the loop does not count; the host answers every statement inside its call.

#include "devkit/host/host_context.h"
#include "runtime/block_on.h"
#include "runtime/runtime.h"
#include "support/base64.h"
#include "velkor-actor-plugin/host_ctx.h"
#include "velkor-actor-plugin/persistence/fs.h"
#include "velkor-actor-plugin/persistence/gateway.h"
#include "velkor-actor-plugin/persistence/schema.h"
#include "velkor-actor-plugin/persistence/session_events.h"

#include <benchmark/benchmark.h>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velkor::plugin::persistence {
namespace {

namespace bj = boost::json;
using runtime::Task;

constexpr int kEventBatch = 64;
constexpr int kListingBatch = 8;
constexpr int kListed = 10;

// Files are written and read in batches of at most 4 MiB, and of at most 64 files.
int file_batch(std::size_t bytes) { return static_cast<int>(std::clamp<std::size_t>((4 << 20) / bytes, 1, 64)); }

std::string content_of(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  for (std::size_t i = 0; i < bytes; ++i) raw[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return base64::encode(raw);
}

const std::string& event_text() {
  static const std::string event =
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"bench","update":)"
      R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text",)"
      R"("text":"Reading the file and looking for the function that parses the header."}}}})";
  return event;
}

// --- the plug-in's side -------------------------------------------------------------------------

// One actor's storage: the devkit host's in-memory SQLite with the actor's schema, a host context of
// the plug-in on it, and a loop for its tasks.
struct Actor {
  devkit::HostContext host{{}};
  const ActorHostApi table = host.table();
  std::unique_ptr<runtime::Runtime> rt = std::move(*runtime::Runtime::create({.loops = 1, .name = "bench"}));
  std::optional<HostCtx> ctx{std::in_place, table};
  std::string error;  // why setting it up failed

  Actor() {
    if (auto migrated = run(migrate(*ctx)); !migrated) error = migrated.error().text();
  }
  ~Actor() {
    ctx.reset();
    rt->shutdown();
  }
  template <class T>
  T run(Task<T> task) {
    return std::move(runtime::block_on(rt->loop(0), std::move(task)).value());
  }
  // Empty when the call succeeded.
  std::string call(std::string_view operation, bj::object args) {
    auto outcome = run(handle_fs_call(*ctx, operation, bj::value(std::move(args))));
    return outcome ? std::string() : fmt::format("{}: {}", operation, outcome.error().text());
  }
};

// Empty when every call succeeded; `expect` is the size of each result text, when there is one. The
// arguments are shared, not copied, as a served call's are.
Task<std::string> fs_batch(HostCtx ctx, std::string operation, std::shared_ptr<const bj::value> args, int count,
                           std::optional<std::size_t> expect) {
  for (int i = 0; i < count; ++i) {
    auto outcome = co_await handle_fs_call(ctx, operation, *args);
    if (!outcome) co_return operation + ": " + outcome.error().text();
    if (!expect) continue;
    if (!*outcome || !(*outcome)->is_string() || (*outcome)->get_string().size() != *expect)
      co_return operation + " gave another result";
  }
  co_return std::string();
}

Task<std::string> event_batch(HostCtx ctx, int count) {
  for (int i = 0; i < count; ++i) {
    auto stored = co_await insert_session_event(ctx, "bench", event_text());
    if (!stored) co_return stored.error().text();
  }
  co_return std::string();
}

// Made on first use, let go in main: a listing table of 100,000 rows is made once for all runs.
std::map<std::string, std::unique_ptr<Actor>>& actors() {
  static std::map<std::string, std::unique_ptr<Actor>> all;
  return all;
}
Actor& actor(const std::string& name) {
  auto& slot = actors()[name];
  if (!slot) slot = std::make_unique<Actor>();
  return *slot;
}

void BM_HandlerWriteFile(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0));
  Actor& a = actor("files");
  if (!a.error.empty()) return state.SkipWithError(a.error.c_str());
  const auto args = std::make_shared<const bj::value>(bj::object{{"path", "/written"}, {"content", content_of(bytes)}});
  const int batch = file_batch(bytes);
  if (auto error = a.call("writeFile", args->as_object()); !error.empty()) return state.SkipWithError(error.c_str());
  for (auto _ : state) {
    const std::string error = a.run(fs_batch(*a.ctx, "writeFile", args, batch, std::nullopt));
    if (!error.empty()) return state.SkipWithError(error.c_str());
  }
  state.SetBytesProcessed(state.iterations() * batch * static_cast<std::int64_t>(bytes));
}

void BM_HandlerReadFile(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0));
  Actor& a = actor("files");
  if (!a.error.empty()) return state.SkipWithError(a.error.c_str());
  const std::string path = fmt::format("/read-{}", bytes);
  const std::string content = content_of(bytes);
  if (auto error = a.call("writeFile", {{"path", path}, {"content", content}}); !error.empty())
    return state.SkipWithError(error.c_str());
  const auto args = std::make_shared<const bj::value>(bj::object{{"path", path}});
  const int batch = file_batch(bytes);
  for (auto _ : state) {
    const std::string error = a.run(fs_batch(*a.ctx, "readFile", args, batch, content.size()));
    if (!error.empty()) return state.SkipWithError(error.c_str());
  }
  state.SetBytesProcessed(state.iterations() * batch * static_cast<std::int64_t>(bytes));
}

// /dir holds the listed files; the rest of the table's rows are files in /bulk, inserted by one
// statement. The root, /dir and /bulk make three rows more.
std::string fill_listing_table(Actor& a, int rows) {
  if (auto error = a.call("mkdir", {{"path", "/dir"}}); !error.empty()) return error;
  if (auto error = a.call("mkdir", {{"path", "/bulk"}}); !error.empty()) return error;
  for (int i = 0; i < kListed; ++i)
    if (auto error = a.call("writeFile", {{"path", fmt::format("/dir/f{}", i)}, {"content", "aGk="}}); !error.empty())
      return error;
  const int bulk = rows - kListed - 3;
  a.host.query_column(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {}) "
      "INSERT INTO velkor_fs_entries (path, is_directory, content, mode, uid, gid, size, atime_ms, mtime_ms, ctime_ms, "
      "birthtime_ms, symlink_target, nlink) "
      "SELECT printf('/bulk/%06d', i), 0, 'aGk=', 33188, 0, 0, 2, 1, 1, 1, 1, NULL, 1 FROM n",
      bulk));
  const auto count = a.host.query_column("SELECT COUNT(*) FROM velkor_fs_entries");
  if (count.size() != 1 || count[0] != std::to_string(rows)) return "the listing table was not filled";
  return {};
}

Task<std::string> listing_batch(HostCtx ctx, int count) {
  const bj::value args = bj::object{{"path", "/dir"}};
  for (int i = 0; i < count; ++i) {
    auto outcome = co_await handle_fs_call(ctx, "readDir", args);
    if (!outcome) co_return "readDir: " + outcome.error().text();
    if (!*outcome || !(*outcome)->is_array() || (*outcome)->get_array().size() != kListed)
      co_return "readDir gave another listing";
  }
  co_return std::string();
}

void BM_HandlerReadDirOfTen(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const std::string name = fmt::format("listing-{}", rows);
  const bool fresh = actors().find(name) == actors().end();
  Actor& a = actor(name);
  if (fresh && a.error.empty()) a.error = fill_listing_table(a, rows);
  if (!a.error.empty()) return state.SkipWithError(a.error.c_str());
  for (auto _ : state) {
    const std::string error = a.run(listing_batch(*a.ctx, kListingBatch));
    if (!error.empty()) return state.SkipWithError(error.c_str());
  }
  state.SetItemsProcessed(state.iterations() * kListingBatch);
}

void BM_InsertSessionEvent(benchmark::State& state) {
  Actor& a = actor("events");
  if (!a.error.empty()) return state.SkipWithError(a.error.c_str());
  for (auto _ : state) {
    const std::string error = a.run(event_batch(*a.ctx, kEventBatch));
    if (!error.empty()) return state.SkipWithError(error.c_str());
  }
  state.SetItemsProcessed(state.iterations() * kEventBatch);
}

// --- SQLite directly ----------------------------------------------------------------------------

// An in-memory database with the actor's schema, and statements prepared on it.
struct Direct {
  sqlite3* db = nullptr;
  std::string error;
  Direct() {
    if (sqlite3_open(":memory:", &db) != SQLITE_OK || sqlite3_exec(db, kActorSchema, nullptr, nullptr, nullptr) != SQLITE_OK)
      error = sqlite3_errmsg(db);
  }
  ~Direct() { sqlite3_close(db); }
  Direct(const Direct&) = delete;
  Direct& operator=(const Direct&) = delete;

  struct Statement {
    sqlite3_stmt* stmt = nullptr;
    ~Statement() { sqlite3_finalize(stmt); }
  };
  bool prepare(Statement& s, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &s.stmt, nullptr) == SQLITE_OK) return true;
    error = sqlite3_errmsg(db);
    return false;
  }
  // Steps a bound statement to its end and resets it; false (with the error) when it failed.
  bool finish(sqlite3_stmt* stmt) {
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc == SQLITE_DONE) return true;
    error = sqlite3_errmsg(db);
    return false;
  }
};

void bind_text(sqlite3_stmt* stmt, int at, std::string_view text) {
  sqlite3_bind_text(stmt, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// The row the handler's first writeFile makes.
bool insert_file(Direct& d, std::string_view path, std::string_view content, std::int64_t size) {
  Direct::Statement insert;
  if (!d.prepare(insert,
                 "INSERT INTO velkor_fs_entries (path, is_directory, content, mode, uid, gid, size, atime_ms, mtime_ms, "
                 "ctime_ms, birthtime_ms, symlink_target, nlink) VALUES (?, 0, ?, 33188, 0, 0, ?, ?, ?, ?, ?, NULL, 1)"))
    return false;
  const std::int64_t now = now_ms();
  bind_text(insert.stmt, 1, path);
  bind_text(insert.stmt, 2, content);
  sqlite3_bind_int64(insert.stmt, 3, size);
  for (int at = 4; at <= 7; ++at) sqlite3_bind_int64(insert.stmt, at, now);
  return d.finish(insert.stmt);
}


// The overwrite of "/written" as writeFile's last statement binds it.
bool rewrite(Direct& d, sqlite3_stmt* update, const std::string& content, std::size_t bytes) {
  const std::int64_t now = now_ms();
  bind_text(update, 1, content);
  sqlite3_bind_int64(update, 2, 33188);
  sqlite3_bind_int64(update, 3, static_cast<std::int64_t>(bytes));
  sqlite3_bind_int64(update, 4, now);
  sqlite3_bind_int64(update, 5, now);
  bind_text(update, 6, "/written");
  return d.finish(update);
}

void BM_SqliteWriteFile(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0));
  Direct d;
  Direct::Statement update;
  const std::string content = content_of(bytes);
  if (!d.error.empty() || !insert_file(d, "/written", content, static_cast<std::int64_t>(bytes)) ||
      !d.prepare(update,
                 "UPDATE velkor_fs_entries SET is_directory = 0, content = ?, mode = ?, size = ?, mtime_ms = ?, "
                 "ctime_ms = ?, symlink_target = NULL, nlink = 1 WHERE path = ?"))
    return state.SkipWithError(d.error.c_str());
  const int batch = file_batch(bytes);
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      if (!rewrite(d, update.stmt, content, bytes)) return state.SkipWithError(d.error.c_str());
    }
  }
  state.SetBytesProcessed(state.iterations() * batch * static_cast<std::int64_t>(bytes));
}

void BM_SqliteReadFile(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0));
  Direct d;
  Direct::Statement select;
  const std::string content = content_of(bytes);
  if (!d.error.empty() || !insert_file(d, "/read", content, static_cast<std::int64_t>(bytes)) ||
      !d.prepare(select, "SELECT content FROM velkor_fs_entries WHERE path = ?"))
    return state.SkipWithError(d.error.c_str());
  const int batch = file_batch(bytes);
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      bind_text(select.stmt, 1, "/read");
      if (sqlite3_step(select.stmt) != SQLITE_ROW) return state.SkipWithError("the file's row is missing");
      std::string read(reinterpret_cast<const char*>(sqlite3_column_text(select.stmt, 0)),
                       static_cast<std::size_t>(sqlite3_column_bytes(select.stmt, 0)));
      sqlite3_reset(select.stmt);
      if (read.size() != content.size()) return state.SkipWithError("the file's content changed");
      benchmark::DoNotOptimize(read.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * batch * static_cast<std::int64_t>(bytes));
}

void BM_SqliteInsertEvent(benchmark::State& state) {
  Direct d;
  Direct::Statement insert;
  if (!d.error.empty() ||
      !d.prepare(insert, "INSERT INTO velkor_session_events (session_id, seq, event, created_at) VALUES (?, ?, ?, ?)"))
    return state.SkipWithError(d.error.c_str());
  std::int64_t seq = 0;
  for (auto _ : state) {
    for (int i = 0; i < kEventBatch; ++i) {
      bind_text(insert.stmt, 1, "bench");
      sqlite3_bind_int64(insert.stmt, 2, seq++);
      bind_text(insert.stmt, 3, event_text());
      sqlite3_bind_int64(insert.stmt, 4, now_ms());
      if (!d.finish(insert.stmt)) return state.SkipWithError(d.error.c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * kEventBatch);
}

// --- the handler's statements, run directly --------------------------------------------------------
//
// The handler runs several statements per call by design: writeFile four (the root's row, the
// parent's lookup, the file's lookup, the update), readFile three (the root's row, the lookup, the
// content), an event two (the highest seq, the insert). These run the same statements, each prepared
// once, with the same parameters, reading every column of every row as any host must: the floor under
// the handler, for a second ratio beside the one against the single statement above.

constexpr const char* kRootSql =
    "INSERT OR IGNORE INTO velkor_fs_entries (path, is_directory, content, mode, uid, gid, size, atime_ms, mtime_ms, "
    "ctime_ms, birthtime_ms, symlink_target, nlink) VALUES (?, 1, NULL, ?, 0, 0, 0, ?, ?, ?, ?, NULL, 2)";
constexpr const char* kLookupSql =
    "SELECT path, is_directory, NULL AS content, mode, uid, gid, size, atime_ms, mtime_ms, ctime_ms, birthtime_ms, "
    "symlink_target, nlink FROM velkor_fs_entries WHERE path = ?";
constexpr const char* kUpdateSql =
    "UPDATE velkor_fs_entries SET is_directory = 0, content = ?, mode = ?, size = ?, mtime_ms = ?, ctime_ms = ?, "
    "symlink_target = NULL, nlink = 1 WHERE path = ?";
constexpr const char* kContentSql = "SELECT content FROM velkor_fs_entries WHERE path = ?";
constexpr const char* kLastSeqSql = "SELECT MAX(seq) AS max_seq FROM velkor_session_events WHERE session_id = ?";
constexpr const char* kInsertEventSql =
    "INSERT INTO velkor_session_events (session_id, seq, event, created_at) VALUES (?, ?, ?, ?)";

// Steps a bound statement to its end, reading each row's columns by their type (an integer into
// `last_int`, a text copied out), and resets it; the number of rows, or none (with the error) when it
// failed.
std::optional<int> read_rows(Direct& d, sqlite3_stmt* stmt, std::int64_t& last_int) {
  int rows = 0;
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      d.error = sqlite3_errmsg(d.db);
      sqlite3_reset(stmt);
      return std::nullopt;
    }
    ++rows;
    const int cols = sqlite3_column_count(stmt);
    for (int c = 0; c < cols; ++c) {
      benchmark::DoNotOptimize(sqlite3_column_name(stmt, c));
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_INTEGER: last_int = sqlite3_column_int64(stmt, c); break;
        case SQLITE_TEXT: {
          std::string text(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
          benchmark::DoNotOptimize(text.data());
          break;
        }
        default: break;
      }
    }
  }
  sqlite3_reset(stmt);
  return rows;
}

bool ensure_root(Direct& d, sqlite3_stmt* root) {
  const std::int64_t now = now_ms();
  bind_text(root, 1, "/");
  sqlite3_bind_int64(root, 2, 16877);
  for (int at = 3; at <= 6; ++at) sqlite3_bind_int64(root, at, now);
  return d.finish(root);
}

// A lookup that must find its row.
bool look_up(Direct& d, sqlite3_stmt* lookup, std::string_view path) {
  std::int64_t last = 0;
  bind_text(lookup, 1, path);
  const std::optional<int> rows = read_rows(d, lookup, last);
  if (rows && *rows != 1) d.error = "the lookup found no row";
  return rows == 1;
}

void BM_SqliteWriteFileStatements(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0));
  Direct d;
  Direct::Statement root, lookup, update;
  const std::string content = content_of(bytes);
  if (!d.error.empty() || !insert_file(d, "/written", content, static_cast<std::int64_t>(bytes)) ||
      !d.prepare(root, kRootSql) || !d.prepare(lookup, kLookupSql) || !d.prepare(update, kUpdateSql))
    return state.SkipWithError(d.error.c_str());
  const int batch = file_batch(bytes);
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      if (!ensure_root(d, root.stmt) || !look_up(d, lookup.stmt, "/") || !look_up(d, lookup.stmt, "/written"))
        return state.SkipWithError(d.error.c_str());
      if (!rewrite(d, update.stmt, content, bytes)) return state.SkipWithError(d.error.c_str());
    }
  }
  state.SetBytesProcessed(state.iterations() * batch * static_cast<std::int64_t>(bytes));
}

void BM_SqliteReadFileStatements(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0));
  Direct d;
  Direct::Statement root, lookup, select;
  const std::string content = content_of(bytes);
  if (!d.error.empty() || !insert_file(d, "/read", content, static_cast<std::int64_t>(bytes)) ||
      !d.prepare(root, kRootSql) || !d.prepare(lookup, kLookupSql) || !d.prepare(select, kContentSql))
    return state.SkipWithError(d.error.c_str());
  const int batch = file_batch(bytes);
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      if (!ensure_root(d, root.stmt) || !look_up(d, lookup.stmt, "/read")) return state.SkipWithError(d.error.c_str());
      bind_text(select.stmt, 1, "/read");
      std::int64_t last = 0;
      if (read_rows(d, select.stmt, last) != 1) return state.SkipWithError("the file's row is missing");
    }
  }
  state.SetBytesProcessed(state.iterations() * batch * static_cast<std::int64_t>(bytes));
}

void BM_SqliteInsertEventStatements(benchmark::State& state) {
  Direct d;
  Direct::Statement last_seq, insert;
  if (!d.error.empty() || !d.prepare(last_seq, kLastSeqSql) || !d.prepare(insert, kInsertEventSql))
    return state.SkipWithError(d.error.c_str());
  for (auto _ : state) {
    for (int i = 0; i < kEventBatch; ++i) {
      std::int64_t seq = -1;
      bind_text(last_seq.stmt, 1, "bench");
      if (!read_rows(d, last_seq.stmt, seq)) return state.SkipWithError(d.error.c_str());
      bind_text(insert.stmt, 1, "bench");
      sqlite3_bind_int64(insert.stmt, 2, seq + 1);
      bind_text(insert.stmt, 3, event_text());
      sqlite3_bind_int64(insert.stmt, 4, now_ms());
      if (!d.finish(insert.stmt)) return state.SkipWithError(d.error.c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * kEventBatch);
}

BENCHMARK(BM_HandlerWriteFile)->Arg(4 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_SqliteWriteFile)->Arg(4 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_SqliteWriteFileStatements)->Arg(4 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_HandlerReadFile)->Arg(4 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_SqliteReadFile)->Arg(4 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_SqliteReadFileStatements)->Arg(4 << 10)->Arg(1 << 20)->UseRealTime();
// The 100-row table is the baseline of the 100,000-row one.
BENCHMARK(BM_HandlerReadDirOfTen)->Arg(100)->Arg(100'000)->UseRealTime();
BENCHMARK(BM_InsertSessionEvent)->UseRealTime();
BENCHMARK(BM_SqliteInsertEvent)->UseRealTime();
BENCHMARK(BM_SqliteInsertEventStatements)->UseRealTime();

}  // namespace
}  // namespace velkor::plugin::persistence

int main(int argc, char** argv) {
  // The heap is set up as for every benchmark (heap_settings.cc): large buffers come from it and stay.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  velkor::plugin::persistence::actors().clear();
  return 0;
}
