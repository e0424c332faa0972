/*
 * Turns raw input bytes into lines, and one line into a classified JSON-RPC message.
 * LineReader::feed takes chunks cut at arbitrary places and keeps an unfinished line between
 * calls, so chunks must arrive in order. read_incoming keeps no state and reports a malformed
 * message in the value it returns.
 */
#include "devkit/agent/rpc.h"

#include <boost/json/parse.hpp>

#include <utility>

namespace velkor::devkit::agent {

namespace bj = boost::json;

Incoming read_incoming(std::string_view line) {
  Incoming in;
  // Moves `in` out, so its result must be returned at once.
  auto invalid = [&in](int code, std::string why) {
    in.kind = Incoming::Kind::Invalid;
    in.code = code;
    in.why = std::move(why);
    return std::move(in);
  };
  boost::system::error_code ec;
  bj::value value = bj::parse(line, ec);
  if (ec) return invalid(-32700, "Parse error: " + ec.message());
  bj::object* object = value.if_object();
  if (object == nullptr) return invalid(-32600, "Invalid Request: not an object");
  const bj::value* version = object->if_contains("jsonrpc");
  if (version == nullptr || !version->is_string() || version->get_string() != "2.0")
    return invalid(-32600, "Invalid Request: not JSON-RPC 2.0");
  const bj::value* id = object->if_contains("id");
  if (id != nullptr && !id->is_string() && !id->is_number() && !id->is_null())
    return invalid(-32600, "Invalid Request: bad id");
  // Set before the method is checked, so a 2.0 message with id 7 and a numeric method comes back
  // Invalid but still carries the 7.
  if (id != nullptr) in.id = *id;
  if (const bj::value* params = object->if_contains("params")) in.params = *params;
  if (const bj::value* method = object->if_contains("method")) {
    if (!method->is_string()) return invalid(-32600, "Invalid Request: the method is not a text");
    in.method = std::string(method->get_string());
    in.kind = id != nullptr ? Incoming::Kind::Request : Incoming::Kind::Notification;
    return in;
  }
  // Equal means that both or neither are there; an answer has exactly one.
  if (id == nullptr || object->contains("result") == object->contains("error"))
    return invalid(-32600, "Invalid Request: neither a request nor an answer");
  in.kind = Incoming::Kind::Answer;
  in.failed = object->contains("error");
  in.result = in.failed ? object->at("error") : object->at("result");
  return in;
}

void LineReader::feed(std::string_view bytes, const std::function<void(std::string_view)>& on_line,
                      const std::function<void(std::size_t)>& on_overlong) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    if (skipping_) {
      skipped_ += piece.size();
    } else if (held_.size() + piece.size() > max_) {
      skipping_ = true;
      skipped_ = held_.size() + piece.size();
      held_ = {};
    } else if (end == std::string_view::npos) {
      held_.append(piece);
    } else if (held_.empty()) {
      on_line(piece);
    } else {
      held_.append(piece);
      // held_ is emptied before the callback runs, and the view handed over is good only during
      // that call.
      const std::string line = std::exchange(held_, {});
      on_line(line);
    }
    if (end == std::string_view::npos) return;
    bytes.remove_prefix(end + 1);
    if (skipping_) {
      skipping_ = false;
      on_overlong(std::exchange(skipped_, 0));
    }
  }
}

}  // namespace velkor::devkit::agent
