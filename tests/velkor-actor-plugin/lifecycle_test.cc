// An actor's VM through many lives, with the ten exports linked in so that the process-wide state
// behind them can be counted: after every step, the sidecar processes that live, the registries and
// the sidecar pool hold exactly what the VMs that are up need; after every cycle, nothing, and the
// host has had as many releases as retains.

#include "actor-plugin-abi/actor_abi.h"
#include "client/js_bridge.h"
#include "client/sidecar.h"
#include "testing/actor_harness.h"
#include "testing/recorded_sidecar.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include <string>
#include <vector>

namespace velkor::testing {
namespace {

const devkit::PluginApi kExports{&kestrix_actor_abi_magic,   &kestrix_actor_abi_version, &kestrix_actor_plugin_init,
                                 &kestrix_actor_plugin_shutdown, &kestrix_actor_factory_new, &kestrix_actor_factory_free,
                                 &kestrix_actor_run,          &kestrix_actor_cancel,      &kestrix_actor_grace_deadline,
                                 &kestrix_actor_instance_free};

// The timeline without reply ids and without the replies to probes (whose number varies).
std::vector<std::string> seen(const Actor& actor) {
  std::vector<std::string> out;
  for (auto line : actor.timeline()) {
    if (line.ends_with("not implemented yet: probe")) continue;
    if (line.starts_with("#")) line = "#" + line.substr(line.find(' '));
    out.push_back(std::move(line));
  }
  return out;
}

struct Counts {
  std::size_t sidecars, bridge_handlers, pool;
  friend bool operator==(const Counts&, const Counts&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Counts& c) {
    return os << "{sidecars " << c.sidecars << ", handlers " << c.bridge_handlers << ", pool " << c.pool << "}";
  }
};

TEST(VmLives, BootSleepWakeKillFailAndShutDownLeaveNothingBehindCycleAfterCycle) {
  const std::string fail = temp_path("lives.fail");
  std::remove(fail.c_str());
  // While the marker is there, the sidecar reads the authentication request and ends without an answer.
  RecordedSidecar sidecar("lives", "", "", "[ -e " + fail + " ] && exec " SCRIPTED_SIDECAR_PATH " --exit-after 0");
  const std::size_t pools = client::shared_sidecar_pool_len();
  const std::size_t handlers = client::session_js_bridge_callbacks().size();
  const auto counts = [&] {
    return Counts{static_cast<std::size_t>(sidecar.live()), client::session_js_bridge_callbacks().size() - handlers,
                  client::shared_sidecar_pool_len() - pools};
  };
  const Counts up{1, 1, 1}, down{0, 0, 0};
  const std::string not_implemented = "# error velkor action not implemented yet: noSuchAction";
  const std::string failed = "velkor vm bring-up failed: sidecar error: sidecar transport disconnected";

  for (int cycle = 0; cycle < 20; ++cycle) {
    SCOPED_TRACE(cycle);
    Plugin plugin(kExports);
    Actor actor(kExports, plugin.factory(R"({"sidecar": {"pool": "lives"}})", sidecar.path()));
    ASSERT_TRUE(actor.action());  // boot
    EXPECT_EQ(counts(), up);
    ASSERT_TRUE(actor.sleep());
    ASSERT_TRUE(sidecar.wait_until_gone());
    EXPECT_EQ(counts(), down);
    ASSERT_TRUE(actor.action());  // wake
    EXPECT_EQ(counts(), up);

    // The sidecar is killed: probes until the actor has seen it and brought a new VM up.
    const auto pids = sidecar.pids();
    ::kill(pids.back(), SIGKILL);
    for (int probe = 0; probe < 1000 && actor.host().broadcasts().size() < 5; ++probe)
      ASSERT_TRUE(actor.action("probe"));
    EXPECT_EQ(counts(), up);

    // A sidecar that cannot start: the bring-up fails and leaves nothing; the next one works.
    ASSERT_TRUE(actor.sleep());
    { std::ofstream touch(fail); }
    ASSERT_TRUE(actor.action());
    std::remove(fail.c_str());
    ASSERT_TRUE(sidecar.wait_until_gone());
    EXPECT_EQ(counts(), (Counts{0, 0, 1})) << "the pool keeps the sidecar's record, without a process";
    ASSERT_TRUE(actor.action());
    EXPECT_EQ(counts(), up);

    EXPECT_EQ(seen(actor), (std::vector<std::string>{kVmBooted, not_implemented, vm_shutdown("sleep"), "# ok ", kVmBooted,
                                                     not_implemented, vm_shutdown("error"), kVmBooted, vm_shutdown("sleep"),
                                                     "# ok ", "log 3 " + failed, "# error " + failed, kVmBooted,
                                                     not_implemented}));

    // The plug-in goes with the VM up: the run ends, the sidecar goes, and every registration with it.
    plugin.shutdown();
    ASSERT_TRUE(actor.ended());
    EXPECT_EQ(actor.status(), 3);
    ASSERT_TRUE(sidecar.wait_until_gone());
    EXPECT_EQ(counts(), down);
    EXPECT_EQ(actor.host().imbalance(), "");
  }
  EXPECT_EQ(sidecar.pids().size(), 20u * 4) << "boot, wake, replacement and the last boot; the failed start has none";
}

// A plug-in whose only bring-up failed leaves no record in the pool when it goes.
TEST(VmLives, APluginWhoseBringUpFailedLeavesThePoolAsItWas) {
  const std::size_t pools = client::shared_sidecar_pool_len();
  for (int round = 0; round < 3; ++round) {
    Plugin plugin(kExports);
    Actor actor(kExports, plugin.factory("{}", "/nonexistent/sidecar"));
    const auto reply = actor.action();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->error.starts_with("velkor vm bring-up failed: sidecar error: failed to spawn sidecar")) << reply->error;
    EXPECT_EQ(client::shared_sidecar_pool_len(), pools + 1);
    plugin.shutdown();
    ASSERT_TRUE(actor.ended());
    EXPECT_EQ(client::shared_sidecar_pool_len(), pools);
    EXPECT_EQ(actor.host().imbalance(), "");
  }
}

}  // namespace
}  // namespace velkor::testing
