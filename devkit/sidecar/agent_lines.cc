/*
 * Cuts a byte stream into lines of bounded length and sorts one line into a kind of JSON-RPC
 * message. The splitter carries state from call to call, either the start of a line or, past the
 * bound, just a count, so a line may be spread over several calls. The reader carries none, and it
 * reports a bad line inside the message it returns instead of failing.
 */
#include "devkit/sidecar/agent_lines.h"

#include "codec/json.h"

#include <limits>
#include <utility>

namespace velkor::devkit {

namespace bj = boost::json;

void AgentLineSplitter::feed(std::string_view bytes, const std::function<void(std::string_view)>& on_line,
                             const std::function<void(std::size_t)>& on_overlong) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    if (skipping_) {
      skipped_ += piece.size();
    } else if (held_.size() + piece.size() > max_) {
      // The bound is tested before the newline, so a long line that comes in one piece is caught
      // too. With a bound of 8, 5 bytes held and a piece of 4, 9 > 8 starts the skipping; a line
      // of exactly 8 passes.
      skipping_ = true;
      skipped_ = held_.size() + piece.size();
      held_.clear();
      held_.shrink_to_fit();
    } else if (end == std::string_view::npos) {
      held_.append(piece);
    } else if (held_.empty()) {
      on_line(piece);  // the whole line is in these bytes: no copy
    } else {
      held_.append(piece);
      // Emptied before the callback, so the view points at a local string and the splitter is
      // ready for the next line whatever the callback does.
      const std::string line = std::exchange(held_, {});
      on_line(line);
    }
    if (end == std::string_view::npos) return;
    bytes.remove_prefix(end + 1);
    // Reached only when a newline was found, so a line being skipped ends here.
    if (skipping_) {
      skipping_ = false;
      on_overlong(std::exchange(skipped_, 0));
    }
  }
}

std::optional<std::int64_t> AgentMessage::integer_id() const {
  if (id.is_int64()) return id.get_int64();
  // A larger unsigned id would turn negative in the cast, so it counts as no integer id.
  if (id.is_uint64() && id.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(id.get_uint64());
  return std::nullopt;
}

std::optional<std::string> AgentMessage::error_text() const {
  const bj::value* error = object.if_contains("error");
  if (error == nullptr) return std::nullopt;
  if (const auto* e = error->if_object())
    if (const auto* message = e->if_contains("message"); message != nullptr && message->is_string())
      return std::string(message->get_string());
  return json::write(*error);
}

AgentMessage read_agent_message(std::string_view line) {
  AgentMessage m;
  // Moves `m` out, so a use of it has to return at once. What was filled in before, such as
  // `object`, stays in the invalid message.
  auto invalid = [&m](std::string why) {
    m.kind = AgentMessage::Kind::Invalid;
    m.why = std::move(why);
    return std::move(m);
  };
  auto parsed = json::parse(line);
  if (!parsed) return invalid("not JSON: " + parsed.error().text());
  if (!parsed->is_object()) return invalid("not a JSON object");
  m.object = std::move(parsed->get_object());
  const bj::value* version = m.object.if_contains("jsonrpc");
  if (version == nullptr || !version->is_string() || version->get_string() != "2.0")
    return invalid("not JSON-RPC 2.0 (no \"jsonrpc\": \"2.0\")");
  const bj::value* id = m.object.if_contains("id");
  // Fractions pass as numbers: an id of 1.5 is accepted here, and integer_id gives none for it.
  if (id != nullptr && !id->is_string() && !id->is_number() && !id->is_null())
    return invalid("an id that is neither a text, a number nor null");
  if (id != nullptr) m.id = *id;
  if (const bj::value* method = m.object.if_contains("method")) {
    if (!method->is_string()) return invalid("a method that is not a text");
    m.method = std::string(method->get_string());
    // The key's presence decides, not its value: `"id": null` beside a method still makes a
    // request.
    m.kind = id != nullptr ? AgentMessage::Kind::Request : AgentMessage::Kind::Notification;
    return m;
  }
  const bool result = m.object.contains("result"), error = m.object.contains("error");
  if (id == nullptr) return invalid("neither a method nor an id");
  // Equal means both are there or both are missing.
  if (result == error) return invalid("an answer needs exactly one of \"result\" and \"error\"");
  m.kind = AgentMessage::Kind::Answer;
  return m;
}

}  // namespace velkor::devkit
