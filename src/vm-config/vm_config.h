// The VM configuration document: the JSON text a VM creation request carries, telling the sidecar
// how to build the VM (root filesystem and lower layers, permissions, limits, native root plugin,
// exempt ports, JavaScript runtime, start-up commands).
//
// Plain values with a writer only: the client never reads such a document. Written as compact JSON,
// members in declaration order; a member that is absent (or an empty list where so marked) is left
// out, never written as null. The client derives it from its configuration in client/vm_document.h.
#pragma once

#include "codec/record.h"
#include "vm-config/limits.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velkor::vm_config {

enum class RootFilesystemMode { Ephemeral, ReadOnly };
// The case style matters for the second name only: `ReadOnly` becomes "read-only", where the
// lower-case style of the other enums would give "readonly".
VELKOR_ENUM(RootFilesystemMode, codec::kebab_case, Ephemeral, ReadOnly)

enum class RootFilesystemEntryKind { File, Directory, Symlink };
VELKOR_ENUM(RootFilesystemEntryKind, codec::lower_case, File, Directory, Symlink)

enum class RootFilesystemEntryEncoding { Utf8, Base64 };
VELKOR_ENUM(RootFilesystemEntryEncoding, codec::lower_case, Utf8, Base64)

struct RootFilesystemEntry {
  std::string path;
  RootFilesystemEntryKind kind = RootFilesystemEntryKind::File;
  // Written as a plain JSON number, hence in decimal: 0644 in C++ source appears as 420 in the
  // document.
  std::optional<std::uint32_t> mode;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::optional<std::string> content;
  std::optional<RootFilesystemEntryEncoding> encoding;
  std::optional<std::string> target;
  bool executable = false;
  friend bool operator==(const RootFilesystemEntry&, const RootFilesystemEntry&) = default;
};
// `kind` and `executable` have no absent state and are written even at their defaults: an entry
// with only the path "/a" gives {"path":"/a","kind":"file","executable":false}. No key style is
// set, which makes no difference while each member name is a single word.
VELKOR_RECORD(RootFilesystemEntry, (path, kind, mode, uid, gid, content, encoding, target, executable),
              codec::all_omit_absent)

struct BundledBaseFilesystemLower {
  friend bool operator==(const BundledBaseFilesystemLower&, const BundledBaseFilesystemLower&) = default;
};
// Has no members of its own; as a lower layer it comes out as its tag alone,
// {"kind":"bundledBaseFilesystem"}.
VELKOR_RECORD(BundledBaseFilesystemLower, ())

// `entries` is written also when empty.
struct SnapshotLower {
  std::vector<RootFilesystemEntry> entries;
  friend bool operator==(const SnapshotLower&, const SnapshotLower&) = default;
};
VELKOR_RECORD(SnapshotLower, (entries))

struct RootFilesystemLowerDescriptor {
  std::variant<BundledBaseFilesystemLower, SnapshotLower> value;
  friend bool operator==(const RootFilesystemLowerDescriptor&, const RootFilesystemLowerDescriptor&) = default;
};
// The tags are matched to the variant's alternatives by position, so both lists must keep the same
// order. The tag sits beside the members of the chosen alternative: an empty snapshot is
// {"kind":"snapshot","entries":[]}. A default-constructed descriptor holds the first alternative,
// the bundled base.
VELKOR_UNION(RootFilesystemLowerDescriptor, codec::internally_tagged("kind"), "bundledBaseFilesystem", "snapshot")

struct RootFilesystemConfig {
  RootFilesystemMode mode = RootFilesystemMode::Ephemeral;
  bool disable_default_base_layer = false;
  std::vector<RootFilesystemLowerDescriptor> lowers;
  std::vector<RootFilesystemEntry> bootstrap_entries;
  friend bool operator==(const RootFilesystemConfig&, const RootFilesystemConfig&) = default;
};
// The options name the C++ member, not the written key: "bootstrap_entries" here is
// "bootstrapEntries" in the text. At its defaults the record gives
// {"mode":"ephemeral","disableDefaultBaseLayer":false}.
VELKOR_RECORD(RootFilesystemConfig, (mode, disable_default_base_layer, lowers, bootstrap_entries), codec::camel_case,
              codec::omit_empty("lowers"), codec::omit_empty("bootstrap_entries"))

