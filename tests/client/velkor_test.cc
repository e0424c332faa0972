// Bringing VMs up in devkit sidecar processes and shutting them down. The pool is process-wide, so
// each test uses pool names of its own.
#include "client/vm_state.h"
#include "client/host_tools/invoke.h"
#include "client/js_bridge.h"
#include "client/velkor.h"

#include "codec/json.h"
#include "runtime/block_on.h"
#include "runtime/runtime.h"
#include "testing/program_wrapper.h"
#include "testing/recorded_sidecar.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor::client {
namespace {

class VelkorBringUp : public ::testing::Test {
 protected:
  void SetUp() override { rt_ = std::move(*runtime::Runtime::create({.loops = 2, .name = "vm"})); }
  // A test's VMs are locals of its body, so these handles are gone before the runtime is dropped.
  void TearDown() override { rt_.reset(); }

  // The program path counts only when the pool is new. No token is named, so the client's default
  // is sent, which the devkit sidecar accepts.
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
  // The VMs share the transport and the authenticated connection, and are told apart on it by
  // their ids.
  EXPECT_EQ(first->inner().transport, second->inner().transport);
  EXPECT_EQ(first->inner().connection_id, second->inner().connection_id);
  EXPECT_NE(first->inner().vm_id, second->inner().vm_id);
  EXPECT_EQ(first->inner().sidecar->describe().active_vm_count, 2u);
  EXPECT_EQ(shared_sidecar_pool_len(), pools + 1);

  shutdown(*first);
  // Were the second call to count as another VM leaving, the count below would be 0 and not 1, and
  // the second VM would lose its transport.
  shutdown(*first);  // a second shut-down does nothing
  EXPECT_EQ(second->inner().sidecar->describe().active_vm_count, 1u);
  EXPECT_FALSE(second->inner().transport->closed());
  shutdown(*second);
  EXPECT_EQ(second->inner().sidecar->describe().state, SidecarState::Disposed);
  // The last VM's shut-down takes the pool's entry away together with the process.
  EXPECT_EQ(shared_sidecar_pool_len(), pools);
}

TEST_F(VelkorBringUp, AFailedBringUpLeavesNoHandlerAndNoCountBehind) {
  auto c = in_pool("bring-up-b");
  // Gives the bring-up a handler to register, so that one left behind by the failure would show in
  // the sizes below.
  c.js_bridge = std::make_shared<const config::JsBridgeHandler>(
      [](config::SidecarJsBridgeCall) -> runtime::Task<config::JsBridgeOutcome> { co_return std::nullopt; });
  // The client cannot turn a plain mount into a descriptor for the sidecar, which makes the
  // bring-up fail.
  c.mounts.emplace_back(config::PlainMount{"/plain", nullptr});
  // The registries are not part of one VM, so only the change in their sizes is compared.
  const std::size_t handlers = session_js_bridge_callbacks().size();
  const std::size_t routers = vm_permission_routers().size();
  auto failed = create(c);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "sidecar error: plain mounts cannot be configured during client VM creation");
  EXPECT_EQ(session_js_bridge_callbacks().size(), handlers);
  EXPECT_EQ(vm_permission_routers().size(), routers);

  // The same configuration without the mount comes up. The count must be 1: a lease kept by the
  // failed attempt would make it 2.
  c.mounts.clear();
  auto up = create(c);
  ASSERT_TRUE(up) << up.error().text();
  EXPECT_EQ(up->inner().sidecar->describe().active_vm_count, 1u);
  EXPECT_EQ(session_js_bridge_callbacks().size(), handlers + 1);
  // Agents' requests find the VM that came up, by its transport and id.
  const auto entered = vm_permission_routers().find(up->inner().transport->serial(), up->inner().vm_id);
  ASSERT_TRUE(entered);
  // The entry has to be locked to reach the VM, and must lead to the very object behind `up`, not
  // to a copy of it.
  EXPECT_EQ(entered->lock(), up->shared());
  shutdown(*up);
  EXPECT_EQ(session_js_bridge_callbacks().size(), handlers);
  EXPECT_EQ(vm_permission_routers().size(), routers);
}

