// The actor's tables in the host's SQL storage.
//
// One text of seven statements, each ended by ";" and a line break, every one of them "IF NOT
// EXISTS": submitting it again over an existing database changes nothing, and a table that already
// exists is left as it is. There is no schema version and no data migration.
#pragma once

namespace velkor::plugin {

inline constexpr const char* kActorSchema =
    "CREATE TABLE IF NOT EXISTS velkor_preview_tokens (token TEXT PRIMARY KEY, port INTEGER NOT NULL, "
    "created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS idx_preview_tokens_expires_at ON velkor_preview_tokens (expires_at);\n"
    "CREATE TABLE IF NOT EXISTS velkor_fs_entries (path TEXT PRIMARY KEY, is_directory INTEGER NOT NULL DEFAULT 0, "
    "content BLOB, mode INTEGER NOT NULL DEFAULT 33188, uid INTEGER NOT NULL DEFAULT 0, gid INTEGER NOT NULL DEFAULT 0, "
    "size INTEGER NOT NULL DEFAULT 0, atime_ms INTEGER NOT NULL, mtime_ms INTEGER NOT NULL, ctime_ms INTEGER NOT NULL, "
    "birthtime_ms INTEGER NOT NULL, symlink_target TEXT, nlink INTEGER NOT NULL DEFAULT 1);\n"
    "CREATE INDEX IF NOT EXISTS idx_fs_entries_parent ON velkor_fs_entries (path);\n"
    "CREATE TABLE IF NOT EXISTS velkor_sessions (session_id TEXT PRIMARY KEY, agent_type TEXT NOT NULL, "
    "capabilities TEXT NOT NULL, agent_info TEXT, created_at INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS velkor_session_events (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT NULL, "
    "seq INTEGER NOT NULL, event TEXT NOT NULL, created_at INTEGER NOT NULL, "
    "FOREIGN KEY (session_id) REFERENCES velkor_sessions (session_id) ON DELETE CASCADE);\n"
    "CREATE INDEX IF NOT EXISTS idx_session_events_session_seq ON velkor_session_events (session_id, seq);\n";

}  // namespace velkor::plugin
