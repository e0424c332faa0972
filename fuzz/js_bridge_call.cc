// A request of the sidecar through the client's JS-bridge callback, built from the input: the first
// byte picks the payload's kind (a JS-bridge call, a host callback, an extension envelope) and the
// scope (a connection, the registered session, one of its VMs, another session); the lines are the
// call id, mount id, operation and arguments. The registered handler answers {"fail": text} with that
// error, {"none": ...} with no value, anything else with its arguments.
//
// Every request is answered once, with a JS-bridge result that holds a result or an error or neither
// (no value), never both: a request of another kind as call "unknown"; a call whose arguments are no
// JSON, or whose session has no handler, without reaching any handler; every other call reaches the
// session's handler once, with its own ids and its arguments parsed, and its answer carries the call
// id and the handler's outcome (a result is JSON text that reads back as the value handed back).
#include "client/js_bridge.h"
#include "codec/json.h"
#include "runtime/block_on.h"
#include "runtime/runtime.h"

#include <boost/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace bj = boost::json;
using namespace velkor;
using sidecar::JsBridgeResultResponse;

constexpr std::uint64_t kSerial = 0x5e41a1;

void check(bool ok, int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "check failed at line %d\n", line);
  std::abort();
}

struct Seen {
  int calls = 0;
  config::SidecarJsBridgeCall last;
};

struct World {
  World() {
    auto made = runtime::Runtime::create({.loops = 1, .name = "fuzz"});
    check(made.has_value());
    rt = std::move(*made);
    auto handler = std::make_shared<const config::JsBridgeHandler>(
        [this](config::SidecarJsBridgeCall c) -> runtime::Task<config::JsBridgeOutcome> {
          ++seen.calls;
          seen.last = c;
          if (const auto* o = c.args.if_object()) {
            if (const auto* fail = o->if_contains("fail"); fail != nullptr && fail->is_string())
              co_return std::unexpected(std::string(fail->get_string()));
            if (o->contains("none")) co_return std::optional<bj::value>();
          }
          co_return std::optional<bj::value>(std::move(c.args));
        });
    client::session_js_bridge_callbacks().insert(kSerial, client::sidecar_session_key("c1", "s1"), handler);
  }
  std::unique_ptr<runtime::Runtime> rt;
  Seen seen;
};

World& world() {
  static auto* w = new World;  // lives as long as the process
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  const int kind = data[0] % 3;
  const int scope_kind = (data[0] / 3) % 4;
  std::vector<std::string> lines;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  for (int i = 0; i < 4; ++i) {
    const std::size_t end = i == 3 ? rest.size() : std::min(rest.find('\n'), rest.size());
    lines.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  sidecar::SidecarRequestPayload payload;
  if (kind == 0) payload.value = sidecar::JsBridgeCallRequest{lines[0], lines[1], lines[2], lines[3]};
  else if (kind == 1) payload.value = sidecar::HostCallbackRequest{lines[0], lines[1], lines[3], 10};
  else payload.value = sidecar::ExtEnvelope{lines[1], Bytes(std::string_view(lines[3]))};
  const sidecar::OwnershipScope scopes[] = {client::wire_connection_ownership("c1"),
                                            client::wire_session_ownership("c1", "s1"),
                                            client::wire_vm_ownership("c1", "s1", lines[1]),
                                            client::wire_session_ownership("c1", lines[1] + "x")};

  World& w = world();
  w.seen = {};
  auto callback = client::js_bridge_call_callback(kSerial);
  auto joined = runtime::block_on(w.rt->loop(0), (*callback)(payload, scopes[scope_kind]));
  check(joined.has_value() && joined.value().has_value());
  const auto* answer = std::get_if<JsBridgeResultResponse>(&joined.value().value().value);
  check(answer != nullptr && !(answer->result && answer->error));

  if (kind != 0) {
    check(answer->call_id == "unknown" && answer->error && w.seen.calls == 0);
    return 0;
  }
  check(answer->call_id == lines[0]);
  const auto args = json::parse(lines[3]);
  if (!args) {
    check(answer->error && answer->error->starts_with("Invalid js_bridge args: ") && w.seen.calls == 0);
    return 0;
  }
  if (scope_kind == 0 || scope_kind == 3) {
    check(answer->error == "No js_bridge callback registered for sidecar session" && w.seen.calls == 0);
    return 0;
  }
  check(w.seen.calls == 1 && w.seen.last.call_id == lines[0] && w.seen.last.mount_id == lines[1] &&
        w.seen.last.operation == lines[2] && w.seen.last.args == *args);
  const bj::object* o = args->if_object();
  const bj::value* fail = o != nullptr ? o->if_contains("fail") : nullptr;
  if (fail != nullptr && fail->is_string()) {
    check(answer->error == std::string_view(fail->get_string()) && !answer->result);
  } else if (o != nullptr && o->contains("none")) {
    check(!answer->error && !answer->result);
  } else {
    check(!answer->error && answer->result);
    const auto back = json::parse(*answer->result);
    check(back && *back == *args);
  }
  return 0;
}
