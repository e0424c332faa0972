/*
 * Keeps agent sessions as rows of the actor's SQL storage: arguments are bound as positional JSON
 * parameters, and nothing is cached here, so a read shows what the storage holds at that moment.
 */
#include "velkor-actor-plugin/persistence/sessions.h"

namespace velkor::plugin::persistence {

using runtime::Task;

Task<Result<void>> store_session(const HostCtx& ctx, StoredSession session) {
  // The order must match the column list below, since the placeholders carry no names. A missing
  // agent_info is sent as null, which that column allows.
  Params params{boost::json::value(session.session_id), boost::json::value(session.agent_type),
                boost::json::value(session.capabilities),
                session.agent_info ? boost::json::value(*session.agent_info) : boost::json::value(nullptr),
                boost::json::value(session.created_at)};
  co_return co_await run_stmt(ctx,
                              "INSERT OR REPLACE INTO velkor_sessions (session_id, agent_type, capabilities, agent_info, "
                              "created_at) VALUES (?, ?, ?, ?, ?)",
                              std::move(params));
}

Task<Result<void>> delete_session(const HostCtx& ctx, std::string session_id) {
  auto events = co_await run_stmt(ctx, "DELETE FROM velkor_session_events WHERE session_id = ?",
                                  Params{boost::json::value(session_id)});
  // The two deletes are separate host calls without a transaction. Stopping here leaves the
  // session listed, so the same delete can be tried again.
  if (!events) co_return events;
  co_return co_await run_stmt(ctx, "DELETE FROM velkor_sessions WHERE session_id = ?",
                              Params{boost::json::value(session_id)});
}

Task<Result<std::vector<Row>>> list_sessions(const HostCtx& ctx) {
  // Sessions with equal created_at have no fixed order among themselves.
  co_return co_await query_rows(ctx, "SELECT session_id, agent_type, created_at FROM velkor_sessions ORDER BY created_at",
                                Params{});
}

Task<Result<std::vector<Row>>> session_events(const HostCtx& ctx, std::string session_id) {
  co_return co_await query_rows(
      ctx, "SELECT session_id, seq, event, created_at FROM velkor_session_events WHERE session_id = ? ORDER BY seq",
      Params{boost::json::value(session_id)});
}

}  // namespace velkor::plugin::persistence
