/*
 * Converts between JSON and the client's session records, in both directions. Open records are
 * read through tables that pair a key with a reader function; keys outside the table are kept in
 * `additional`, and the writers put them back after the known ones. ACP responses carry their
 * state as separate JSON texts, which are parsed together and fail together. One table of flags
 * drives the reading, the writing and the emptiness test of agent capabilities, so the three agree
 * on what a flag is.
 */
#include "client/sessions/records.h"

#include "codec/json.h"
#include "codec/read_errors.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>

#include <array>
#include <utility>

namespace velkor::client {
namespace {

namespace bj = boost::json;

// The error for a value that is not an object, naming what was expected, such as "struct
// AgentInfo".
Error not_a(const bj::value& value, std::string_view record) {
  return json::detail::invalid_type(json::detail::ValueNode(value), fmt::format("struct {}", record));
}

// `T` follows from the member passed in, so the member's type decides what is accepted. On failure
// `out` keeps its old value.
template <class T>
Result<void> read_into(const bj::value& value, T& out) {
  Result<T> read = json::from_json<T>(value);
  if (!read) return std::unexpected(std::move(read).error());
  out = std::move(*read);
  return {};
}

// One listed key of a record that keeps the others as additional entries.
template <class R>
struct Listed {
  std::string_view key;
  // A plain function pointer, which lets the tables be constexpr; the reader stores into the
  // record itself and returns only success or an error.
  Result<void> (*read)(R&, const bj::value&);
};

// The member is a template argument because the reader's signature has no room for it: each member
// gets a function of its own.
template <auto Member, class R>
Result<void> typed(R& record, const bj::value& value) {
  return read_into(value, record.*Member);
}

// The listed keys through their readers, every other key into `additional`, then `required`, when
// given, must have been among the keys.
template <class R, std::size_t N>
Result<R> read_open_record(const bj::value& value, std::string_view name, const std::array<Listed<R>, N>& listed,
                           std::string_view required = {}) {
  const bj::object* object = value.if_object();
  if (object == nullptr) return fail(not_a(value, name));
  // Listed keys that do not occur leave their members at these initial values.
  R out{};
  for (const bj::key_value_pair& member : *object) {
    const Listed<R>* reader = nullptr;
    // Keys are compared exactly, so "Name" is not "name" and ends up in `additional`.
    for (const Listed<R>& l : listed)
      if (l.key == member.key()) reader = &l;
    if (reader != nullptr) TRY(reader->read(out, member.value()));
    else out.additional.insert_or_assign(std::string(member.key()), member.value());
  }
  // Tests presence only, and only after the values were read: a listed key with an unreadable
  // value is reported before a missing required one.
  if (!required.empty() && !object->contains(required)) return fail(codec::read_errors::missing_field(required));
  return out;
}

Result<SessionMode> read_session_mode(const bj::value& value) {
  static constexpr std::array<Listed<SessionMode>, 4> kListed{{
      {"id", typed<&SessionMode::id>},
      {"name", typed<&SessionMode::name>},
      {"label", typed<&SessionMode::label>},
      {"description", typed<&SessionMode::description>},
  }};
  // Only the id must be present; a mode without name, label or description still reads.
  return read_open_record(value, "SessionMode", kListed, "id");
}

Result<PromptCapabilities> read_prompt_capabilities(const bj::value& value) {
  static constexpr std::array<Listed<PromptCapabilities>, 3> kListed{{
      {"audio", typed<&PromptCapabilities::audio>},
      {"embeddedContext", typed<&PromptCapabilities::embedded_context>},
      {"image", typed<&PromptCapabilities::image>},
  }};
  return read_open_record(value, "PromptCapabilities", kListed);
}

// Written by hand instead of through `typed`, because the nested record keeps its own additional
// entries. Null clears the member, which then looks the same as when the key is absent.
Result<void> read_prompt_capabilities_into(AgentCapabilities& capabilities, const bj::value& value) {
  if (value.is_null()) {
    capabilities.prompt_capabilities.reset();
    return {};
  }
  capabilities.prompt_capabilities = TRY(read_prompt_capabilities(value));
  return {};
}

// The thirteen flags of `AgentCapabilities`, in their written order.
struct Flag {
  std::string_view key;
  std::optional<bool> AgentCapabilities::* member;
};
// The size has to change together with the entries: a surplus entry does not compile, but a
// missing one does and leaves an empty key with a null member pointer at the end. The order here
// is also the order in the written text.
constexpr std::array<Flag, 13> kCapabilityFlags{{
    {"permissions", &AgentCapabilities::permissions},
    {"plan_mode", &AgentCapabilities::plan_mode},
    {"questions", &AgentCapabilities::questions},
    {"tool_calls", &AgentCapabilities::tool_calls},
    {"text_messages", &AgentCapabilities::text_messages},
    {"images", &AgentCapabilities::images},
    {"file_attachments", &AgentCapabilities::file_attachments},
    {"session_lifecycle", &AgentCapabilities::session_lifecycle},
    {"error_events", &AgentCapabilities::error_events},
    {"reasoning", &AgentCapabilities::reasoning},
    {"status", &AgentCapabilities::status},
    {"streaming_deltas", &AgentCapabilities::streaming_deltas},
    {"mcp_tools", &AgentCapabilities::mcp_tools},
}};

// The table index is a template argument, since a reader is given only the record and the value,
// not the key that led to it.
template <std::size_t I>
Result<void> capability_flag(AgentCapabilities& capabilities, const bj::value& value) {
  return read_into(value, capabilities.*kCapabilityFlags[I].member);
}

// Expands to one reader for each flag plus the nested record, 13 + 1 = 14 entries for the current
// table.
template <std::size_t... I>
constexpr std::array<Listed<AgentCapabilities>, sizeof...(I) + 1> capability_keys(std::index_sequence<I...>) {
  return {{{kCapabilityFlags[I].key, capability_flag<I>}..., {"promptCapabilities", read_prompt_capabilities_into}}};
}

// Writes compact members after `{` one at a time.
class ObjectText {
 public:
  // The brace opens here, but only `close` ends the object; destruction writes nothing.
  explicit ObjectText(std::string& out) : out_(out) { out_.push_back('{'); }
  // Exactly one value has to follow each key. The comma goes before every key but the first, so
  // members that are left out leave no stray comma.
  void key(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    json::detail::write_string(out_, key);
    out_.push_back(':');
  }
  // Unset and false differ: an unset flag is left out, a false one is written as `false`.
  void flag(std::string_view key, const std::optional<bool>& value) {
    if (!value) return;
    this->key(key);
    out_.append(*value ? "true" : "false");
  }
  void text(std::string_view key, const std::optional<std::string>& value) {
    if (!value) return;
    this->key(key);
    json::detail::write_string(out_, *value);
  }
  // The entries must not repeat a key already written, as this is not checked. The readers keep to
  // that by storing only unlisted keys here.
  void additional(const AdditionalEntries& entries) {
    for (const auto& [k, v] : entries) {
      key(k);
      json::write(out_, v);
    }
  }
  std::string& out() { return out_; }
  void close() { out_.push_back('}'); }

