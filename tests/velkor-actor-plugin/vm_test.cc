// The actor's side of its VM: the configuration of a bring-up with the actor's JS-bridge handler, the
// broadcast payloads, and the shut-down that empties the slot and tells the clients.
#include "velkor-actor-plugin/vm.h"

#include "devkit/host/host_context.h"
#include "runtime/block_on.h"
#include "runtime/runtime.h"
#include "testing/hex.h"

#include <gtest/gtest.h>

namespace velkor::plugin {
namespace {

TEST(VmEvents, PayloadsAreOneElementArraysOfTheirObjects) {
  // [{}] and [{"reason": "sleep"}]
  EXPECT_EQ(*vm::encode_vm_booted_event(), testing::hex("81 a0"));
  EXPECT_EQ(*vm::encode_vm_shutdown_event("sleep"), testing::hex("81 a1 66 726561736f6e 65 736c656570"));
}

class ActorVm : public ::testing::Test {
 protected:
  void SetUp() override { rt_ = std::move(*runtime::Runtime::create({.loops = 2, .name = "actor-vm"})); }
  void TearDown() override {
    rt_.reset();
    EXPECT_EQ(host_.imbalance(), "");
  }
  devkit::HostContext host_{{}};
  const ActorHostApi table_ = host_.table();
  std::unique_ptr<runtime::Runtime> rt_;
};

TEST_F(ActorVm, TheConfigurationCarriesTheActorsHandlerAndItsHostContext) {
  const int retains = host_.ledger().retains;
  {
    const auto document = *VelkorConfigJson::deserialize(R"({"rootFilesystem":{"mode":"ephemeral"}})");
    config::VelkorConfig c = vm::build_config("", HostCtx(table_), document, "velkor-plugin-1");
    EXPECT_EQ(c.root_filesystem.mode, config::RootFilesystemMode::Ephemeral);  // an explicit mode is kept
    EXPECT_EQ(c.sidecar_binary_path, "");
    ASSERT_TRUE(c.js_bridge);
    EXPECT_EQ(host_.ledger().retains, retains + 1);
    // The handler serves the call from the actor's storage: without the schema, the host's error.
    auto outcome = runtime::block_on(rt_->loop(1), (*c.js_bridge)({"c1", "any-mount", "readFile", nullptr}));
    EXPECT_EQ(outcome.value(), config::JsBridgeOutcome(std::unexpected("no such table: velkor_fs_entries")));
    EXPECT_EQ(vm::build_config("/bin/sc", HostCtx(table_), VelkorConfigJson{}, "p").root_filesystem,
              actor_default_root_filesystem());
  }
  EXPECT_EQ(host_.ledger().retains, host_.ledger().releases);
}

TEST_F(ActorVm, ShutDownEmptiesTheSlotAndBroadcastsTheReasonOnlyWhenAVmWasUp) {
  const HostCtx ctx(table_);
  std::optional<client::Velkor> slot;
  runtime::block_on(rt_->loop(1), vm::shutdown_vm(ctx, slot, "sleep"));
  EXPECT_TRUE(host_.broadcasts().empty());

  config::VelkorConfig c = vm::build_config(DEV_SIDECAR_PATH, HostCtx(table_), VelkorConfigJson{}, "actor-vm-test");
  auto up = runtime::block_on(rt_->loop(1), client::Velkor::create(std::move(c), rt_->transport_loop()));
  ASSERT_TRUE(up.value()) << up.value().error().text();
  slot = std::move(*up.value());
  runtime::block_on(rt_->loop(1), vm::shutdown_vm(ctx, slot, "destroy"));
  EXPECT_FALSE(slot);
  const auto broadcasts = host_.broadcasts();
  ASSERT_EQ(broadcasts.size(), 1u);
  EXPECT_EQ(broadcasts[0].name, "vmShutdown");
  EXPECT_EQ(broadcasts[0].payload, testing::hex("81 a1 66 726561736f6e 67 64657374726f79"));
}

}  // namespace
}  // namespace velkor::plugin
