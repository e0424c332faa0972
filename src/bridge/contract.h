// The bridge contract: the bridge functions of the guest's JavaScript runtime, grouped by calling
// convention and signature, and the operation each of them dispatches to.
//
// The library carries the document "bridge-contract.json" built in (embedded when the library is
// built; no file is read at run time). Of all it says, only `version` is used: the authentication
// exchange announces it as the bridge version of every new sidecar connection. The groups and the
// dispatch table are read and kept with it, so a document that does not match these records is
// refused as a whole.
//
// JSON form: one object with the keys of `BridgeContract`; each group and each dispatch target an
// object with the keys of its record; `convention` one of "sync", "async", "syncPromise"; `version`
// a number that fits 32 unsigned bits. Every key is required, a key given twice (a field, or a name of
// the dispatch table) makes the document invalid, other keys are ignored.
#pragma once

#include "codec/json.h"
#include "codec/record.h"
#include "support/result.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::bridge {

// How the guest calls the functions of a group.
enum class BridgeCallConvention { Sync, Async, SyncPromise };
VELKOR_ENUM(BridgeCallConvention, codec::camel_case, Sync, Async, SyncPromise)

// Functions that share a calling convention and a signature, written in the guest's type notation
// ("path: string", "string | null").
struct BridgeContractGroup {
  BridgeCallConvention convention = BridgeCallConvention::Sync;
  std::vector<std::string> argument_types;
  std::string return_type;
  std::vector<std::string> names;
};
VELKOR_RECORD(BridgeContractGroup, (convention, argument_types, return_type, names), codec::camel_case)

// The operation a guest function dispatches to, and whether its arguments are translated on the way.
struct BridgeDispatchTarget {
  std::string method;
  bool translate_args = false;
};
VELKOR_RECORD(BridgeDispatchTarget, (method, translate_args), codec::camel_case)

struct BridgeContract {
  std::uint32_t version = 0;
  std::vector<BridgeContractGroup> groups;
  // Guest function name -> target, in key (byte) order whatever the document's order.
  std::map<std::string, BridgeDispatchTarget> dispatch;
};
VELKOR_RECORD(BridgeContract, (version, groups, dispatch))

// Reads a contract document. Pure; the failure is the JSON reader's description of the fault.
Result<BridgeContract> parse_bridge_contract(std::string_view text);

// The built-in contract, parsed on the first call (callers that arrive meanwhile wait for it) and
// shared, read-only, for the life of the process. A built-in document that does not parse is a
// defect of the build, caught by the bridge tests; should one be shipped all the same, the first call
// ends the process with "bridge-contract.json must be valid: " and the reader's description.
const BridgeContract& bridge_contract();

// The bridge version that authentication sends: the built-in contract's own.
std::uint32_t bridge_version();

namespace detail {
// The built-in document, byte for byte.
std::string_view contract_text();
}  // namespace detail

}  // namespace velkor::bridge
