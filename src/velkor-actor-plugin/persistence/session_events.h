// The history of persisted agent sessions in the actor's SQL storage (`velkor_session_events`), and
// its Markdown transcript.
//
// A session's events are numbered by `seq`, from 0 in the order they were stored; readers order them
// by `seq` alone, so the numbering must stay unique and without gaps. An insert reads the session's
// highest `seq` and writes the next one in two host calls, so inserts for one session take turns: each
// (actor storage, session) pair has one asynchronous lock, process-wide, held across both calls and
// shared by every task, loop and copy of the run's host context. A pair's lock exists only while an
// insert holds or waits for it.
#pragma once

#include "runtime/task.h"
#include "support/result.h"
#include "velkor-actor-plugin/host_ctx.h"

#include <boost/json/value.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::plugin::persistence {

// Stores `event` (JSON text, unchanged) as the session's next event, stamped with `now_ms`. The error
// is the gateway's, unchanged; when the read fails nothing is stored. `ctx` and `session_id` are
// borrowed until the task ends: await it within the caller's full expression. Aborting the task at
// any point gives its turn to the next insert.
runtime::Task<Result<void>> insert_session_event(const HostCtx& ctx, std::string_view session_id, std::string event);

// The (actor storage, session) pairs whose insert lock is held or waited for right now.
std::size_t session_insert_locks_in_use();

// The session's events (in stored order) as a Markdown document: a heading, then one section per user
// prompt, message or thought chunk, and tool call or update. Events it cannot read are passed over;
// texts go in unchanged.
std::string render_transcript_markdown(std::string_view session_id, const std::vector<boost::json::value>& events);

}  // namespace velkor::plugin::persistence
