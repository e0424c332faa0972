// velkor-agent-devkit: a small ACP agent of our own, for trying and testing agent sessions. It speaks
// JSON-RPC 2.0 on its standard input and output, one JSON object a line (rpc.h), serves one session,
// and does what its steps say (steps.h). It ends, with status 0, at the end of its input.
//
// Requests it answers (params as ACP gives them):
//   initialize                 {"protocolVersion": the request's (1 without one),
//                               "agentCapabilities": {"loadSession": false, "promptCapabilities": {"image": false}},
//                               "agentInfo": {"name": "velkor-agent-devkit", "version": "1"}, "authMethods": []}
//   session/new                {"sessionId": S, "modes": M, "configOptions": [O]}: S is
//                               VELKOR_DEVKIT_AGENT_SESSION_ID, else "devkit-" and 8 random hex digits;
//                               M {"currentModeId": "ask", "availableModes": [{"id": "ask", "name": "Ask"},
//                               {"id": "code", "name": "Code"}]}; O the option "model" (below). Then it
//                               runs the steps of VELKOR_DEVKIT_AGENT_START, if any. VELKOR_DEVKIT_AGENT_HANDSHAKE
//                               spoils this answer: "crash N" exits with N instead, "mute" never answers,
//                               "error" answers the error {-32603, "devkit refuses"}.
//   session/prompt             runs the steps of the prompt's text (the texts of the "text" blocks of
//                               params.prompt, joined with nothing between them), then answers
//                               {"stopReason": "end_turn"}, or with the raw members of the last `answer`
//                               step in place of "result". Steps that do not parse: the error -32602.
//   session/set_mode           {modeId} "ask" or "code": {}; another: the error -32602
//   session/set_config_option  {configId "model", value "small" or "large"}: {"configOptions": [O]}
//                               with the new value; another: the error -32602
//   request/permission         {}
//   session/cancel             {} (as a notification, nothing)
//   any other                  the error -32601 "Method not found: METHOD"
// Answers to requests of its own and other notifications are passed over; a line that is no JSON-RPC
// message is answered with the error of rpc.h and the id null.
//
// The option "model": {"id": "model", "name": "Model", "category": "model", "type": "select",
// "currentValue": "small", "options": [{"value": "small", "name": "Small"}, {"value": "large", "name":
// "Large"}]}.
//
// The steps. Each notification is a line {"jsonrpc": "2.0", "method": "session/update", "params":
// {"sessionId": S, "update": U}} where U is:
//   say T          {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": T}}
//   chunks N SIZE  N such "say"s, of SIZE bytes each: chunk j (from 0) is all the byte 'a' + j % 26
//   note JSON      JSON itself
//   mode ID        {"sessionUpdate": "current_mode_update", "currentModeId": ID}; ID is its mode then
//   options JSON   {"sessionUpdate": "config_option_update", "configOptions": JSON}
//   instructions   a "say" of VELKOR_AGENT_INSTRUCTIONS; where it is not set, nothing
// and the others:
//   stderr T       T on its standard error
//   raw LINE       LINE and a line break on its standard output, as it is
//   sleep MS       waits MS milliseconds (reading nothing meanwhile)
//   crash N        exits with N at once
//   answer TEXT    the prompt's answer is {"jsonrpc": "2.0", "id": ID, TEXT}
// and those that ask the client (client_calls.h has their requests) and wait for its answer, then
// "say" what it was:
//   permission [nodesc]   session/request_permission: "permission: OPTIONID", "permission: cancelled",
//                         "permission: error MESSAGE"
//   read PATH             fs/read_text_file: the answer's JSON (the result, or the error object)
//   write PATH TEXT       fs/write_text_file: the same
//   ls PATH               fs/read_dir: the same
//   ask JSON              any request (JSON's "method" and "params"): the line of its answer as it came,
//                         byte for byte (the whole JSON-RPC response)
// Its own requests carry the ids 1, 2, ...; while it waits for an answer, the other lines it reads
// are kept and served, in order, once the step's request or prompt has been answered. The end of its
// input ends it there too.
#include "devkit/agent/client_calls.h"
#include "devkit/agent/rpc.h"
#include "devkit/agent/steps.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>

namespace bj = boost::json;
namespace agent = velkor::devkit::agent;
using agent::Step;

namespace {

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(1);  // nobody reads us any more
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void send(const bj::object& message) {
  std::string line = bj::serialize(message);
  line.push_back('\n');
  write_all(STDOUT_FILENO, line);
}

void result(const bj::value& id, bj::value value) { send({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(value)}}); }

void error(const bj::value& id, int code, std::string_view message) {
  send({{"jsonrpc", "2.0"}, {"id", id}, {"error", bj::object{{"code", code}, {"message", message}}}});
}

