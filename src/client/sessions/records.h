// The records of agent sessions: what an agent reports about itself and its session, what a caller
// sets for a new session, an agent's exit and a client's permission reply, with their JSON forms.
//
// The sidecar reports a session's state as JSON texts inside its ACP answers. Reading it is strict
// in one direction and lenient in the other: a text that does not parse fails the whole operation
// (`session_state_from_acp`, `session_created_from_acp`: "malformed ACP <label> JSON: <parser's
// message>" as a Sidecar client error), while a parsed value that does not fit its typed record
// (`read_session_mode_state` and the other readers) gives an error that the cache code drops, leaving
// its cache absent or the option out of the list.
//
// Typed reading works on generic values, whose objects hold each key once (a text that repeats a key
// keeps its last value). A field given as null is absent where the field is optional; a required
// field, or one with a default when missing, does not read as null; a value of the wrong type fails
// the record. `SessionMode`, `AgentCapabilities`, `PromptCapabilities` and `AgentInfo` keep every key
// they do not list as an additional entry, in key order; the other records ignore the keys they do
// not list. All of them read from objects; a configuration option and an allowed value, as every
// record of codec/json.h, also from an array of their fields in order (["id", "label"]).
//
// Every function here is pure; records are plain values, copied field by field.
#pragma once

#include "acp-protocol/messages.h"
#include "client/error.h"
#include "codec/record.h"
#include "support/result.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velkor::client {

// Keys an additional entry of a record is kept under, with its value, in key order.
using AdditionalEntries = std::map<std::string, boost::json::value, std::less<>>;

// --- what the agent reports --------------------------------------------------------------------

struct SessionMode {
  std::string id;  // required
  std::optional<std::string> name;
  std::optional<std::string> label;
  std::optional<std::string> description;
  AdditionalEntries additional;
  friend bool operator==(const SessionMode&, const SessionMode&) = default;
};

// "currentModeId" (empty when missing) and "availableModes" (empty when missing).
struct SessionModeState {
  std::string current_mode_id;
  std::vector<SessionMode> available_modes;
  friend bool operator==(const SessionModeState&, const SessionModeState&) = default;
};

// "id" (required) and "label"; also read from ["id"] or ["id", "label"].
struct ConfigAllowedValue {
  std::string id;
  std::optional<std::string> label;
  friend bool operator==(const ConfigAllowedValue&, const ConfigAllowedValue&) = default;
};
VELKOR_RECORD(ConfigAllowedValue, (id, label))

// "id" (empty when missing), "category", "label", "description", "currentValue", "allowedValues",
// "readOnly". The cache code sets `current_value` from live updates and overrides.
struct SessionConfigOption {
  std::string id;
  std::optional<std::string> category;
  std::optional<std::string> label;
  std::optional<std::string> description;
  std::optional<std::string> current_value;
  std::optional<std::vector<ConfigAllowedValue>> allowed_values;
  std::optional<bool> read_only;
  friend bool operator==(const SessionConfigOption&, const SessionConfigOption&) = default;
};
VELKOR_RECORD(SessionConfigOption, (id, category, label, description, current_value, allowed_values, read_only),
              codec::camel_case, codec::defaulted("id"))

// "audio", "embeddedContext", "image".
struct PromptCapabilities {
  std::optional<bool> audio;
  std::optional<bool> embedded_context;
  std::optional<bool> image;
  AdditionalEntries additional;
  friend bool operator==(const PromptCapabilities&, const PromptCapabilities&) = default;
};

// Thirteen flags under their own (snake_case) names, then "promptCapabilities". A flag given as null
// is absent; one of any other type than boolean makes the record unreadable.
struct AgentCapabilities {
  std::optional<bool> permissions;
  std::optional<bool> plan_mode;
  std::optional<bool> questions;
  std::optional<bool> tool_calls;
  std::optional<bool> text_messages;
  std::optional<bool> images;
  std::optional<bool> file_attachments;
  std::optional<bool> session_lifecycle;
  std::optional<bool> error_events;
  std::optional<bool> reasoning;
  std::optional<bool> status;
  std::optional<bool> streaming_deltas;
  std::optional<bool> mcp_tools;
  std::optional<PromptCapabilities> prompt_capabilities;
  AdditionalEntries additional;
  friend bool operator==(const AgentCapabilities&, const AgentCapabilities&) = default;
};

// "name" (required), "title", "version".
struct AgentInfo {
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> version;
  AdditionalEntries additional;
  friend bool operator==(const AgentInfo&, const AgentInfo&) = default;
};

