/*
 * Carries an agent's permission question to the VM's sessions and turns the reply word into the
 * option the agent is told was selected. `handle_acp_permission_request` runs the whole path: it
 * checks the session, awaits `route_permission_request`, maps the reply to a kind and picks a
 * matching option from the request. Wherever no known reply arrives, the path ends in a rejection,
 * not an error.
 */
#include "client/acp_host/permissions.h"

#include "client/registry.h"
#include "support/log.h"
#include "support/uuid.h"

#include <boost/json/array.hpp>

namespace velkor::client {

namespace json = boost::json;
using runtime::Task;

namespace {

constexpr const char* kTarget = "velkor::client::acp_host";
constexpr std::string_view kPermissionMethod = "session/request_permission";

struct OptionKind {
  std::string_view kind;
  std::string_view reply;
};
// Read in both directions, by `reply_of` and by `permission_option_kind`, so kinds and replies
// must each stay unique. "allow_once" gives "once", and "once" gives "allow_once".
constexpr OptionKind kOptionKinds[] = {
    {"allow_always", "always"},
    {"allow_once", "once"},
    {"reject_once", "reject"},
};

std::string_view reply_of(std::string_view kind) {
  for (const OptionKind& k : kOptionKinds)
    if (k.kind == kind) return k.reply;
  return "reject";
}

// The view points into `object`, which must stay alive and unchanged while it is used.
std::optional<std::string_view> text_member(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_string());
}

json::value outcome(std::string_view option_id) {
  return json::object{{"outcome", json::object{{"optionId", option_id}, {"outcome", "selected"}}}};
}

}  // namespace

Task<std::optional<std::string>> route_permission_request(std::uint64_t serial, sidecar::OwnershipScope scope,
                                                          PermissionRouteRequest request,
                                                          std::chrono::milliseconds wait) {
  std::shared_ptr<VelkorInner> vm;
  if (auto entry = vm_permission_routers().find(serial, scope_vm_id(scope))) vm = entry->lock();
  // No reply at all, which the caller maps to a rejection, just as for a question that found no
  // answer.
  if (!vm) co_return std::nullopt;
  co_return co_await Sessions(Velkor(std::move(vm)))
      .deliver_sidecar_permission_request(std::move(request.session_id), std::move(request.permission_id),
                                          std::move(request.params), wait);
}

Task<AcpResult<json::value>> handle_acp_permission_request(AcpCaller caller, json::object params,
                                                           std::chrono::milliseconds wait) {
  std::string session_id = CO_TRY(require_acp_string(params, "sessionId", kPermissionMethod));
  // Checked only when the sidecar named a session. On a mismatch the question is never routed, so
  // no client sees it, and the agent gets a rejection as an ordinary result.
  if (!caller.session_id.empty() && caller.session_id != session_id) {
    VLOG_WARN(kTarget, "permission request names another session than its agent's",
              {"attested_session_id", caller.session_id}, {"session_id", session_id});
    co_return build_acp_permission_result(permission_option_kind(std::nullopt), params);
  }
  // `params` is copied, not moved, because its options are needed again once the reply is in.
  const std::optional<std::string> reply = co_await route_permission_request(
      caller.serial, std::move(caller.scope),
      {std::move(session_id), "acp-permission-" + random_uuid_v4(), json::value(params)}, wait);
  co_return build_acp_permission_result(permission_option_kind(reply), params);
}

std::string_view permission_option_kind(std::optional<std::string_view> reply) {
  // An empty optional equals no reply in the table, so a missing answer falls through to
  // "reject_once", as an unknown word does.
  for (const OptionKind& k : kOptionKinds)
    if (reply == k.reply) return k.kind;
  return "reject_once";
}

json::value build_acp_permission_result(std::string_view kind, const json::object& params) {
  const std::string_view reply = reply_of(kind);
  if (const json::value* options = params.if_contains("options"); options != nullptr && options->is_array()) {
    for (const json::value& option : options->get_array()) {
      const json::object* object = option.if_object();
      if (object == nullptr || object->empty()) continue;
      const std::optional<std::string_view> id = text_member(*object, "optionId");
      if (!id) continue;  // never chosen, whatever its kind
      // The first option in the agent's order that matches in any of the three ways wins. For kind
      // "allow_once", an option with id "yes" and that kind gives "yes"; an id "once" or
      // "allow_once" matches without a kind.
      if (*id == reply || *id == kind || text_member(*object, "kind") == kind) return outcome(*id);
    }
  }
  // With no options or no match, the kind itself serves as the id, for example "reject_once".
  return outcome(kind);
}

}  // namespace velkor::client