enum class PermissionMode { Allow, Ask, Deny };
VELKOR_ENUM(PermissionMode, codec::lower_case, Allow, Ask, Deny)

struct FsPermissionRule {
  // A rule that is not given a mode allows; code that builds a restricting rule has to set this.
  PermissionMode mode = PermissionMode::Allow;
  std::vector<std::string> operations;
  std::vector<std::string> paths;
  friend bool operator==(const FsPermissionRule&, const FsPermissionRule&) = default;
};
// A rule with both lists empty shrinks to its mode, such as {"mode":"deny"}, so the reader of the
// document cannot tell an empty list from a missing one.
VELKOR_RECORD(FsPermissionRule, (mode, operations, paths), codec::omit_empty("operations"), codec::omit_empty("paths"))

struct PatternPermissionRule {
  PermissionMode mode = PermissionMode::Allow;
  std::vector<std::string> operations;
  std::vector<std::string> patterns;
  friend bool operator==(const PatternPermissionRule&, const PatternPermissionRule&) = default;
};
VELKOR_RECORD(PatternPermissionRule, (mode, operations, patterns), codec::omit_empty("operations"),
              codec::omit_empty("patterns"))

// `rules` is written also when empty.
struct FsPermissionRuleSet {
  // The trailing underscore is there because `default` is a C++ keyword; the record description
  // below gives the key its plain name.
  std::optional<PermissionMode> default_;
  std::vector<FsPermissionRule> rules;
  friend bool operator==(const FsPermissionRuleSet&, const FsPermissionRuleSet&) = default;
};
// A set with default `Deny` and no rules is {"default":"deny","rules":[]}; without a default it is
// {"rules":[]}.
VELKOR_RECORD(FsPermissionRuleSet, (default_, rules), codec::key("default_", "default"), codec::omit_absent("default_"))

struct PatternPermissionRuleSet {
  std::optional<PermissionMode> default_;
  std::vector<PatternPermissionRule> rules;
  friend bool operator==(const PatternPermissionRuleSet&, const PatternPermissionRuleSet&) = default;
};
VELKOR_RECORD(PatternPermissionRuleSet, (default_, rules), codec::key("default_", "default"),
              codec::omit_absent("default_"))

// A mode alone is written as its text.
struct FsPermissionScope {
  // A default-constructed scope holds the first alternative with its zero value, which is
  // `PermissionMode::Allow`. Reordering that enum or this variant would change what an unfilled
  // scope grants.
  std::variant<PermissionMode, FsPermissionRuleSet> value;
  friend bool operator==(const FsPermissionScope&, const FsPermissionScope&) = default;
};
// No tag is written, so the JSON shape alone tells the alternatives apart: "ask" is a mode, an
// object is a rule set. A further alternative would need a shape of its own.
VELKOR_UNION(FsPermissionScope, codec::untagged)

struct PatternPermissionScope {
  std::variant<PermissionMode, PatternPermissionRuleSet> value;
  friend bool operator==(const PatternPermissionScope&, const PatternPermissionScope&) = default;
};
VELKOR_UNION(PatternPermissionScope, codec::untagged)

struct PermissionsPolicy {
  // An absent scope leaves its key out and so states nothing, which is not the same as a scope
  // that holds `Allow` and is written as "allow".
  std::optional<FsPermissionScope> fs;
  std::optional<PatternPermissionScope> network;
  std::optional<PatternPermissionScope> child_process;
  std::optional<PatternPermissionScope> process;
  std::optional<PatternPermissionScope> env;
  std::optional<PatternPermissionScope> binding;
  friend bool operator==(const PermissionsPolicy&, const PermissionsPolicy&) = default;
};
VELKOR_RECORD(PermissionsPolicy, (fs, network, child_process, process, env, binding), codec::camel_case,
              codec::all_omit_absent)

