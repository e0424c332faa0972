// The VM configuration document made from a client configuration: its exact text, the root
// filesystem and snapshot entries, permissions, limits, and the mount descriptors of the configure
// request.
#include "client/vm_document.h"
#include "codec/json.h"

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <gtest/gtest.h>

#include <string>

namespace velkor::client {
namespace {

using config::VelkorConfig;

// The network permission written when the configuration has none: deny by default, with one rule
// that allows the listed hosts. Kept as exact text, since the documents are compared character by
// character.
constexpr std::string_view kEgress =
    R"({"default":"deny","rules":[{"mode":"allow","operations":["*"],"patterns":["api.anthropic.com",)"
    R"("api.openai.com","generativelanguage.googleapis.com","api.mistral.ai"]}]})";
// Written into each document whatever the configuration says, and as its last member.
constexpr std::string_view kBootstrap = R"("bootstrapCommands":["node","npm","npx","python","python3"])";

// The permissions section of a configuration that sets none: the network is restricted and the
// other five groups are open. The order of the members matters to the comparisons.
std::string allow_but_network() {
  return R"("permissions":{"fs":"allow","network":)" + std::string(kEgress) +
         R"(,"childProcess":"allow","process":"allow","env":"allow","binding":"allow"})";
}

// Gives the document's text or else the error's, so that one comparison of strings covers success
// and failure in the tables below.
std::string document(const VelkorConfig& config) {
  auto made = serialize_create_vm_config_for_sidecar(config);
  return made ? vm_config::write(*made) : made.error().text();
}

// The text must be valid, as the result is used unchecked. Going through the reader lets the tests
// write roots as a client configuration spells them, in object or array form.
config::RootFilesystemConfig root(std::string_view json_text) { return *json::read<config::RootFilesystemConfig>(json_text); }

TEST(VmDocument, TheActorsDefaultRootGivesExactlyThisText) {
  VelkorConfig c;
  // A native root does not replace the rootFilesystem section: that one is still written with its
  // defaults, and the plugin goes into a nativeRoot member of its own.
  c.root_filesystem = root(R"({"type":"native","nativePlugin":{"id":"js_bridge","config":{"mountId":"velkor-actor-root"}}})");
  EXPECT_EQ(document(c), R"({"rootFilesystem":{"mode":"ephemeral","disableDefaultBaseLayer":false},)" + allow_but_network() +
                             R"(,"nativeRoot":{"plugin":{"id":"js_bridge","config":{"mountId":"velkor-actor-root"}},)"
                             R"("readOnly":false},)" + std::string(kBootstrap) + "}");
}

TEST(VmDocument, RootFilesystemsBecomeTheirSectionsOrFailWithTheirTexts) {
  // In the first row "read-only" shows up twice, as the mode and as the native root's readOnly
  // flag, and a plugin without a config gets an empty object. Layer kinds are renamed, and a
  // snapshot's entries are lifted out of their source wrapper. Type "native" and nativePlugin need
  // each other. The row with native lowers has no plugin either, so its text shows that lowers are
  // checked first.
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({"type":"native","mode":"read-only","nativePlugin":{"id":"p"}})",
       R"({"rootFilesystem":{"mode":"read-only","disableDefaultBaseLayer":false},)" + allow_but_network() +
           R"(,"nativeRoot":{"plugin":{"id":"p","config":{}},"readOnly":true},)" + std::string(kBootstrap) + "}"},
      {R"({"disableDefaultBaseLayer":true})",
       R"({"rootFilesystem":{"mode":"ephemeral","disableDefaultBaseLayer":true},)" + allow_but_network() + "," +
           std::string(kBootstrap) + "}"},
      {R"({"mode":"ephemeral","lowers":[{"kind":"bundled-base-filesystem"},)"
       R"({"kind":"snapshot-export","source":{"format":"f","filesystem":{"entries":[]}}}]})",
       R"({"rootFilesystem":{"mode":"ephemeral","disableDefaultBaseLayer":false,"lowers":[{"kind":"bundledBaseFilesystem"},)"
       R"({"kind":"snapshot","entries":[]}]},)" + allow_but_network() + "," + std::string(kBootstrap) + "}"},
      {R"({"type":"native","lowers":[["bundled-base-filesystem"]]})",
       "sidecar error: native root filesystems do not support rootFilesystem.lowers"},
      {R"({"type":"native"})", R"(sidecar error: rootFilesystem.nativePlugin is required for type "native")"},
      {R"({"nativePlugin":{"id":"p"}})", R"(sidecar error: rootFilesystem.nativePlugin requires type "native")"},
  };
  for (const auto& [configured, want] : cases) {
    VelkorConfig c;
    c.root_filesystem = root(configured);
    EXPECT_EQ(document(c), want) << configured;
  }
  // The table compares texts only; this makes sure that the error's kind is Sidecar as well.
  VelkorConfig c;
  c.root_filesystem = root(R"({"type":"native","lowers":[["bundled-base-filesystem"]]})");
  const auto* error = std::get_if<client_error::Sidecar>(&serialize_create_vm_config_for_sidecar(c).error().kind());
  ASSERT_NE(error, nullptr);
}

