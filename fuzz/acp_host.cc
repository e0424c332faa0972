// Any text as an agent's JSON-RPC request to the host, and any bytes as the ACP callback of an
// extension envelope, against a VM entered in the routers whose sidecar has gone (every file
// operation fails at once), under its own scope or one that names no VM. The first byte picks the
// kind, the scope and a small response budget. Nothing may crash; every request gets one response
// within its budget (or the fixed text): a JSON object with "jsonrpc" "2.0", an "id" and exactly one
// of "result" and "error", whose code is one of the five; a callback is answered with an envelope
// that holds a callback response, or fails as an invalid callback.
#include "acp-protocol/messages.h"
#include "client/acp_host/acp_host.h"
#include "client/sessions/sessions.h"
#include "client/vm_state.h"
#include "codec/bare.h"
#include "codec/json.h"
#include "runtime/block_on.h"
#include "runtime/runtime.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <thread>

namespace {

using namespace velkor;

void check(bool ok) {
  if (!ok) std::abort();
}

struct World {
  std::unique_ptr<runtime::Runtime> runtime;
  std::shared_ptr<client::VelkorInner> vm;
};

// Made once, never destroyed: the loops run for the whole process.
World& world() {
  static World* made = [] {
    auto* w = new World;
    w->runtime = std::move(*runtime::Runtime::create({.loops = 2, .name = "fuzz-acp-host"}));
    int fds[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    auto transport = runtime::block_on(w->runtime->loop(0),
                                       sidecar_client::SidecarTransport::over_socket(w->runtime->loop(0), fds[0]))
                         .value();
    ::close(fds[1]);
    while (!transport->closed()) std::this_thread::yield();  // its reader has seen the end
    w->vm = std::make_shared<client::VelkorInner>();
    w->vm->transport = std::move(transport);
    w->vm->connection_id = "connection-1";
    w->vm->session_id = "session-1";
    w->vm->vm_id = "vm-1";
    w->vm->families.emplace<client::SessionsState>("");
    client::register_acp_host(w->vm);
    return w;
  }();
  return *made;
}

void check_response(std::string_view text, std::size_t budget) {
  if (text == client::kAcpErrorResponseFallback) return;
  check(text.size() <= budget);
  auto parsed = json::parse(text);
  check(parsed && parsed->is_object());
  const boost::json::object& response = parsed->get_object();
  const boost::json::value* version = response.if_contains("jsonrpc");
  check(version != nullptr && version->is_string() && version->get_string() == "2.0" && response.contains("id"));
  const boost::json::value* error = response.if_contains("error");
  check((error != nullptr) != response.contains("result"));
  if (error == nullptr) return;
  const boost::json::value* code = error->is_object() ? error->get_object().if_contains("code") : nullptr;
  check(code != nullptr && code->is_int64());
  const std::int64_t c = code->get_int64();
  check(c == -32700 || c == -32600 || c == -32601 || c == -32602 || c == -32603);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  World& w = world();
  const std::uint8_t mode = data[0];
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  sidecar::OwnershipScope scope{sidecar::VmOwnership{"connection-1", "session-1", (mode & 2) != 0 ? "vm-1" : "vm-9"}};
  if ((mode & 4) != 0) scope = sidecar::OwnershipScope{sidecar::Connection{"connection-1"}};
  const std::uint64_t max_frame_bytes = (mode & 8) != 0 ? 256 + rest.size() % 512 : sidecar::kInitialMaxFrameBytes;
  const std::uint64_t serial = w.vm->transport->serial();

  if ((mode & 1) == 0) {
    const std::size_t budget = client::acp_response_budget(scope, max_frame_bytes);
    std::string request(reinterpret_cast<const char*>(rest.data()), rest.size());
    const std::string response =
        runtime::block_on(w.runtime->loop(1),
                          client::dispatch_acp_host_request({serial, scope, ""}, std::move(request), budget))
            .value();
    check_response(response, budget);
    return 0;
  }

  sidecar::ExtEnvelope envelope{std::string(acp::acp_namespace), Bytes(rest)};
  auto answer = runtime::block_on(w.runtime->loop(1),
                                  client::handle_acp_ext_callback(serial, max_frame_bytes, std::move(envelope), scope))
                    .value();
  if (!answer) {
    check(answer.error().text().starts_with("sidecar error: invalid ACP callback: "));
    return 0;
  }
  const auto* out = std::get_if<sidecar::ExtEnvelope>(&answer->value);
  check(out != nullptr && out->namespace_ == acp::acp_namespace);
  auto response = bare::decode<acp::AcpCallbackResponse>(out->payload.span());
  check(response.has_value());
  if (const auto* host = std::get_if<acp::AcpHostRequestCallbackResponse>(&response->value)) {
    check(host->response.has_value());
    check_response(*host->response, client::acp_response_budget(scope, max_frame_bytes));
  } else {
    const auto& permission = std::get<acp::AcpPermissionCallbackResponse>(response->value);
    check(permission.reply == "reject");  // nobody can answer: the VM has no session
  }
  return 0;
}
