// What the scripted sidecar's agent says while it serves a prompt: agent_message_chunk notifications
// of "session/update", as the sidecar sends them and as a reader expects them. A flood of chunks
// (`--acp-callbacks` line "METHOD chunks N SIZE") numbers each one, so that the last can be told from
// any other.
#pragma once

#include "codec/json.h"

#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace velkor::testing {

// The JSON-RPC text of one agent_message_chunk of `session_id` carrying `text`.
inline std::string scripted_chunk_notification(std::string_view session_id, std::string_view text) {
  return fmt::format(R"({{"jsonrpc":"2.0","method":"session/update","params":{{"sessionId":{},"update":)"
                     R"({{"sessionUpdate":"agent_message_chunk","content":{{"type":"text","text":{}}}}}}}}})",
                     json::write(boost::json::value(boost::json::string(session_id))),
                     json::write(boost::json::value(boost::json::string(text))));
}

// The text of chunk `n` of a flood, `bytes` long (at least 7): `n` in six digits, a space, then
// letters and spaces.
inline std::string scripted_chunk_text(std::size_t n, std::size_t bytes) {
  std::string text = fmt::format("{:06} ", n % 1'000'000);
  for (std::size_t i = 0; text.size() < bytes; ++i) text += (i + n) % 6 == 5 ? ' ' : static_cast<char>('a' + (i + n) % 26);
  text.resize(bytes);
  return text;
}

}  // namespace velkor::testing
