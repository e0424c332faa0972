// An ACP state answer made of arbitrary texts (the input split at NUL bytes: modes, capabilities,
// agent information, then configuration options) parses or fails with a Sidecar error naming one of
// the four labels. What parses is typed as the session caches type it; a record that reads is
// written and read back to the same record, and the texts written for capabilities and agent
// information are canonical: written again from their second reading, they are the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "client/sessions/records.h"
#include "codec/json.h"

namespace {

namespace bj = boost::json;
namespace client = velkor::client;

template <class Read, class Write>
void round_trip(const bj::value& value, Read read, Write write) {
  auto record = read(value);
  if (!record) return;
  const std::string text = write(*record);
  auto parsed = velkor::json::parse(text);
  if (!parsed) std::abort();
  auto again = read(*parsed);
  if (!again || *again != *record || write(*again) != text) std::abort();
}

bool names_a_label(const std::string& text) {
  for (std::string_view label : {"modes", "configOptions", "agentCapabilities", "agentInfo"}) {
    const std::string prefix = "sidecar error: malformed ACP " + std::string(label) + " JSON: ";
    if (text.starts_with(prefix) && text.size() > prefix.size()) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> parts;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (;;) {
    const std::size_t nul = rest.find('\0');
    parts.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  velkor::acp::AcpSessionStateResponse answer;
  auto part = [&](std::size_t i) { return i < parts.size() ? std::optional<std::string>(parts[i]) : std::nullopt; };
  answer.modes = part(0);
  answer.agent_capabilities = part(1);
  answer.agent_info = part(2);
  for (std::size_t i = 3; i < parts.size(); ++i) answer.config_options.push_back(parts[i]);

  auto state = client::session_state_from_acp(answer);
  if (!state) {
    if (!std::holds_alternative<velkor::client::client_error::Sidecar>(state.error().kind()) ||
        !names_a_label(state.error().text()))
      std::abort();
    return 0;
  }
  if (state->config_options.size() != answer.config_options.size()) std::abort();
  if (state->modes && state->modes->is_object()) (void)client::read_session_mode_state(*state->modes);
  for (const bj::value& option : state->config_options) {
    round_trip(option, client::read_session_config_option,
               [](const client::SessionConfigOption& o) { return velkor::json::to_string(o); });
  }
  if (state->agent_capabilities) {
    round_trip(*state->agent_capabilities, client::read_agent_capabilities,
               [](const client::AgentCapabilities& c) { return client::agent_capabilities_json(c); });
  }
  if (state->agent_info) {
    round_trip(*state->agent_info, client::read_agent_info,
               [](const client::AgentInfo& i) { return client::agent_info_json(i); });
  }
  return 0;
}
