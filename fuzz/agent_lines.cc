// An agent's output as the devkit sidecar reads it (devkit/sidecar/agent_lines.h), from any bytes:
// the first byte sets the line bound, the second how the rest arrives (in chunks of 1 to 256 bytes).
// However it arrives, the splitter gives exactly the lines of a plain split at "\n" (those within the
// bound whole, the others by their length), and keeps what follows the last "\n" as unfinished. Each
// line reads as a message of exactly one kind, whose parts agree with the kind.
#include "devkit/sidecar/agent_lines.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using velkor::devkit::AgentMessage;

void check(const AgentMessage& m) {
  switch (m.kind) {
    case AgentMessage::Kind::Invalid:
      if (m.why.empty()) std::abort();
      break;
    case AgentMessage::Kind::Notification:
      if (m.object.contains("id") || !m.object.contains("method")) std::abort();
      break;
    case AgentMessage::Kind::Request:
      if (!m.object.contains("id") || !m.object.contains("method")) std::abort();
      break;
    case AgentMessage::Kind::Answer:
      if (m.object.contains("method") || (m.result() == nullptr) == !m.error_text().has_value()) std::abort();
      if (m.integer_id() && !m.id.is_number()) std::abort();
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t max = data[0];
  const std::size_t chunk = std::size_t{data[1]} + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);

  // What a plain split gives: a line, or "!" and the length of one past the bound.
  std::vector<std::string> expected;
  std::size_t start = 0;
  for (std::size_t end; (end = bytes.find('\n', start)) != std::string_view::npos; start = end + 1) {
    const std::string_view line = bytes.substr(start, end - start);
    expected.push_back(line.size() <= max ? std::string(line) : "!" + std::to_string(line.size()));
  }

  velkor::devkit::AgentLineSplitter splitter(max);
  std::vector<std::string> got;
  for (std::size_t at = 0; at < bytes.size(); at += chunk)
    splitter.feed(
        bytes.substr(at, chunk),
        [&](std::string_view line) {
          if (line.size() > max) std::abort();
          got.emplace_back(line);
          check(velkor::devkit::read_agent_message(line));
        },
        [&](std::size_t length) { got.push_back("!" + std::to_string(length)); });
  if (got != expected) std::abort();
  if (splitter.unfinished() != bytes.size() - start) std::abort();
  return 0;
}
