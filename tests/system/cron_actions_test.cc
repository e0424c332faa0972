// The cron actions through the built library, the devkit host and the devkit sidecar, with real
// programs: a job every second ticking into the actor's files with its events, its listing, its
// cancellation, a one-shot job, the jobs going with their VM while the file stays; the failures a
// client sees (argument decoding, schedules refused, a program that does not exist) and the one pump
// that relays the events; and a session job of the devkit agent.
#include "codec/cbor_value.h"
#include "devkit/host/convert.h"
#include "support/clock.h"
#include "testing/eventually.h"
#include "testing/host_processes.h"
#include "testing/programs_actor.h"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace velkor::testing {
namespace {

namespace fs = std::filesystem;

// A value as compact JSON, its maps' keys in the order they came.
std::string json_of(const Value& value) { return boost::json::serialize(devkit::to_json(value)); }

Value exec_action(std::string command, Array args) {
  return Map{{"type", "exec"}, {"command", std::move(command)}, {"args", std::move(args)}};
}

// The processes this test started whose command line holds `program`.
std::size_t running(std::string_view program) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0])) == 0) continue;
    if (read_text(entry.path() / "cmdline").find(program) == std::string::npos) continue;
    if (descends_from_us(static_cast<pid_t>(std::stol(name)))) ++n;
  }
  return n;
}

// A one-shot time `ms` milliseconds from now, in UTC with milliseconds.
std::string in_ms(std::int64_t ms) { return clock::rfc3339_utc_ms(clock::now_unix_ms() + ms); }

