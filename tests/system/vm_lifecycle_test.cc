// An actor's VM through the built library, behind the scriptable sidecar: the frames of a bring-up,
// the session's placement, the ready wait, and the sidecars that refuse, stall, die or limit frames.
// Each test starts its sidecar through a wrapper that records what the sidecar received and its pid.

#include "sidecar-protocol/protocol.h"
#include "sidecar-protocol/wire.h"
#include "testing/actor_harness.h"
#include "testing/eventually.h"
#include "testing/built_plugin.h"
#include "testing/program_wrapper.h"
#include "testing/recorded_sidecar.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <signal.h>
#include <string>
#include <vector>

namespace velkor::testing {
namespace {

using velkor::testing::eventually;

using namespace velkor::sidecar;

const devkit::PluginApi& api() { return built_plugin(); }

constexpr std::size_t kAuthenticate = 0, kOpenSession = 1, kCreateVm = 2, kDisposeVm = 3, kConfigureVm = 5;
constexpr std::size_t kSidecarResponse = 104;

const std::string kNotImplemented = "#1 error velkor action not implemented yet: noSuchAction";

std::string bring_up_failed(std::string_view why) { return "velkor vm bring-up failed: " + std::string(why); }

TEST(VmLifecycle, ABringUpSendsTheseFramesAndASleepDisposesOfTheVm) {
  RecordedSidecar sidecar("frames");
  {
    Plugin plugin(api());
    Actor actor(api(), plugin.factory(R"({"sidecar": {"pool": "p"}})", sidecar.path()));
    ASSERT_TRUE(actor.action());
    ASSERT_TRUE(actor.sleep());
    EXPECT_EQ(actor.timeline(), (std::vector<std::string>{kVmBooted, kNotImplemented, vm_shutdown("sleep"), "#2 ok "}));
    ASSERT_TRUE(actor.end());
  }
  const auto raw = sidecar.raw();
  ASSERT_EQ(raw.size(), 5u);
  const std::string schema = "001576656c6b6f722d6e61746976652d736964656361720700";  // frame kind 0, name, version 7
  // Under the connection "client-hint": the client's name, the token, protocol 7, bridge contract 1.
  EXPECT_EQ(hex_of(raw[0].span()),
            "00000052" + schema + "0100000000000000" + "000b636c69656e742d68696e74" +
                "000d76656c6b6f722d636c69656e74" "0e686f73746c696e6b2d6775657374" "0700" "01000000");
  // Under the new connection: placed in the shared pool "p", no metadata.
  EXPECT_EQ(hex_of(raw[1].span()), "00000035" + schema + "0200000000000000" + "000c636f6e6e656374696f6e2d31" +
                                       "01" "00" "01" "0170" "00");
  // Under the session: runtime 0 and the configuration document as JSON text.
  const std::string document =
      R"({"rootFilesystem":{"mode":"ephemeral","disableDefaultBaseLayer":false},"permissions":{"fs":"allow",)"
      R"("network":{"default":"deny","rules":[{"mode":"allow","operations":["*"],"patterns":["api.anthropic.com",)"
      R"("api.openai.com","generativelanguage.googleapis.com","api.mistral.ai"]}]},"childProcess":"allow",)"
      R"("process":"allow","env":"allow","binding":"allow"},"nativeRoot":{"plugin":{"id":"js_bridge","config":)"
      R"({"mountId":"velkor-actor-root"}},"readOnly":false},"bootstrapCommands":["node","npm","npx","python","python3"]})";
  ASSERT_EQ(document.size(), 512u);
  EXPECT_EQ(hex_of(raw[2].span()), "0000023d" + schema + "0300000000000000" +
                                       "010c636f6e6e656374696f6e2d310973657373696f6e2d31" + "02" "00" "8004" +
                                       hex_of({reinterpret_cast<const std::uint8_t*>(document.data()), document.size()}));
  // Under the VM: the policy, and nothing else configured.
  EXPECT_EQ(hex_of(raw[3].span()),
            "000000b6" + schema + "0400000000000000" + "020c636f6e6e656374696f6e2d310973657373696f6e2d3104766d2d31" +
                "05" "00" "00" "01" +                       // no mounts, no software, a policy:
                "010000" +                                  //   files: allow
                "0101" "0102" "01" "00" "01012a" "04" +     //   network: deny, but allow "*" on four hosts
                "116170692e616e7468726f7069632e636f6d" "0e6170692e6f70656e61692e636f6d"
                "2167656e657261746976656c616e67756167652e676f6f676c65617069732e636f6d" "0e6170692e6d69737472616c2e6169" +
                "010000" "010000" "010000" "010000" +       //   child processes, processes, env, bindings: allow
                "00" "00" "00" "00" "00" "00" "00" "00" "00");  // the nine empty fields
  // The disposal of the sleep, reason 0.
  EXPECT_EQ(hex_of(raw[4].span()),
            "00000040" + schema + "0500000000000000" + "020c636f6e6e656374696f6e2d310973657373696f6e2d3104766d2d31" + "03" "00");
  EXPECT_TRUE(sidecar.wait_until_gone()) << "the last VM's shut-down ends its sidecar";
}

// The session names the pool it was placed in: the plug-in's own without a `sidecar` object, "default"
// with one that names none, else the named one. Actors of one pool share one sidecar and one
// authentication.
TEST(VmLifecycle, EachFormOfTheSidecarObjectPlacesTheSessionInItsPool) {
  struct Case {
    std::string config;
    std::optional<std::string> pool;  // none: the plug-in's id
  };
  const Case cases[] = {
      {"{}", std::nullopt},
      {R"({"sidecar": {}})", "default"},
      {R"({"sidecar": {"authToken": "hostlink-guest"}})", "default"},
      {R"({"sidecar": {"pool": "named"}})", "named"},
  };
  for (const auto& c : cases) {
    RecordedSidecar sidecar("placement");
    {
      Plugin plugin(api());
      Actor first(api(), plugin.factory(c.config, sidecar.path()));
      Actor second(api(), plugin.factory(c.config, sidecar.path()));
      ASSERT_TRUE(first.action()) << c.config;
      ASSERT_TRUE(second.action()) << c.config;
      EXPECT_EQ(second.timeline(), (std::vector<std::string>{kVmBooted, kNotImplemented})) << c.config;
      EXPECT_EQ(sidecar.pids().size(), 1u) << c.config;
      first.end();
      second.end();
    }
    const auto frames = sidecar.frames();
    EXPECT_EQ(sidecar.kinds(), (std::vector<std::size_t>{kAuthenticate, kOpenSession, kCreateVm, kConfigureVm, kOpenSession,
                                                         kCreateVm, kConfigureVm, kDisposeVm, kDisposeVm}))
        << c.config;
    for (const std::size_t at : {1, 4}) {
      const auto& open = std::get<OpenSessionRequest>(std::get<RequestFrame>(frames[at].value).payload.value);
      const auto* shared = std::get_if<Shared>(&open.placement.value);
      ASSERT_NE(shared, nullptr);
      ASSERT_TRUE(shared->pool.has_value());
      if (c.pool) EXPECT_EQ(*shared->pool, *c.pool);
      else EXPECT_TRUE(shared->pool->starts_with("velkor-plugin-")) << *shared->pool;
      EXPECT_TRUE(open.metadata.empty());
    }
  }
}

// The wait takes only the new VM's ready event, whatever the ids of the connection and session that
// carry it; without one it gives up after ten seconds, and the next action tries again on the same
// connection.
TEST(VmLifecycle, TheReadyWaitSkipsEveryOtherEventAndGivesUpAfterTenSeconds) {
  RecordedSidecar sidecar("ready", "--decoys --unready 1");
  {
    Plugin plugin(api());
    Actor actor(api(), plugin.factory("{}", sidecar.path()));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(actor.action());
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    const std::string why = bring_up_failed("sidecar error: timed out waiting for the VM to become ready");
    EXPECT_EQ(actor.timeline(), (std::vector<std::string>{"log 3 " + why, "#1 error " + why}));
    ASSERT_TRUE(actor.action());
    EXPECT_EQ(actor.timeline(2), (std::vector<std::string>{kVmBooted, "#2 error velkor action not implemented yet: noSuchAction"}));
    actor.end();
  }
  // One authentication; the VM that never became ready is disposed of (by a task of its own, so its
  // disposal may come after the next bring-up's first requests).
  std::vector<std::string> sent;
  for (const auto& f : sidecar.frames()) {
    const auto& r = std::get<RequestFrame>(f.value);
    std::string what = std::to_string(r.payload.value.index());
    if (const auto* vm = std::get_if<VmOwnership>(&r.ownership.value)) what += " " + vm->vm_id;
    sent.push_back(what);
  }
  ASSERT_EQ(sent.size(), 8u);
  const auto disposal = std::find(sent.begin(), sent.end(), "3 vm-1");
  ASSERT_NE(disposal, sent.end());
  EXPECT_GT(disposal - sent.begin(), 2);
  sent.erase(disposal);
  EXPECT_EQ(sent, (std::vector<std::string>{"0", "1", "2", "1", "2", "5 vm-2", "3 vm-2"}));
}

// Sidecars that say no, or fail: the action is answered and logged with the reason, and the next
// action tries again: on the same connection when the sidecar is still there (no new authentication),
// else in a new sidecar process.
TEST(VmLifecycle, RefusalsDeathsAndFrameLimitsFailTheBringUpAndTheNextActionTriesAgain) {
  struct Case {
    std::string name;
    std::string options, env;
    std::string why;
    std::vector<std::size_t> kinds;  // what the failing sidecar received for the first action
    bool replaced;                   // the next action goes to a new process
  };
  const Case cases[] = {
      {"rejected", "--reject-create", "", "kernel error [unavailable]: no room for another VM",
       {kAuthenticate, kOpenSession, kCreateVm}, false},
      {"token", "", "VELKOR_DEV_SIDECAR_TOKEN=another-token", "kernel error [unauthenticated]: auth token refused",
       {kAuthenticate}, true},
      // It ends when the configure request comes: the VM exists, its sidecar does not.
      {"death", "--exit-after 3", "", "sidecar error: sidecar transport disconnected",
       {kAuthenticate, kOpenSession, kCreateVm, kConfigureVm}, true},
      // The creation's frame is over the negotiated limit: it is never sent.
      {"frames", "", "VELKOR_DEV_SIDECAR_MAX_FRAME_BYTES=512", "transport error: protocol frame is 573 bytes, limit is 512",
       {kAuthenticate, kOpenSession}, false},
  };
  for (const auto& c : cases) {
    // The first process is the one that fails; any later one is an ordinary sidecar.
    const std::string marker = temp_path(c.name + ".first");
    std::remove(marker.c_str());
    RecordedSidecar failing(c.name, c.options, c.env);
    RecordedSidecar working(c.name + "-ok");
    const std::string program = program_wrapper(
        c.name + "-either", "if [ -e " + marker + " ]; then exec " + working.path() + "; fi\ntouch " + marker +
                                "\nexec " + failing.path());
    {
      Plugin plugin(api());
      Actor actor(api(), plugin.factory("{}", program));
      ASSERT_TRUE(actor.action()) << c.name;
      const std::string why = bring_up_failed(c.why);
      EXPECT_EQ(actor.timeline(), (std::vector<std::string>{"log 3 " + why, "#1 error " + why})) << c.name;
      EXPECT_EQ(failing.kinds(), c.kinds) << c.name;
      if (c.replaced) EXPECT_TRUE(failing.wait_until_gone()) << c.name;
      ASSERT_TRUE(actor.action()) << c.name;
      if (c.replaced) {
        EXPECT_EQ(actor.timeline(2), (std::vector<std::string>{kVmBooted, "#2 error velkor action not implemented yet: noSuchAction"}))
            << c.name;
      } else {
        EXPECT_EQ(actor.timeline(2), (std::vector<std::string>{"log 3 " + why, "#2 error " + why})) << c.name;
        auto again = c.kinds;
        again.insert(again.end(), c.kinds.begin() + 1, c.kinds.end());
        EXPECT_EQ(failing.kinds(), again) << c.name;
        EXPECT_TRUE(working.pids().empty()) << c.name;
      }
      actor.end();
    }
    std::remove(marker.c_str());
    std::remove(program.c_str());
    EXPECT_TRUE(failing.wait_until_gone()) << c.name;
    EXPECT_TRUE(working.wait_until_gone()) << c.name;
  }
}

// The sidecar may use the actor's root filesystem while the VM is being created: the call is answered
// (by the actor's handler, which serves no operation yet) and the creation goes on.
TEST(VmLifecycle, AJsBridgeCallDuringTheCreationIsAnswered) {
  RecordedSidecar sidecar("bridge", "--bridge-call");
  {
    Plugin plugin(api());
    Actor actor(api(), plugin.factory("{}", sidecar.path()));
    ASSERT_TRUE(actor.action());
    EXPECT_EQ(actor.timeline(), (std::vector<std::string>{kVmBooted, kNotImplemented}));
    actor.end();
  }
  const auto frames = sidecar.frames();
  ASSERT_EQ(sidecar.kinds(), (std::vector<std::size_t>{kAuthenticate, kOpenSession, kCreateVm, kSidecarResponse,
                                                       kConfigureVm, kDisposeVm}));
  const auto& answer = std::get<SidecarResponseFrame>(frames[3].value);
  EXPECT_EQ(answer.request_id, 1);
  const auto& session = std::get<Session>(answer.ownership.value);
  EXPECT_EQ(session.connection_id, "connection-1");
  EXPECT_EQ(session.session_id, "session-1");
  EXPECT_EQ(answer.payload, (SidecarResponsePayload{JsBridgeResultResponse{
                                "call-1", std::nullopt, "ENOSYS unsupported sqlite_vfs operation readdir"}}));
}

// A sidecar killed under a VM that is up: once the transport has seen its end, the next action takes
// the VM down as at the end of a run and brings a new one up in a new sidecar process. (When that
// happens is the transport's to see; the test probes with actions until it has.)
TEST(VmLifecycle, AVmWhoseSidecarWasKilledIsReplacedByTheNextAction) {
  RecordedSidecar sidecar("killed");
  {
    Plugin plugin(api());
    Actor actor(api(), plugin.factory("{}", sidecar.path()));
    ASSERT_TRUE(actor.action());
    ASSERT_EQ(sidecar.pids().size(), 1u);
    ::kill(sidecar.pids()[0], SIGKILL);
    ASSERT_TRUE(sidecar.wait_until_gone());
    std::size_t before = 0;
    for (int probe = 0; probe < 1000 && actor.host().broadcasts().size() == 1; ++probe) {
      before = actor.timeline_size();
      ASSERT_TRUE(actor.action());
    }
    const auto seen = actor.timeline(before);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], vm_shutdown("error"));
    EXPECT_EQ(seen[1], kVmBooted);
    EXPECT_TRUE(seen[2].ends_with(" error velkor action not implemented yet: noSuchAction")) << seen[2];
    EXPECT_EQ(sidecar.pids().size(), 2u);
    ASSERT_TRUE(actor.end());
    EXPECT_EQ(actor.host().broadcasts().back().name, "vmShutdown");
    EXPECT_EQ(actor.host().broadcasts().size(), 4u);
  }
  EXPECT_TRUE(sidecar.wait_until_gone());
}

