// An agent's standard output as the sidecar reads it: bytes cut into lines, and each line read as the
// JSON-RPC message it is, or why it is none.
//
// A line ends at "\n", which is not part of it (a "\r" before it stays; JSON reads it as white
// space). A line longer than the splitter's bound is never held whole: once it is past the bound what
// has come of it is let go, the rest is passed over as it comes, and the line is reported by its
// length when its end comes. Bytes after the last "\n" wait for more; at the end of the output they
// are an unfinished line, which the owner may report.
//
// A message is one JSON object (nested at most 128 deep) with "jsonrpc": "2.0" and
//   a text "method" and no "id"      a notification
//   a text "method" and an "id"      a request of the agent's own
//   an "id", "result" or "error"     an answer (exactly one of the two)
// An id is a text, a number or null. Everything else is no message, with the reason.
//
// Plain values; not thread-safe, one reader per output.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::devkit {

class AgentLineSplitter {
 public:
  explicit AgentLineSplitter(std::size_t max_line_bytes) : max_(max_line_bytes) {}

  // Takes the next bytes of the output: `on_line` gets each whole line within the bound (a view that
  // lasts for the call), `on_overlong` the length of each line that was past it.
  void feed(std::string_view bytes, const std::function<void(std::string_view line)>& on_line,
            const std::function<void(std::size_t length)>& on_overlong);

  // How many bytes of an unfinished line have come (counted on past the bound).
  std::size_t unfinished() const { return skipping_ ? skipped_ : held_.size(); }

 private:
  std::size_t max_;
  std::string held_;  // the start of the line being read, while within the bound
  bool skipping_ = false;
  std::size_t skipped_ = 0;  // the length so far of a line past the bound
};

struct AgentMessage {
  enum class Kind { Notification, Request, Answer, Invalid };
  Kind kind = Kind::Invalid;
  std::string why;             // what makes it no message
  std::string method;          // of a notification or a request
  boost::json::value id;       // of a request or an answer, as it came
  boost::json::object object;  // the whole message

  // The id of an answer when it is an integer (the sidecar's requests carry such ids).
  std::optional<std::int64_t> integer_id() const;
  // An answer's "result"; nullptr for an error.
  const boost::json::value* result() const { return object.if_contains("result"); }
  // An answer's error: its "message" when that is a text, else the error's JSON; none for a result.
  std::optional<std::string> error_text() const;
  // A notification's or request's "params"; nullptr when it has none.
  const boost::json::value* params() const { return object.if_contains("params"); }
};

// What one line of an agent's output is.
AgentMessage read_agent_message(std::string_view line);

}  // namespace velkor::devkit