TEST(VmDocument, SnapshotEntryModesAreOctalAndFilesWithAnExecuteBitAreExecutable) {
  struct Case {
    std::string_view mode;
    config::DirEntryType type;
    std::string want;
  };
  using enum config::DirEntryType;
  // Digits are octal with or without the prefix: 644 is 6*64 + 4*8 + 4 = 420. The prefix is
  // stripped as often as it occurs, so 0o0o701 reads as 701, which is 449. One plus sign is taken,
  // a second is a bad digit. 37777777777 is 4294967295, the largest 32-bit value, and 40000000000
  // is one more and refused. Nothing left after the prefix counts as empty, while a lone sign
  // counts as a bad digit.
  const Case cases[] = {
      {"644", File, R"({"path":"/a","kind":"file","mode":420,"uid":1,"gid":2,"executable":false})"},
      {"0o755", File, R"({"path":"/a","kind":"file","mode":493,"uid":1,"gid":2,"executable":true})"},
      {"0o755", Directory, R"({"path":"/a","kind":"directory","mode":493,"uid":1,"gid":2,"executable":false})"},
      {"+755", Symlink, R"({"path":"/a","kind":"symlink","mode":493,"uid":1,"gid":2,"executable":false})"},
      {"0o0o701", File, R"({"path":"/a","kind":"file","mode":449,"uid":1,"gid":2,"executable":true})"},
      {"37777777777", File, R"({"path":"/a","kind":"file","mode":4294967295,"uid":1,"gid":2,"executable":true})"},
      {"0o", File, "sidecar error: invalid root filesystem mode 0o for /a: cannot parse integer from empty string"},
      {"", File, "sidecar error: invalid root filesystem mode  for /a: cannot parse integer from empty string"},
      {"0o8", File, "sidecar error: invalid root filesystem mode 0o8 for /a: invalid digit found in string"},
      {"-1", File, "sidecar error: invalid root filesystem mode -1 for /a: invalid digit found in string"},
      {"+", File, "sidecar error: invalid root filesystem mode + for /a: invalid digit found in string"},
      {"++7", File, "sidecar error: invalid root filesystem mode ++7 for /a: invalid digit found in string"},
      {"40000000000", File,
       "sidecar error: invalid root filesystem mode 40000000000 for /a: number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    // Content, encoding and target are unset here, and the wanted texts have no member for them,
    // not even a null.
    const config::FilesystemEntry entry{"/a", c.type, std::string(c.mode), 1, 2, {}, {}, {}};
    auto made = serialize_filesystem_entry_config_for_sidecar(entry);
    EXPECT_EQ(made ? json::to_string(*made) : made.error().text(), c.want) << c.mode;
  }
  // Content, encoding and target pass as they are; the first bad entry of a layer stops the document.
  const config::FilesystemEntry link{"/l", Symlink, "777", 0, 0, "c", config::FilesystemEntryEncoding::Utf8, "/t"};
  // Mode 777 is 511 in decimal and has execute bits, yet executable is false, because the entry is
  // a symlink and not a file.
  EXPECT_EQ(json::to_string(*serialize_filesystem_entry_config_for_sidecar(link)),
            R"({"path":"/l","kind":"symlink","mode":511,"uid":0,"gid":0,"content":"c","encoding":"utf8","target":"/t","executable":false})");
  VelkorConfig c;
  // The layer in array form, with members given by position: an entry is path, type, mode, uid and
  // gid. The digit 9 is not octal, so the good entry before it does not save the document.
  c.root_filesystem = root(R"({"lowers":[["snapshot-export",["f",[[["/ok","file","644",0,0],["/bad","file","9",0,0]]]]]]})");
  EXPECT_EQ(document(c), "sidecar error: invalid root filesystem mode 9 for /bad: invalid digit found in string");
}

TEST(VmDocument, PermissionsPortsAndBuiltinsTakeTheirPlaces) {
  VelkorConfig c;
  // A missing list and an empty one differ: the first rule names no operations or paths and gets
  // the wildcards, while the second rule's empty operations list is not filled in but left out of
  // the document.
  c.permissions = *json::read<config::Permissions>(
      R"({"fs":{"rules":[{"mode":"deny"},{"mode":"allow","operations":[],"paths":["/w"]}]}})");
  // Repeated ports are passed on as they are, not merged.
  c.loopback_exempt_ports = {8080, 8080};
  // A list that is set but empty still produces the jsRuntime section; only an unset one leaves it
  // out, as in the tests above.
  c.allowed_node_builtins = std::vector<std::string>{};
  EXPECT_EQ(document(c),
            R"({"rootFilesystem":{"mode":"ephemeral","disableDefaultBaseLayer":false},)"
            R"("permissions":{"fs":{"rules":[{"mode":"deny","operations":["*"],"paths":["**"]},{"mode":"allow","paths":["/w"]}]},)"
            R"("network":)" + std::string(kEgress) +
                R"(,"childProcess":"allow","process":"allow","env":"allow","binding":"allow"},)"
                R"("loopbackExemptPorts":[8080,8080],"jsRuntime":{"platform":"node","moduleResolution":"node","allowedBuiltins":[]},)" +
                std::string(kBootstrap) + "}");
  // A configured network permission takes the place of the default one as a whole, so none of the
  // default's hosts remain. Groups that are not named keep "allow".
  c.permissions = *json::read<config::Permissions>(R"({"network":{"default":"allow","rules":[]},"env":"deny"})");
  // Unlike the empty list of builtins, an empty list of ports leaves its member out.
  c.loopback_exempt_ports.clear();
  c.allowed_node_builtins = std::vector<std::string>{"fs", "path"};
  EXPECT_EQ(document(c),
            R"({"rootFilesystem":{"mode":"ephemeral","disableDefaultBaseLayer":false},)"
            R"("permissions":{"fs":"allow","network":{"default":"allow","rules":[]},"childProcess":"allow","process":"allow",)"
            R"("env":"deny","binding":"allow"},"jsRuntime":{"platform":"node","moduleResolution":"node","allowedBuiltins":["fs","path"]},)" +
                std::string(kBootstrap) + "}");
}

// The limits are set here even for "{}", so on success the document has them and they can be
// written out by themselves.
std::string limits_member(std::string_view configured) {
  VelkorConfig c;
  c.limits = *json::read<config::VelkorLimits>(configured);
  auto made = serialize_create_vm_config_for_sidecar(c);
  if (!made) return made.error().text();
  return json::to_string(*made->limits);
}

TEST(VmDocument, LimitsPassByNameOnlyWhereSet) {
  // Unset limits give no member at all, while an empty object gives an empty one. The same holds
  // for a group inside, and a limit of 0 counts as set.
  EXPECT_EQ(document(VelkorConfig{}).find("\"limits\""), std::string::npos);
  EXPECT_EQ(limits_member("{}"), "{}");
  // The groups come out in the document's own order, not in that of the input.
  EXPECT_EQ(limits_member(R"({"tools":{},"resources":{"maxProcesses":0}})"), R"({"resources":{"maxProcesses":0},"tools":{}})");
  // This is 2^64 - 1, which a detour through a floating-point number would not keep exactly.
  EXPECT_EQ(limits_member(R"({"wasm":{"capturedOutputLimitBytes":18446744073709551615}})"),
            R"({"wasm":{"capturedOutputLimitBytes":18446744073709551615}})");
  VelkorConfig c;
  c.limits = *json::read<config::VelkorLimits>(R"({"http":{}})");
  EXPECT_NE(document(c).find(R"(},"limits":{"http":{}},"bootstrapCommands")"), std::string::npos) << document(c);

  // Every client key set: the groups and keys in their order, without the two keys the client lacks.
  config::VelkorLimits all;
  std::uint64_t n = 0;
  // Walks the group's described public members in their order and gives each the next number.
  // Because no two limits share a value, a limit copied to the wrong key shows up in the text. A
  // new key is filled without a change here, but the total and the numbers below must then be
  // adjusted.
  auto fill = [&n](auto& group) {
    boost::mp11::mp_for_each<boost::describe::describe_members<std::remove_cvref_t<decltype(group)>,
                                                               boost::describe::mod_public>>(
        [&](auto d) { group.*d.pointer = ++n; });
  };
  // The order of these calls decides the numbers checked below: resources take 1 to 20, http takes
  // 21, and wasm, the last, takes 47 to 51.
  fill(all.resources.emplace());
  fill(all.http.emplace());
  fill(all.tools.emplace());
  fill(all.plugins.emplace());
  fill(all.acp.emplace());
  fill(all.js_runtime.emplace());
  fill(all.python.emplace());
  fill(all.wasm.emplace());
  EXPECT_EQ(n, 51u);
  auto derived = vm_limits_config(all);
  ASSERT_TRUE(derived && *derived);
  const std::string written = json::to_string(**derived);
  // The client's limits and the document's must give the same text, so a key lost, renamed or
  // moved on the way breaks this.
  EXPECT_EQ(written, json::to_string(all));
  EXPECT_TRUE(written.starts_with(R"({"resources":{"cpuCount":1,)")) << written;
  EXPECT_NE(written.find(R"("maxReaddirEntries":17,"maxWasmFuel":18,)"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("maxWasmStackBytes":20},"http":{"maxFetchResponseBytes":21},"tools":)"), std::string::npos);
  EXPECT_TRUE(written.ends_with(R"("wasm":{"maxModuleFileBytes":47,"capturedOutputLimitBytes":48,"syncReadLimitBytes":49,)"
                                R"("prewarmTimeoutMs":50,"runnerHeapLimitMb":51}})"))
      << written;
  // The document's type also has maxRecursiveFsDepth and maxRecursiveFsEntries. Nothing in the
  // client can set them, so they must be left out and not written as null.
  EXPECT_EQ(written.find("Recursive"), std::string::npos);
}

TEST(VmLimitsConfig, ReadingAdmitsOnlyTheDocumentsKeys) {
  // Null means unset, for a group and for a limit. In array form position decides: [null,7] sets
  // the second acp key, and nine elements are too many for eight groups even if all are null. A
  // repeated key is refused although its second value is null. The unknown-key text depends on how
  // many keys there are: one is named alone, two are joined by "or", and more are listed after
  // "one of".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"resources":{"maxRecursiveFsDepth":3,"maxRecursiveFsEntries":null}})", R"({"resources":{"maxRecursiveFsDepth":3}})"},
      {R"([{"cpuCount":1},{},{"maxToolTimeoutMs":2}])", R"({"resources":{"cpuCount":1},"http":{},"tools":{"maxToolTimeoutMs":2}})"},
      {R"({"wasm":null,"acp":[null,7]})", R"({"acp":{"stdoutBufferByteLimit":7}})"},
      {R"({"http":{"maxFetch":1}})", "unknown field `maxFetch`, expected `maxFetchResponseBytes`"},
      {R"({"acp":{"x":1}})", "unknown field `x`, expected `maxReadLineBytes` or `stdoutBufferByteLimit`"},
      {R"({"gpu":{}})",
       "unknown field `gpu`, expected one of `resources`, `http`, `tools`, `plugins`, `acp`, `jsRuntime`, `python`, `wasm`"},
      {R"({"http":{},"http":null})", "duplicate field `http`"},
      {R"([null,null,null,null,null,null,null,null,null])", "invalid length 9, expected fewer elements in array"},
      {R"({"resources":{"cpuCount":-1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"resources":{"cpuCount":1.5}})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"wasm":5})", "invalid type: integer `5`, expected struct WasmLimitsConfig"},
      {R"(true)", "invalid type: boolean `true`, expected struct VmLimitsConfig"},
  };
  for (const auto& [text, want] : cases) {
    auto read = json::read<vm_config::VmLimitsConfig>(text);
    EXPECT_EQ(read ? json::to_string(*read) : read.error().text(), want) << text;
  }
}

TEST(VmDocument, OnlyNativeMountsBecomeMountDescriptors) {
  VelkorConfig c;
  // The flag comes last in the client's mount and second in the descriptor. The descriptor carries
  // the plugin's config as JSON text: "{}" when unset, otherwise with sorted keys, so
  // {"b":1,"a":null} becomes {"a":null,"b":1}.
  c.mounts.emplace_back(config::NativeMount{"/data", {"p", std::nullopt}, true});
  c.mounts.emplace_back(config::NativeMount{"/cfg", {"q", boost::json::object{{"b", 1}, {"a", nullptr}}}, false});
  auto mounts = serialize_mounts(c);
  ASSERT_TRUE(mounts) << mounts.error().text();
  ASSERT_EQ(mounts->size(), 2u);
  EXPECT_EQ((*mounts)[0], (sidecar::MountDescriptor{"/data", true, {"p", "{}"}}));
  EXPECT_EQ((*mounts)[1], (sidecar::MountDescriptor{"/cfg", false, {"q", R"({"a":null,"b":1})"}}));
  // One unsupported mount fails the whole list, even after two good ones.
  c.mounts.emplace_back(config::PlainMount{"/plain", nullptr});
  EXPECT_EQ(serialize_mounts(c).error().text(), "sidecar error: plain mounts cannot be configured during client VM creation");
  // Takes the plain mount's place, since the error names the first unsupported mount and the plain
  // one would otherwise hide this.
  c.mounts.back() = config::OverlayMount{"/o", {}};
  EXPECT_EQ(serialize_mounts(c).error().text(), "sidecar error: overlay mounts cannot be configured during client VM creation");
}

}  // namespace
}  // namespace velkor::client
