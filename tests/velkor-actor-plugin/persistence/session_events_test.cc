#include "velkor-actor-plugin/persistence/session_events.h"

#include "persistence/storage_fixture.h"
#include "runtime/spawn.h"

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace velkor::plugin::persistence {
namespace {

using runtime::Task;

class SessionEvents : public Storage {
 protected:
  Result<void> insert(std::string_view session, std::string event = R"({"n":1})") {
    return run(insert_session_event(ctx(), session, std::move(event)));
  }
  // The session's seqs, in storage order.
  std::vector<std::string> seqs(const std::string& session) {
    return column("SELECT seq FROM velkor_session_events WHERE session_id = '" + session + "' ORDER BY id");
  }
};

TEST_F(SessionEvents, NumbersEachSessionFromItsHighestSeq) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> stored;  // rows already there: session, seq (SQL)
    std::optional<std::string> next;  // the seq the next event of "s" gets; none: the insert fails
  };
  const Case cases[] = {
      {"a session without events starts at 0", {}, "0"},
      {"other sessions do not count", {{"t", "0"}, {"t", "1"}, {"t", "7"}}, "0"},
      {"after 0, 1 and 2 comes 3, however far others are", {{"s", "0"}, {"t", "0"}, {"s", "1"}, {"t", "9"}, {"s", "2"}}, "3"},
      {"the highest seq, not the last stored", {{"s", "5"}, {"s", "2"}}, "6"},
      {"a highest seq that is not an integer starts again at 0", {{"s", "4"}, {"s", "'x'"}}, "0"},
      {"a real number is not an integer either", {{"s", "2.5"}}, "0"},
      {"the largest seq has no next one", {{"s", "9223372036854775807"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    column("DELETE FROM velkor_session_events");
    for (const auto& [session, seq] : c.stored)
      column(fmt::format("INSERT INTO velkor_session_events (session_id, seq, event, created_at) VALUES ('{}', {}, '{{}}', 0)",
                         session, seq));
    const Result<void> stored = insert("s");
    if (!c.next) {
      EXPECT_FALSE(stored) << c.name;
      EXPECT_EQ(seqs("s").size(), c.stored.size()) << c.name;
      continue;
    }
    ASSERT_TRUE(stored) << c.name << ": " << stored.error().text();
    EXPECT_EQ(seqs("s").back(), *c.next) << c.name;
  }
}

TEST_F(SessionEvents, StoresTheEventTextUnchangedWithItsTime) {
  const std::string event = R"({"method":"user_prompt", "params":{"text":"hi ```\n## x"}} )";
  const std::int64_t before = now_ms();
  ASSERT_TRUE(insert("s1", event));
  EXPECT_EQ(column("SELECT event FROM velkor_session_events"), std::vector<std::string>{event});
  const std::int64_t at = std::stoll(column("SELECT created_at FROM velkor_session_events").at(0));
  EXPECT_GE(at, before);
  EXPECT_LE(at, now_ms());
}

TEST_F(SessionEvents, AFailedStatementStoresNothingAndPassesTheHostsText) {
  for (int failing = 1; failing <= 2; ++failing) {
    host().fail_statement_in(failing);
    const Result<void> stored = insert("s");
    ASSERT_FALSE(stored) << failing;
    EXPECT_EQ(stored.error().text(), "injected failure") << failing;
    EXPECT_TRUE(seqs("s").empty()) << failing;
  }
  ASSERT_TRUE(insert("s"));
  EXPECT_EQ(seqs("s"), std::vector<std::string>{"0"});
  EXPECT_EQ(session_insert_locks_in_use(), 0u);
}

// Its own copy of the host context, as every task that talks to the host holds.
Task<Result<void>> insert_as_own_task(HostCtx ctx, std::string session, std::string event) {
  co_return co_await insert_session_event(ctx, session, std::move(event));
}

// How many of the tasks stored their event.
Task<int> stored_by_all(std::vector<runtime::JoinHandle<Result<void>>> handles) {
  int stored = 0;
  for (auto& h : handles) {
    auto joined = co_await h.join();
    stored += joined.completed() && joined.value().has_value();
  }
  co_return stored;
}

// The host runs each statement inside its call and answers from a thread of its own, so the tasks,
// spread over four loops, reach their reads long before the first of them has written. Without the
// lock they read the same highest seq, and nearly every event of a session is stored with seq 0.
TEST_F(SessionEvents, ConcurrentInsertsOfOneSessionGetDistinctSeqsWithoutGaps) {
  host().set_sql_delivery(devkit::Delivery::Thread);
  auto rt = std::move(*runtime::Runtime::create({.loops = 4, .name = "inserts"}));
  constexpr int kPerSession = 48;
  const std::string sessions[] = {"s", "t"};
  std::vector<runtime::JoinHandle<Result<void>>> handles;
  for (int i = 0; i < kPerSession; ++i)
    for (const std::string& session : sessions)
      handles.push_back(runtime::spawn(rt->loop(handles.size() % rt->loop_count()),
                                       insert_as_own_task(ctx(), session, "{}")));
  EXPECT_EQ(runtime::block_on(rt->loop(0), stored_by_all(std::move(handles))).value(), 2 * kPerSession);

  std::vector<std::string> want;
  for (int i = 0; i < kPerSession; ++i) want.push_back(std::to_string(i));
  for (const std::string& session : sessions) {
    std::vector<std::string> got = column("SELECT seq FROM velkor_session_events WHERE session_id = '" + session + "'");
    std::ranges::sort(got, {}, [](const std::string& s) { return std::stoi(s); });
    EXPECT_EQ(got, want) << session;
  }
  EXPECT_EQ(session_insert_locks_in_use(), 0u);
  rt->shutdown();
}

// One insert holds the lock (its read is held back by the host), the next waits for it; both are
// aborted. Neither leaves its entry behind, and the session's next insert is not kept waiting.
TEST_F(SessionEvents, AnAbortedInsertLeavesNoLockBehind) {
  host().set_sql_delivery(devkit::Delivery::Later);
  auto rt = std::move(*runtime::Runtime::create({.loops = 2, .name = "inserts"}));
  auto holding = runtime::spawn(rt->loop(0), insert_as_own_task(ctx(), "s", "{}"));
  ASSERT_TRUE(host().wait_until([](const devkit::HostContext& h) { return h.held_calls() == 1; }));
  auto waiting = runtime::spawn(rt->loop(1), insert_as_own_task(ctx(), "s", "{}"));
  // A loop runs what it is handed in order: once this has run, so has the second insert, up to its wait.
  runtime::block_on(rt->loop(1), []() -> Task<void> { co_return; }());
  EXPECT_EQ(session_insert_locks_in_use(), 1u);
  waiting.abort();
  holding.abort();
  const auto ended = [](const runtime::JoinHandle<Result<void>>& h) -> Task<bool> {
    co_return (co_await h.join()).aborted();
  };
  EXPECT_TRUE(runtime::block_on(rt->loop(0), ended(waiting)).value());
  EXPECT_TRUE(runtime::block_on(rt->loop(0), ended(holding)).value());
  EXPECT_EQ(session_insert_locks_in_use(), 0u);
  host().complete_held();  // the aborted read's answer finds nobody and is dropped

  host().set_sql_delivery(devkit::Delivery::Inline);
  ASSERT_TRUE(insert("s"));
  EXPECT_EQ(seqs("s"), std::vector<std::string>{"0"});
  rt->shutdown();
}

std::vector<boost::json::value> events_of(std::string_view json_array) {
  std::vector<boost::json::value> out;
  for (const auto& v : boost::json::parse(json_array).as_array()) out.push_back(v);
  return out;
}

TEST(Transcript, RendersAPromptAReplyAndAToolCallWithItsUpdate) {
  const auto events = events_of(R"([
    {"method": "user_prompt", "params": {"text": "hi"}},
    {"method": "session/update", "params": {"update": {"sessionUpdate": "agent_message_chunk", "content": {"text": "Hello"}}}},
    {"method": "session/update", "params": {"update": {"sessionUpdate": "tool_call", "title": "Read", "status": "pending"}}},
    {"method": "session/update", "params": {"update": {"sessionUpdate": "tool_call_update", "kind": "read", "status": "completed",
                                                       "content": [{"content": {"text": "abc"}}]}}}
  ])");
  EXPECT_EQ(render_transcript_markdown("s1", events),
            "# Session transcript: s1\n"
            "\n"
            "## User\n"
            "\n"
            "hi\n"
            "\n"
            "## Assistant\n"
            "\n"
            "Hello\n"
            "\n"
            "### Tool call: Read (pending)\n"
            "\n"
            "### Tool call: read (completed)\n"
            "\n"
            "```\n"
            "abc\n"
            "```\n");
}

// An update notification with `update` as its params' update (a notification's method is not looked at).
std::string update(std::string_view fields) {
  return std::string(R"({"params": {"update": {)") + std::string(fields) + "}}}";
}

TEST(Transcript, FollowsItsRulesForEachEvent) {
  struct Case {
    std::string event;  // one event's JSON text
    const char* section;  // what it adds after the heading line
  };
  const Case cases[] = {
      // user prompts
      {R"({"method": "user_prompt", "params": {"text": "## not a heading\n```"}})", "\n## User\n\n## not a heading\n```\n"},
      {R"({"method": "user_prompt", "params": {"text": 5}})", ""},
      {R"({"method": "user_prompt", "params": {"update": {"sessionUpdate": "agent_message_chunk", "content": {"text": "x"}}}})",
       ""},
      {R"({"method": "User_prompt", "params": {"text": "x",)"
       R"( "update": {"sessionUpdate": "agent_message_chunk", "content": {"text": "y"}}}})",
       "\n## Assistant\n\ny\n"},
      // chunks
      {update(R"("sessionUpdate": "agent_message_chunk", "content": {"text": "  Hel "})"), "\n## Assistant\n\n  Hel \n"},
      {update(R"("sessionUpdate": "agent_thought_chunk", "content": {"text": "hmm"})"), "\n## Assistant (thinking)\n\nhmm\n"},
      {update(R"("sessionUpdate": "agent_message_chunk", "content": {"text": 1})"), ""},
      {update(R"("sessionUpdate": "agent_message_chunk", "content": ["text"])"), ""},
      {update(R"("sessionUpdate": "agent_message_chunk", "text": "x")"), ""},
      // tool calls: the title
      {update(R"("sessionUpdate": "tool_call")"), "\n### Tool call: tool call\n"},
      {update(R"("sessionUpdate": "tool_call", "title": 3, "kind": "edit")"), "\n### Tool call: edit\n"},
      {update(R"("sessionUpdate": "tool_call", "title": "T", "kind": "edit", "status": "done")"), "\n### Tool call: T (done)\n"},
      {update(R"("sessionUpdate": "tool_call_update", "status": null)"), "\n### Tool call: tool call\n"},
      // tool calls: the blocks
      {update(R"("sessionUpdate": "tool_call", "title": "T", "content": [)"
              R"({"content": {"text": "a"}, "text": "b"}, {"text": "c"}, {"content": {}}, 7, {"text": ["d"]}])"),
       "\n### Tool call: T\n\n```\na\n```\n\n```\nc\n```\n"},
      {update(R"("sessionUpdate": "tool_call", "title": "T", "content": [])"), "\n### Tool call: T\n"},
      {update(R"("sessionUpdate": "tool_call", "title": "T", "content": {"text": "a"})"), "\n### Tool call: T\n"},
      // what is passed over
      {update(R"("sessionUpdate": "plan", "content": {"text": "x"})"), ""},
      {update(R"("sessionUpdate": "current_mode_update")"), ""},
      {update(R"("sessionUpdate": 1, "content": {"text": "x"})"), ""},
      {update(R"("content": {"text": "x"})"), ""},
      {R"({"params": {"update": "agent_message_chunk"}})", ""},
      {R"({"params": [{"update": {"sessionUpdate": "tool_call"}}]})", ""},
      {R"({"update": {"sessionUpdate": "tool_call"}})", ""},
      {R"("user_prompt")", ""},
      {"null", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render_transcript_markdown("s", {boost::json::parse(c.event)}),
              std::string("# Session transcript: s\n") + c.section)
        << c.event;
  }
}

TEST(Transcript, GivesEachEventASectionOfItsOwn) {
  const std::string chunk = update(R"("sessionUpdate": "agent_message_chunk", "content": {"text": "Hel"})");
  const std::string next = update(R"("sessionUpdate": "agent_message_chunk", "content": {"text": "lo"})");
  EXPECT_EQ(render_transcript_markdown("s", {boost::json::parse(chunk), boost::json::parse(next)}),
            "# Session transcript: s\n\n## Assistant\n\nHel\n\n## Assistant\n\nlo\n");
  EXPECT_EQ(render_transcript_markdown("a b", {}), "# Session transcript: a b\n");
}

}  // namespace
}  // namespace velkor::plugin::persistence
