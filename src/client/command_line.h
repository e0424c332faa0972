// How a command line given as one text runs in the VM: directly, as a program and its arguments split
// at white space, or through "sh -c" when the line needs the shell.
//
// A line that holds any of the shell's metacharacters (line feed, " $ & ' ( ) * ; < > ? [ \ ] ` { | } ~)
// goes to the shell unchanged, not trimmed; so does a line whose first word is one of the shell's own
// builtins (. : cd set pwd eval exec exit trap break shift times umask unset export return continue
// readonly; whole word, case-sensitive). Otherwise the words, split at runs of Unicode white space with
// no quoting and no escapes, are the program and its arguments. A line with no word (and no
// metacharacter) is "exec: command must not be empty". Pure.
#pragma once

#include "support/result.h"

#include <string>
#include <string_view>
#include <vector>

namespace velkor::client {

struct ResolvedCommand {
  std::string program;
  std::vector<std::string> args;
  friend bool operator==(const ResolvedCommand&, const ResolvedCommand&) = default;
};

Result<ResolvedCommand> resolve_exec_command(std::string_view line);

}  // namespace velkor::client
