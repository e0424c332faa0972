// The client configuration's records as the actor's document gives them: permissions, the root
// filesystem and limits, read by their own rules, and the permission policy the sidecar receives.
#include "client/client_config.h"
#include "codec/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace velkor::config {
namespace {

// Folds success and failure into one string, so that a table can hold both kinds of case side by
// side.
template <class T>
std::string outcome(std::string_view text) {
  auto read = json::read<T>(text);
  return read ? "read" : read.error().text();
}

// A scope that fits no variant gives just this text, whatever was wrong inside it, so the cases
// that expect it cannot tell a bad mode from a missing rule list.
constexpr std::string_view kNoFs = "data did not match any variant of untagged enum FsPermissions";
constexpr std::string_view kNoPattern = "data did not match any variant of untagged enum PatternPermissions";
constexpr std::string_view kNoLower = "data did not match any variant of untagged enum RootLowerInput";

TEST(PermissionsConfig, ScopesReadAsAModeOrARuleSetAndFailAsOneMessage) {
  // Each record reads from an object or, by position, from an array:
  // [null,[["allow",["read"],["/a"]]]] is no default and one rule of mode, operations and paths.
  // Null means unset, short arrays leave the rest unset, and unknown keys are passed over. A
  // seventh element is refused, since there are six scopes. Mistakes on the outer level, such as a
  // repeated `fs`, keep their own message; those within a scope do not.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"fs":"allow","network":"deny"})", "read"},
      {R"({"fs":{"deny":null}})", "read"},
      {R"({"fs":{"rules":[]}})", "read"},
      {R"({"fs":{"default":null,"rules":[{"mode":"deny"}],"note":1}})", "read"},
      {R"({"fs":[null,[["allow",["read"],["/a"]]]]})", "read"},
      {R"({"netwrok":"deny","fs":null})", "read"},
      {R"(["allow","deny"])", "read"},
      {R"([null,null,null,null,null,null])", "read"},
      {R"({"fs":"Allow"})", kNoFs},
      {R"({"fs":"ask"})", kNoFs},
      {R"({"fs":0})", kNoFs},
      {R"({"fs":{"deny":1}})", kNoFs},
      {R"({"fs":{"default":"allow"}})", kNoFs},
      {R"({"fs":{"rules":[{"paths":["/"]}]}})", kNoFs},
      {R"({"fs":{"rules":[{"mode":"ask"}]}})", kNoFs},
      {R"({"fs":{"rules":[{"mode":"allow","mode":"deny"}]}})", kNoFs},
      {R"({"fs":{"rules":[[]]}})", kNoFs},
      {R"({"fs":{"rules":[["allow",null,null,null]]}})", kNoFs},
      {R"({"env":{"rules":[{"mode":"allow","patterns":"x"}]}})", kNoPattern},
      {R"({"binding":"yes"})", kNoPattern},
      {R"({"fs":"allow","fs":"deny"})", "duplicate field `fs`"},
      {R"([null,null,null,null,null,null,null])", "invalid length 7, expected fewer elements in array"},
      {R"("allow")", R"(invalid type: string "allow", expected struct Permissions)"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(outcome<Permissions>(text), want) << text;
}

// The scope expected where a single mode covers every operation and pattern.
sidecar::PatternPermissionScope pattern_mode(sidecar::PermissionMode mode) { return {sidecar::Mode{mode}}; }

// No configuration, an empty one and one with only unknown keys must all give the same policy.
TEST(PermissionsPolicy, WhatIsNotConfiguredIsAllowedButTheNetworkKeepsItsDefaultEgress) {
  const sidecar::PermissionsPolicy open = permissions_policy(std::nullopt);
  EXPECT_EQ(open.fs, (sidecar::FsPermissionScope{sidecar::Mode{sidecar::PermissionMode::Allow}}));
  EXPECT_EQ(open.network, default_network_egress_scope());
  // The network is left out of this loop because its unconfigured value is a rule set, not the
  // plain Allow mode.
  for (const auto& scope : {open.child_process, open.process, open.env, open.binding})
    EXPECT_EQ(scope, pattern_mode(sidecar::PermissionMode::Allow));
  EXPECT_EQ(permissions_policy(Permissions{}), open);
  // A key that is not known is dropped when read, so its "deny" reaches no scope and the policy
  // equals the unconfigured one.
  EXPECT_EQ(permissions_policy(*json::read<Permissions>(R"({"misspelt":"deny"})")), open);

  // The default egress denies unless a rule matches, and its single rule allows all operations for
  // the listed hosts. The patterns are compared in order, so the list has to be passed on unsorted
  // and entire.
  const sidecar::PatternPermissionScope scope = default_network_egress_scope();
  const auto& egress = std::get<sidecar::PatternPermissionRuleSet>(scope.value);
  EXPECT_EQ(egress.default_, sidecar::PermissionMode::Deny);
  ASSERT_EQ(egress.rules.size(), 1u);
  EXPECT_EQ(egress.rules[0].mode, sidecar::PermissionMode::Allow);
  EXPECT_EQ(egress.rules[0].operations, std::vector<std::string>{"*"});
  EXPECT_EQ(egress.rules[0].patterns, std::vector<std::string>(kDefaultNetworkEgressHosts.begin(),
                                                               kDefaultNetworkEgressHosts.end()));
}

TEST(PermissionsPolicy, ConfiguredScopesKeepTheirModeDefaultAndRulesWithWildcardsForAbsentLists) {
  // An absent list and an empty one differ. The first fs rule names neither operations nor paths
  // and gets {"*"} and {"**"}; the second gives "operations":[] and keeps it empty. An absent
  // default also stays absent and is not filled in with a mode.
  const auto policy = permissions_policy(*json::read<Permissions>(
      R"({"fs":{"rules":[{"mode":"deny"},{"mode":"allow","operations":[],"paths":["/w"]}]},)"
      R"("network":"allow","childProcess":{"default":"deny","rules":[]},"process":{"deny":null}})"));
  const auto& fs = std::get<sidecar::FsPermissionRuleSet>(policy.fs->value);
  EXPECT_EQ(fs.default_, std::nullopt);
  ASSERT_EQ(fs.rules.size(), 2u);
  EXPECT_EQ(fs.rules[0], (sidecar::FsPermissionRule{sidecar::PermissionMode::Deny, {"*"}, {"**"}}));
  EXPECT_EQ(fs.rules[1], (sidecar::FsPermissionRule{sidecar::PermissionMode::Allow, {}, {"/w"}}));
  EXPECT_EQ(policy.network, pattern_mode(sidecar::PermissionMode::Allow));
  // A default with no rules is still sent as a rule set; it is not reduced to the plain mode Deny.
  EXPECT_EQ(policy.child_process,
            (sidecar::PatternPermissionScope{sidecar::PatternPermissionRuleSet{sidecar::PermissionMode::Deny, {}}}));
  // {"deny":null} is the map spelling of the bare string "deny", so both end as the same mode.
  EXPECT_EQ(policy.process, pattern_mode(sidecar::PermissionMode::Deny));
  EXPECT_EQ(policy.env, pattern_mode(sidecar::PermissionMode::Allow));
  // A network rule set is sent as configured, the default egress not merged into it.
  const auto empty_network = permissions_policy(*json::read<Permissions>(R"({"network":{"rules":[]}})"));
  EXPECT_EQ(empty_network.network, (sidecar::PatternPermissionScope{sidecar::PatternPermissionRuleSet{}}));
}

TEST(RootFilesystemConfig, ReadsByItsRulesAndFailsInsideALayerAsOneMessage) {
  // Opens a document's snapshot layer as far as the entries' bracket. A case appends one entry and
  // then ]}}}]}, which closes the entries, filesystem, source, layer, `lowers` and the document,
  // in that order.
  const std::string snapshot = R"({"kind":"snapshot-export","source":{"format":"x","filesystem":{"entries":[)";
  // Outside the layers an error names its field or type; inside `lowers` each failure becomes
  // kNoLower. A layer's kind may be a number: 0 reads without a source, as the bundled base does,
  // while 1 does not. An entry needs its uid, and its mode must be a string, so 644 without quotes
  // is refused. Null is no substitute for an absent `type`, which has to be an enum value when the
  // key is there.
  const std::pair<std::string, std::string_view> cases[] = {
      {R"({})", "read"},
      {R"({"type":{"native":null},"nativePlugin":{"id":"p"}})", "read"},
      {R"({"nativePlugin":["p",{"a":1}]})", "read"},
      {R"(["native"])", "read"},
      {R"({"lowers":[{"kind":"bundled-base-filesystem","extra":1}]})", "read"},
      {R"({"lowers":[["bundled-base-filesystem"]]})", "read"},
      {R"({"lowers":[{"kind":0}]})", "read"},
      {R"({"lowers":[["snapshot-export",["f",[[]]]]]})", "read"},
      {R"({"lowers":[)" + snapshot + R"({"path":"/a","type":"directory","mode":"644","uid":0,"gid":0,"content":"c"}]}}}]})",
       "read"},
      {R"({"nativePlugin":{}})", "missing field `id`"},
      {R"({"nativePlugin":[]})", "invalid length 0, expected struct MountPlugin with 2 elements"},
      {R"({"nativePlugin":"p"})", R"(invalid type: string "p", expected struct MountPlugin)"},
      {R"({"type":"Native"})", "unknown variant `Native`, expected `overlay` or `native`"},
      {R"({"mode":"read-only","mode":"ephemeral"})", "duplicate field `mode`"},
      {R"({"type":null})", "invalid type: null, expected enum RootFilesystemKind"},
      {R"({"disableDefaultBaseLayer":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"lowers":{}})", "invalid type: map, expected a sequence"},
      {R"(5)", "invalid type: integer `5`, expected struct RootFilesystemConfig"},
      {R"({"lowers":[["bundled-base-filesystem",1]]})", kNoLower},
      {R"({"lowers":[[]]})", kNoLower},
      {R"({"lowers":[{"kind":1}]})", kNoLower},
      {R"({"lowers":[{"kind":"bundled-base-filesystem","kind":"bundled-base-filesystem"}]})", kNoLower},
      {R"({"lowers":[{"kind":"snapshot-export"}]})", kNoLower},
      {R"({"lowers":[{"kind":"other"}]})", kNoLower},
      {R"({"lowers":[)" + snapshot + R"({"path":"/a","type":"file","mode":"644","gid":0}]}}}]})", kNoLower},
      {R"({"lowers":[)" + snapshot + R"({"path":"/a","type":"file","mode":644,"uid":0,"gid":0}]}}}]})", kNoLower},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(outcome<RootFilesystemConfig>(text), want) << text;

  EXPECT_EQ(*json::read<RootFilesystemConfig>("{}"), RootFilesystemConfig{});
  // A null config equals an absent one, and the unknown `note` leaves no trace in the plugin.
  const auto plugin = *json::read<RootFilesystemConfig>(R"({"nativePlugin":{"id":"p","config":null,"note":1}})");
  EXPECT_EQ(plugin.native_plugin, (MountPlugin{"p", std::nullopt}));
  EXPECT_EQ(json::read<RootFilesystemConfig>(R"(["native"])")->type, RootFilesystemKind::Native);

  // Layers keep their order. The base layer's stray `source` is ignored, the mode stays the text
  // "0o644" without conversion, null content becomes no content, and the encoding is given in its
  // map spelling.
  const auto layers = *json::read<RootFilesystemConfig>(
      R"({"lowers":[{"kind":"bundled-base-filesystem","source":{}},)" + snapshot +
      R"({"path":"/a","type":"file","mode":"0o644","uid":1,"gid":2,"content":null,"encoding":{"base64":null}}]}}}]})");
  ASSERT_EQ(layers.lowers.size(), 2u);
  EXPECT_TRUE(layers.lowers[0].is_base_layer());
  const FilesystemEntry& entry = layers.lowers[1].snapshot()->source.filesystem.entries.at(0);
  EXPECT_EQ(entry, (FilesystemEntry{"/a", DirEntryType::File, "0o644", 1, 2, std::nullopt,
                                    FilesystemEntryEncoding::Base64, std::nullopt}));
}

TEST(VelkorLimits, ReadsOptionalUnsignedKeysByGroupAndWritesOnlyWhatIsSet) {
  // A limit that reads is written back, and the second column is that output. Zero is a set value
  // and stays, null is dropped, and a group that was given empty stays as {}. Keys match by case,
  // so "Resources" and "maxprocesses" vanish like any unknown key, whatever is nested below them.
  // A repeated key fails even if its first value was null. The largest value, 2^64 - 1, must come
  // back digit for digit, which a detour through a double would not manage.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"resources":{"maxProcesses":0,"maxOpenFds":null}})", R"({"resources":{"maxProcesses":0}})"},
      {R"({})", "{}"},
      {R"([])", "{}"},
      {R"({"http":{}})", R"({"http":{}})"},
      {R"({"acp":[null,4096]})", R"({"acp":{"stdoutBufferByteLimit":4096}})"},
      {R"([{"cpuCount":2}])", R"({"resources":{"cpuCount":2}})"},
      {R"({"wasm":{"capturedOutputLimitBytes":18446744073709551615}})",
       R"({"wasm":{"capturedOutputLimitBytes":18446744073709551615}})"},
      {R"({"jsRuntime":{"capturedOutputLimitBytes":1}})", R"({"jsRuntime":{"capturedOutputLimitBytes":1}})"},
      {R"({"Resources":{"cpuCount":1},"resources":{"maxprocesses":1,"maxRecursiveFsDepth":3,"x":{"a":[1,{}]},"cpuCount":4}})",
       R"({"resources":{"cpuCount":4}})"},
      {R"({"http":null,"http":{}})", "duplicate field `http`"},
      {R"({"tools":{"maxToolTimeoutMs":1,"maxToolTimeoutMs":2}})", "duplicate field `maxToolTimeoutMs`"},
      {R"({"http":[1,2]})", "invalid length 2, expected fewer elements in array"},
      {R"([null,null,null,null,null,null,null,null,null])", "invalid length 9, expected fewer elements in array"},
      {R"({"wasm":5})", "invalid type: integer `5`, expected struct WasmLimits"},
      {R"("limits")", R"(invalid type: string "limits", expected struct VelkorLimits)"},
  };
  for (const auto& [text, want] : cases) {
    auto read = json::read<VelkorLimits>(text);
    EXPECT_EQ(read ? json::to_string(*read) : read.error().text(), want) << text;
  }
  // 18446744073709551616 is one past the largest u64. 1e3 is refused although its value is whole,
  // and so is -0. Here only the refusal counts; the two checks after the loop fix the wording for
  // a negative and a fractional number.
  for (std::string_view refused : {"18446744073709551616", "-1", "-0", "1.5", "1e3", R"("5")", "true"}) {
    const std::string text = R"({"python":{"maxOldSpaceMb":)" + std::string(refused) + "}}";
    EXPECT_NE(outcome<VelkorLimits>(text), "read") << refused;
  }
  EXPECT_EQ(outcome<VelkorLimits>(R"({"python":{"maxOldSpaceMb":-1}})"),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(outcome<VelkorLimits>(R"({"python":{"maxOldSpaceMb":1.5}})"),
            "invalid type: floating point `1.5`, expected u64");
}

}  // namespace
}  // namespace velkor::config
