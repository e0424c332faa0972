// Any text as the configuration document of a VM the devkit sidecar creates. A document that is no
// JSON object, or has no (or a null) "nativeRoot", makes a VM with a writable root in memory; a
// "nativeRoot" that is not a native root record, or a JS-bridge root without a text mount id, refuses
// the creation as "invalid_config", and nothing is left behind. A VM that is made announces itself
// before its answer, and its root behaves as the document says: read-only refuses a write before
// anything is asked of the bridge; a JS-bridge root asks the bridge, under the VM's scope and with
// the document's mount id; a memory root keeps the file. Disposal leaves no VM.
#include "codec/json.h"
#include "devkit/sidecar/core.h"
#include "vm-config/vm_config.h"

#include <boost/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace bj = boost::json;
using namespace velkor::sidecar;

void check(bool ok, int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "check failed at line %d\n", line);
  std::abort();
}

// Writes down every call and answers it with no value.
class Bridge final : public velkor::devkit::JsBridgeCaller {
 public:
  velkor::Result<std::optional<std::string>> call_text(const VmOwnership& scope, std::string_view mount_id,
                                                       std::string_view operation, std::string) override {
    calls.push_back({scope.vm_id, std::string(mount_id), std::string(operation)});
    return std::optional<std::string>();
  }
  struct Call {
    std::string vm, mount_id, operation;
  };
  std::vector<Call> calls;
};

struct Expected {
  bool created = false;
  bool read_only = false;
  std::optional<std::string> bridge_mount_id;
};

Expected expected(std::string_view config) {
  const auto document = velkor::json::parse(config);
  if (!document || !document->is_object()) return {true};
  const bj::value* native = document->get_object().if_contains("nativeRoot");
  if (native == nullptr || native->is_null()) return {true};
  const auto root = velkor::json::from_json<velkor::vm_config::NativeRootFilesystemConfig>(*native);
  if (!root) return {false};
  if (root->plugin.id != "js_bridge") return {true, root->read_only};
  const bj::object* settings = root->plugin.config ? root->plugin.config->if_object() : nullptr;
  const bj::value* id = settings != nullptr ? settings->if_contains("mountId") : nullptr;
  if (id == nullptr || !id->is_string()) return {false};
  return {true, root->read_only, std::string(id->get_string())};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string config(reinterpret_cast<const char*>(data), size);
  Bridge bridge;
  velkor::devkit::SidecarCore core({}, &bridge);
  std::int64_t id = 1;
  const auto handle = [&](RequestPayload payload, OwnershipScope scope) {
    return core.handle(RequestFrame{protocol_schema(), id++, std::move(scope), std::move(payload)});
  };
  const auto answer_of = [](const std::vector<ProtocolFrame>& frames) -> const ResponsePayload& {
    check(!frames.empty());
    const auto* response = std::get_if<ResponseFrame>(&frames.back().value);
    check(response != nullptr);
    return response->payload;
  };
  const OwnershipScope connection{Connection{"connection-1"}};
  check(std::holds_alternative<AuthenticatedResponse>(
      answer_of(handle(RequestPayload{AuthenticateRequest{"velkor-client", core.settings().auth_token,
                                                          protocol_schema_version, velkor::devkit::kExpectedBridgeVersion}},
                       connection))
          .value));
  check(std::holds_alternative<SessionOpenedResponse>(answer_of(handle(RequestPayload{OpenSessionRequest{}}, connection)).value));

  const Expected want = expected(config);
  const auto frames = handle(RequestPayload{CreateVmRequest{GuestRuntimeKind::Runtime0, config}},
                             OwnershipScope{Session{"connection-1", "session-1"}});
  const ResponsePayload& created = answer_of(frames);
  if (!want.created) {
    const auto* refused = std::get_if<RejectedResponse>(&created.value);
    check(refused != nullptr && refused->code == "invalid_config" && refused->message.starts_with("nativeRoot: "));
    check(frames.size() == 1 && core.live_vms() == 0);
    return 0;
  }
  const auto* made = std::get_if<VmCreatedResponse>(&created.value);
  check(made != nullptr && made->vm_id == "vm-1" && core.live_vms() == 1 && frames.size() == 2);
  const auto* ready = std::get_if<EventFrame>(&frames.front().value);
  check(ready != nullptr && ready->ownership == OwnershipScope{VmOwnership{"connection-1", "session-1", "vm-1"}});

  const OwnershipScope vm{VmOwnership{"connection-1", "session-1", "vm-1"}};
  const ResponsePayload written = answer_of(handle(
      RequestPayload{GuestFilesystemCallRequest{.operation = GuestFilesystemOperation::WriteFile, .path = "/f", .content = "x"}},
      vm));
  if (want.read_only) {
    const auto* refused = std::get_if<RejectedResponse>(&written.value);
    check(refused != nullptr && refused->code == "EROFS" && bridge.calls.empty());
  } else {
    check(std::holds_alternative<GuestFilesystemResultResponse>(written.value));
    if (want.bridge_mount_id) {
      check(bridge.calls.size() == 1 && bridge.calls[0].vm == "vm-1" && bridge.calls[0].mount_id == *want.bridge_mount_id &&
            bridge.calls[0].operation == "writeFile");
    } else {
      check(bridge.calls.empty());
      const ResponsePayload read = answer_of(
          handle(RequestPayload{GuestFilesystemCallRequest{.operation = GuestFilesystemOperation::ReadFile, .path = "/f"}}, vm));
      const auto* result = std::get_if<GuestFilesystemResultResponse>(&read.value);
      check(result != nullptr && result->content == "eA==");
    }
  }
  check(std::holds_alternative<VmDisposedResponse>(answer_of(handle(RequestPayload{DisposeVmRequest{}}, vm)).value));
  check(core.live_vms() == 0);
  return 0;
}
