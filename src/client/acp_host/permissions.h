// Agents' permission questions, on their way to the clients and back.
//
// An agent asks in one of two ways: the sidecar's own permission callback, answered with a bare
// reply word, or the JSON-RPC method "session/request_permission", answered with the option the
// reply selects among those the agent offered. Both find the VM the request came through
// (`vm_permission_routers()`), hand the question to the session's clients
// (`Sessions::deliver_sidecar_permission_request`, which waits at most `kPermissionWait`) and turn
// what comes back into the answer. Once the question is accepted nothing fails: an unknown VM or
// session, nobody watching, no answer in time, a session that closes, all end as a rejection.
//
// The sidecar tells us which agent session a JSON-RPC request came from; a question that names
// another session in its params is rejected without being shown to anyone (and logged), so an agent
// cannot ask on a session that is not its own. A request without that attestation is routed by its
// params alone.
#pragma once

#include "client/acp_host/host_method.h"
#include "client/sessions/sessions.h"
#include "runtime/task.h"
#include "sidecar-protocol/protocol.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::client {

struct PermissionRouteRequest {
  std::string session_id;
  std::string permission_id;
  boost::json::value params;  // as the agent sent them
};

// The reply word ("once", "always", "reject"), or none: no VM on this transport under the scope's
// VM id, an unknown session, or no answer within `wait`.
runtime::Task<std::optional<std::string>> route_permission_request(std::uint64_t serial, sidecar::OwnershipScope scope,
                                                                   PermissionRouteRequest request,
                                                                   std::chrono::milliseconds wait = kPermissionWait);

// "session/request_permission": {"outcome":{"optionId":...,"outcome":"selected"}}, asked under a
// permission id of our own ("acp-permission-" and a random UUID). Fails only for a missing or
// mistyped "sessionId" ("session/request_permission requires a string sessionId", -32602).
runtime::Task<AcpResult<boost::json::value>> handle_acp_permission_request(
    AcpCaller caller, boost::json::object params, std::chrono::milliseconds wait = kPermissionWait);

// The option kind of a reply word: "allow_always" for "always", "allow_once" for "once",
// "reject_once" for anything else.
std::string_view permission_option_kind(std::optional<std::string_view> reply);
// The outcome for `kind` ("allow_always", "allow_once", "reject_once"): the first of the params'
// "options" whose "optionId" is the kind's reply word or the kind itself, or whose "kind" is the
// kind and which has an "optionId"; the kind itself when none is.
boost::json::value build_acp_permission_result(std::string_view kind, const boost::json::object& params);

}  // namespace velkor::client
