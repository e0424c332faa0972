// The VM's root filesystem served from the actor's storage through the built library: the JS-bridge
// calls a sidecar makes, under the VM's own scopes and others, are answered from SQL, and what one
// VM wrote is there for the next one after a sleep.

#include "testing/actor_harness.h"
#include "testing/built_plugin.h"
#include "testing/recorded_sidecar.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace velkor::testing {
namespace {

using namespace velkor::sidecar;

const devkit::PluginApi& api() { return built_plugin(); }

// The answers to the sidecar's calls, in order: "= <result JSON text>", "= none" or "! <error>".
std::vector<std::string> answers(const std::vector<ProtocolFrame>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames)
    if (const auto* r = std::get_if<SidecarResponseFrame>(&f.value)) {
      const auto& answer = std::get<JsBridgeResultResponse>(r->payload.value);
      if (answer.error) out.push_back("! " + *answer.error);
      else out.push_back("= " + answer.result.value_or("none"));
    }
  return out;
}

TEST(Storage, TheSidecarsFileCallsAreServedFromSqlAndOutliveTheVm) {
  const std::string calls = temp_path("storage.calls");
  std::ofstream(calls) << "vm exists {\"path\":\"/hello\"}\n"
                          "vm readFile {\"path\":\"/hello\"}\n"
                          "vm writeFile {\"path\":\"/hello\",\"content\":\"aGk=\"}\n"
                          "session mkdir {\"path\":\"/d\"}\n"
                          "vm readDir {\"path\":\"/\"}\n"
                          "connection readFile {\"path\":\"/hello\"}\n"
                          "foreign readFile {\"path\":\"/hello\"}\n"
                          "vm readFile not json\n"
                          "vm unlink {\"path\":\"/hello\"}\n";
  RecordedSidecar sidecar("storage", "--calls " + calls);
  const auto nine_answers = [](std::size_t boots) {
    return [boots](const std::vector<ProtocolFrame>& frames) { return answers(frames).size() == 9 * boots; };
  };
  {
    Plugin plugin(api());
    Actor actor(api(), plugin.factory("{}", sidecar.path()));
    ASSERT_TRUE(actor.action());
    ASSERT_TRUE(sidecar.wait_for_frames(nine_answers(1)));
    ASSERT_TRUE(actor.sleep());
    ASSERT_TRUE(actor.action());
    ASSERT_TRUE(sidecar.wait_for_frames(nine_answers(2)));
    actor.end();
  }
  std::remove(calls.c_str());
  const std::string unknown = "! No js_bridge callback registered for sidecar session";
  const std::string not_json = "! Invalid js_bridge args: ";
  auto got = answers(sidecar.frames());
  ASSERT_EQ(got.size(), 18u);
  for (auto* g : {&got[7], &got[16]}) {
    EXPECT_TRUE(g->starts_with(not_json)) << *g;
    *g = not_json;
  }
  // A call under a scope without the VM's session (the connection's, or a session of nobody's) finds
  // no handler.
  EXPECT_EQ(got, (std::vector<std::string>{
                     // The first VM finds nothing and writes.
                     "= false", "! ENOENT no such file or directory: /hello", "= none", "= none", R"(= ["d","hello"])",
                     unknown, unknown, not_json, "! ENOSYS unsupported sqlite_vfs operation unlink",
                     // The second finds what the first wrote.
                     "= true", "= \"aGk=\"", "= none", "! EEXIST file exists: /d", R"(= ["d","hello"])", unknown, unknown,
                     not_json, "! ENOSYS unsupported sqlite_vfs operation unlink"}));
}

}  // namespace
}  // namespace velkor::testing
