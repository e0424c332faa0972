// The actor configuration document: its reading rules and failures, and the client configuration
// each VM bring-up makes from it, down to the VM configuration document.
#include "velkor-actor-plugin/config_document.h"

#include "client/vm_document.h"
#include "codec/json.h"
#include "support/log.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor::plugin {
namespace {

std::string outcome(std::string_view text) {
  auto read = VelkorConfigJson::deserialize(text);
  return read ? "read" : read.error().text();
}

TEST(ActorConfig, ReadsByItsStrictRulesAndReportsOnlyTheOuterMessage) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{}", "read"},
      {"[]", "read"},
      {R"({"packagesMountAt":null,"additionalInstructions":null,"allowedNodeBuiltins":null,"permissions":null,)"
       R"("rootFilesystem":null,"limits":null,"sidecar":null})",
       "read"},
      {R"({"software":[{"package":"p","note":{"deep":[1]}}]})", "read"},
      {R"({"loopbackExemptPorts":[0,65535]})", "read"},
      {R"({"agentConfigs":[{"a":1,"a":2},3,"x",null]})", "read"},
      {R"({"mounts":[{"path":"/m","plugin":{"id":"p","unknown":1}}]})", "read"},
      {R"([[],[],null,[],null,[],null,null,[],null,null,{"pool":"p"}])", "read"},
      {R"({"sofware":[]})",
       "unknown field `sofware`, expected one of `software`, `packages`, `packagesMountAt`, `agentConfigs`, "
       "`additionalInstructions`, `loopbackExemptPorts`, `allowedNodeBuiltins`, `permissions`, `mounts`, "
       "`rootFilesystem`, `limits`, `sidecar`"},
      {R"({"limits":null,"limits":{}})", "duplicate field `limits`"},
      {R"({"software":null})", "invalid type: null, expected a sequence"},
      {R"({"software":[{"version":"1"}]})", "missing field `package`"},
      {R"({"software":[["p","1","wasm-commands","x"]]})", "invalid length 4, expected fewer elements in array"},
      {R"({"software":[{"package":"p","kind":"agents"}]})",
       "unknown variant `agents`, expected one of `wasm-commands`, `agent`, `tool`"},
      {R"({"packages":[{"packagePath":"/p","extra":1}]})", "unknown field `extra`, expected `packagePath`"},
      {R"({"packages":[[]]})", "invalid length 0, expected struct PackageJson with 1 element"},
      {R"({"packages":["p"]})", R"(invalid type: string "p", expected struct PackageJson)"},
      {R"({"mounts":[{}]})", "missing field `path`"},
      {R"({"mounts":[{"path":"/m"}]})", "missing field `plugin`"},
      {R"({"mounts":[["/m"]]})", "invalid length 1, expected struct NativeMountJson with 3 elements"},
      {R"({"mounts":[{"path":"/m","plugin":{"id":"p"},"ro":true}]})",
       "unknown field `ro`, expected one of `path`, `plugin`, `readOnly`"},
      {R"({"mounts":[{"path":"/m","plugin":{}}]})", "missing field `id`"},
      {R"({"loopbackExemptPorts":[65536]})", "invalid value: integer `65536`, expected u16"},
      {R"({"loopbackExemptPorts":[-1]})", "invalid value: integer `-1`, expected u16"},
      {R"({"loopbackExemptPorts":[80.0]})", "invalid type: floating point `80.0`, expected u16"},
      {R"({"sidecar":{"pool":"p","size":1}})", "unknown field `size`, expected `pool` or `authToken`"},
      {R"({"sidecar":{"authToken":""}})", "sidecar.authToken must not be empty"},
      {R"({"sidecar":"p"})", R"(invalid type: string "p", expected struct SidecarJson)"},
      {R"({"permissions":{"fs":"Allow"}})", "data did not match any variant of untagged enum FsPermissions"},
      {R"({"permissions":"allow"})", R"(invalid type: string "allow", expected struct Permissions)"},
      {R"({"rootFilesystem":{"lowers":[{"kind":"other"}]}})",
       "data did not match any variant of untagged enum RootLowerInput"},
      {R"({"limits":{"wasm":5}})", "invalid type: integer `5`, expected struct WasmLimits"},
      {"null", "invalid type: null, expected struct VelkorConfigJson"},
      {"42", "invalid type: integer `42`, expected struct VelkorConfigJson"},
      {"[[],[],null,[],null,[],null,null,[],null,null,null,null]", "invalid length 13, expected fewer elements in array"},
      {"{} x", "syntax error at offset 3: trailing characters"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(outcome(text), want) << text;

  for (std::string_view blank : {"", " \t\r\n", "\u00a0\u3000"}) {
    auto parsed = parse_config(blank);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(**parsed, VelkorConfigJson{});
  }
  auto refused = parse_config(R"({"limits":null,"limits":{}})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(),
            (std::vector<std::string>{"velkor config JSON parse error", "duplicate field `limits`"}));
}

config::SharedSidecarPool pool_of(std::string_view text) {
  return std::get<config::SharedSidecarPool>(*VelkorConfigJson::deserialize(text)->to_velkor_config("plug-1").sidecar);
}

TEST(ActorConfig, TheSidecarIsAlwaysTheSharedPoolNamedByTheDocumentOrThePlugIn) {
  EXPECT_EQ(pool_of("{}"), (config::SharedSidecarPool{"plug-1", std::nullopt}));
  EXPECT_EQ(pool_of(R"({"sidecar":null})"), (config::SharedSidecarPool{"plug-1", std::nullopt}));
  EXPECT_EQ(pool_of(R"({"sidecar":{}})"), (config::SharedSidecarPool{std::nullopt, std::nullopt}));
  EXPECT_EQ(pool_of(R"({"sidecar":{"pool":null}})"), (config::SharedSidecarPool{std::nullopt, std::nullopt}));
  EXPECT_EQ(pool_of(R"({"sidecar":{"pool":""}})"), (config::SharedSidecarPool{"", std::nullopt}));
  EXPECT_EQ(pool_of(R"({"sidecar":["p","secret-token"]})"), (config::SharedSidecarPool{"p", "secret-token"}));
  EXPECT_EQ(pool_of(R"({"sidecar":{"authToken":null}})"), (config::SharedSidecarPool{std::nullopt, std::nullopt}));
  const auto token_of = [](std::string_view text) {
    return config::sidecar_auth_token(VelkorConfigJson::deserialize(text)->to_velkor_config("plug-1").sidecar);
  };
  EXPECT_EQ(token_of("{}"), "hostlink-guest");
  EXPECT_EQ(token_of(R"({"sidecar":{"authToken":"t"}})"), "t");
  EXPECT_EQ(token_of(R"({"sidecar":{"pool":"p"}})"), "hostlink-guest");
}

TEST(ActorConfig, TheConversionCopiesEveryKeyItSpeaksFor) {
  const auto document = *VelkorConfigJson::deserialize(
      R"({"software":[{"package":"a"},["b","2",{"agent":null}]],"packages":[{"packagePath":"/p"}],)"
      R"("packagesMountAt":"/pk","additionalInstructions":"be brief","loopbackExemptPorts":[3000,3000],)"
      R"("allowedNodeBuiltins":[],"permissions":{"env":"deny"},"mounts":[{"path":"/m","plugin":{"id":"p"}},)"
      R"(["/n",["q",{"k":1}],true]],"rootFilesystem":{"mode":"ephemeral"},"limits":{"http":{}}})");
  const config::VelkorConfig c = document.to_velkor_config("plug-1");
  EXPECT_EQ(c.software, (std::vector<config::SoftwareInput>{{"a", std::nullopt, config::SoftwareKind::WasmCommands},
                                                            {"b", "2", config::SoftwareKind::Agent}}));
  EXPECT_EQ(c.packages, std::vector<config::PackageRef>{{"/p"}});
  EXPECT_EQ(c.packages_mount_at, "/pk");
  EXPECT_EQ(c.additional_instructions, "be brief");
  EXPECT_EQ(c.loopback_exempt_ports, (std::vector<std::uint16_t>{3000, 3000}));
  EXPECT_EQ(c.allowed_node_builtins, std::vector<std::string>{});
  EXPECT_EQ(c.permissions, document.permissions);
  ASSERT_EQ(c.mounts.size(), 2u);
  EXPECT_EQ(std::get<config::NativeMount>(c.mounts[0]), (config::NativeMount{"/m", {"p", std::nullopt}, false}));
  EXPECT_EQ(std::get<config::NativeMount>(c.mounts[1]),
            (config::NativeMount{"/n", {"q", boost::json::object{{"k", 1}}}, true}));
  EXPECT_EQ(c.root_filesystem.mode, config::RootFilesystemMode::Ephemeral);
  EXPECT_EQ(c.limits, (config::VelkorLimits{.http = config::HttpLimits{}}));
  EXPECT_FALSE(c.sidecar_binary_path);
  EXPECT_FALSE(c.js_bridge);

  // An explicit mode keeps the configured root; a root left at its defaults becomes the actor's.
  EXPECT_EQ(actor_client_config(document, "plug-1", "/bin/sc").root_filesystem, c.root_filesystem);
  const config::VelkorConfig plain = actor_client_config(VelkorConfigJson{}, "plug-1", "");
  EXPECT_EQ(plain.root_filesystem, actor_default_root_filesystem());
  EXPECT_EQ(plain.sidecar_binary_path, "");
}

TEST(ActorConfig, AgentConfigsAreOnlyCountedInAWarningAtEveryConversion) {
  const auto with = *VelkorConfigJson::deserialize(R"({"agentConfigs":[{},{}]})");
  log::Capture capture(log::Filter::parse("warn"));
  const config::VelkorConfig c = with.to_velkor_config("plug-1");
  with.to_velkor_config("plug-1");
  VelkorConfigJson{}.to_velkor_config("plug-1");
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].message,
            "agentConfigs are not yet applied by the actor plugin; package agents will not be registered for sessions");
  EXPECT_EQ(events[0].fields, (std::vector<std::pair<std::string, std::string>>{{"count", "2"}}));
  EXPECT_EQ(vm_config::write(*client::serialize_create_vm_config_for_sidecar(c)),
            vm_config::write(*client::serialize_create_vm_config_for_sidecar(VelkorConfigJson{}.to_velkor_config("plug-1"))));
}

TEST(ActorConfig, TheDefaultDocumentGivesThisVmDocument) {
  const config::VelkorConfig c = actor_client_config(**parse_config(""), "plug-1", "/bin/sidecar");
  auto made = client::serialize_create_vm_config_for_sidecar(c);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(vm_config::write(*made),
            R"({"rootFilesystem":{"mode":"ephemeral","disableDefaultBaseLayer":false},)"
            R"("permissions":{"fs":"allow","network":{"default":"deny","rules":[{"mode":"allow","operations":["*"],)"
            R"("patterns":["api.anthropic.com","api.openai.com","generativelanguage.googleapis.com","api.mistral.ai"]}]},)"
            R"("childProcess":"allow","process":"allow","env":"allow","binding":"allow"},)"
            R"("nativeRoot":{"plugin":{"id":"js_bridge","config":{"mountId":"velkor-actor-root"}},"readOnly":false},)"
            R"("bootstrapCommands":["node","npm","npx","python","python3"]})");
}

}  // namespace
}  // namespace velkor::plugin
