#include "client/command_line.h"

#include "support/white_space.h"

#include <algorithm>
#include <array>

namespace velkor::client {
namespace {

constexpr std::string_view kMetacharacters = "\n\"$&'()*;<>?[\\]`{|}~";
constexpr std::array<std::string_view, 18> kBuiltins = {".",     ":",     "cd",    "set",   "pwd",    "eval",
                                                        "exec",  "exit",  "trap",  "break", "shift",  "times",
                                                        "umask", "unset", "export", "return", "continue", "readonly"};

ResolvedCommand through_shell(std::string_view line) { return {"sh", {"-c", std::string(line)}}; }

}  // namespace

Result<ResolvedCommand> resolve_exec_command(std::string_view line) {
  if (line.find_first_of(kMetacharacters) != std::string_view::npos) return through_shell(line);
  const auto words = text::split_white_space(line);
  if (words.empty()) return fail("exec: command must not be empty");
  if (std::ranges::find(kBuiltins, words.front()) != kBuiltins.end()) return through_shell(line);
  ResolvedCommand out{std::string(words.front()), {}};
  for (std::size_t i = 1; i < words.size(); ++i) out.args.emplace_back(words[i]);
  return out;
}

}  // namespace velkor::client