struct VmDnsConfig {
  std::vector<std::string> name_servers;
  // The map keeps its keys sorted, so equal overrides give the same text whatever order they were
  // added in.
  std::map<std::string, std::vector<std::string>> overrides;
  friend bool operator==(const VmDnsConfig&, const VmDnsConfig&) = default;
};
VELKOR_RECORD(VmDnsConfig, (name_servers, overrides), codec::camel_case, codec::omit_empty("name_servers"),
              codec::omit_empty("overrides"))

// `config` is left out when it is absent (JSON null counts as absent).
struct NativeRootPlugin {
  std::string id;
  // An unset value and a set JSON null are written alike, yet the comparison below treats them as
  // different.
  std::optional<boost::json::value> config;
  friend bool operator==(const NativeRootPlugin&, const NativeRootPlugin&) = default;
};
VELKOR_RECORD(NativeRootPlugin, (id, config), codec::omit_absent("config"))

struct NativeRootFilesystemConfig {
  NativeRootPlugin plugin;
  bool read_only = false;
  friend bool operator==(const NativeRootFilesystemConfig&, const NativeRootFilesystemConfig&) = default;
};
// `read_only` carries no omit option, so "readOnly" is written also when false.
VELKOR_RECORD(NativeRootFilesystemConfig, (plugin, read_only), codec::camel_case)

struct ListenConfig {
  std::optional<std::uint16_t> port_min;
  std::optional<std::uint16_t> port_max;
  // Three states: unset leaves the key out, while false and true are both written.
  std::optional<bool> allow_privileged;
  friend bool operator==(const ListenConfig&, const ListenConfig&) = default;
};
VELKOR_RECORD(ListenConfig, (port_min, port_max, allow_privileged), codec::camel_case, codec::all_omit_absent)

enum class JsPlatform { Node, Browser, Neutral, Bare };
VELKOR_ENUM(JsPlatform, codec::lower_case, Node, Browser, Neutral, Bare)

enum class JsModuleResolution { Node, Relative, None };
VELKOR_ENUM(JsModuleResolution, codec::lower_case, Node, Relative, None)

// `allowedBuiltins` is written when present, also as [].
struct JsRuntimeConfig {
  JsPlatform platform = JsPlatform::Node;
  JsModuleResolution module_resolution = JsModuleResolution::Node;
  // The optional around the list keeps "no list given" apart from "an empty list"; an `omit_empty`
  // option in the description would erase that difference.
  std::optional<std::vector<std::string>> allowed_builtins;
  std::optional<bool> high_resolution_time;
  friend bool operator==(const JsRuntimeConfig&, const JsRuntimeConfig&) = default;
};
VELKOR_RECORD(JsRuntimeConfig, (platform, module_resolution, allowed_builtins, high_resolution_time), codec::camel_case,
              codec::all_omit_absent)

struct CreateVmConfig {
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;
  // Neither optional nor marked as omissible, so it is in every document: a default
  // `CreateVmConfig` gives
  // {"rootFilesystem":{"mode":"ephemeral","disableDefaultBaseLayer":false}}.
  RootFilesystemConfig root_filesystem;
  std::optional<PermissionsPolicy> permissions;
  std::optional<VmLimitsConfig> limits;
  std::optional<VmDnsConfig> dns;
  std::optional<NativeRootFilesystemConfig> native_root;
  std::optional<ListenConfig> listen;
  std::vector<std::uint16_t> loopback_exempt_ports;
  std::optional<JsRuntimeConfig> js_runtime;
  // Unlike `loopback_exempt_ports`, a list that is present but empty is written, as [].
  std::optional<std::vector<std::string>> bootstrap_commands;
  friend bool operator==(const CreateVmConfig&, const CreateVmConfig&) = default;
};
// `all_omit_absent` covers the optional members only. `env` and the port list are plain containers
// without an absent state, so each needs its own `omit_empty`; without it an empty `env` would
// appear as {}.
VELKOR_RECORD(CreateVmConfig,
              (cwd, env, root_filesystem, permissions, limits, dns, native_root, listen, loopback_exempt_ports,
               js_runtime, bootstrap_commands),
              codec::camel_case, codec::all_omit_absent, codec::omit_empty("env"),
              codec::omit_empty("loopback_exempt_ports"))

// The document's compact text.
std::string write(const CreateVmConfig& config);

}  // namespace velkor::vm_config