TEST_F(VelkorBringUp, ARefusedTokenIsTheSidecarsRejection) {
  auto c = in_pool("bring-up-c");
  // Replaces the pool's unset token with one that the sidecar does not accept.
  c.sidecar = config::SharedSidecarPool{"bring-up-c", "not-the-token"};
  auto refused = create(c);
  ASSERT_FALSE(refused);
  // The sidecar's own refusal comes back as the Kernel kind, unlike the unsupported mount above,
  // which is reported as a sidecar error.
  EXPECT_TRUE(std::holds_alternative<client_error::Kernel>(refused.error().kind())) << refused.error().text();
}

// What the configure answer projects is kept with the VM: commands by name (the later of two with one
// name counts) and the agents in order.
TEST_F(VelkorBringUp, TheVmKeepsWhatItsConfigurationProjected) {
  auto c = in_pool("bring-up-d");
  // The configuration holds a bare program path with no place for arguments, so the flag has to
  // come from a wrapper.
  const std::string program =
      testing::program_wrapper("project", std::string("exec ") + SCRIPTED_SIDECAR_PATH + " --project");
  c.sidecar_binary_path = program;
  auto up = create(c);
  ASSERT_TRUE(up) << up.error().text();
  // The map is ordered by name, so "other" stands before "tool" whatever order the answer had.
  EXPECT_EQ(up->inner().projected_commands,
            (std::map<std::string, std::string>{{"other", "/opt/other"}, {"tool", "/opt/b/tool"}}));
  EXPECT_EQ(up->inner().projected_agents,
            (std::vector<ProjectedAgent>{{"agent-1", "/opt/agent/acp.js", "/opt/agent/adapter.js"}}));
  shutdown(*up);
  // The wrapper file is the test's to remove, and goes after the VM that was started from it.
  std::remove(program.c_str());
}

// The input is taken by value, so it lives in the coroutine's frame until the task is done. The
// result wraps it, which lets a test see exactly what reached the handler.
runtime::Task<HostToolOutcome> fetched(boost::json::value input) { co_return boost::json::object{{"fetched", std::move(input)}}; }

// The schema must be valid JSON text, as it is parsed on the spot. A timeout left out stays unset,
// which is not the same as a timeout of 0.
config::HostTool host_tool(std::string name, std::string description, std::string_view schema,
                           std::optional<std::uint64_t> timeout_ms = std::nullopt) {
  return {.timeout_ms = timeout_ms,
          .name = std::move(name),
          .description = std::move(description),
          .input_schema = *json::parse(schema),
          .handler = std::make_shared<const std::function<runtime::Task<HostToolOutcome>(boost::json::value)>>(fetched)};
}

