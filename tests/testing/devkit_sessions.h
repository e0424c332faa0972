// Sessions of real agents in VMs of the devkit sidecar, through the built library: the fixture that
// starts the actor behind the devkit sidecar (skipping where its sandbox cannot run), makes sessions of
// the devkit agent and of the SDK's example agent, prompts them and reads what they said and stored.
// The including test defines VELKOR_PLUGIN_PATH and DEV_SIDECAR_PATH.
#pragma once

#include "devkit/host/convert.h"
#include "testing/host_processes.h"
#include "testing/programs_actor.h"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace velkor::testing {

// A value as compact JSON, its map's keys in the order they came: what the comparisons read, and
// what a failure shows.
inline std::string json_of(const Value& value) { return boost::json::serialize(devkit::to_json(value)); }

class DevkitSessions : public ProgramsActorTest {
 protected:
  void SetUp() override {
    std::string dir = (std::filesystem::temp_directory_path() / "velkor-sessions-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    tmp_ = dir;
    std::filesystem::permissions(tmp_, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                           std::filesystem::perms::others_exec);
    start_with_sidecar(program_wrapper("sessions-devkit", fmt::format("TMPDIR={} exec {}", tmp_, DEV_SIDECAR_PATH)));
    const devkit::Reply probe = call("exec", Array{"true"});
    if (!probe.ok && probe.error.find("[ENOSYS]") != std::string::npos) GTEST_SKIP() << probe.error;
    ASSERT_TRUE(probe.ok) << probe.error;
  }
  void TearDown() override {
    ProgramsActorTest::TearDown();
    std::error_code ec;
    std::filesystem::remove_all(tmp_, ec);
  }
  // The agents this test started that still run.
  static std::size_t agents_running(std::string_view program) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0])) == 0) continue;
      if (read_text(entry.path() / "cmdline").find(program) == std::string::npos) continue;
      if (descends_from_us(static_cast<pid_t>(std::stol(name)))) ++n;
    }
    return n;
  }
  // The payloads of the broadcasts named `name`, decoded.
  std::vector<Value> broadcasts(std::string_view name) {
    std::vector<Value> out;
    for (const auto& b : actor_->host().broadcasts())
      if (b.name == name) out.push_back(array(read_item(b.payload)).at(0));
    return out;
  }
  bool broadcast_count(std::string_view name, std::size_t n) {
    return actor_->host().wait_until([&](const devkit::HostContext&) { return broadcasts(name).size() >= n; });
  }
  // A session of the devkit agent under `id`, which runs `start` first when it is given.
  void create_devkit(const std::string& id, const std::string& start = "") {
    Map env{{"VELKOR_DEVKIT_AGENT_SESSION_ID", id}};
    if (!start.empty()) env.push_back({"VELKOR_DEVKIT_AGENT_START", start});
    const devkit::Reply created = call("createSession", Array{"devkit", Map{{"env", std::move(env)}}});
    ASSERT_TRUE(created.ok) << created.error;
  }
  // What the agent said in its answer to the prompt `steps`; "" (and a failure) when the prompt failed.
  std::string said(const std::string& id, const std::string& steps) {
    const devkit::Reply r = call("sendPrompt", Array{id, steps});
    EXPECT_TRUE(r.ok) << steps << ": " << r.error;
    return r.ok ? text(field(read_item(r.payload), "text")) : std::string();
  }
  // Each stored event of the session as its method, and the text it says when it is a message chunk.
  std::vector<std::string> stored_events(const std::string& id) {
    std::vector<std::string> out;
    for (const Value& row : array(ok("getSessionEvents", Array{id}))) {
      const Value& event = field(row, "event");
      std::string line = text(field(event, "method"));
      if (line == "user_prompt") line += " " + text(field(field(event, "params"), "text"));
      if (line == "session/update") {
        const Value& update = field(field(event, "params"), "update");
        line += " " + text(field(update, "sessionUpdate"));
        if (text(field(update, "sessionUpdate")) == "agent_message_chunk")
          line += " " + text(field(field(update, "content"), "text"));
      }
      out.push_back(std::move(line));
    }
    return out;
  }
  // A session of the SDK's example agent: its id, or none when the agent is not installed.
  std::optional<std::string> create_example() {
    const devkit::Reply created = call("createSession", Array{"example"});
    if (!created.ok && created.error.find("[ENOENT]: no agent of type example") != std::string::npos)
      return std::nullopt;
    EXPECT_TRUE(created.ok) << created.error;
    return created.ok ? text(read_item(created.payload)) : std::string();
  }
  // The reply to a prompt of the example agent's session `id` whose permission question is answered
  // `reply`, once the question has been checked; none when either does not come.
  std::optional<devkit::Reply> example_turn(const std::string& id, const std::string& reply) {
    const std::uint64_t prompt = send("sendPrompt", Array{id, "change the configuration"});
    if (!broadcast_count("permissionRequest", 1)) {
      ADD_FAILURE() << "no permissionRequest";
      return std::nullopt;
    }
    const Value asked = broadcasts("permissionRequest").at(0);
    EXPECT_EQ(text(field(asked, "sessionId")), id);
    const Value& request = field(asked, "request");
    EXPECT_EQ(field(request, "description"), Value(Null{})) << "the example agent's question has no description";
    EXPECT_EQ(json_of(field(field(request, "params"), "options")),
              R"([{"kind":"allow_once","name":"Allow this change","optionId":"allow"},)"
              R"({"kind":"reject_once","name":"Skip this change","optionId":"reject"}])");
    EXPECT_EQ(hex(call("respondPermission", Array{id, text(field(request, "permissionId")), reply}).payload), "f6");
    return reply_of(prompt);
  }
  std::string tmp_;
};

}  // namespace velkor::testing
