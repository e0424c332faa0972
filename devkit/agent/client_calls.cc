/*
 * Builds the method and params of the request behind each asking step, and words the parsed answer
 * as text for the agent to say. It does no I/O and keeps no state: `Agent::ask` in main.cc adds
 * the JSON-RPC id, sends the request and waits, and `Agent::run` passes the answer back here.
 */
#include "devkit/agent/client_calls.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace velkor::devkit::agent {

namespace bj = boost::json;

namespace {

// `call` only makes the tool call id distinct: the agent counts up before each question, so its
// first is "devkit-call-1".
bj::object permission_params(std::string_view session, std::uint64_t call, bool described) {
  auto option = [](std::string_view id, std::string_view name, std::string_view kind) {
    return bj::object{{"optionId", id}, {"name", name}, {"kind", kind}};
  };
  bj::object params{
      {"sessionId", session},
      {"toolCall", bj::object{{"toolCallId", "devkit-call-" + std::to_string(call)}, {"title", "devkit asks"}}},
      {"options", bj::array{option("yes-once", "Yes", "allow_once"), option("yes-always", "Always", "allow_always"),
                            option("no", "No", "reject_once")}}};
  if (described) params["description"] = "devkit asks";
  return params;
}

// Null both when `value` is no object and when the key is missing, so lookups can be chained on
// malformed answers without throwing. The pointer is into `value` and lives no longer than it.
const bj::value* member(const bj::value& value, std::string_view key) {
  const bj::object* object = value.if_object();
  return object != nullptr ? object->if_contains(key) : nullptr;
}

}  // namespace

ClientRequest client_request(const Step& step, std::string_view session, std::uint64_t call) {
  switch (step.op) {
    case Step::Op::Permission: return {"session/request_permission", permission_params(session, call, step.described)};
    case Step::Op::Read: return {"fs/read_text_file", bj::object{{"sessionId", session}, {"path", step.text}}};
    case Step::Op::Write:
      return {"fs/write_text_file", bj::object{{"sessionId", session}, {"path", step.text}, {"content", step.content}}};
    case Step::Op::Ls: return {"fs/read_dir", bj::object{{"sessionId", session}, {"path", step.text}}};
    case Step::Op::Ask: {
      // Needs a "method" that is a string: `at` throws when it is missing, but `get_string` does
      // not check the kind.
      ClientRequest request{std::string(step.json.at("method").get_string()), std::nullopt};
      // An explicit null is still sent as "params": null; only a missing member leaves params out.
      if (const bj::value* params = member(step.json, "params")) request.params = *params;
      return request;
    }
    default: return {};
  }
}

std::string permission_said(const Incoming& answer) {
  // For a failed answer, `result` holds the error object.
  if (answer.failed) {
    const bj::value* message = member(answer.result, "message");
    return "permission: error " +
           (message != nullptr && message->is_string() ? std::string(message->get_string()) : bj::serialize(answer.result));
  }
  const bj::value* outcome = member(answer.result, "outcome");
  // Tested before the option id, so a cancelled outcome wins even if it carries one.
  if (const bj::value* kind = outcome != nullptr ? member(*outcome, "outcome") : nullptr; kind != nullptr && *kind == "cancelled")
    return "permission: cancelled";
  // The id is not checked against the options offered, nor the outcome's kind: {"outcome":
  // {"optionId": "no"}} gives "permission: no".
  if (const bj::value* id = outcome != nullptr ? member(*outcome, "optionId") : nullptr; id != nullptr && id->is_string())
    return "permission: " + std::string(id->get_string());
  return "permission: unreadable " + bj::serialize(answer.result);
}

std::string answer_said(const Incoming& answer) { return bj::serialize(answer.result); }

}  // namespace velkor::devkit::agent
