// What the devkit agent asks of its client for the steps that ask (steps.h), and what it says of the
// answers.
//
//   step              request                       params
//   permission        session/request_permission    {sessionId, toolCall: {toolCallId: "devkit-call-N",
//                                                    title: "devkit asks"}, options: [{optionId: "yes-once",
//                                                    name: "Yes", kind: "allow_once"}, {optionId:
//                                                    "yes-always", name: "Always", kind: "allow_always"},
//                                                    {optionId: "no", name: "No", kind: "reject_once"}],
//                                                    description: "devkit asks"} (no description with nodesc)
//   read PATH         fs/read_text_file             {sessionId, path}
//   write PATH TEXT   fs/write_text_file            {sessionId, path, content}
//   ls PATH           fs/read_dir                   {sessionId, path}
//   ask JSON          JSON's "method"               JSON's "params" as they are (none without them)
//
// Plain standard C++ and Boost.JSON only: the agent runs in a VM's sandbox, linked statically.
#pragma once

#include "devkit/agent/rpc.h"
#include "devkit/agent/steps.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::devkit::agent {

struct ClientRequest {
  std::string method;
  std::optional<boost::json::value> params;
};

// The request of an asking step of session `session`; `call` numbers the permission questions.
ClientRequest client_request(const Step& step, std::string_view session, std::uint64_t call);

// What the agent says of the answer to its permission question: "permission: OPTIONID" for a chosen
// option (result.outcome.optionId), "permission: cancelled" (result.outcome.outcome "cancelled"),
// "permission: error MESSAGE" for an error (its message, or the error's JSON when that is no text),
// and "permission: unreadable RESULT" (the result's JSON) for any other result.
std::string permission_said(const Incoming& answer);

// What the agent says of the answer to a read, write or ls: the result's JSON, or the error object's,
// compact, its members in the order they came. (Of an ask it says the answer's line itself.)
std::string answer_said(const Incoming& answer);

}  // namespace velkor::devkit::agent