class CronActions : public ProgramsActorTest {
 protected:
  void SetUp() override {
    std::string dir = (fs::temp_directory_path() / "velkor-cron-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    tmp_ = dir;
    fs::permissions(tmp_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    start_with_sidecar(program_wrapper("cron-actions", fmt::format("TMPDIR={} exec {}", tmp_, DEV_SIDECAR_PATH)));
    const devkit::Reply probe = call("exec", Array{"true"});
    if (!probe.ok && probe.error.find("[ENOSYS]") != std::string::npos) GTEST_SKIP() << probe.error;
    ASSERT_TRUE(probe.ok) << probe.error;
  }
  void TearDown() override {
    ProgramsActorTest::TearDown();
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  struct Heard {
    std::uint64_t seq;
    std::string json;  // the payload's one map
  };
  // Every "cronEvent" so far, in order.
  std::vector<Heard> cron_events() {
    std::vector<Heard> out;
    for (const auto& b : actor_->host().broadcasts())
      if (b.name == "cronEvent") out.push_back({b.seq, json_of(array(read_item(b.payload)).at(0))});
    return out;
  }
  // Those of `job` whose type is `type`.
  std::vector<Heard> events_of(const std::string& job, const std::string& type) {
    std::vector<Heard> out;
    for (auto& e : cron_events())
      if (e.json.find(R"("jobId":")" + job + "\"") != std::string::npos &&
          e.json.find(R"("type":")" + type + "\"") != std::string::npos)
        out.push_back(std::move(e));
    return out;
  }
  bool heard(const std::string& job, const std::string& type, std::size_t n) {
    return actor_->host().wait_until([&](const devkit::HostContext&) { return events_of(job, type).size() >= n; });
  }
  std::uint64_t reply_seq(std::uint64_t id) {
    for (const auto& r : actor_->host().replies())
      if (r.id == id) return r.seq;
    ADD_FAILURE() << "no reply " << id;
    return 0;
  }
  // The host contexts the plug-in holds now.
  int held() const {
    const auto ledger = actor_->host().ledger();
    return ledger.retains - ledger.releases;
  }
  std::string file(const std::string& path) {
    const Value content = ok("readFile", Array{path});
    const auto* bytes = content.get<Array>();
    if (bytes == nullptr || bytes->size() != 2) return "";
    return std::string(base64::decode(text(bytes->at(1))).value().view());
  }

  std::string tmp_;
};

TEST_F(CronActions, AJobTicksWhileListedUntilCancelledAndTheJobsGoWithTheirVm) {
  const Value j1 = Map{{"id", "j1"},
                       {"schedule", " * * * * * * "},
                       {"action", exec_action("sh", Array{"-c", "echo tick >> /workspace/ticks"})}};
  EXPECT_EQ(json_of(ok("scheduleCron", Array{j1})), R"({"id":"j1"})");
  ASSERT_TRUE(heard("j1", "cron:complete", 2));
  ASSERT_TRUE(eventually([&] { return file("/workspace/ticks").starts_with("tick\ntick\n"); }));

  const std::regex fire(R"(\{"event":\{"jobId":"j1","time":\d{13},"type":"cron:fire"\}\})");
  // Times are integers, durations floats (written with an exponent here).
  const std::regex complete(
      R"(\{"event":\{"durationMs":\d(\.\d+)?E\d+,"jobId":"j1","time":\d{13},"type":"cron:complete"\}\})");
  const auto events = cron_events();
  for (std::size_t i = 0; i < events.size(); ++i)
    EXPECT_TRUE(std::regex_match(events[i].json, i % 2 == 0 ? fire : complete)) << events[i].json;

  const Value listed = ok("listCronJobs", Array{});
  ASSERT_EQ(array(listed).size(), 1u);
  const std::regex entry(
      R"(\{"id":"j1","schedule":" \* \* \* \* \* \* ","overlap":"allow","lastRun":\d\.\d+E12,"nextRun":\d\.\d+E12\})");
  EXPECT_TRUE(std::regex_match(json_of(array(listed).at(0)), entry)) << json_of(listed);

  const std::uint64_t cancel = send("cancelCronJob", Array{"j1"});
  ASSERT_TRUE(reply_of(cancel));
  EXPECT_EQ(hex(reply_of(cancel)->payload), "f6");
  const std::uint64_t cancelled_at = reply_seq(cancel);

  // A one-shot two seconds ahead: by the time it has run, a job still armed would have fired again.
  const Value once = Map{{"id", "once"},
                         {"schedule", in_ms(2000)},
                         {"action", exec_action("sh", Array{"-c", "echo once >> /workspace/once"})}};
  EXPECT_EQ(json_of(ok("scheduleCron", Array{once})), R"({"id":"once"})");
  ASSERT_TRUE(heard("once", "cron:complete", 1));
  for (const auto& e : events_of("j1", "cron:fire"))
    EXPECT_LT(e.seq, cancelled_at) << "j1 fired after its cancellation";
  EXPECT_EQ(file("/workspace/once"), "once\n");
  const Value after = ok("listCronJobs", Array{});
  ASSERT_EQ(array(after).size(), 1u);
  EXPECT_TRUE(
      std::regex_match(json_of(array(after).at(0)),
                       std::regex(R"(\{"id":"once",.*"overlap":"allow","lastRun":\d\.\d+E12,"nextRun":null\})")))
      << json_of(after);

  const std::size_t before_sleep = cron_events().size();
  ASSERT_TRUE(actor_->sleep());
  EXPECT_EQ(json_of(ok("listCronJobs", Array{})), "[]") << "the next VM has no job";
  EXPECT_TRUE(file("/workspace/ticks").starts_with("tick\ntick\n")) << "what the jobs wrote stays";
  EXPECT_EQ(cron_events().size(), before_sleep);
}

TEST_F(CronActions, RefusalsAreRepliedAndOnePumpRelaysEveryEventOnce) {
  const int before = held();
  const Value ls = exec_action("ls", Array{});
  const std::pair<Value, std::string> undecodable[] = {
      {Map{{"schedule", "* * * * *"}, {"action", Map{{"command", "ls"}}}}, "missing field `type`"},
      {Map{{"schedule", "* * * * *"}, {"action", Map{{"type", "Exec"}, {"command", "ls"}}}},
       "unknown variant `Exec`, expected `exec` or `session`"},
      {Map{{"schedule", "* * * * *"}, {"action", ls}, {"overlap", "Skip"}},
       "unknown variant `Skip`, expected one of `allow`, `skip`, `queue`"},
  };
  for (const auto& [args, why] : undecodable) {
    const std::string refused = error("scheduleCron", Array{args});
    EXPECT_TRUE(refused.ends_with(why)) << refused;
  }
  EXPECT_EQ(held(), before) << "a call that does not decode starts no pump";

  EXPECT_EQ(error("scheduleCron", Array{Map{{"schedule", "0 0 32 * *"}, {"action", ls}}}),
            "invalid schedule: 0 0 32 * *");
  EXPECT_EQ(held(), before + 1) << "the pump started, and holds its own host context";
  EXPECT_EQ(error("scheduleCron", Array{Map{{"schedule", "2000-01-01T00:00:00Z"}, {"action", ls}}}),
            "schedule is in the past: 2000-01-01T00:00:00Z");
  EXPECT_EQ(hex(call("cancelCronJob", Array{"nobody"}).payload), "f6");

  // No such program: the start is refused. One fire and one error, each broadcast once.
  const Value missing =
      Map{{"id", "m"}, {"schedule", in_ms(500)}, {"action", exec_action("/no/such/program", Array{})}};
  EXPECT_EQ(json_of(ok("scheduleCron", Array{missing})), R"({"id":"m"})");
  EXPECT_EQ(held(), before + 1) << "no second pump";
  ASSERT_TRUE(heard("m", "cron:error", 1));
  const auto errors = events_of("m", "cron:error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      errors[0].json,
      std::regex(
          R"(\{"event":\{"error":"sidecar error: exec: Execute request failed","jobId":"m","time":\d{13},"type":"cron:error"\}\})")))
      << errors[0].json;
  EXPECT_EQ(events_of("m", "cron:fire").size(), 1u);
  EXPECT_EQ(cron_events().size(), 2u);
}

TEST_F(CronActions, ASessionJobOfTheDevkitAgentCompletes) {
  const Value job = Map{{"id", "s"},
                        {"schedule", in_ms(300)},
                        {"action", Map{{"type", "session"}, {"agent_type", "devkit"}, {"prompt", "say hello"}}}};
  EXPECT_EQ(json_of(ok("scheduleCron", Array{job})), R"({"id":"s"})");
  ASSERT_TRUE(actor_->host().wait_until([&](const devkit::HostContext&) {
    return !events_of("s", "cron:complete").empty() || !events_of("s", "cron:error").empty();
  }));
  EXPECT_EQ(events_of("s", "cron:error").size(), 0u) << (cron_events().empty() ? "" : cron_events().back().json);
  EXPECT_EQ(events_of("s", "cron:complete").size(), 1u);
  EXPECT_TRUE(eventually([] { return running("velkor-agent-devkit") == 0; })) << "the session was closed";
}

}  // namespace
}  // namespace velkor::testing
