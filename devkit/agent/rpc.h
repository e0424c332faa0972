// What the devkit agent reads on its standard input: lines, each read as a JSON-RPC message.
//
// A line ends at "\n" and is at most kMaxLineBytes long; a longer one is passed over as it comes.
// A message is one JSON object (nested at most 32 deep) with "jsonrpc": "2.0": a request has a text
// "method" and an id (a text, a number or null), a notification a method and no id, an answer an id
// and "result" or "error". Everything else is no message, with the reason and the JSON-RPC error code
// that answers it (-32700 for what is not JSON, -32600 for the rest).
//
// Plain standard C++ and Boost.JSON only: the agent runs in a VM's sandbox, linked statically.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace velkor::devkit::agent {

inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

struct Incoming {
  enum class Kind { Request, Notification, Answer, Invalid };
  Kind kind = Kind::Invalid;
  boost::json::value id;      // of a request or an answer
  std::string method;         // of a request or a notification
  boost::json::value params;  // null when there are none
  boost::json::value result;  // of an answer: its "result", or its "error" when `failed`
  bool failed = false;
  int code = 0;               // of an invalid one
  std::string why;            // of an invalid one
};

Incoming read_incoming(std::string_view line);

// Cuts bytes into lines of at most `max` bytes; longer ones go to `on_overlong` by their length.
class LineReader {
 public:
  explicit LineReader(std::size_t max = kMaxLineBytes) : max_(max) {}
  void feed(std::string_view bytes, const std::function<void(std::string_view)>& on_line,
            const std::function<void(std::size_t)>& on_overlong);

 private:
  std::size_t max_;
  std::string held_;
  bool skipping_ = false;
  std::size_t skipped_ = 0;
};

}  // namespace velkor::devkit::agent
