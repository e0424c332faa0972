// Any text as a command line to run in the VM. A line with a shell metacharacter, or whose first word
// is a shell builtin, goes to "sh -c" unchanged; any other is split at white space into a program and
// its arguments that hold the line's words, in order, none empty and none with white space in it; a
// line with no word fails. The same line always resolves the same way.
#include "client/command_line.h"
#include "support/white_space.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

constexpr std::string_view kMetacharacters = "\n\"$&'()*;<>?[\\]`{|}~";
constexpr std::string_view kBuiltins[] = {".",     ":",     "cd",    "set",    "pwd",    "eval",
                                          "exec",  "exit",  "trap",  "break",  "shift",  "times",
                                          "umask", "unset", "export", "return", "continue", "readonly"};

void check(bool ok, int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "check failed at line %d\n", line);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velkor::client::resolve_exec_command;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto got = resolve_exec_command(line);
  const auto again = resolve_exec_command(line);
  check(got.has_value() == again.has_value() && (!got || *got == *again));

  const auto words = velkor::text::split_white_space(line);
  const bool shell = line.find_first_of(kMetacharacters) != std::string_view::npos ||
                     (!words.empty() && std::ranges::find(kBuiltins, words.front()) != std::end(kBuiltins));
  if (!got) {
    check(!shell && words.empty() && got.error().text() == "exec: command must not be empty");
    return 0;
  }
  if (shell) {
    check(got->program == "sh" && got->args.size() == 2 && got->args[0] == "-c" && got->args[1] == line);
    return 0;
  }
  check(!words.empty() && got->program == words.front() && got->args.size() + 1 == words.size());
  for (std::size_t i = 0; i < got->args.size(); ++i) check(got->args[i] == words[i + 1]);
  // Each word is one word again: non-empty, nothing to split.
  check(velkor::text::split_white_space(got->program).size() == 1);
  for (const auto& arg : got->args) check(velkor::text::split_white_space(arg).size() == 1);
  return 0;
}
