// Bringing VMs up in devkit sidecar processes and shutting them down. The pool is process-wide, so
// each test uses pool names of its own.
#include "client/vm_state.h"
#include "client/js_bridge.h"
#include "client/velkor.h"

#include "runtime/block_on.h"
#include "runtime/runtime.h"
#include "testing/program_wrapper.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor::client {
namespace {

class VelkorBringUp : public ::testing::Test {
 protected:
  void SetUp() override { rt_ = std::move(*runtime::Runtime::create({.loops = 2, .name = "vm"})); }
  void TearDown() override { rt_.reset(); }

  config::VelkorConfig in_pool(std::string pool) {
    config::VelkorConfig c;
    c.sidecar = config::SharedSidecarPool{std::move(pool), std::nullopt};
    c.sidecar_binary_path = DEV_SIDECAR_PATH;
    return c;
  }
  ClientResult<Velkor> create(config::VelkorConfig c) {
    return std::move(runtime::block_on(rt_->loop(1), Velkor::create(std::move(c), rt_->transport_loop())).value());
  }
  void shutdown(const Velkor& vm) { runtime::block_on(rt_->loop(1), vm.shutdown()); }

  std::unique_ptr<runtime::Runtime> rt_;
};

TEST_F(VelkorBringUp, TwoVmsShareTheirPoolsSidecarUntilTheLastGoes) {
  const std::size_t pools = shared_sidecar_pool_len();
  auto first = create(in_pool("bring-up-a"));
  ASSERT_TRUE(first) << first.error().text();
  auto second = create(in_pool("bring-up-a"));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(first->inner().transport, second->inner().transport);
  EXPECT_EQ(first->inner().connection_id, second->inner().connection_id);
  EXPECT_NE(first->inner().vm_id, second->inner().vm_id);
  EXPECT_EQ(first->inner().sidecar->describe().active_vm_count, 2u);
  EXPECT_EQ(shared_sidecar_pool_len(), pools + 1);

  shutdown(*first);
  shutdown(*first);  // a second shut-down does nothing
  EXPECT_EQ(second->inner().sidecar->describe().active_vm_count, 1u);
  EXPECT_FALSE(second->inner().transport->closed());
  shutdown(*second);
  EXPECT_EQ(second->inner().sidecar->describe().state, SidecarState::Disposed);
  EXPECT_EQ(shared_sidecar_pool_len(), pools);
}

TEST_F(VelkorBringUp, AFailedBringUpLeavesNoHandlerAndNoCountBehind) {
  auto c = in_pool("bring-up-b");
  c.js_bridge = std::make_shared<const config::JsBridgeHandler>(
      [](config::SidecarJsBridgeCall) -> runtime::Task<config::JsBridgeOutcome> { co_return std::nullopt; });
  c.mounts.emplace_back(config::PlainMount{"/plain", nullptr});
  const std::size_t handlers = session_js_bridge_callbacks().size();
  const std::size_t routers = vm_permission_routers().size();
  auto failed = create(c);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "sidecar error: plain mounts cannot be configured during client VM creation");
  EXPECT_EQ(session_js_bridge_callbacks().size(), handlers);
  EXPECT_EQ(vm_permission_routers().size(), routers);

  c.mounts.clear();
  auto up = create(c);
  ASSERT_TRUE(up) << up.error().text();
  EXPECT_EQ(up->inner().sidecar->describe().active_vm_count, 1u);
  EXPECT_EQ(session_js_bridge_callbacks().size(), handlers + 1);
  // Agents' requests find the VM that came up, by its transport and id.
  const auto entered = vm_permission_routers().find(up->inner().transport->serial(), up->inner().vm_id);
  ASSERT_TRUE(entered);
  EXPECT_EQ(entered->lock(), up->shared());
  shutdown(*up);
  EXPECT_EQ(session_js_bridge_callbacks().size(), handlers);
  EXPECT_EQ(vm_permission_routers().size(), routers);
}

TEST_F(VelkorBringUp, ARefusedTokenIsTheSidecarsRejection) {
  auto c = in_pool("bring-up-c");
  c.sidecar = config::SharedSidecarPool{"bring-up-c", "not-the-token"};
  auto refused = create(c);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<client_error::Kernel>(refused.error().kind())) << refused.error().text();
}

// What the configure answer projects is kept with the VM: commands by name (the later of two with one
// name counts) and the agents in order.
TEST_F(VelkorBringUp, TheVmKeepsWhatItsConfigurationProjected) {
  auto c = in_pool("bring-up-d");
  const std::string program =
      testing::program_wrapper("project", std::string("exec ") + SCRIPTED_SIDECAR_PATH + " --project");
  c.sidecar_binary_path = program;
  auto up = create(c);
  ASSERT_TRUE(up) << up.error().text();
  EXPECT_EQ(up->inner().projected_commands,
            (std::map<std::string, std::string>{{"other", "/opt/other"}, {"tool", "/opt/b/tool"}}));
  EXPECT_EQ(up->inner().projected_agents,
            (std::vector<ProjectedAgent>{{"agent-1", "/opt/agent/acp.js", "/opt/agent/adapter.js"}}));
  shutdown(*up);
  std::remove(program.c_str());
}

}  // namespace
}  // namespace velkor::client
