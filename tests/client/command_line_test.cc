/*
 * Splits command lines into a program and its arguments and compares each with the argv written
 * beside it; lines that need a shell come back whole behind sh -c, and blank ones must fail with a
 * fixed message.
 */
#include "client/command_line.h"

#include <gtest/gtest.h>

namespace velkor::client {
namespace {

TEST(CommandLine, GoesThroughTheShellOnlyWhenItNeedsOne) {
  using Argv = std::vector<std::string>;
  // Only the first word is looked up, and by case: "cd /tmp" needs the shell, "ls cd" and "CD
  // /tmp" do not. A line for the shell stays untrimmed, so "  echo ~" keeps its leading blanks.
  const std::pair<std::string, Argv> cases[] = {
      {"ls -la /tmp", {"ls", "-la", "/tmp"}},
      {"  ls   -l  ", {"ls", "-l"}},
      {"ls\t-l", {"ls", "-l"}},
      {"ls\u00a0-l", {"ls", "-l"}},
      {"ls\u3000-l\u2028x", {"ls", "-l", "x"}},
      {"echo $HOME", {"sh", "-c", "echo $HOME"}},
      {"echo 'a b'", {"sh", "-c", "echo 'a b'"}},
      {"echo \"a b\"", {"sh", "-c", "echo \"a b\""}},
      {"cd /tmp", {"sh", "-c", "cd /tmp"}},
      {"export A=1", {"sh", "-c", "export A=1"}},
      {"ls cd", {"ls", "cd"}},
      {"CD /tmp", {"CD", "/tmp"}},
      {"exec ls", {"sh", "-c", "exec ls"}},
      {"source x", {"source", "x"}},
      {"alias", {"alias"}},
      {"true", {"true"}},
      {"A=1 env", {"A=1", "env"}},
      {"echo hi # note", {"echo", "hi", "#", "note"}},
      {"\n", {"sh", "-c", "\n"}},
      {"  echo ~", {"sh", "-c", "  echo ~"}},
      {"a%b^c+d,e!f=g", {"a%b^c+d,e!f=g"}},
      {"x \r y", {"x", "y"}},
      {"π ∑", {"π", "∑"}},
  };
  for (const auto& [line, argv] : cases) {
    auto r = resolve_exec_command(line);
    ASSERT_TRUE(r) << line;
    Argv got{r->program};
    got.insert(got.end(), r->args.begin(), r->args.end());
    EXPECT_EQ(got, argv) << line;
  }
  // Unicode spaces count as blank here too, whereas a lone newline, above, goes to the shell.
  for (const std::string_view empty : {"", "   \t ", "\u00a0\u3000"})
    EXPECT_EQ(resolve_exec_command(empty).error().text(), "exec: command must not be empty") << empty;
}

}  // namespace
}  // namespace velkor::client