// A cancel ends the run normally, the VM going with it; a grace deadline ends the run at once (status
// 3, and the host hears nothing more of it), while the VM is still taken down behind it.
TEST(VmLifecycle, ACancelOrAGraceDeadlineWithAVmUpStillTakesTheVmDown) {
  for (const bool grace : {false, true}) {
    RecordedSidecar sidecar(grace ? "grace" : "cancel");
    {
      Plugin plugin(api());
      Actor actor(api(), plugin.factory("{}", sidecar.path()));
      ASSERT_TRUE(actor.action());
      if (grace) {
        api().grace_deadline(actor.instance());
        EXPECT_EQ(actor.end_calls(), 1) << "the run has ended when the grace deadline returns";
        EXPECT_EQ(actor.status(), 3);
      } else {
        api().cancel(actor.instance());
        ASSERT_TRUE(actor.ended());
        EXPECT_EQ(actor.status(), 0);
        ASSERT_TRUE(actor.host().wait_until([](const devkit::HostContext& h) { return h.broadcasts().size() == 2; }));
        EXPECT_EQ(actor.timeline(2), (std::vector<std::string>{vm_shutdown("error")}));
      }
      // The sidecar is told to dispose of the VM, and goes.
      EXPECT_TRUE(sidecar.wait_until_gone());
      EXPECT_EQ(sidecar.kinds().back(), kDisposeVm);
      plugin.shutdown();
      EXPECT_EQ(actor.host().imbalance(), "");
    }
  }
}