std::optional<std::string> env(const char* name) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): one thread, and nothing sets the environment
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

std::string new_session_id() {
  if (auto id = env("VELKOR_DEVKIT_AGENT_SESSION_ID")) return *id;
  std::random_device random;
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(random()));
  return std::string("devkit-") + hex;
}

// The lines of the agent's input, as they come.
class Input {
 public:
  // The next line; none at the end of the input.
  std::optional<std::string> next() {
    while (lines_.empty()) {
      const ssize_t n = ::read(STDIN_FILENO, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      reader_.feed(
          std::string_view(buffer_.data(), static_cast<std::size_t>(n)), [&](std::string_view line) { lines_.emplace_back(line); },
          [](std::size_t length) {
            write_all(STDERR_FILENO, "velkor-agent-devkit: a line of " + std::to_string(length) + " bytes is too long; passed over\n");
          });
    }
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }

 private:
  agent::LineReader reader_;
  std::string buffer_ = std::string(std::size_t{1} << 16, '\0');
  std::deque<std::string> lines_;
};

class Agent {
 public:
  // Serves its input to its end.
  void serve();

 private:
  void take(std::string_view line);
  // Sends `request` under an id of its own and waits for its answer, keeping what else comes: the
  // answer's line as it came.
  std::string ask(const agent::ClientRequest& request);
  void run(const std::vector<Step>& steps, std::optional<std::string>* answer);
  void update(bj::value update) {
    send({{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", bj::object{{"sessionId", session_}, {"update", std::move(update)}}}});
  }
  void say(std::string_view text) {
    update(bj::object{{"sessionUpdate", "agent_message_chunk"}, {"content", bj::object{{"type", "text"}, {"text", text}}}});
  }
  bj::object modes() const {
    return {{"currentModeId", mode_},
            {"availableModes", bj::array{bj::object{{"id", "ask"}, {"name", "Ask"}}, bj::object{{"id", "code"}, {"name", "Code"}}}}};
  }
  bj::array options() const {
    return {bj::object{{"id", "model"},
                       {"name", "Model"},
                       {"category", "model"},
                       {"type", "select"},
                       {"currentValue", model_},
                       {"options", bj::array{bj::object{{"value", "small"}, {"name", "Small"}},
                                             bj::object{{"value", "large"}, {"name", "Large"}}}}}};
  }
  void new_session(const bj::value& id);
  void prompt(const bj::value& id, const bj::value& params);

  Input input_;
  std::deque<std::string> later_;  // lines that came while it waited for an answer
  std::int64_t next_id_ = 1;
  std::uint64_t questions_ = 0;  // permission questions asked
  std::string session_ = new_session_id();
  std::string mode_ = "ask";
  std::string model_ = "small";
};

void Agent::serve() {
  for (;;) {
    if (!later_.empty()) {
      const std::string line = std::move(later_.front());
      later_.pop_front();
      take(line);
      continue;
    }
    const auto line = input_.next();
    if (!line) return;
    take(*line);
  }
}

std::string Agent::ask(const agent::ClientRequest& request) {
  const std::int64_t id = next_id_++;
  bj::object message{{"jsonrpc", "2.0"}, {"id", id}, {"method", request.method}};
  if (request.params) message["params"] = *request.params;
  send(message);
  for (;;) {
    auto line = input_.next();
    if (!line) std::_Exit(0);  // the end of its input ends it, as anywhere
    agent::Incoming in = agent::read_incoming(*line);
    if (in.kind == agent::Incoming::Kind::Answer && in.id == bj::value(id)) return std::move(*line);
    if (in.kind != agent::Incoming::Kind::Answer) later_.push_back(std::move(*line));  // other answers are passed over
  }
}

const bj::value* member(const bj::value& params, std::string_view key) {
  const bj::object* object = params.if_object();
  return object != nullptr ? object->if_contains(key) : nullptr;
}

void Agent::take(std::string_view line) {
  agent::Incoming in = agent::read_incoming(line);
  switch (in.kind) {
    case agent::Incoming::Kind::Invalid: return error(nullptr, in.code, in.why);
    case agent::Incoming::Kind::Answer:
    case agent::Incoming::Kind::Notification: return;  // session/cancel among them: nothing runs meanwhile
    case agent::Incoming::Kind::Request: break;
  }
  const bj::value& id = in.id;
  if (in.method == "initialize") {
    const bj::value* version = member(in.params, "protocolVersion");
    return result(id, bj::object{{"protocolVersion", version != nullptr && version->is_number() ? *version : bj::value(1)},
                                 {"agentCapabilities", bj::object{{"loadSession", false}, {"promptCapabilities", bj::object{{"image", false}}}}},
                                 {"agentInfo", bj::object{{"name", "velkor-agent-devkit"}, {"version", "1"}}},
                                 {"authMethods", bj::array{}}});
  }
  if (in.method == "session/new") return new_session(id);
  if (in.method == "session/prompt") return prompt(id, in.params);
  if (in.method == "session/set_mode") {
    const bj::value* mode = member(in.params, "modeId");
    if (mode == nullptr || !mode->is_string() || (mode->get_string() != "ask" && mode->get_string() != "code"))
      return error(id, -32602, "unknown mode");
    mode_ = std::string(mode->get_string());
    return result(id, bj::object{});
  }
  if (in.method == "session/set_config_option") {
    const bj::value* option = member(in.params, "configId");
    const bj::value* value = member(in.params, "value");
    if (option == nullptr || *option != "model" || value == nullptr || (*value != "small" && *value != "large"))
      return error(id, -32602, "unknown option or value");
    model_ = std::string(value->get_string());
    return result(id, bj::object{{"configOptions", options()}});
  }
  if (in.method == "request/permission" || in.method == "session/cancel") return result(id, bj::object{});
  error(id, -32601, "Method not found: " + in.method);
}

void Agent::new_session(const bj::value& id) {
  if (const auto spoil = env("VELKOR_DEVKIT_AGENT_HANDSHAKE")) {
    if (*spoil == "mute") return;
    if (*spoil == "error") return error(id, -32603, "devkit refuses");
    if (spoil->starts_with("crash ")) std::_Exit(std::atoi(spoil->c_str() + 6));
  }
  result(id, bj::object{{"sessionId", session_}, {"modes", modes()}, {"configOptions", options()}});
  if (const auto start = env("VELKOR_DEVKIT_AGENT_START")) {
    auto steps = agent::parse_steps(*start);
    if (!steps) {
      const std::string line = "velkor-agent-devkit: VELKOR_DEVKIT_AGENT_START: " + steps.error() + "\n";
      return write_all(STDERR_FILENO, line);
    }
    run(*steps, nullptr);
  }
}

void Agent::prompt(const bj::value& id, const bj::value& params) {
  std::string text;
  if (const bj::value* prompt = member(params, "prompt"); prompt != nullptr && prompt->is_array())
    for (const bj::value& block : prompt->get_array())
      if (const bj::value* type = member(block, "type"); type != nullptr && *type == "text")
        if (const bj::value* t = member(block, "text"); t != nullptr && t->is_string()) text += t->get_string();
  auto steps = agent::parse_steps(text);
  if (!steps) return error(id, -32602, steps.error());
  std::optional<std::string> answer;
  run(*steps, &answer);
  if (!answer) return result(id, bj::object{{"stopReason", "end_turn"}});
  write_all(STDOUT_FILENO, "{\"jsonrpc\":\"2.0\",\"id\":" + bj::serialize(id) + "," + *answer + "}\n");
}

void Agent::run(const std::vector<Step>& steps, std::optional<std::string>* answer) {
  for (const Step& step : steps) {
    switch (step.op) {
      case Step::Op::Say: say(step.text); break;
      case Step::Op::Chunks:
        for (std::uint64_t j = 0; j < step.count; ++j) say(std::string(step.size, static_cast<char>('a' + j % 26)));
        break;
      case Step::Op::Note: update(step.json); break;
      case Step::Op::Mode:
        mode_ = step.text;
        update(bj::object{{"sessionUpdate", "current_mode_update"}, {"currentModeId", step.text}});
        break;
      case Step::Op::Options: update(bj::object{{"sessionUpdate", "config_option_update"}, {"configOptions", step.json}}); break;
      case Step::Op::Instructions:
        if (const auto instructions = env("VELKOR_AGENT_INSTRUCTIONS")) say(*instructions);
        break;
      case Step::Op::Stderr: write_all(STDERR_FILENO, step.text); break;
      case Step::Op::Raw: write_all(STDOUT_FILENO, step.text + "\n"); break;
      case Step::Op::Sleep: std::this_thread::sleep_for(std::chrono::milliseconds(step.count)); break;
      case Step::Op::Crash: std::_Exit(static_cast<int>(step.count));
      case Step::Op::Answer:
        if (answer != nullptr) *answer = step.text;
        break;
      case Step::Op::Permission:
        say(agent::permission_said(agent::read_incoming(ask(agent::client_request(step, session_, ++questions_)))));
        break;
      case Step::Op::Read:
      case Step::Op::Write:
      case Step::Op::Ls: say(agent::answer_said(agent::read_incoming(ask(agent::client_request(step, session_, 0))))); break;
      case Step::Op::Ask: say(ask(agent::client_request(step, session_, 0))); break;
    }
  }
}

}  // namespace

int main() {
  Agent agent;
  agent.serve();
  return 0;
}
