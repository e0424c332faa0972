// What the sidecar sends unasked (events), what it asks of us (sidecar requests) and our answers to
// those (sidecar responses), plus the placement, disposal and permission types that requests carry.
//
// Every type here is a plain value declared once; its BARE form is its fields in declaration order,
// a union its variant index and then the chosen record, an enumeration its value index. The order of
// fields, variants and enumerators is therefore the wire format: never reorder or insert.
#pragma once

#include "codec/record.h"
#include "sidecar-protocol/envelope.h"
#include "support/bytes.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velkor::sidecar {

// --- events ----------------------------------------------------------------------------------

// Only `Ready` means anything to us; the other states are named by their number.
enum class VmLifecycleState { State0, Ready, State2, State3, State4 };
VELKOR_ENUM(VmLifecycleState, codec::keep_case, State0, Ready, State2, State3, State4)

enum class OutputChannel { Stdout, Stderr };
VELKOR_ENUM(OutputChannel, codec::keep_case, Stdout, Stderr)

struct VmLifecycleEvent {
  VmLifecycleState state = VmLifecycleState::State0;
  friend bool operator==(const VmLifecycleEvent&, const VmLifecycleEvent&) = default;
};
VELKOR_RECORD(VmLifecycleEvent, (state))

struct ProcessOutputEvent {
  std::string process_id;
  OutputChannel channel = OutputChannel::Stdout;
  Bytes chunk;
  friend bool operator==(const ProcessOutputEvent&, const ProcessOutputEvent&) = default;
};
VELKOR_RECORD(ProcessOutputEvent, (process_id, channel, chunk))

struct ProcessExitedEvent {
  std::string process_id;
  std::int32_t exit_code = 0;
  friend bool operator==(const ProcessExitedEvent&, const ProcessExitedEvent&) = default;
};
VELKOR_RECORD(ProcessExitedEvent, (process_id, exit_code))

struct DetailEvent {
  std::string name;
  std::map<std::string, std::string> detail;
  friend bool operator==(const DetailEvent&, const DetailEvent&) = default;
};
VELKOR_RECORD(DetailEvent, (name, detail))

struct EventPayload {
  std::variant<VmLifecycleEvent, ProcessOutputEvent, ProcessExitedEvent, DetailEvent, ExtEnvelope> value;
  friend bool operator==(const EventPayload&, const EventPayload&) = default;
};
VELKOR_UNION(EventPayload, codec::externally_tagged, "VmLifecycleEvent", "ProcessOutputEvent", "ProcessExitedEvent",
             "DetailEvent", "ExtEnvelope")

// --- sidecar requests ------------------------------------------------------------------------

// A call of a host callback from inside the VM. `input` is JSON text; `invocation_id` comes back in
// the answer.
struct HostCallbackRequest {
  std::string invocation_id;
  std::string callback_key;
  std::string input;
  std::uint64_t timeout_ms = 0;
  friend bool operator==(const HostCallbackRequest&, const HostCallbackRequest&) = default;
};
VELKOR_RECORD(HostCallbackRequest, (invocation_id, callback_key, input, timeout_ms))

// One filesystem operation of a JS-bridge mount; `args` is JSON text, `call_id` comes back.
struct JsBridgeCallRequest {
  std::string call_id;
  std::string mount_id;
  std::string operation;
  std::string args;
  friend bool operator==(const JsBridgeCallRequest&, const JsBridgeCallRequest&) = default;
};
VELKOR_RECORD(JsBridgeCallRequest, (call_id, mount_id, operation, args))

struct SidecarRequestPayload {
  std::variant<HostCallbackRequest, JsBridgeCallRequest, ExtEnvelope> value;
  friend bool operator==(const SidecarRequestPayload&, const SidecarRequestPayload&) = default;
};
VELKOR_UNION(SidecarRequestPayload, codec::externally_tagged, "HostCallbackRequest", "JsBridgeCallRequest", "ExtEnvelope")

// --- sidecar responses -----------------------------------------------------------------------

// A failed call fills `error` and leaves `result` absent.
struct HostCallbackResultResponse {
  std::string invocation_id;
  std::optional<std::string> result;
  std::optional<std::string> error;
  friend bool operator==(const HostCallbackResultResponse&, const HostCallbackResultResponse&) = default;
};
VELKOR_RECORD(HostCallbackResultResponse, (invocation_id, result, error))