// Two plug-ins of one loaded library whose actors share the pool "shared": one sidecar serves both,
// its connection on the loop of the plug-in that started it. A plug-in shut down while its actor runs
// takes that actor's VM down with it (counted out of the sidecar, its JS-bridge handler and every host
// context released before the host frees them), whichever plug-in runs the connection; the other
// plug-in's actor goes on, and when the connection went with the plug-in that ran it, its next
// action replaces its VM.
TEST(VmLifecycle, APluginShutDownTakesItsOwnVmsDownAndLeavesTheOthersWorking) {
  for (int round = 0; round < 3; ++round) {
    for (const bool first_runs_connection : {false, true}) {
      RecordedSidecar sidecar(fmt::format("two-plugins-{}-{}", round, first_runs_connection));
      const std::string config = fmt::format(R"({{"sidecar": {{"pool": "shared-{}-{}-{}"}}}})", ::getpid(), round,
                                             first_runs_connection);
      Plugin second(api());
      Actor survivor(api(), second.factory(config, sidecar.path()));
      {
        Plugin first(api());
        auto leaving = std::make_unique<Actor>(api(), first.factory(config, sidecar.path()));
        if (first_runs_connection) {
          ASSERT_TRUE(leaving->action());
          ASSERT_TRUE(survivor.action());
        } else {
          ASSERT_TRUE(survivor.action());
          ASSERT_TRUE(leaving->action());
        }
        ASSERT_EQ(sidecar.pids().size(), 1u) << "one sidecar serves both plug-ins";
        first.shutdown();  // while its actor runs
        EXPECT_EQ(leaving->end_calls(), 1);
        EXPECT_EQ(leaving->host().imbalance(), "") << "every host context the plug-in retained is released";
        leaving.reset();  // the host frees the actor's context
      }
      const std::size_t before = survivor.timeline_size();
      ASSERT_TRUE(survivor.action());
      if (first_runs_connection) {
        // Its VM's connection went with the other plug-in: the VM is replaced, in a new sidecar.
        EXPECT_EQ(survivor.timeline(before),
                  (std::vector<std::string>{vm_shutdown("error"), kVmBooted,
                                            "#2 error velkor action not implemented yet: noSuchAction"}));
        EXPECT_EQ(sidecar.pids().size(), 2u);
      } else {
        EXPECT_EQ(survivor.timeline(before),
                  (std::vector<std::string>{"#2 error velkor action not implemented yet: noSuchAction"}));
        // The other plug-in's VM is disposed of by a request nobody waits for.
        EXPECT_TRUE(eventually([&] {
          const auto kinds = sidecar.kinds();
          return std::count(kinds.begin(), kinds.end(), kDisposeVm) == 1;
        })) << "the other plug-in's VM was disposed of";
      }
      ASSERT_TRUE(survivor.end());
      // The sidecar goes with its last VM: none was left counted in it.
      EXPECT_TRUE(sidecar.wait_until_gone());
      second.shutdown();
      EXPECT_EQ(survivor.host().imbalance(), "");
    }
  }
}

}  // namespace
}  // namespace velkor::testing
