// The exit pumps and the deferred waits of the shell and process actions, against scripted guest
// programs: they take the shell or process as it is when its action is handled, so a close or a
// prune handled before their tasks first run still leaves them the exit.
#include "client/processes.h"
#include "client/shells.h"
#include "client/vm_state.h"
#include "velkor-actor-plugin/actions/broadcasts.h"
#include "velkor-actor-plugin/actions/processes.h"
#include "velkor-actor-plugin/actions/shells.h"

#include "devkit/host/host_context.h"
#include "testing/hex.h"
#include "testing/programs_vm.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velkor::actions {
namespace {

using runtime::Task;
using velkor::testing::hex_of;

class ExitWaits : public velkor::testing::ProgramsVmTest {
 protected:
  void SetUp() override {
    ProgramsVmTest::SetUp();
    table_ = host_.table();
  }
  void TearDown() override {
    on_loop([&] {
      vars_.clear();
      return 0;
    });
    ProgramsVmTest::TearDown();
    host_.quiesce();
    EXPECT_EQ(host_.imbalance(), "");
  }

  // The reply to `id`, once it has come.
  devkit::Reply reply(std::uint64_t id) {
    std::optional<devkit::Reply> found;
    host_.wait_until([&](const devkit::HostContext& h) {
      for (const auto& r : h.replies())
        if (r.id == id) found = r;
      return found.has_value();
    });
    return found.value_or(devkit::Reply{.error = "no reply"});
  }
  // The payloads of every broadcast named `name` so far, once there is at least one.
  std::vector<std::string> broadcasts(const std::string& name) {
    std::vector<std::string> payloads;
    host_.wait_until([&](const devkit::HostContext& h) {
      payloads.clear();
      for (const auto& b : h.broadcasts())
        if (b.name == name) payloads.push_back(hex_of(b.payload.span()));
      return !payloads.empty();
    });
    return payloads;
  }

  devkit::HostContext host_{{}};
  ActorHostApi table_{};
  Vars vars_;
};

TEST_F(ExitWaits, AShellClosedBeforeItsTasksRunStillGivesItsExit) {
  programs_->define("sh", "wait-kill");
  // openShell, waitShell and closeShell handled in one go: no pump and no wait has run yet.
  run([](auto* self) -> Task<int> {
    const plugin::HostCtx host(self->table_);
    const plugin::VelkorConfigJson config;
    const auto opened = co_await shell::open_shell(ActionContext{1, host, self->vm_, config, self->vars_}, std::nullopt);
    EXPECT_EQ(opened.value().shell_id, "shell-1");
    co_await shell::wait_shell(ActionContext{2, host, self->vm_, config, self->vars_}, "shell-1");
    const auto closed = co_await shell::close_shell(ActionContext{3, host, self->vm_, config, self->vars_}, "shell-1");
    EXPECT_TRUE(closed);
    co_return 0;
  }(this));
  const auto waited = reply(2);
  EXPECT_TRUE(waited.ok) << waited.error;
  EXPECT_EQ(hex_of(waited.payload.span()), "188f");  // 143: ended by the close's SIGTERM
  const auto exit = cbor::encode_broadcast(ShellExitEvent{"shell-1", 143});
  ASSERT_TRUE(exit);
  EXPECT_EQ(broadcasts("shellExit"), std::vector<std::string>{hex_of(exit->span())});
}

// A spawn past 1024 tracked processes prunes the exited one with the lowest pid: a waitProcess for
// it handled just before still answers with its code.
TEST_F(ExitWaits, AProcessPrunedBeforeItsWaitRunsStillGivesItsExit) {
  programs_->define("done", "exit 5");
  std::vector<std::uint32_t> pids;
  for (std::size_t i = 0; i < client::kProcessRegistryLimit; ++i)
    pids.push_back(on_loop([&] { return client::Processes(vm_).spawn("done", {}, {}).value(); }));
  for (const auto pid : pids) ASSERT_EQ(run(client::Processes(vm_).wait_process(pid)).value(), 5) << pid;
  run([](auto* self, std::uint32_t first) -> Task<int> {
    const plugin::HostCtx host(self->table_);
    const plugin::VelkorConfigJson config;
    co_await process::wait_process(ActionContext{4, host, self->vm_, config, self->vars_}, first);
    EXPECT_TRUE(client::Processes(self->vm_).spawn("done", {}, {}));
    EXPECT_FALSE(client::Processes(self->vm_).get_process(first)) << "the spawn has pruned it";
    co_return 0;
  }(this, pids.front()));
  const auto waited = reply(4);
  ASSERT_TRUE(waited.ok) << waited.error;
  EXPECT_EQ(hex_of(waited.payload.span()), "05");
}

}  // namespace
}  // namespace velkor::actions
