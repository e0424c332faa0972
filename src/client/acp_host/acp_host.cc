/*
 * Answers the requests an agent sends to its host through the sidecar's extension channel. The
 * wire callback unwraps the envelope and tells permission questions from JSON-RPC requests. The
 * latter are parsed, looked up in a method table and served by the VM that the caller's scope
 * resolves to. Their answers are measured against a budget derived from the frame limit, so that
 * an oversized result becomes an error response. VMs are found through a router keyed by transport
 * serial and VM id, which registration fills and withdrawal clears.
 */
#include "client/acp_host/acp_host.h"

#include "acp-protocol/messages.h"
#include "client/acp_host/files.h"
#include "client/acp_host/permissions.h"
#include "client/acp_host/terminals.h"
#include "client/registry.h"
#include "client/vm_state.h"
#include "codec/json.h"
#include "sidecar-protocol/wire.h"

#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <string_view>

namespace velkor::client {

namespace json = boost::json;
using runtime::Task;
using sidecar::ExtEnvelope;
using sidecar::OwnershipScope;
using sidecar::SidecarResponsePayload;
using sidecar_client::TransportError;
using sidecar_client::TransportResult;

namespace {

using VmMethod = Task<AcpResult<json::value>> (*)(Velkor, json::object);

struct HostMethod {
  std::string_view name;
  std::string_view alias;  // "" for none
  VmMethod serve;          // null for the permission question, which finds its VM itself
};

// A method is reachable only through a row here. A row with a null handler must be caught before
// the call, as handle_acp_host_request does.
constexpr HostMethod kHostMethods[] = {
    {"session/request_permission", "", nullptr},
    {"fs/read_text_file", "fs/read", handle_acp_read_file},
    {"fs/write_text_file", "fs/write", handle_acp_write_file},
    {"fs/read_dir", "fs/readDir", handle_acp_read_dir},
    {"terminal/create", "", handle_acp_create_terminal},
    {"terminal/output", "terminal/read", handle_acp_read_terminal},
    {"terminal/write", "", handle_acp_write_terminal},
    {"terminal/wait_for_exit", "terminal/waitForExit", handle_acp_wait_for_terminal_exit},
    {"terminal/kill", "", handle_acp_kill_terminal},
    {"terminal/release", "terminal/close", handle_acp_release_terminal},
    {"terminal/resize", "", handle_acp_resize_terminal},
};

const HostMethod* find_method(std::string_view method) {
  // Without the test for an empty alias, an empty method name would match the first row and be
  // taken for a permission question.
  for (const HostMethod& m : kHostMethods)
    if (m.name == method || (!m.alias.empty() && m.alias == method)) return &m;
  return nullptr;
}

ExtEnvelope text_envelope(std::string ns, std::string_view text) { return {std::move(ns), Bytes(text)}; }

// The response, or the error that says it is too large, or the fixed text when not even that fits
// (an id as long as the frame).
std::string within_budget(const json::value& id, std::string response, std::size_t budget) {
  // A response of 500 bytes under a budget of 300 is replaced by an error that names both numbers.
  // That error repeats the id, so it has to be measured too.
  if (response.size() <= budget) return response;
  std::string instead = acp_error_response(
      id, kJsonRpcInternalError, fmt::format("ACP host response is {} bytes, limit is {}", response.size(), budget),
      std::nullopt);
  if (instead.size() <= budget) return instead;
  return std::string(kAcpErrorResponseFallback);
}

Task<TransportResult<SidecarResponsePayload>> serve_ext(std::uint64_t serial,
                                                        std::weak_ptr<sidecar_client::SidecarTransport> transport,
                                                        sidecar::SidecarRequestPayload payload, OwnershipScope scope) {
  // The pointer refers to the coroutine's own copy of the payload, so it stays valid until the
  // envelope is moved out below.
  auto* envelope = std::get_if<ExtEnvelope>(&payload.value);
  if (envelope == nullptr)
    co_return SidecarResponsePayload{
        text_envelope(std::string(acp::acp_namespace), "permission callback received a non-extension request")};
  // The initial limit stands in when the transport is already gone and its current limit can no
  // longer be asked for.
  std::uint64_t max_frame_bytes = sidecar::kInitialMaxFrameBytes;
  if (const auto alive = transport.lock()) max_frame_bytes = alive->max_frame_bytes();
  co_return co_await handle_acp_ext_callback(serial, max_frame_bytes, std::move(*envelope), std::move(scope));
}

}  // namespace

void register_acp_host(const std::shared_ptr<VelkorInner>& vm) {
  // The VM is entered before the callback is registered, so a request admitted by this
  // registration can already find it.
  vm_permission_routers().insert(vm->transport->serial(), vm->vm_id, vm, vm->transport->loop());
  vm->transport->register_wire_callback("ext", permission_request_callback(vm->transport));
}

// Removes just the router entry; the transport's callback stays registered, as it belongs to no
// single VM.
void withdraw_acp_host(const VelkorInner& vm) {
  // This VM's entry, or one whose VM is gone; never another live VM's.
  vm_permission_routers().remove_if(vm.transport->serial(), vm.vm_id, [&](const std::weak_ptr<VelkorInner>& entry) {
    const std::shared_ptr<VelkorInner> held = entry.lock();  // not the last: the caller holds the VM
    return held == nullptr || held.get() == &vm;
  });
}

std::shared_ptr<const sidecar_client::WireCallback> permission_request_callback(
    const std::shared_ptr<sidecar_client::SidecarTransport>& transport) {
  // The transport is held weakly, so that a callback registered on it does not keep that same
  // transport alive.
  return std::make_shared<const sidecar_client::WireCallback>(
      [serial = transport->serial(), weak = std::weak_ptr(transport)](sidecar::SidecarRequestPayload payload,
                                                                      OwnershipScope scope) {
        // Everything is passed by value into the coroutine, which may still be running after this
        // lambda's call has returned.
        return serve_ext(serial, weak, std::move(payload), std::move(scope));
      });
}

Task<TransportResult<SidecarResponsePayload>> handle_acp_ext_callback(std::uint64_t serial,
                                                                      std::uint64_t max_frame_bytes,
                                                                      ExtEnvelope envelope, OwnershipScope scope) {
  if (envelope.namespace_ != acp::acp_namespace)
    co_return SidecarResponsePayload{text_envelope(std::move(envelope.namespace_), "unknown extension namespace")};
  auto callback = acp::callback_from(envelope);
  // A malformed callback fails at the transport level, whereas a foreign namespace above is
  // answered with an ordinary envelope.
  if (!callback) co_return std::unexpected(TransportError::sidecar(callback.error().text()));
  // Dropped here because the coroutine frame would otherwise hold the encoded request through the
  // awaits below.
  envelope = ExtEnvelope();

  acp::AcpCallbackResponse response;
  if (auto* permission = std::get_if<acp::AcpPermissionCallback>(&callback->value)) {
    auto params = velkor::json::parse(permission->params);
    // The permission id is copied here, since the response needs it after the await. Params that
    // do not parse are replaced by an empty object, and the question is still routed.
    std::optional<std::string> reply = co_await route_permission_request(
        serial, std::move(scope),
        {std::move(permission->session_id), permission->permission_id, params ? std::move(*params) : json::object()});
    // No reply counts as a refusal.
    response.value = acp::AcpPermissionCallbackResponse{std::move(permission->permission_id), reply.value_or("reject")};
  } else {
    auto& request = std::get<acp::AcpHostRequestCallback>(callback->value);
    // Must be computed before the scope is moved into the caller on the next statement, because
    // the encoded scope is part of the overhead.
    const std::size_t budget = acp_response_budget(scope, max_frame_bytes);
    response.value = acp::AcpHostRequestCallbackResponse{co_await dispatch_acp_host_request(
        {serial, std::move(scope), std::move(request.session_id)}, std::move(request.request), budget)};
  }
  co_return SidecarResponsePayload{acp::callback_response_envelope(response)};
}

std::size_t acp_response_budget(const OwnershipScope& scope, std::uint64_t max_frame_bytes) {
  // The answer with an empty response text, measured by the frame codec (a request id is fixed-width,
  // so any one will do). A longer text adds its own bytes, and at most 9 more to each of the two
  // lengths that count it: the text's own and the envelope payload's.
  constexpr std::size_t kLengthGrowth = std::size_t{2} * 9;
  const acp::AcpCallbackResponse empty{acp::AcpHostRequestCallbackResponse{std::string()}};
  const sidecar::ProtocolFrame frame{sidecar::SidecarResponseFrame{
      sidecar::protocol_schema(), 1, scope, SidecarResponsePayload{acp::callback_response_envelope(empty)}}};
  // The codec's own limit is lifted so that it cannot refuse the frame being measured.
  auto bytes = sidecar::WireFrameCodec{std::numeric_limits<std::size_t>::max()}.encode(frame);
  // The codec refuses only a foreign schema or a zero id, neither of which this frame has.
  const std::size_t overhead = (bytes ? bytes->size() - 4 : 0) + kLengthGrowth;  // the limit leaves out the prefix
  // With 124 encoded bytes the overhead is 120 + 18 = 138, so a limit of 1000 leaves 862. The
  // comparison keeps the unsigned subtraction from wrapping when the overhead reaches the limit.
  return max_frame_bytes > overhead ? static_cast<std::size_t>(max_frame_bytes - overhead) : 0;
}

// Turns one JSON-RPC text into one response text. Failures become error responses too, so the
// caller has no separate error path.
Task<std::string> dispatch_acp_host_request(AcpCaller caller, std::string request, std::size_t response_budget) {
  auto parsed = velkor::json::parse(request);
  if (!parsed)
    co_return within_budget(
        nullptr, acp_error_response(nullptr, kJsonRpcParseError, "Parse error: " + parsed.error().text(), std::nullopt),
        response_budget);
  // The text is no longer needed once parsed, and a write request may carry a whole file.
  request = std::string();

  // The id stays null when none is given, and is echoed whatever its JSON type. A request that is
  // not an object leaves method unset and ends as an invalid request.
  json::value id = nullptr;
  std::optional<std::string> method;
  std::optional<json::value> params;
  if (json::object* object = parsed->if_object()) {
    if (const json::value* given = object->if_contains("id")) id = *given;
    if (const json::value* given = object->if_contains("method"); given != nullptr && given->is_string())
      method = std::string(given->get_string());
    if (json::value* given = object->if_contains("params")) params = std::move(*given);
  }
  // Releases the parsed tree before the await. Id and method were copied and params moved out, so
  // nothing still refers to it.
  parsed = json::value();
  if (!method)
    co_return within_budget(
        id, acp_error_response(id, kJsonRpcInvalidRequest, "Invalid Request: missing method", std::nullopt),
        response_budget);

  auto result = co_await handle_acp_host_request(std::move(caller), std::move(*method), std::move(params));
  if (!result)
    co_return within_budget(
        id, acp_error_response(id, result.error().code, result.error().message, result.error().data), response_budget);
  json::object success;  // member by member: a file's content is moved in, not copied out of a list
  // The id is copied, not moved, because within_budget may need it for a replacement error.
  success.emplace("id", id);
  success.emplace("jsonrpc", "2.0");
  success.emplace("result", std::move(*result));
  // Written as a value made from it, not through a copy of it: the result may hold a whole file.
  co_return within_budget(id, velkor::json::write(json::value(std::move(success))), response_budget);
}

Task<AcpResult<json::value>> handle_acp_host_request(AcpCaller caller, std::string method,
                                                     std::optional<json::value> params) {
  json::object object;
  // Missing and null params both become an empty object; an array or a string is refused. This
  // comes before the method lookup, so an unknown method with array params reports invalid params.
  if (params && params->is_object()) {
    object = std::move(params->get_object());
  } else if (params && !params->is_null()) {
    co_return std::unexpected(AcpDispatchError::invalid_params(fmt::format("{} requires object params", method)));
  }
  params.reset();
  const HostMethod* row = find_method(method);
  if (row == nullptr)
    co_return std::unexpected(AcpDispatchError{kJsonRpcMethodNotFound, fmt::format("Method not found: {}", method),
                                               json::value(json::object{{"method", method}})});
  if (row->serve == nullptr) co_return co_await handle_acp_permission_request(std::move(caller), std::move(object));
  // The VM is resolved only after the method is known, so an unknown method gets the same answer
  // whether or not a VM is found.
  Velkor vm = CO_TRY(resolve_acp_agent(caller.serial, caller.scope));
  co_return co_await row->serve(std::move(vm), std::move(object));
}

}  // namespace velkor::client