// A session's state as parsed from an ACP answer, not yet typed.
struct SessionStateResponse {
  std::optional<boost::json::value> modes;
  std::vector<boost::json::value> config_options;
  std::optional<boost::json::value> agent_capabilities;
  std::optional<boost::json::value> agent_info;
  friend bool operator==(const SessionStateResponse&, const SessionStateResponse&) = default;
};

struct CreatedSession {
  std::string session_id;
  SessionStateResponse state;
  friend bool operator==(const CreatedSession&, const CreatedSession&) = default;
};

// --- what a caller sets ------------------------------------------------------------------------

// An MCP server started by the agent in the VM.
struct LocalMcpServer {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  friend bool operator==(const LocalMcpServer&, const LocalMcpServer&) = default;
};

// An MCP server the agent reaches by URL. The headers may hold credentials: they go into no log
// line or error text.
struct RemoteMcpServer {
  std::string url;
  std::map<std::string, std::string> headers;
  friend bool operator==(const RemoteMcpServer&, const RemoteMcpServer&) = default;
};

// One MCP server offered to an agent; JSON tags it "local" or "remote" under "type".
struct McpServerConfig {
  std::variant<LocalMcpServer, RemoteMcpServer> value;
  friend bool operator==(const McpServerConfig&, const McpServerConfig&) = default;
};

// What a caller may set for a new session. The environment's values go into no log line or error
// text.
struct CreateSessionOptions {
  std::optional<std::string> cwd;  // "/workspace" when absent
  std::map<std::string, std::string> env;
  std::vector<McpServerConfig> mcp_servers;
  bool skip_os_instructions = false;  // handed to the sidecar unchanged
  std::optional<std::string> additional_instructions;
  friend bool operator==(const CreateSessionOptions&, const CreateSessionOptions&) = default;
};

// --- what the session reports to its clients ---------------------------------------------------

// The exit of a session's agent adapter.
struct AgentExitEvent {
  std::string session_id;
  std::string agent_type;
  std::string process_id;
  std::optional<std::int32_t> exit_code;
  std::string restart;
  std::uint32_t restart_count = 0;
  std::uint32_t max_restarts = 0;
  friend bool operator==(const AgentExitEvent&, const AgentExitEvent&) = default;
};

// A client's answer to a permission question.
enum class PermissionReply { Once, Always, Reject };
VELKOR_ENUM(PermissionReply, codec::lower_case, Once, Always, Reject)

// --- reading -----------------------------------------------------------------------------------

// No text: absent. Otherwise the one JSON document the text holds, whatever its type (null too), or
// Sidecar "malformed ACP <label> JSON: <parser's message>".
ClientResult<std::optional<boost::json::value>> parse_optional_json(const std::optional<std::string>& text,
                                                                    std::string_view label);

// The four JSON texts of an answer parsed in the order modes ("modes"), configuration options, each
// in list order ("configOptions"), capabilities ("agentCapabilities"), agent information
// ("agentInfo"); the first that does not parse fails the whole. Nothing else of the answer is read.
ClientResult<SessionStateResponse> session_state_from_acp(acp::AcpSessionStateResponse response);
// The same, with the answer's session id.
ClientResult<CreatedSession> session_created_from_acp(acp::AcpSessionCreatedResponse response);

Result<SessionModeState> read_session_mode_state(const boost::json::value& value);
Result<SessionConfigOption> read_session_config_option(const boost::json::value& value);
Result<AgentCapabilities> read_agent_capabilities(const boost::json::value& value);
Result<AgentInfo> read_agent_info(const boost::json::value& value);

// --- writing -----------------------------------------------------------------------------------

// Compact JSON text: the present flags in declaration order, then "promptCapabilities" (its present
// flags in the order "audio", "embeddedContext", "image", then its additional entries), then the
// additional entries in key order. Absent flags are left out.
std::string agent_capabilities_json(const AgentCapabilities& capabilities);
// Compact JSON text: "name", "title" and "version" when present, then the additional entries.
std::string agent_info_json(const AgentInfo& info);

// No flag present, no prompt capabilities, no additional entries.
bool is_empty(const AgentCapabilities& capabilities);

// An object with the seven keys "sessionId", "agentType", "processId", "exitCode" (null when
// absent), "restart", "restartCount", "maxRestarts".
boost::json::value agent_exit_event_json(const AgentExitEvent& event);
// An object: "type" "local" with "command", "args" (left out when empty) and "env" (left out when
// empty); or "type" "remote" with "url" and "headers" (left out when empty).
boost::json::value mcp_server_json(const McpServerConfig& server);
// "once", "always" or "reject".
std::string_view permission_reply_text(PermissionReply reply);
boost::json::value permission_reply_json(PermissionReply reply);

}  // namespace velkor::client
