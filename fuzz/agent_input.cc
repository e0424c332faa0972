// What the devkit agent reads (devkit/agent/rpc.h, steps.h, client_calls.h), from any bytes: the first
// byte picks the reader. A line reads as exactly one kind of message, whose parts agree with the kind,
// an invalid one with a JSON-RPC error code; a prompt's text gives steps within their bounds, or a
// reason naming the step, and the request of each asking step; lines come out of the line reader as a
// plain split at "\n" gives them, in chunks of any size; what the agent says of an answer is its
// permission line, and the answer's JSON written back as JSON of the same kind.
#include "devkit/agent/client_calls.h"
#include "devkit/agent/rpc.h"
#include "devkit/agent/steps.h"

#include <boost/json/parse.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace agent = velkor::devkit::agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  switch (data[0] % 4) {
    case 0: {
      const agent::Incoming in = agent::read_incoming(text);
      const bool invalid = in.kind == agent::Incoming::Kind::Invalid;
      if (invalid != (in.code != 0) || invalid == in.why.empty()) std::abort();
      if (invalid && in.code != -32700 && in.code != -32600) std::abort();
      break;
    }
    case 1: {
      const auto steps = agent::parse_steps(text);
      if (!steps) {
        if (!steps.error().starts_with("step '")) std::abort();
        break;
      }
      for (const agent::Step& step : *steps) {
        if (step.op == agent::Step::Op::Chunks && (step.count > 1'000'000 || step.size > (std::uint64_t{64} << 20))) std::abort();
        if (step.op == agent::Step::Op::Crash && step.count > 255) std::abort();
        using Op = agent::Step::Op;
        if (step.op == Op::Permission || step.op == Op::Read || step.op == Op::Write || step.op == Op::Ls || step.op == Op::Ask) {
          const agent::ClientRequest request = agent::client_request(step, "s", 1);
          if (request.method.empty() && step.op != Op::Ask) std::abort();
          if (step.op != Op::Ask && (!request.params || !request.params->is_object())) std::abort();
        }
      }
      break;
    }
    case 2: {
      const agent::Incoming in = agent::read_incoming(text);
      if (in.kind != agent::Incoming::Kind::Answer) break;
      if (!agent::permission_said(in).starts_with("permission: ")) std::abort();
      boost::system::error_code ec;
      const boost::json::value back = boost::json::parse(agent::answer_said(in), ec);
      // Kinds, not values: the parser may read a long double a last digit off.
      if (ec || back.kind() != in.result.kind()) std::abort();
      break;
    }
    default: {
      const std::size_t max = data[1];
      std::vector<std::string> expected, got;
      std::size_t start = 0;
      for (std::size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
        const std::string_view line = text.substr(start, end - start);
        expected.push_back(line.size() <= max ? std::string(line) : "!" + std::to_string(line.size()));
      }
      agent::LineReader reader(max);
      const std::size_t chunk = max / 4 + 1;
      for (std::size_t at = 0; at < text.size(); at += chunk)
        reader.feed(
            text.substr(at, chunk), [&](std::string_view line) { got.emplace_back(line); },
            [&](std::size_t length) { got.push_back("!" + std::to_string(length)); });
      if (got != expected) std::abort();
    }
  }
  return 0;
}