// Each toolkit is announced under the VM's scope, in order; the VM's tools answer until its
// shut-down, after which its invocations find no tool.
TEST_F(VelkorBringUp, AnnouncesEachToolkitAndKeepsItsToolsUntilTheShutDown) {
  // Supplies the program to start and keeps the frames the client sends it, so the announcements
  // can be read back as the sidecar got them.
  testing::RecordedSidecar recorded("bring-up-tools");
  auto c = in_pool("bring-up-e");
  c.sidecar_binary_path = recorded.path();
  c.toolkits = {
      {.name = "web",
       .description = "Web access",
       .tools = {host_tool("search", "Search the web", R"({"type":"object", "properties":{"query":{"type":"string"}}})", 250),
                 host_tool("fetch", "Fetch a page", "{}")}},
      {.name = "fs", .description = "Files", .tools = {host_tool("read", "Read a file", "true", 0)}},
  };
  auto up = create(c);
  ASSERT_TRUE(up) << up.error().text();
  // Taken while the VM is up and used again after its shut-down, so that both invocations below
  // carry the same scope.
  const sidecar::OwnershipScope scope = vm_scope(up->inner());

  std::vector<sidecar::RegisterHostCallbacksRequest> announced;
  // The recording holds the bring-up's other messages too. Only the announcements are picked out,
  // in the order they were sent, and each must carry the VM's scope.
  for (const auto& frame : recorded.frames()) {
    const auto* request = std::get_if<sidecar::RequestFrame>(&frame.value);
    const auto* tools = request ? std::get_if<sidecar::RegisterHostCallbacksRequest>(&request->payload.value) : nullptr;
    if (tools == nullptr) continue;
    EXPECT_EQ(request->ownership, scope);
    announced.push_back(*tools);
  }
  using Definition = sidecar::RegisteredHostCallbackDefinition;
  // Toolkits keep the configured order, but the tools in each are sorted by name: "fetch" comes
  // before "search" although it was configured second. Schemas are written afresh, without spaces
  // and with sorted keys, so "properties" precedes "type". The timeout of "fetch" stays unset,
  // while the 0 of "read" is passed as 0.
  const std::vector<sidecar::RegisterHostCallbacksRequest> want = {
      {"web", "Web access", {"velkor-web"}, {"velkor"},
       {{"fetch", Definition{"Fetch a page", "{}", std::nullopt, {}}},
        {"search", Definition{"Search the web", R"({"properties":{"query":{"type":"string"}},"type":"object"})", 250, {}}}}},
      {"fs", "Files", {"velkor-fs"}, {"velkor"}, {{"read", Definition{"Read a file", "true", 0, {}}}}},
  };
  EXPECT_EQ(announced, want);

  const std::uint64_t serial = up->inner().transport->serial();
  const auto registry = vm_tools().find(serial, up->inner().vm_id);
  ASSERT_TRUE(registry);
  EXPECT_EQ((*registry)->toolkits.size(), 2u);
  // Calls the client's handling of a host callback directly, with one fixed request, so between
  // the two uses only the registered tools differ.
  auto invoke = [&] {
    return runtime::block_on(rt_->loop(1), run_host_callback(serial, {"i-1", "web:fetch", "[1]", 1000}, scope)).value();
  };
  // The name is the toolkit, a colon and the tool. The input "[1]" is parsed before it reaches the
  // handler, and the handler's object is written back as text.
  EXPECT_EQ(invoke(), (sidecar::HostCallbackResultResponse{"i-1", R"({"fetched":[1]})", std::nullopt}));
  shutdown(*up);
  EXPECT_FALSE(vm_tools().find(serial, up->inner().vm_id));
  // An unknown tool is an ordinary answer with its text in the error's place; the call itself
  // still succeeds, so the sidecar gets a reply.
  EXPECT_EQ(invoke(), (sidecar::HostCallbackResultResponse{"i-1", std::nullopt, R"(Unknown tool "web:fetch")"}));
}

// A refused announcement fails the bring-up: the VM it created is disposed of, its tools are entered
// nowhere, and the next bring-up goes on.
TEST_F(VelkorBringUp, ARefusedAnnouncementFailsTheBringUpAndLeavesNoTools) {
  // The flag makes this sidecar answer announcements with a rejection, whose code and message must
  // reach the caller unchanged.
  testing::RecordedSidecar recorded("bring-up-refused-tools", "--reject-tools");
  auto c = in_pool("bring-up-g");
  c.sidecar_binary_path = recorded.path();
  c.toolkits = {{.name = "web", .description = "", .tools = {host_tool("fetch", "", "{}")}},
                {.name = "fs", .description = "", .tools = {host_tool("read", "", "{}")}}};
  const std::size_t entries = vm_tools().size();
  auto failed = create(c);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "kernel error [EPERM]: no more toolkits here");
  EXPECT_EQ(vm_tools().size(), entries);
  // Waits because the recording may lag behind create()'s return. The dispose request must be the
  // last frame: the VM had been created before its tools were refused, and nothing may follow its
  // removal.
  EXPECT_TRUE(recorded.wait_for_frames([](const auto& frames) {
    const auto* last = frames.empty() ? nullptr : std::get_if<sidecar::RequestFrame>(&frames.back().value);
    return last != nullptr && std::holds_alternative<sidecar::DisposeVmRequest>(last->payload.value);
  }));
}

TEST_F(VelkorBringUp, AVmWithoutToolkitsAnnouncesNone) {
  testing::RecordedSidecar recorded("bring-up-no-tools");
  auto c = in_pool("bring-up-f");
  c.sidecar_binary_path = recorded.path();
  const std::size_t entries = vm_tools().size();
  auto up = create(c);
  ASSERT_TRUE(up) << up.error().text();
  for (const auto& frame : recorded.frames())
    if (const auto* request = std::get_if<sidecar::RequestFrame>(&frame.value))
      EXPECT_FALSE(std::holds_alternative<sidecar::RegisterHostCallbacksRequest>(request->payload.value));
  // A VM without tools gets no entry at all, not an empty one.
  EXPECT_EQ(vm_tools().size(), entries);
  shutdown(*up);
}

}  // namespace
}  // namespace velkor::client