// `result` is the handler's value as JSON text; a handler without a value leaves both absent.
struct JsBridgeResultResponse {
  std::string call_id;
  std::optional<std::string> result;
  std::optional<std::string> error;
  friend bool operator==(const JsBridgeResultResponse&, const JsBridgeResultResponse&) = default;
};
VELKOR_RECORD(JsBridgeResultResponse, (call_id, result, error))

struct SidecarResponsePayload {
  std::variant<HostCallbackResultResponse, JsBridgeResultResponse, ExtEnvelope> value;
  friend bool operator==(const SidecarResponsePayload&, const SidecarResponsePayload&) = default;
};
VELKOR_UNION(SidecarResponsePayload, codec::externally_tagged, "HostCallbackResultResponse", "JsBridgeResultResponse",
             "ExtEnvelope")

// --- types that requests carry ---------------------------------------------------------------

// We always send Reason0; the other reasons are named by their number.
enum class DisposeReason { Reason0, Reason1, Reason2 };
VELKOR_ENUM(DisposeReason, codec::keep_case, Reason0, Reason1, Reason2)

// Where a session's sidecar runs. We only ever send `Shared`, without a pool when its name is empty.
struct Shared {
  std::optional<std::string> pool;
  friend bool operator==(const Shared&, const Shared&) = default;
};
VELKOR_RECORD(Shared, (pool))

struct Explicit {
  std::string target;
  friend bool operator==(const Explicit&, const Explicit&) = default;
};
VELKOR_RECORD(Explicit, (target))

struct SidecarPlacement {
  std::variant<Shared, Explicit> value;
  friend bool operator==(const SidecarPlacement&, const SidecarPlacement&) = default;
};
VELKOR_UNION(SidecarPlacement, codec::externally_tagged, "Shared", "Explicit")

// The mode of a permission scope or rule, and the decision of a permission answer.
enum class PermissionMode { Allow, Ask, Deny };
VELKOR_ENUM(PermissionMode, codec::keep_case, Allow, Ask, Deny)

// A permission scope that is one mode for everything.
struct Mode {
  PermissionMode mode = PermissionMode::Allow;
  friend bool operator==(const Mode&, const Mode&) = default;
};
VELKOR_RECORD(Mode, (mode))

struct FsPermissionRule {
  PermissionMode mode = PermissionMode::Allow;
  std::vector<std::string> operations;
  std::vector<std::string> paths;
  friend bool operator==(const FsPermissionRule&, const FsPermissionRule&) = default;
};
VELKOR_RECORD(FsPermissionRule, (mode, operations, paths))

struct FsPermissionRuleSet {
  std::optional<PermissionMode> default_;  // `default` on the wire and in the debug form
  std::vector<FsPermissionRule> rules;
  friend bool operator==(const FsPermissionRuleSet&, const FsPermissionRuleSet&) = default;
};
VELKOR_RECORD(FsPermissionRuleSet, (default_, rules), codec::key("default_", "default"))

struct FsPermissionScope {
  std::variant<Mode, FsPermissionRuleSet> value;
  friend bool operator==(const FsPermissionScope&, const FsPermissionScope&) = default;
};
VELKOR_UNION(FsPermissionScope, codec::externally_tagged, "Mode", "FsPermissionRuleSet")

struct PatternPermissionRule {
  PermissionMode mode = PermissionMode::Allow;
  std::vector<std::string> operations;
  std::vector<std::string> patterns;
  friend bool operator==(const PatternPermissionRule&, const PatternPermissionRule&) = default;
};
VELKOR_RECORD(PatternPermissionRule, (mode, operations, patterns))

struct PatternPermissionRuleSet {
  std::optional<PermissionMode> default_;  // `default` on the wire and in the debug form
  std::vector<PatternPermissionRule> rules;
  friend bool operator==(const PatternPermissionRuleSet&, const PatternPermissionRuleSet&) = default;
};
VELKOR_RECORD(PatternPermissionRuleSet, (default_, rules), codec::key("default_", "default"))

struct PatternPermissionScope {
  std::variant<Mode, PatternPermissionRuleSet> value;
  friend bool operator==(const PatternPermissionScope&, const PatternPermissionScope&) = default;
};
VELKOR_UNION(PatternPermissionScope, codec::externally_tagged, "Mode", "PatternPermissionRuleSet")

}  // namespace velkor::sidecar