 private:
  std::string& out_;
  bool first_ = true;
};

bj::object string_map(const std::map<std::string, std::string>& map) {
  bj::object out;
  for (const auto& [k, v] : map) out.emplace(k, v);
  return out;
}

ClientError malformed(std::string_view label, const Error& error) {
  return client_error::Sidecar{fmt::format("malformed ACP {} JSON: {}", label, error.text())};
}

// Three of the four members have the same type and callers fill them by position, so a swapped
// order would still compile and put a text under the wrong name.
struct StateTexts {
  std::optional<std::string> modes;
  std::vector<std::string> config_options;
  std::optional<std::string> agent_capabilities;
  std::optional<std::string> agent_info;
};

// Stops at the first text that does not parse, in the order modes, options, capabilities, info,
// and returns no partial state.
ClientResult<SessionStateResponse> parse_state(const StateTexts& texts) {
  SessionStateResponse state;
  auto modes = parse_optional_json(texts.modes, "modes");
  if (!modes) return std::unexpected(std::move(modes).error());
  state.modes = std::move(*modes);
  state.config_options.reserve(texts.config_options.size());
  for (const std::string& text : texts.config_options) {
    Result<bj::value> option = json::parse(text);
    // The error names the list but not which of its options failed.
    if (!option) return std::unexpected(malformed("configOptions", option.error()));
    state.config_options.push_back(std::move(*option));
  }
  auto capabilities = parse_optional_json(texts.agent_capabilities, "agentCapabilities");
  if (!capabilities) return std::unexpected(std::move(capabilities).error());
  state.agent_capabilities = std::move(*capabilities);
  auto info = parse_optional_json(texts.agent_info, "agentInfo");
  if (!info) return std::unexpected(std::move(info).error());
  state.agent_info = std::move(*info);
  return state;
}

}  // namespace

// No text gives an empty optional, while the text `null` gives an optional that holds a JSON null.
ClientResult<std::optional<bj::value>> parse_optional_json(const std::optional<std::string>& text,
                                                          std::string_view label) {
  if (!text) return std::optional<bj::value>();
  Result<bj::value> value = json::parse(*text);
  if (!value) return std::unexpected(malformed(label, value.error()));
  return std::optional<bj::value>(std::move(*value));
}

ClientResult<SessionStateResponse> session_state_from_acp(acp::AcpSessionStateResponse response) {
  return parse_state({std::move(response.modes), std::move(response.config_options),
                      std::move(response.agent_capabilities), std::move(response.agent_info)});
}

ClientResult<CreatedSession> session_created_from_acp(acp::AcpSessionCreatedResponse response) {
  auto state = parse_state({std::move(response.modes), std::move(response.config_options),
                            std::move(response.agent_capabilities), std::move(response.agent_info)});
  if (!state) return std::unexpected(std::move(state).error());
  return CreatedSession{std::move(response.session_id), std::move(*state)};
}

// Both keys may be missing, so `{}` reads as a state without modes. Unlike in the open records,
// other keys are dropped instead of kept.
Result<SessionModeState> read_session_mode_state(const bj::value& value) {
  const bj::object* object = value.if_object();
  if (object == nullptr) return fail(not_a(value, "SessionModeState"));
  SessionModeState out;
  for (const bj::key_value_pair& member : *object) {
    if (member.key() == "currentModeId") {
      TRY(read_into(member.value(), out.current_mode_id));
    } else if (member.key() == "availableModes") {
      // Null is no array either and fails here; leaving the key out is the way to give no modes.
      // One unreadable mode fails the whole state.
      const bj::array* modes = member.value().if_array();
      if (modes == nullptr)
        return fail(json::detail::invalid_type(json::detail::ValueNode(member.value()), "a sequence"));
      out.available_modes.reserve(modes->size());
      for (const bj::value& mode : *modes) out.available_modes.push_back(TRY(read_session_mode(mode)));
    }
  }
  return out;
}

Result<SessionConfigOption> read_session_config_option(const bj::value& value) {
  return json::from_json<SessionConfigOption>(value);
}

Result<AgentCapabilities> read_agent_capabilities(const bj::value& value) {
  // Built at compile time from the flag table, so a new flag needs no change here.
  static constexpr auto kListed = capability_keys(std::make_index_sequence<kCapabilityFlags.size()>());
  return read_open_record(value, "AgentCapabilities", kListed);
}

Result<AgentInfo> read_agent_info(const bj::value& value) {
  static constexpr std::array<Listed<AgentInfo>, 3> kListed{{
      {"name", typed<&AgentInfo::name>},
      {"title", typed<&AgentInfo::title>},
      {"version", typed<&AgentInfo::version>},
  }};
  return read_open_record(value, "AgentInfo", kListed, "name");
}

// With `images` true and prompt capabilities present but empty, the text is
// {"images":true,"promptCapabilities":{}}.
std::string agent_capabilities_json(const AgentCapabilities& capabilities) {
  std::string out;
  ObjectText object(out);
  for (const Flag& flag : kCapabilityFlags) object.flag(flag.key, capabilities.*flag.member);
  if (const auto& prompt = capabilities.prompt_capabilities) {
    object.key("promptCapabilities");
    // Appends to the same string with a comma state of its own, so it has to be closed before the
    // outer object writes again.
    ObjectText inner(object.out());
    inner.flag("audio", prompt->audio);
    inner.flag("embeddedContext", prompt->embedded_context);
    inner.flag("image", prompt->image);
    inner.additional(prompt->additional);
    inner.close();
  }
  object.additional(capabilities.additional);
  object.close();
  return out;
}

std::string agent_info_json(const AgentInfo& info) {
  std::string out;
  ObjectText object(out);
  // The name is written even when it is empty, since reading the text back requires the key.
  object.key("name");
  json::detail::write_string(out, info.name);
  object.text("title", info.title);
  object.text("version", info.version);
  object.additional(info.additional);
  object.close();
  return out;
}

// Presence counts, not truth: a flag set to false, or prompt capabilities with nothing in them,
// makes the record non-empty.
bool is_empty(const AgentCapabilities& capabilities) {
  for (const Flag& flag : kCapabilityFlags)
    if ((capabilities.*flag.member).has_value()) return false;
  return !capabilities.prompt_capabilities && capabilities.additional.empty();
}

bj::value agent_exit_event_json(const AgentExitEvent& event) {
  bj::object out;
  out.emplace("agentType", event.agent_type);
  // An unknown exit code is written as null, so the key is present either way.
  out.emplace("exitCode", event.exit_code ? bj::value(*event.exit_code) : bj::value(nullptr));
  out.emplace("maxRestarts", event.max_restarts);
  out.emplace("processId", event.process_id);
  out.emplace("restart", event.restart);
  out.emplace("restartCount", event.restart_count);
  out.emplace("sessionId", event.session_id);
  return out;
}

// Empty arguments, environment and headers are left out, not written as empty containers. The keys
// are added in alphabetical order, which the JSON object keeps.
bj::value mcp_server_json(const McpServerConfig& server) {
  bj::object out;
  if (const auto* local = std::get_if<LocalMcpServer>(&server.value)) {
    if (!local->args.empty()) out.emplace("args", bj::array(local->args.begin(), local->args.end()));
    out.emplace("command", local->command);
    if (!local->env.empty()) out.emplace("env", string_map(local->env));
    out.emplace("type", "local");
  } else {
    // Throws for any alternative but the remote one, so a third kind of server needs a branch
    // before this.
    const auto& remote = std::get<RemoteMcpServer>(server.value);
    if (!remote.headers.empty()) out.emplace("headers", string_map(remote.headers));
    out.emplace("type", "remote");
    out.emplace("url", remote.url);
  }
  return out;
}

std::string_view permission_reply_text(PermissionReply reply) { return codec::enum_name(reply); }

// Wraps the same text as a JSON string, so the two forms of a reply cannot differ.
bj::value permission_reply_json(PermissionReply reply) { return bj::string(permission_reply_text(reply)); }

}  // namespace velkor::client
