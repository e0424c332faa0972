// The actor's stored agent sessions (`velkor_sessions`) and their histories
// (`velkor_session_events`, appended through persistence/session_events.h).
//
// A session's row is written once it has been created and deleted when it is closed, its events
// first; rows stay across the VM's going down, so stored sessions outlive their agents. Each function
// is one or two statements through the gateway; its errors are the gateway's.
#pragma once

#include "runtime/task.h"
#include "support/result.h"
#include "velkor-actor-plugin/host_ctx.h"
#include "velkor-actor-plugin/persistence/gateway.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::plugin::persistence {

struct StoredSession {
  std::string session_id;
  std::string agent_type;
  std::string capabilities;               // JSON text
  std::optional<std::string> agent_info;  // JSON text, or SQL null
  std::int64_t created_at = 0;            // ms since the Unix epoch
};

// Replaces a row of the same id.
runtime::Task<Result<void>> store_session(const HostCtx& ctx, StoredSession session);
// Its events, then its row; the row stays when deleting the events fails.
runtime::Task<Result<void>> delete_session(const HostCtx& ctx, std::string session_id);
// session_id, agent_type, created_at of every row, oldest first.
runtime::Task<Result<std::vector<Row>>> list_sessions(const HostCtx& ctx);
// session_id, seq, event, created_at of the session's events, by seq.
runtime::Task<Result<std::vector<Row>>> session_events(const HostCtx& ctx, std::string session_id);

}  // namespace velkor::plugin::persistence
